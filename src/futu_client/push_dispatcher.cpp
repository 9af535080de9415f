// The push queue between the reading side and the dispatch thread, and the dispatch loop.
#include "push_dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "futu/common.hpp"
#include "link_io.hpp"

namespace futu::detail {

namespace {

using korvel_trader::log::Level;

std::size_t slot_of(PushKind k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

void PushBatch::add(PushKind kind, std::string_view body) {
  entries.push_back(Entry{kind, bodies.size(), body.size()});
  bodies.append(body);
}

void PushBatch::add_unchecked(PushKind kind, std::uint32_t proto_id, std::uint32_t serial,
                              std::string_view body, const opend::Sha1Digest& sha1) {
  entries.push_back(Entry{kind, bodies.size(), body.size(), proto_id, serial, true, sha1});
  bodies.append(body);
  ++unchecked;
}

PushBatch PushBatch::split_front(std::size_t n) {
  PushBatch front;
  const Entry& last = entries[first + n - 1];
  front.bodies.assign(bodies, 0, last.offset + last.size);
  front.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(first),
                       entries.begin() + static_cast<std::ptrdiff_t>(first + n));
  front.generation = generation;
  for (const Entry& e : front.entries) front.unchecked += e.unchecked ? 1 : 0;
  unchecked -= std::min(unchecked, front.unchecked);
  first += n;
  return front;
}

void PushBatch::clear() noexcept {
  bodies.clear();
  entries.clear();
  first = 0;
  unchecked = 0;
}

PushDispatcher::PushDispatcher(std::size_t max_queued, const std::atomic<bool>& closing,
                               const std::atomic<bool>& connected)
    : cap_(std::max<std::size_t>(max_queued, 1)), closing_(closing), connected_(connected) {}

void PushDispatcher::queue_batch(PushBatch&& batch) {
  if (bad_generation_ && *bad_generation_ == batch.generation) return;  // after a refused push
  queued_ += batch.size();
  // Nothing waits in the check stage (only the reading side fills it): a checked batch overtakes
  // nothing when it goes straight to the dispatch queue.
  if (batch.unchecked == 0 && (!checking_ || (checker_idle_ && check_queue_.empty()))) {
    queue_.push_back(std::move(batch));
    return;
  }
  if (!checking_) {
    checking_ = true;
    checker_ = std::thread([this] {
      name_this_thread("futu-check");
      check_loop();
    });
  }
  check_queue_.push_back(std::move(batch));
}

std::optional<std::string> PushDispatcher::check(PushBatch& b, std::size_t& dropped) {
  for (std::size_t i = b.first; i < b.entries.size(); ++i) {
    PushBatch::Entry& e = b.entries[i];
    if (!e.unchecked) continue;
    if (opend::sha1(b.body(e)) == e.sha1) {
      e.unchecked = false;
      continue;
    }
    std::string error =
        "bad frame from the daemon: " + opend::sha1_mismatch_error(e.proto_id, e.serial, e.size);
    dropped += b.entries.size() - i;
    b.entries.resize(i);  // (`e` is gone)
    b.unchecked = 0;
    return error;
  }
  b.unchecked = 0;
  return std::nullopt;
}

bool PushDispatcher::enqueue(PushBatch& batch, bool defer_wake, bool& waited) {
  if (batch.unchecked > 0 && batch.unchecked <= kCheckedByReader) {
    bool stage_idle = false;
    {
      std::lock_guard lock(queue_mu_);
      stage_idle = !checking_ || (checker_idle_ && check_queue_.empty());
    }
    if (stage_idle) {
      std::size_t dropped = 0;
      if (auto error = check(batch, dropped)) {
        {
          std::lock_guard lock(queue_mu_);
          if (batch.size() > 0) queue_batch(PushBatch(batch));
          bad_generation_ = batch.generation;
        }
        const std::uint64_t generation = batch.generation;
        batch.clear();
        if (on_bad_push_) on_bad_push_(*error, generation);
      }
    }
  }
  std::unique_lock lock(queue_mu_);
  const std::size_t cap = cap_;
  waited = false;
  if (!started_) {
    // Nobody takes them yet: keep up to the limit and count the rest.
    const std::size_t room = queued_ < cap ? cap - queued_ : 0;
    if (batch.size() > room) {
      dropped_before_start_ += batch.size() - room;
      batch.entries.resize(batch.first + room);
    }
    if (batch.size() > 0) queue_batch(std::move(batch));
  } else {
    // Once started, nothing is dropped: the reader waits for room instead.
    while (batch.size() > 0) {
      auto no_bound = [&] {
        // (Closing or lost: the reader must not wait. The dispatcher waiting for an answer
        // cannot make room: the reader must go on to read that answer.)
        return closing_.load() || !connected_.load() || dispatcher_waiting_.load();
      };
      if (queued_ >= cap && !no_bound()) {
        if (dispatcher_idle_) queue_cv_.notify_one();
        if (checker_idle_) check_cv_.notify_one();
        waited = true;
        space_cv_.wait(lock, [&] { return queued_ < cap || no_bound(); });
        if (closing_.load()) break;
        continue;
      }
      const std::size_t room = queued_ < cap && !no_bound() ? cap - queued_ : batch.size();
      if (batch.size() <= room) {
        queue_batch(std::move(batch));
        break;
      }
      queue_batch(batch.split_front(room));
    }
  }
  // The next read fills an emptied batch whose buffer is already there.
  batch.clear();
  if (!spare_.empty()) {
    batch = std::move(spare_.back());
    spare_.pop_back();
  }
  const bool wake = started_ && dispatcher_idle_ && !queue_.empty();
  const bool wake_checker = checker_idle_ && !check_queue_.empty();
  lock.unlock();
  if (wake_checker) check_cv_.notify_one();
  if (wake && !defer_wake) queue_cv_.notify_one();
  return wake && defer_wake;
}

void PushDispatcher::wake() {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    wake = started_ && dispatcher_idle_ && !queue_.empty();
  }
  if (wake) queue_cv_.notify_one();
}

int PushDispatcher::set_handler(std::shared_ptr<HandlerBase> handler) {
  if (!handler) return RET_ERROR;
  const auto slot = slot_of(handler->kind());
  if (slot >= handlers_.size()) return RET_ERROR;
  std::lock_guard lock(handlers_mu_);
  handlers_[slot] = std::move(handler);
  handlers_version_.fetch_add(1, std::memory_order_release);
  return RET_OK;
}

std::optional<std::size_t> PushDispatcher::mark_started() {
  std::lock_guard lock(queue_mu_);
  if (started_) return std::nullopt;
  started_ = true;
  return dropped_before_start_;
}

void PushDispatcher::run(std::shared_ptr<void> owner) {
  std::lock_guard lock(join_mu_);
  thread_ = std::thread([this, owner = std::move(owner)] {
    name_this_thread("futu-dispatch");
    dispatch_id_.store(std::this_thread::get_id());
    dispatch_loop();
  });
}

void PushDispatcher::dispatcher_waits(bool waiting) {
  dispatcher_waiting_.store(waiting);
  if (!waiting) return;
  // The reader must not wait for the dispatcher to make room while the dispatcher waits.
  { std::lock_guard lock(queue_mu_); }
  space_cv_.notify_all();
}

void PushDispatcher::release_reader() {
  { std::lock_guard lock(queue_mu_); }
  space_cv_.notify_all();
}

void PushDispatcher::stop() {
  { std::lock_guard lock(queue_mu_); }
  queue_cv_.notify_all();
  space_cv_.notify_all();
  check_cv_.notify_all();
}

void PushDispatcher::join_checker() {
  std::thread t;
  {
    std::lock_guard lock(queue_mu_);
    t = std::move(checker_);
  }
  if (t.joinable()) t.join();
}

void PushDispatcher::join() {
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
  join_checker();
}

void PushDispatcher::finish() {
  join_checker();  // never the caller: it holds no reference to the link
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

// The check stage: takes what the reader queued, checks the SHA1 of the unchecked pushes with no
// lock held, and hands the batches on in order. At a push that fails its check, it and what
// follows of its connection (its generation) are dropped, and the link is told once.
void PushDispatcher::check_loop() {
  std::deque<PushBatch> local;
  std::optional<std::uint64_t> bad;  // bad_generation_ as of the last look
  while (true) {
    std::string error;
    std::uint64_t error_generation = 0;
    std::size_t dropped = 0;
    for (PushBatch& b : local) {
      if (bad && *bad == b.generation) {
        dropped += b.size();
        b.entries.resize(b.first);
        continue;
      }
      if (b.unchecked == 0) continue;
      if (auto e = check(b, dropped)) {
        error = std::move(*e);
        error_generation = b.generation;
        bad = b.generation;
      }
    }
    {
      std::unique_lock lock(queue_mu_);
      if (!error.empty()) bad_generation_ = bad;
      queued_ -= std::min(queued_, dropped);
      for (PushBatch& b : local)
        if (b.size() > 0) queue_.push_back(std::move(b));
      local.clear();
      if (started_ && dispatcher_idle_ && !queue_.empty()) queue_cv_.notify_one();
      if (!error.empty() || dropped > 0) space_cv_.notify_all();
      if (!error.empty()) {
        lock.unlock();
        if (on_bad_push_) on_bad_push_(error, error_generation);
        lock.lock();
      }
      checker_idle_ = true;
      check_cv_.wait(lock, [&] { return !check_queue_.empty() || closing_.load(); });
      checker_idle_ = false;
      if (closing_.load()) return;
      local.swap(check_queue_);
      bad = bad_generation_;
    }
  }
}

void PushDispatcher::dispatch_loop() {
  constexpr std::size_t kSpareBatches = 8;
  constexpr std::size_t kLargestSpareBuffer = std::size_t{1} << 20;
  std::deque<PushBatch> local;
  // The handlers as of the last set_handler() seen: looked up again only after a change.
  std::array<std::shared_ptr<HandlerBase>, kHandlerSlots> handlers;
  std::uint64_t handlers_seen = ~std::uint64_t{0};
  while (true) {
    {
      std::unique_lock lock(queue_mu_);
      // Batches handled: their buffers go back to the reader (a few, none oversized).
      for (auto& b : local) {
        if (spare_.size() >= kSpareBatches) break;
        if (b.bodies.capacity() > kLargestSpareBuffer) continue;
        b.clear();
        spare_.push_back(std::move(b));
      }
      local.clear();
      dispatcher_idle_ = true;
      queue_cv_.wait(lock, [&] { return !queue_.empty() || closing_.load(); });
      dispatcher_idle_ = false;
      if (closing_.load()) return;
      local.swap(queue_);
      std::size_t taken = 0;
      for (const auto& b : local) taken += b.size();
      queued_ -= std::min(queued_, taken);
    }
    space_cv_.notify_one();
    for (const auto& batch : local) {
      for (std::size_t i = batch.first; i < batch.entries.size(); ++i) {
        if (closing_.load(std::memory_order_acquire)) return;
        const PushBatch::Entry& p = batch.entries[i];
        if (const auto v = handlers_version_.load(std::memory_order_acquire); v != handlers_seen) {
          std::lock_guard lock(handlers_mu_);
          handlers = handlers_;
          handlers_seen = v;
        }
        // A push of a kind without a handler (a K-line push nobody takes) is dropped quietly.
        HandlerBase* h = handlers[slot_of(p.kind)].get();
        if (!h) continue;
        try {
          h->on_recv_rsp(batch.body(p));
        } catch (const std::exception& e) {
          report_line(Level::error, "the " + std::string(to_string(p.kind)) +
                                        " push handler raised: " + e.what());
        } catch (...) {
          report_line(Level::error, "the " + std::string(to_string(p.kind)) +
                                        " push handler raised an unknown exception");
        }
      }
    }
  }
}

}  // namespace futu::detail
