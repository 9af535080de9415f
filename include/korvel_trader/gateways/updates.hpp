// Waiting for pushes: a gateway's UpdateSignal (BaseGateway::updates) tells an engine that a
// quote, an order book, an order or a deal has arrived, so that the engine need not poll its stores
// in sleep loops. Two ways, usable together:
//
//  - waiting: wait_for / wait_until block the engine's thread until a condition of its own holds,
//    evaluating it at once and again after every update of the kinds named, or until a deadline
//    (false then). wait_for_change blocks until the count of updates of those kinds moves past
//    a count the engine has seen.
//
//      gateway.updates.wait_for(UpdateKind::order,
//                               [&] { return order->status() == OrderStatus::FILLED; }, 15s);
//
//  - a callback (set_callback), called on the thread that applied the push: a client context's
//    dispatch thread (or, for a trade push that came before its order was registered, the thread
//    that registered it, in place_order). It must be quick and must not block or wait on the
//    gateway: while it runs, that connection's pushes wait.
//
// An update is signalled once the record is in its store (and a pushed order's state is written),
// so a condition evaluated on a wake-up sees it. Counts only grow; each kind's count says how many
// updates of that kind have been signalled since the gateway was made.
//
// Cost when nobody waits and no callback is set: one atomic increment and two loads per push.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace korvel_trader::gateways {

enum class UpdateKind : std::uint8_t { quote, orderbook, order, deal };
inline constexpr std::size_t kUpdateKinds = 4;

// "quote", "orderbook", "order", "deal".
std::string_view to_string(UpdateKind kind) noexcept;

// A set of update kinds.
class UpdateKinds {
 public:
  constexpr UpdateKinds() noexcept = default;      // none
  constexpr UpdateKinds(UpdateKind kind) noexcept  // NOLINT: a kind is a set of one
      : bits_(static_cast<std::uint8_t>(1U << static_cast<unsigned>(kind))) {}
  static constexpr UpdateKinds all() noexcept { return from_bits((1U << kUpdateKinds) - 1); }
  constexpr bool contains(UpdateKind kind) const noexcept {
    return (bits_ & UpdateKinds(kind).bits_) != 0;
  }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  friend constexpr UpdateKinds operator|(UpdateKinds a, UpdateKinds b) noexcept {
    return from_bits(static_cast<unsigned>(a.bits_ | b.bits_));
  }
  friend constexpr bool operator==(UpdateKinds, UpdateKinds) noexcept = default;

 private:
  static constexpr UpdateKinds from_bits(unsigned bits) noexcept {
    UpdateKinds k;
    k.bits_ = static_cast<std::uint8_t>(bits);
    return k;
  }
  std::uint8_t bits_ = 0;
};

constexpr UpdateKinds operator|(UpdateKind a, UpdateKind b) noexcept {
  return UpdateKinds(a) | UpdateKinds(b);
}

// One signalled update, as the callback sees it.
struct Update {
  UpdateKind kind;
  // The security's code (quote, orderbook), the broker's order id (order), the deal id (deal);
  // valid during the call only.
  std::string_view key;
  std::uint64_t sequence;  // the kind's count with this update
};

using UpdateCallback = std::function<void(const Update&)>;

class UpdateSignal {
 public:
  using Clock = std::chrono::steady_clock;

  UpdateSignal() = default;
  UpdateSignal(const UpdateSignal&) = delete;
  UpdateSignal& operator=(const UpdateSignal&) = delete;

  // ---- The gateway's side ----
  // Signals one update: counts it, wakes the waiters whose kinds include it, and calls the
  // callback. Never throws: a callback that throws is reported at error level through the log sink
  // ("[update callback] <what>").
  void notify(UpdateKind kind, std::string_view key) noexcept {
    // (Inline: every push calls it. The ordering with the waiters is described in updates.cpp.)
    const auto k = static_cast<std::size_t>(kind);
    const std::uint64_t sequence = counts_[k].value.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (waiters_[k].load(std::memory_order_seq_cst) != 0) wake_waiters();
    if (has_callback_.load(std::memory_order_acquire)) call_back(Update{kind, key, sequence});
  }

  // ---- The engine's side ----
  // Updates of a kind signalled so far; of several kinds, their sum.
  std::uint64_t count(UpdateKind kind) const noexcept {
    return counts_[static_cast<std::size_t>(kind)].value.load(std::memory_order_seq_cst);
  }
  std::uint64_t count(UpdateKinds kinds) const noexcept;

  // Blocks until count(kinds) differs from `seen` or the deadline passes, and returns
  // count(kinds) then (equal to `seen` after a timeout).
  std::uint64_t wait_for_change(UpdateKinds kinds, std::uint64_t seen, Clock::time_point deadline);

  // Blocks until ready() returns true (true) or the deadline passes (false). ready() is called on
  // the waiting thread, without any lock of the signal held, at once and after each update of
  // `kinds`; it may call the gateway. After the deadline it is called once more, so a condition
  // that came true at the last moment is not missed.
  template <class Ready>
  bool wait_until(UpdateKinds kinds, Ready&& ready, Clock::time_point deadline) {
    const Waiting waiting(*this, kinds);
    for (;;) {
      const std::uint64_t seen = count(kinds);
      if (ready()) return true;
      if (wait_changed(kinds, seen, deadline) == seen) return ready();
    }
  }
  template <class Ready, class Rep, class Period>
  bool wait_for(UpdateKinds kinds, Ready&& ready, std::chrono::duration<Rep, Period> timeout) {
    return wait_until(kinds, std::forward<Ready>(ready),
                      Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }

  // Replaces the callback (an empty function removes it). Calls of the callback are serialised,
  // and once set_callback returns the previous callback is not running and is never called again.
  // Calling set_callback from inside the callback throws std::logic_error.
  void set_callback(UpdateCallback callback);

 private:
  // Registers a waiter for `kinds` for its lifetime: a notify of one of them that the waiter's
  // read of the counts did not see finds it registered and wakes it.
  class Waiting {
   public:
    Waiting(UpdateSignal& signal, UpdateKinds kinds) noexcept;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    UpdateSignal& signal_;
    UpdateKinds kinds_;
  };
  // wait_for_change for a registered waiter.
  std::uint64_t wait_changed(UpdateKinds kinds, std::uint64_t seen, Clock::time_point deadline);
  void call_back(const Update& update) noexcept;
  void wake_waiters() noexcept;

  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Counter, kUpdateKinds> counts_{};

  // Registered waiters by kind (a waiter of several kinds counts in each).
  alignas(64) std::array<std::atomic<std::uint32_t>, kUpdateKinds> waiters_{};
  std::atomic<bool> has_callback_{false};
  std::mutex mu_;
  std::condition_variable cv_;

  std::mutex callback_mu_;  // held while the callback runs and while it is replaced
  UpdateCallback callback_;
};

}  // namespace korvel_trader::gateways
