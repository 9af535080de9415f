// KeyedStore: the gateway's keyed stores (quotes, order books, orders, deals), written by the push
// thread while engine threads read them flat out. Reads never block writes: a get takes no lock
// and never makes a put wait, and a put of a key already present takes no lock either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel_trader::gateways {

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// One atomic shared handle: a store is a single exchange (wait-free but for the allocation), a
// load a fetch_add and a compare-exchange, and neither ever waits for the other. (libstdc++ 12's
// std::atomic<std::shared_ptr> guards the handle with a spin bit that a reader holds while copying
// it, and its unlock after a load is relaxed, which ThreadSanitizer rightly reports as a race.)
//
// The current handle lives in an immutable heap Box. The cell's word packs the Box's address (low
// 48 bits) with the number of readers copying out of that Box right now (high 16 bits):
// - load: fetch_add one reader (acquire: the Box was published by a release exchange), copy the
//   handle, then take the reader back off with a compare-exchange, as long as the word still
//   points at that Box.
// - store: exchange the word for a fresh Box with no readers. The readers counted in the old word
//   move onto the old Box's own count, with the cell's hold on it (kBias) dropped at the same time;
//   each such reader, finding the word no longer points at its Box, takes itself off that count.
//   Whoever brings it to zero deletes the Box (and with it releases the handle).
// The bias keeps the Box's count above zero until the store has handed the readers over, however
// the readers' and the store's steps interleave. A Box is never deleted while a reader counts on
// it, so a Box address seen in the word cannot be reused under a reader (no ABA). The word never
// holds a null Box, so a null handle is a Box holding null. Every step is an atomic
// read-modify-write with acquire/release order on the word or the Box's count, so the delete
// happens after every copy out of the Box.
template <class V>
class SharedCell {
 public:
  explicit SharedCell(V value) : word_(pack(new Box(std::move(value)))) {}
  ~SharedCell() { delete box_of(word_.load(std::memory_order_acquire)); }
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  V load() const {
    Box* box = box_of(word_.fetch_add(kOneReader, std::memory_order_acquire));
    V out = box->value;
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    while (box_of(word) == box) {
      if (word_.compare_exchange_weak(word, word - kOneReader, std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return out;
      }
    }
    // Replaced while we copied: the store moved our count onto the Box.
    if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
    return out;
  }

  void store(V value) {
    Box* fresh = new Box(std::move(value));
    const std::uint64_t old = word_.exchange(pack(fresh), std::memory_order_acq_rel);
    Box* box = box_of(old);
    const auto readers = static_cast<std::int64_t>(old >> kPointerBits);
    // No reader counted: none can reach the old Box any more (the word no longer names it).
    if (readers == 0 ||
        box->refs.fetch_add(readers - kBias, std::memory_order_acq_rel) == kBias - readers) {
      delete box;
    }
  }

 private:
  static constexpr unsigned kPointerBits = 48;
  static constexpr std::uint64_t kPointerMask = (std::uint64_t{1} << kPointerBits) - 1;
  static constexpr std::uint64_t kOneReader = std::uint64_t{1} << kPointerBits;
  // Far above any number of readers at once (the word counts at most 65535).
  static constexpr std::int64_t kBias = std::int64_t{1} << 40;

  struct Box {
    explicit Box(V v) : value(std::move(v)) {}
    std::atomic<std::int64_t> refs{kBias};
    const V value;
  };

  static std::uint64_t pack(Box* box) {
    const auto bits = reinterpret_cast<std::uintptr_t>(box);
    // User-space addresses fit in 48 bits on the 64-bit targets we build for.
    if ((bits & ~kPointerMask) != 0) {
      delete box;
      throw std::bad_alloc();
    }
    return bits;
  }
  static Box* box_of(std::uint64_t word) { return reinterpret_cast<Box*>(word & kPointerMask); }

  mutable std::atomic<std::uint64_t> word_;
};

}  // namespace detail

// A thread-safe keyed store. `V` is a shared handle (std::shared_ptr<...>): get returns a null
// handle for a key never put; a later put replaces the earlier value. Keys are never removed.
//
// Layout: each key has an Entry (key, SharedCell) that never moves and lives as long as the
// store. Lookups go through an open-addressing table of (hash, Entry pointer) slots (linear
// probing, at most half full) published through an atomic pointer:
// - get / contains / a put of a known key: acquire-load the table, probe it (an Entry is touched
//   only when its hash matches), then one atomic load or store of the Entry's cell. No lock.
// - a put of a new key takes the writers' mutex, and either publishes the new Entry into an empty
//   slot of the current table (hash first, then the pointer with a release store; readers probing
//   past it see null or the whole Entry, and a slot once filled stays filled, so no probe chain
//   ever breaks) or, once the table would be more than half full, builds a table twice the size,
//   fills it and publishes it (release store of the table pointer). Growth copies only slots, so
//   inserting n keys costs O(n) in all. Replaced tables are kept until the store is destroyed (all
//   of them together are smaller than the current one), so a reader still probing one is never left
//   with freed memory; what it finds there is current, since tables share the Entries.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class KeyedStore {
  static_assert(detail::IsSharedPtr<V>::value, "KeyedStore values are std::shared_ptr handles");

 public:
  KeyedStore() {
    tables_.push_back(new_table(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
  }
  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;
  ~KeyedStore() = default;

  void put(const K& key, V value) {
    const std::size_t hash = hasher_(key);
    if (Entry* e = find(current(), key, hash)) {
      e->cell.store(std::move(value));
      return;
    }
    Entry* existing = nullptr;
    {
      std::lock_guard lock(insert_mu_);
      existing = find(current(), key, hash);  // another writer may have added it meanwhile
      if (existing == nullptr) {
        add(key, hash, std::move(value));
        return;
      }
    }
    existing->cell.store(std::move(value));
  }

  V get(const K& key) const {
    const Entry* e = find(current(), key, hasher_(key));
    return e == nullptr ? V{} : e->cell.load();
  }

  bool contains(const K& key) const { return find(current(), key, hasher_(key)) != nullptr; }

  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // A copy of every entry (order unspecified).
  std::vector<std::pair<K, V>> items() const {
    const Table* table = current();
    std::vector<std::pair<K, V>> out;
    out.reserve(size());
    for (std::size_t i = 0; i <= table->mask; ++i) {
      if (const Entry* e = table->slots[i].entry.load(std::memory_order_acquire)) {
        out.emplace_back(e->key, e->cell.load());
      }
    }
    return out;
  }

 private:
  // A cache line per Entry: the cells of neighbouring keys, which every put and get write, do not
  // contend. (The key shares the line with its own cell: a look-up that compares it goes on to
  // that cell anyway.)
  struct alignas(64) Entry {
    Entry(const K& k, V v) : key(k), cell(std::move(v)) {}
    const K key;
    detail::SharedCell<V> cell;
  };

  // `hash` is written before `entry` is published and never changes after.
  struct Slot {
    std::atomic<std::size_t> hash{0};
    std::atomic<Entry*> entry{nullptr};
  };

  struct Table {
    std::size_t mask = 0;  // slot count - 1 (a power of two)
    unsigned shift = 0;    // 64 - log2(slot count)
    std::unique_ptr<Slot[]> slots;
  };

  static constexpr std::size_t kInitialSlots = 16;

  static std::unique_ptr<Table> new_table(std::size_t slots) {
    auto t = std::make_unique<Table>();
    t->mask = slots - 1;
    unsigned log2 = 0;
    while ((std::size_t{1} << log2) < slots) ++log2;
    t->shift = 64U - log2;
    t->slots = std::make_unique<Slot[]>(slots);  // all empty
    return t;
  }

  static std::size_t home(const Table& t, std::size_t hash) {
    // Fibonacci hashing: spreads hashes whose low bits repeat (small integers, pointers).
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >>
                                    t.shift) &
           t.mask;
  }

  Table* current() const { return table_.load(std::memory_order_acquire); }

  Entry* find(const Table* t, const K& key, std::size_t hash) const {
    for (std::size_t i = home(*t, hash);; i = (i + 1) & t->mask) {
      const Slot& slot = t->slots[i];
      Entry* e = slot.entry.load(std::memory_order_acquire);
      if (e == nullptr) return nullptr;
      if (slot.hash.load(std::memory_order_relaxed) == hash && eq_(e->key, key)) return e;
    }
  }

  static void place(const Table& t, std::size_t hash, Entry* e, std::memory_order order) {
    std::size_t i = home(t, hash);
    while (t.slots[i].entry.load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
    t.slots[i].hash.store(hash, std::memory_order_relaxed);
    t.slots[i].entry.store(e, order);
  }

  // Under insert_mu_, for a key in no table. Everything that can throw comes before the first
  // change a reader could see.
  void add(const K& key, std::size_t hash, V value) {
    Table* table = table_.load(std::memory_order_relaxed);  // only changed under the lock
    std::unique_ptr<Table> grown;
    if (2 * (entries_.size() + 1) > table->mask + 1) {
      grown = new_table(2 * (table->mask + 1));
      tables_.reserve(tables_.size() + 1);
    }
    Entry& e = entries_.emplace_back(key, std::move(value));
    if (grown) {
      for (std::size_t i = 0; i <= table->mask; ++i) {
        const Slot& old = table->slots[i];
        if (Entry* each = old.entry.load(std::memory_order_relaxed)) {
          place(*grown, old.hash.load(std::memory_order_relaxed), each, std::memory_order_relaxed);
        }
      }
      place(*grown, hash, &e, std::memory_order_relaxed);
      tables_.push_back(std::move(grown));
      table_.store(tables_.back().get(), std::memory_order_release);
    } else {
      place(*table, hash, &e, std::memory_order_release);
    }
    size_.fetch_add(1, std::memory_order_release);
  }

  [[no_unique_address]] Hash hasher_;
  [[no_unique_address]] Eq eq_;
  std::mutex insert_mu_;                        // writers adding keys
  std::deque<Entry> entries_;                   // stable addresses; appended under insert_mu_
  std::vector<std::unique_ptr<Table>> tables_;  // the current table and every one it replaced
  std::atomic<Table*> table_{nullptr};          // the current table
  std::atomic<std::size_t> size_{0};
};

}  // namespace korvel_trader::gateways
