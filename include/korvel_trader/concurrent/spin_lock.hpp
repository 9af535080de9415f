// WriterLock: the spin lock that serialises the writers of a keyed store (keyed_store.hpp).
#pragma once

#include <atomic>
#include <thread>

namespace korvel_trader::gateways::detail {

// The writers' lock of a store: a spin lock whose release is a plain store. Writers of one store
// rarely meet (each store has one push thread), and a release that is not a locked instruction
// does not make the writer wait, right after publishing a value, for the cache lines that readers
// hold to be handed over; those transfers finish while the writer goes on. A waiting writer spins
// briefly, then yields.
//
// Thread safety: lock and unlock from any threads (a BasicLockable, as std::mutex).
class WriterLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins > kSpins) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 64;
  std::atomic<bool> locked_{false};
};

}  // namespace korvel_trader::gateways::detail
