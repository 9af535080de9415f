// Read epochs: which reads of the keyed stores are in progress, process-wide, so that a writer
// knows when no read can still hold a value it replaced (epoch-based reclamation; KeyedStore,
// keyed_store.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace korvel_trader::gateways::detail {

// Every thread that reads a store owns a ReaderSlot, on a cache line of its own. A read
// (ReadGuard) writes the current epoch into its slot before it loads a cell and 0 once it has
// copied the value out; that is all a read writes. Writers move the epoch on: a writer that
// replaced values tags them with the epoch they were replaced in (advance()), and frees them once
// every read in progress began in a later epoch (oldest_read() > tag): such a read loaded the cell
// after the value was unlinked from it.
//
// Ordering (every step is an atomic operation, so ThreadSanitizer follows it): a read's
// announcement is a read-modify-write (exchange) and so is the writer's look at each slot
// (fetch_add of 0), so the two are ordered on the slot. If the writer's look comes first, the
// read synchronises with it and sees the unlinking (it happened before the advance, which
// happened before the look). If the read's announcement comes first, the writer sees the read's
// epoch, or a later write of the same thread (its end, or a later read's start), which comes after
// everything the read copied. An epoch above the tag was read from the advance or a later one
// (all read-modify-writes), so that read, too, began after the unlinking.
struct alignas(64) ReaderSlot {
  std::atomic<std::uint64_t> epoch{0};  // 0 outside a read, else the epoch the read began in
  std::atomic<bool> owned{false};       // claimed by a live thread
  ReaderSlot* next = nullptr;           // the registry's list; set before the slot is published
};

// Thread safety: every member is safe to call from any number of threads at once.
class ReadEpochs {
 public:
  constexpr ReadEpochs() = default;

  std::uint64_t current() const noexcept { return epoch_.load(std::memory_order_acquire); }

  // Moves the epoch on; returns the epoch that has just ended (the tag of what was replaced in it).
  std::uint64_t advance() noexcept { return epoch_.fetch_add(1, std::memory_order_acq_rel); }

  // The epoch the oldest read in progress began in, or the largest epoch when none is.
  std::uint64_t oldest_read() noexcept {
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (ReaderSlot* s = slots_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      const std::uint64_t e = s->epoch.fetch_add(0, std::memory_order_acq_rel);
      if (e != 0 && e < oldest) oldest = e;
    }
    return oldest;
  }

  // A slot for the calling thread: a released one, or a new one. Slots are never freed (a thread
  // that exits releases its slot for the next thread), so the list only grows to the largest
  // number of threads that ever read at once.
  ReaderSlot* claim() {
    for (ReaderSlot* s = slots_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      bool expected = false;
      if (!s->owned.load(std::memory_order_relaxed) &&
          s->owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return s;
      }
    }
    auto* fresh = new ReaderSlot;
    fresh->owned.store(true, std::memory_order_relaxed);
    ReaderSlot* head = slots_.load(std::memory_order_relaxed);
    do {
      fresh->next = head;
    } while (!slots_.compare_exchange_weak(head, fresh, std::memory_order_release,
                                           std::memory_order_relaxed));
    return fresh;
  }

 private:
  alignas(64) std::atomic<std::uint64_t> epoch_{1};  // 0 is kept for "not reading"
  alignas(64) std::atomic<ReaderSlot*> slots_{nullptr};
};

inline constinit ReadEpochs read_epochs;

inline constinit thread_local ReaderSlot* this_thread_slot_ptr = nullptr;

// The calling thread's slot, claimed on its first read and released when the thread exits.
inline ReaderSlot& this_thread_slot() {
  if (ReaderSlot* s = this_thread_slot_ptr) return *s;
  struct Release {
    ReaderSlot* slot;
    ~Release() {
      this_thread_slot_ptr = nullptr;
      slot->owned.store(false, std::memory_order_release);
    }
  };
  thread_local const Release owner{read_epochs.claim()};
  this_thread_slot_ptr = owner.slot;
  return *owner.slot;
}

// Marks the calling thread as reading for its lifetime: what it loads from a cell stays valid
// until it ends. A guard inside another keeps the outer one's (older) epoch.
//
// Thread safety: a guard belongs to the thread that made it (it writes that thread's slot).
class ReadGuard {
 public:
  ReadGuard() : slot_(this_thread_slot()) {
    nested_ = slot_.epoch.load(std::memory_order_relaxed) != 0;  // only this thread sets it
    if (!nested_) slot_.epoch.exchange(read_epochs.current(), std::memory_order_acq_rel);
  }
  ~ReadGuard() {
    if (!nested_) slot_.epoch.store(0, std::memory_order_release);
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  ReaderSlot& slot_;
  bool nested_ = false;
};

}  // namespace korvel_trader::gateways::detail
