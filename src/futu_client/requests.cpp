// The request/answer path: a caller takes a serial number and writes its frame, waits (reading the
// socket itself while the reading role is free), and is answered by whoever reads its serial;
// a lost connection fails the waiting callers (placements wait for the next connection).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon_link.hpp"
#include "futu/opend/protocol.hpp"
#include "link_io.hpp"

namespace futu::detail {

// ---- Asking ------------------------------------------------------------------------------------

CallResult DaemonLink::call_impl(std::uint32_t proto_id, const BodyFn* make, std::string_view body,
                                 std::string_view op, const PlacementKey* placement) {
  Asking a;
  begin(a, proto_id, make, body, op, placement);
  return finish(a);
}

std::unique_ptr<DaemonLink::Sent> DaemonLink::send(std::uint32_t proto_id, std::string body,
                                                   std::string_view op) {
  std::unique_ptr<Sent> sent(new Sent(shared_from_this(), std::move(body)));
  begin(sent->asking_, proto_id, nullptr, sent->body_, op, nullptr);
  return sent;
}

CallResult DaemonLink::wait(Sent& sent) {
  return finish(sent.asking_);
}

void DaemonLink::begin(Asking& a, std::uint32_t proto_id, const BodyFn* make, std::string_view body,
                       std::string_view op, const PlacementKey* placement) {
  if (closing_.load(std::memory_order_acquire)) {
    a.refused.emplace();
    a.refused->error = std::string(op) + ": the context is closed";
    return;
  }
  a.pending = std::make_shared<Pending>();
  a.pending->proto_id = proto_id;
  if (placement) a.placement = *placement;
  a.pending->placement = a.placement;
  // The answer is waited for on the link's clock; the write is bounded on the steady clock.
  a.deadline = now() + settings_.request_timeout;
  // Queued for the writer; this caller writes it (and whatever others queue meanwhile) unless a
  // writer is at work already, which then takes it with the rest.
  OutEntry& entry = a.entry;
  entry.proto_id = proto_id;
  entry.make = make;
  entry.body = body;
  entry.op = op;
  entry.pending = a.pending;
  entry.deadline = Clock::now() + settings_.request_timeout;
  bool writer = false;
  {
    std::lock_guard lock(out_mu_);
    out_queue_.push_back(&entry);
    writer = !std::exchange(writing_, true);
  }
  if (writer) write_queued();
}

CallResult DaemonLink::finish(Asking& a) {
  a.finished = true;
  CallResult r;
  if (a.refused) return std::move(*a.refused);
  OutEntry& entry = a.entry;
  const std::shared_ptr<Pending>& pending = a.pending;
  const std::optional<PlacementKey>& placement = a.placement;
  const auto deadline = a.deadline;
  const std::string_view op = entry.op;
  // The writer may still be finishing with the entry (its stack memory) after the answer came.
  struct Settle {
    OutEntry& e;
    ~Settle() {
      while (!e.settled.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  } settle{entry};
  const std::uint32_t& serial = entry.serial;  // set by the writer before the frame leaves
  auto forget = [&] {
    std::lock_guard lock(state_mu_);
    if (pending_.erase(serial) > 0) return true;
    if (placement) {
      auto it = lost_placements_.find(placement->remark);
      if (it != lost_placements_.end() && it->second == pending) {
        lost_placements_.erase(it);
        lost_count_.store(lost_placements_.size());
        return true;
      }
    }
    return false;
  };

  const bool on_dispatcher = dispatcher_.on_dispatch_thread();
  // The reader must not wait for the dispatcher to make room while the dispatcher waits here.
  if (on_dispatcher) dispatcher_.dispatcher_waits(true);
  // Counted while it waits (a caller reading for others as well does not spin on the socket).
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  } waiting(waiting_callers_);
  if (!on_dispatcher) {
    // Alone, read the answer off the socket ourselves when no one else reads it; otherwise poll
    // for it (or for the reading to come free) before sleeping. With other callers waiting the
    // reader thread reads for all of them.
    // Polling only pays while a processor is free for it: with as many callers polling as the
    // process has processors to spare, each one's polling would take the time the reader and the
    // others' work need, so it sleeps at once and is woken by whoever reads its answer.
    const auto spin_end = Clock::now() + settings_.spin_wait;
    bool spinning = false;  // holds a polling slot (take_spin)
    while (!pending->ready.load(std::memory_order_acquire)) {
      if (settings_.callers_read && waiting_callers_.load(std::memory_order_relaxed) == 1 &&
          read_mu_.try_lock()) {
        // The reading role (no other lock held): what lead() takes nests under read_mu_.
        std::unique_lock reading(read_mu_, std::adopt_lock);
        if (spinning) {
          release_spin();
          spinning = false;
        }
        lead(*pending, deadline);
        break;
      }
      if (Clock::now() >= spin_end) break;
      if (!spinning && !(spinning = take_spin())) break;
      std::this_thread::yield();
    }
    if (spinning) release_spin();
  }
  // Lock order: pending->mu -> state_mu_ (forget(), losses below; see daemon_link.hpp).
  std::unique_lock lock(pending->mu);
  bool answered = wait_until(pending->cv, lock, deadline, [&] { return pending->done; });
  if (!answered && !entry.settled.load(std::memory_order_acquire)) {
    // Still queued (the writer is held up writing): it never leaves now. Taken by the writer: it
    // is settled within the writer's deadline, which is not later than this one.
    bool dropped = false;
    {
      std::lock_guard olock(out_mu_);
      auto it = std::find(out_queue_.begin(), out_queue_.end(), &entry);
      if (it != out_queue_.end()) {
        out_queue_.erase(it);
        dropped = true;
      }
    }
    if (dropped) {
      lock.unlock();
      entry.settled.store(true, std::memory_order_release);
      if (on_dispatcher) dispatcher_.dispatcher_waits(false);
      r.error =
          std::string(op) + ": cannot send to " + endpoint_ + ": timed out writing to the daemon";
      return r;
    }
    lock.unlock();
    while (!entry.settled.load(std::memory_order_acquire)) std::this_thread::yield();
    lock.lock();
    answered = pending->done;
  }
  if (entry.error) {
    if (on_dispatcher) dispatcher_.dispatcher_waits(false);
    std::rethrow_exception(entry.error);
  }
  if (!answered && !forget()) {
    // The reader took the entry: its answer (or the loss) is being delivered right now.
    pending->cv.wait(lock, [&] { return pending->done; });
    answered = true;
  }
  if (on_dispatcher) dispatcher_.dispatcher_waits(false);
  if (pending->not_sent) {
    r.error = std::move(pending->lost_reason);
    return r;
  }
  r.state = CallResult::State::NO_ANSWER;
  if (!answered) {
    r.timed_out = true;
    r.error = "no answer to " + std::string(op) + " from " + endpoint_ + " within " +
              std::to_string(settings_.request_timeout.count()) + " ms";
    int losses = 0;
    {
      std::lock_guard slock(state_mu_);
      losses = pending->losses;
    }
    if (losses > 0)
      r.error +=
          " (the connection was lost before the answer, and the order was not found by its "
          "remark on the daemon in time)";
    return r;
  }
  if (pending->lost) {
    r.error = "connection to " + endpoint_ + " lost before the answer to " + std::string(op) +
              ": " + pending->lost_reason;
    return r;
  }
  if (!pending->found_order.empty()) {
    r.state = CallResult::State::FOUND;
    r.order = std::move(pending->found_order);
    return r;
  }
  r.state = CallResult::State::ANSWERED;
  r.body = std::move(pending->body);
  return r;
}

void DaemonLink::abandon(Asking& a) {
  a.finished = true;
  if (a.refused) return;
  {
    // Still queued: it never leaves.
    std::lock_guard olock(out_mu_);
    auto it = std::find(out_queue_.begin(), out_queue_.end(), &a.entry);
    if (it != out_queue_.end()) {
      out_queue_.erase(it);
      return;
    }
  }
  // Taken by the writer: settled within the writer's deadline.
  while (!a.entry.settled.load(std::memory_order_acquire)) std::this_thread::yield();
  std::lock_guard lock(state_mu_);
  auto it = pending_.find(a.entry.serial);
  if (it != pending_.end() && it->second == a.pending) pending_.erase(it);
}

void DaemonLink::write_queued() {
  std::vector<OutEntry*> batch;
  std::vector<std::size_t> ends;  // where each entry's frame ends in out_bytes_
  auto settle = [](OutEntry& e) { e.settled.store(true, std::memory_order_release); };
  for (;;) {
    std::unique_lock wlock(write_mu_);
    {
      // Lock order: write_mu_ -> out_mu_ (see daemon_link.hpp).
      std::lock_guard lock(out_mu_);
      batch.swap(out_queue_);
      if (batch.empty()) {
        writing_ = false;
        return;
      }
    }
    if (!connected_.load(std::memory_order_acquire)) {
      const std::string why = "not connected to " + endpoint_ + ": " + last_error();
      wlock.unlock();
      for (OutEntry* e : batch)
        fail_unsent(*e, closing_ ? std::string(e->op) + ": the context is closed" : why);
      batch.clear();
      continue;
    }
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    // Each request is numbered and framed in the order it was queued, so that the daemon sees
    // the serial numbers increase.
    out_bytes_.clear();
    ends.clear();
    auto deadline = batch.front()->deadline;
    std::size_t framed = 0;
    for (OutEntry* e : batch) {
      deadline = std::min(deadline, e->deadline);
      const std::size_t at = out_bytes_.size();
      try {
        const std::uint32_t serial = next_serial_++;
        if (e->make)
          opend::append_frame(out_bytes_, e->proto_id, serial, (*e->make)(serial, conn_id_));
        else
          opend::append_frame(out_bytes_, e->proto_id, serial, e->body);
        e->serial = serial;
      } catch (...) {
        // Its caller gets the exception; the request never leaves.
        out_bytes_.resize(at);
        e->error = std::current_exception();
        fail_unsent(*e, std::string(e->op) + ": the request could not be made");
        continue;
      }
      batch[framed++] = e;
      ends.push_back(out_bytes_.size());
    }
    batch.resize(framed);
    if (batch.empty()) continue;
    {
      // Lock order: write_mu_ -> state_mu_ (see daemon_link.hpp).
      std::lock_guard lock(state_mu_);
      for (OutEntry* e : batch) pending_.emplace(e->serial, e->pending);
    }
    std::size_t written = 0;
    // Read before the write: once the bytes are out, the daemon's answer (and a test moving the
    // link's clock on it) may come before this thread runs again.
    const std::int64_t sent_at = now_ns();
    const std::string err =
        send_all(fd_.load(std::memory_order_acquire), out_bytes_, deadline, written);
    if (err.empty()) {
      last_send_ns_.store(sent_at, std::memory_order_relaxed);
      wlock.unlock();
      for (OutEntry* e : batch) settle(*e);
      batch.clear();
      continue;
    }
    wlock.unlock();
    // A request whose whole frame did not leave cannot have been acted on: it fails as not
    // sent; those before it wait for their answers like any request when the connection goes.
    {
      std::lock_guard lock(state_mu_);
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (ends[i] > written) pending_.erase(batch[i]->serial);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (ends[i] > written)
        fail_unsent(*batch[i],
                    std::string(batch[i]->op) + ": cannot send to " + endpoint_ + ": " + err);
      else
        settle(*batch[i]);
    }
    connection_lost(err, generation);
    batch.clear();
  }
}

void DaemonLink::fail_unsent(OutEntry& e, const std::string& why) {
  const std::shared_ptr<Pending> p = e.pending;
  {
    std::lock_guard lock(p->mu);
    p->not_sent = true;
    p->lost_reason = why;
    p->done = true;
    p->ready.store(true, std::memory_order_release);
  }
  p->cv.notify_all();
  e.settled.store(true, std::memory_order_release);
}

void DaemonLink::fail_all_pending(const std::string& reason, bool keep_placements) {
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> taken;
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(state_mu_);
    taken.swap(pending_);
    for (auto& [serial, p] : taken) {
      if (keep_placements && p->placement) {
        // Its answer is lost, its outcome unknown: it waits for the next connection's order list.
        ++p->losses;
        lost_placements_[p->placement->remark] = p;
        continue;
      }
      failed.push_back(std::move(p));
    }
    if (!keep_placements) {
      for (auto& [remark, p] : lost_placements_) failed.push_back(std::move(p));
      lost_placements_.clear();
    }
    lost_count_.store(lost_placements_.size());
  }
  for (auto& p : failed) {
    {
      std::lock_guard lock(p->mu);
      p->lost = true;
      p->lost_reason = reason;
      p->done = true;
      p->ready.store(true, std::memory_order_release);
    }
    p->cv.notify_all();
  }
}

// ---- Answering (the reading role) -------------------------------------------------------------

void DaemonLink::complete(std::uint32_t proto_id, std::uint32_t serial, std::string_view body) {
  // Answers are matched by serial number; one matching nothing is late (its request timed out)
  // or a keepalive's, and is dropped.
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(state_mu_);
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lock(p->mu);
    if (proto_id == p->proto_id) {
      p->body.assign(body);
    } else {
      p->lost = true;
      p->lost_reason = "the daemon answered with " + std::string(opend::proto_name(proto_id)) +
                       " (serial " + std::to_string(serial) + ")";
    }
    p->done = true;
    p->ready.store(true, std::memory_order_release);
  }
  p->cv.notify_one();
}

void DaemonLink::lead(const Pending& pending, Clock::time_point deadline) {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!current(generation) || !drain_early(generation)) return;
  const int fd = fd_.load(std::memory_order_relaxed);
  auto answered = [&] { return pending.ready.load(std::memory_order_acquire); };
  // First poll the socket without sleeping (an answer then needs no wake-up at all), then wait
  // in poll(). While other callers wait too, their answers keep coming: wait in poll() at once,
  // leaving the processor to them.
  const auto spin_end = Clock::now() + settings_.spin_wait;
  while (!answered() && Clock::now() < spin_end && spin_cpus_ > 1 &&
         waiting_callers_.load(std::memory_order_relaxed) == 1) {
    if (receive(fd, generation, &pending) == Received::LOST) return;
  }
  while (!answered() && !closing_.load(std::memory_order_acquire) && current(generation)) {
    // With other callers waiting, the reader thread (waiting in poll() for the same bytes)
    // reads for all of them: a caller sleeping in poll() as well would only add a wake-up.
    if (waiting_callers_.load(std::memory_order_relaxed) > 1) return;
    int wait = wait_ms(deadline);
    // The keepalive rule is the reader thread's: hand the reading back when it must act.
    if (keepalive_.count() > 0)
      wait = std::min(wait, wait_ms(std::min(keepalive_due(), silence_limit())));
    if (wait == 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) {
      connection_lost(errno_text(errno), generation);
      return;
    }
    if (r > 0 && receive(fd, generation, &pending) == Received::LOST) return;
  }
}

}  // namespace futu::detail
