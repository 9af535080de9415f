// KeyedStore: the gateway's keyed stores (quotes, order books, orders, deals), written by the push
// thread while engine threads read them flat out. Reads never block writes and write nothing a
// writer touches: a get takes no lock and writes only its own thread's reader slot; a put never
// waits for a reader. The read epochs it reclaims by are in read_epochs.hpp, its writers' lock in
// spin_lock.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel_trader/concurrent/read_epochs.hpp"
#include "korvel_trader/concurrent/spin_lock.hpp"

namespace korvel_trader::gateways {

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Fetches a cache line for writing ahead of a write or an atomic update of it, so that taking it
// from another core's cache overlaps other work. (On x86 PREFETCHW: __builtin_prefetch asks for a
// write only when the compiler is told the processor has that instruction, and otherwise fetches
// the line shared, which a later write still has to upgrade.)
inline void prefetch_for_write(const void* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// Memory for objects that live as long as their store, in blocks of cache-line-aligned slots: one
// allocation per block instead of an aligned allocation per object. Objects never move. The owner
// constructs and destroys them; the blocks are freed with the Slab.
//
// Thread safety: none of its own; its store's writers' lock guards it.
template <class T, std::size_t kPerBlock = 64>
class Slab {
 public:
  Slab() = default;
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() {
    for (void* b : blocks_) ::operator delete (b, std::align_val_t{alignof(T)});
  }

  // Room for one object (std::bad_alloc before anything changes).
  void* allocate() {
    if (blocks_.empty() || used_ == kPerBlock) {
      if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 4);
      blocks_.push_back(::operator new (sizeof(T) * kPerBlock, std::align_val_t{alignof(T)}));
      used_ = 0;
    }
    return static_cast<char*>(blocks_.back()) + sizeof(T) * used_++;
  }
  // Takes back the room allocate() just gave (its object could not be made).
  void give_back() noexcept { --used_; }

  // Every slot given out, in order.
  template <class F>
  void for_each(F f) {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t n = b + 1 == blocks_.size() ? used_ : kPerBlock;
      for (std::size_t i = 0; i < n; ++i) f(static_cast<char*>(blocks_[b]) + sizeof(T) * i);
    }
  }

 private:
  std::vector<void*> blocks_;
  std::size_t used_ = 0;  // slots given out of the last block
};

}  // namespace detail

// A thread-safe keyed store. `V` is a shared handle (std::shared_ptr<...>): get returns a null
// handle for a key never put; a later put replaces the earlier value. Keys are never removed.
//
// Layout: each key has an Entry (key, pointer to the Node holding its current value) that never
// moves and lives as long as the store. Lookups go through an open-addressing table of (hash,
// Entry pointer) slots (linear probing, at most half full) published through an atomic pointer:
// - get / contains: acquire-load the table, probe it (an Entry is touched only when its hash
//   matches), then, inside a ReadGuard, acquire-load the Entry's node and copy its value. No lock,
//   and nothing written but the reader's own slot.
// - put takes the writers' lock (writers wait only for each other). A known key gets a Node
//   (a released one when there is one) holding the new value, published with a release store;
//   the replaced Node waits. Every kReleaseBatch replacements the writer tags the waiting Nodes
//   with the ending epoch and marks as releasable every tagged group that no read in progress can
//   hold (see ReadEpochs); each put then releases up to kReleasePerPut of those, under the lock,
//   so that values (and the memory they free) go a few at a time, as new ones come, rather than in
//   bursts. A replaced value is so released a batch or two of puts after the reads that might hold
//   it have ended (later when many wait before it), or when the store is destroyed.
// - a new key: either its Entry is published into an empty slot of the current table (hash
//   first, then the pointer with a release store; readers probing past it see null or the whole
//   Entry, and a slot once filled stays filled, so no probe chain ever breaks) or, once the table
//   would be more than half full, a table twice the size is built, filled and published (release
//   store of the table pointer). Growth copies only slots, so inserting n keys costs O(n) in all.
//   Replaced tables are kept until the store is destroyed (all of them together are smaller than
//   the current one), so a reader still probing one is never left with freed memory; what it
//   finds there is current, since tables share the Entries.
//
// What readers load and what writers write are kept on separate cache lines: each Entry and each
// Node has its own, the writers' bookkeeping sits apart from the table pointer, and writers keep
// their lists of Nodes in their own memory (a Node is written only when it takes a value), so a
// busy reader and the writer share only the lines a put must change.
//
// Thread safety: every member is safe to call from any number of threads at once.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class KeyedStore {
  static_assert(detail::IsSharedPtr<V>::value, "KeyedStore values are std::shared_ptr handles");

 public:
  // Replacements between two looks for replaced values that no read can hold any more.
  static constexpr std::size_t kReleaseBatch = 32;
  // Values such a look found that each put releases, at most.
  static constexpr std::size_t kReleasePerPut = 4;

  KeyedStore() {
    tables_.push_back(new_table(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
    waiting_.reserve(kReleaseBatch);
  }
  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;
  ~KeyedStore() {
    // No reader or writer is left: every value goes (spare nodes hold none), then the memory.
    entry_memory_.for_each([](void* slot) {
      Entry* e = static_cast<Entry*>(slot);
      std::destroy_at(&e->node.load(std::memory_order_relaxed)->value);
      std::destroy_at(e);
    });
    for (Node* n : waiting_) std::destroy_at(&n->value);
    for (Node* n : releasable_) std::destroy_at(&n->value);
  }

  void put(const K& key, V value) { put_with_hash(key, hasher_(key), std::move(value)); }

  // put for a caller that keeps its keys' hashes: `hash` must be Hash{}(key).
  void put_with_hash(const K& key, std::size_t hash, V value) {
    assert(hash == hasher_(key));
    std::lock_guard lock(mu_);
    Entry* e = find(current(), key, hash);
    if (e == nullptr) {
      add(key, hash, std::move(value));
      return;
    }
    make_room_to_retire();
    Node* fresh = take_node(std::move(value));
    Node* old = e->node.load(std::memory_order_relaxed);  // writers hold mu_
    e->node.store(fresh, std::memory_order_release);
    retire(old);
    release_some();
  }

  // For a caller about to put the key with this hash that has other work to do first: fetches
  // for writing the Entry a put will change (the first one of this hash in the table; on a miss
  // nothing), so that taking its cache line from the readers' cores overlaps that work. A hint
  // only: it changes nothing.
  void prefetch_for_put(std::size_t hash) const noexcept {
    const Table* t = current();
    for (std::size_t i = home(*t, hash);; i = (i + 1) & t->mask) {
      const Slot& slot = t->slots[i];
      const Entry* e = slot.entry.load(std::memory_order_acquire);
      if (e == nullptr) return;
      if (slot.hash.load(std::memory_order_relaxed) == hash) {
        detail::prefetch_for_write(e);
        return;
      }
    }
  }

  V get(const K& key) const {
    const Entry* e = find(current(), key, hasher_(key));
    if (e == nullptr) return V{};
    const detail::ReadGuard reading;
    return e->node.load(std::memory_order_acquire)->value;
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
        V value;
        {
          const detail::ReadGuard reading;
          value = e->node.load(std::memory_order_acquire)->value;
        }
        out.emplace_back(e->key, std::move(value));
      }
    }
    return out;
  }

 private:
  // One value of a key, on a cache line of its own (in node_memory_). `value` is alive from
  // take_node until the node is released (release_some), and dead while the node is a spare:
  // releasing destroys it in place, which leaves the node's memory unwritten (readers may still
  // have it cached).
  struct alignas(64) Node {
    Node() {}   // `value` is constructed by take_node
    ~Node() {}  // and destroyed by release_some (or the store's destructor)
    union {
      V value;
    };
  };

  // A cache line per Entry: a put to one key does not disturb readers of its neighbours. (The key
  // shares the line with its node pointer: a look-up that compares it goes on to load that.)
  struct alignas(64) Entry {
    Entry(const K& k, Node* n) : key(k), node(n) {}
    const K key;
    std::atomic<Node*> node;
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

  // Under mu_: a node holding `value`, a spare or a new one.
  Node* take_node(V value) {
    Node* n = nullptr;
    if (spare_.empty()) {
      // Room in spare_ for every node there is, so that releasing one never allocates.
      if (spare_.capacity() < nodes_made_ + 1) spare_.reserve(2 * nodes_made_ + 8);
      n = new (node_memory_.allocate()) Node;
      ++nodes_made_;
    } else {
      n = spare_.back();
      spare_.pop_back();
    }
    std::construct_at(&n->value, std::move(value));
    return n;
  }

  // Under mu_, before a put changes anything: room for one more waiting node and batch, so that
  // retire() does not fail once the new value is published.
  void make_room_to_retire() {
    if (waiting_.size() == waiting_.capacity())
      waiting_.reserve(2 * waiting_.size() + kReleaseBatch);
    if (batches_.size() == batches_.capacity()) batches_.reserve(2 * batches_.size() + 4);
  }

  // Under mu_: `old` waits until no read can hold it. Every kReleaseBatch nodes, the waiting ones
  // are tagged with the ending epoch, and the groups no read in progress can hold move to
  // releasable_.
  void retire(Node* old) noexcept {
    waiting_.push_back(old);  // room made beforehand
    if (waiting_.size() - tagged_ < kReleaseBatch) return;
    batches_.push_back(Batch{detail::read_epochs.advance(), waiting_.size() - tagged_});
    tagged_ = waiting_.size();
    const std::uint64_t oldest = detail::read_epochs.oldest_read();
    std::size_t groups = 0, nodes = 0;
    while (groups < batches_.size() && batches_[groups].epoch < oldest)
      nodes += batches_[groups++].nodes;
    if (nodes == 0) return;
    const auto first = waiting_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(nodes);
    try {
      releasable_.insert(releasable_.end(), first, last);
    } catch (const std::bad_alloc&) {
      return;  // they stay tagged and go with a later batch
    }
    waiting_.erase(first, last);
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(groups));
    tagged_ -= nodes;
  }

  // Under mu_: releases the values of up to kReleasePerPut releasable nodes and keeps the nodes
  // as spares (their room is there: a node leaves spare_ before it can become releasable). The
  // values' memory is fetched for all of them first: readers have been counting references on it
  // (a count made by std::make_shared sits beside its object), so each release would otherwise
  // wait for its own transfer from a reader's cache, one after the other. (Releasing under the
  // lock holds up only another writer of the same store, which the push paths never have, and
  // saves the put a second locked instruction.)
  void release_some() noexcept {
    const std::size_t count = std::min(kReleasePerPut, releasable_.size());
    if (count == 0) return;
    Node* const* nodes = releasable_.data() + (releasable_.size() - count);
    for (std::size_t i = 0; i < count; ++i) detail::prefetch_for_write(nodes[i]->value.get());
    for (std::size_t i = 0; i < count; ++i) {
      std::destroy_at(&nodes[i]->value);
      spare_.push_back(nodes[i]);
    }
    releasable_.resize(releasable_.size() - count);
  }

  // Under mu_, for a key in no table. Everything that can throw comes before the first change a
  // reader could see.
  void add(const K& key, std::size_t hash, V value) {
    Table* table = table_.load(std::memory_order_relaxed);  // only changed under the lock
    std::unique_ptr<Table> grown;
    if (2 * (entries_count_ + 1) > table->mask + 1) {
      grown = new_table(2 * (table->mask + 1));
      tables_.reserve(tables_.size() + 1);
    }
    Node* node = take_node(std::move(value));
    Entry* made = nullptr;
    try {
      void* slot = entry_memory_.allocate();
      try {
        made = new (slot) Entry(key, node);
      } catch (...) {
        entry_memory_.give_back();
        throw;
      }
    } catch (...) {
      std::destroy_at(&node->value);
      try {
        spare_.push_back(node);
      } catch (const std::bad_alloc&) {
        // Not reused then; its memory goes with the store.
      }
      throw;
    }
    ++entries_count_;
    Entry& e = *made;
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

  // Nodes replaced in one epoch (or before it): the next `nodes` of waiting_.
  struct Batch {
    std::uint64_t epoch;
    std::size_t nodes;
  };

  // Read by every look-up (written only when a key is added).
  [[no_unique_address]] Hash hasher_;
  [[no_unique_address]] Eq eq_;
  std::atomic<Table*> table_{nullptr};  // the current table
  std::atomic<std::size_t> size_{0};

  // The writers' side, a cache line apart.
  alignas(64) detail::WriterLock mu_;
  detail::Slab<Entry> entry_memory_;  // every Entry, in the order added
  std::size_t entries_count_ = 0;
  detail::Slab<Node> node_memory_;              // every Node
  std::vector<std::unique_ptr<Table>> tables_;  // the current table and every one it replaced
  // Replaced nodes still waiting, oldest first: the tagged batches (in order), then the running
  // batch.
  std::vector<Node*> waiting_;
  std::size_t tagged_ = 0;  // how many of waiting_ belong to a tagged batch
  std::vector<Batch> batches_;
  std::size_t nodes_made_ = 0;     // every Node in node_memory_
  std::vector<Node*> spare_;       // released nodes, without a value (room for all of them)
  std::vector<Node*> releasable_;  // replaced nodes no read can hold, to release
};

}  // namespace korvel_trader::gateways
