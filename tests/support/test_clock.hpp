// A clock a test moves by hand, for the client's timed waits (futu::ClientSettings::clock): the
// keepalive rule, the silence of a daemon, the reconnection back-off and request timeouts then
// pass when the test says, not after real waiting. The client reads such a clock again every two
// milliseconds while it waits, so its waits end soon after the clock is moved past their end.
//
// What the test waits on, instead of sleeping: awaited() tells it that the client has begun a wait
// for a given time (so that moving the clock past it is what ends that wait), looked_after() that
// the client has read the clock after a move (so that what it did, or did not do, at the new time
// can be checked).
//
// Thread-safe: the client's threads read it while the test moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "futu/client.hpp"

namespace test_support {

class TestClock final : public futu::WaitClock {
 public:
  // It starts an hour after the steady clock's epoch and moves only when advanced.
  TestClock() = default;
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  time_point now() const override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    cv_.notify_all();
    return time();
  }

  void waiting_until(time_point until) const override {
    {
      std::lock_guard lock(mu_);
      if (!awaited_.insert(until).second) return;
    }
    cv_.notify_all();
  }

  // The time, without counting as a reading.
  time_point time() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the clock on; returns the number of readings so far, every later one of which sees the
  // new time (for looked_after).
  std::uint64_t advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    return reads_;
  }

  // Readings so far.
  std::uint64_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Waits until the clock has been read `times` more times since `mark` (a value of reads() or
  // advance()), at most `limit` of real time; whether it was. The client's reader thread reads it
  // twice in each round of its keepalive rule, so three readings make a whole round on the new
  // time when it is the only reader.
  bool looked_after(std::uint64_t mark, std::uint64_t times = 3,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reads_ >= mark + times; });
  }

  // Waits until a wait for `until` has begun (at most `limit` of real time); whether it has.
  bool awaited(time_point until, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return awaited_.count(until) > 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_{std::chrono::hours(1)};  // (mu_)
  mutable std::uint64_t reads_ = 0;        // (mu_)
  mutable std::set<time_point> awaited_;   // the ends of the waits begun (mu_)
};

}  // namespace test_support
