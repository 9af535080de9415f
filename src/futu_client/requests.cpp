// The request/answer path: a caller takes a serial number and writes its frame, waits (reading the
// socket itself while the reading role is free), and is answered by whoever reads its serial;
// a lost connection fails the waiting callers (placements wait for the next connection).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "daemon_link.hpp"
#include "futu/opend/protocol.hpp"
#include "link_io.hpp"

namespace futu::detail {

// ---- Asking ------------------------------------------------------------------------------------

CallResult DaemonLink::call_impl(std::uint32_t proto_id, const BodyFn* make, std::string_view body,
                                 std::string_view op, const PlacementKey* placement) {
  CallResult r;
  if (closing_.load(std::memory_order_acquire)) {
    r.error = std::string(op) + ": the context is closed";
    return r;
  }
  auto pending = std::make_shared<Pending>();
  pending->proto_id = proto_id;
  if (placement) pending->placement = *placement;
  // The answer is waited for on the link's clock; the write is bounded on the steady clock.
  const auto deadline = now() + settings_.request_timeout;
  std::uint32_t serial = 0;
  {
    // The serial number is taken, the body made and the frame written under one lock, so that
    // the daemon sees the serial numbers increase.
    thread_local std::string out;
    std::unique_lock wlock(write_mu_);
    if (!connected_.load(std::memory_order_acquire)) {
      wlock.unlock();
      r.error = closing_ ? std::string(op) + ": the context is closed"
                         : "not connected to " + endpoint_ + ": " + last_error();
      return r;
    }
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    serial = next_serial_++;
    out.clear();
    if (make)
      opend::append_frame(out, proto_id, serial, (*make)(serial, conn_id_));
    else
      opend::append_frame(out, proto_id, serial, body);
    {
      // Lock order: write_mu_ -> state_mu_ (see daemon_link.hpp).
      std::lock_guard lock(state_mu_);
      pending_.emplace(serial, pending);
    }
    std::size_t written = 0;
    std::string err = send_all(fd_.load(std::memory_order_acquire), out,
                               Clock::now() + settings_.request_timeout, written);
    if (!err.empty()) {
      wlock.unlock();
      // No whole frame left: the daemon cannot have acted on it.
      {
        std::lock_guard lock(state_mu_);
        pending_.erase(serial);
      }
      connection_lost(err, generation);
      r.error = std::string(op) + ": cannot send to " + endpoint_ + ": " + err;
      return r;
    }
    last_send_ns_.store(now_ns(), std::memory_order_relaxed);
  }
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
    // Read the answer off the socket ourselves when no one else reads it; otherwise poll for it
    // (or for the reading to come free) before sleeping.
    // Polling only pays while a processor is free for it: with as many callers waiting as the
    // process has processors, each one's polling takes the time the reader and the others' work
    // need, so it sleeps at once and is woken by whoever reads its answer.
    const auto spin_end = Clock::now() + settings_.spin_wait;
    while (!pending->ready.load(std::memory_order_acquire)) {
      if (settings_.callers_read && read_mu_.try_lock()) {
        // The reading role (no other lock held): what lead() takes nests under read_mu_.
        std::unique_lock reading(read_mu_, std::adopt_lock);
        lead(*pending, deadline);
        break;
      }
      if (!may_spin() || Clock::now() >= spin_end) break;
      std::this_thread::yield();
    }
  }
  // Lock order: pending->mu -> state_mu_ (forget(), losses below; see daemon_link.hpp).
  std::unique_lock lock(pending->mu);
  bool answered = wait_until(pending->cv, lock, deadline, [&] { return pending->done; });
  if (!answered && !forget()) {
    // The reader took the entry: its answer (or the loss) is being delivered right now.
    pending->cv.wait(lock, [&] { return pending->done; });
    answered = true;
  }
  if (on_dispatcher) dispatcher_.dispatcher_waits(false);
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
