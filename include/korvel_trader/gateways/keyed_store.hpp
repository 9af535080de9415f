// KeyedStore: the gateway's keyed stores (quotes, order books, orders, deals), written by the push
// thread while engine threads read them flat out. Reads never block writes and write nothing a
// writer touches: a get takes no lock and writes only its own thread's reader slot; a put never
// waits for a reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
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

// ---- Read epochs ---------------------------------------------------------------------------
// Which reads are in progress, process-wide, so that writers know when no read can still hold a
// value they replaced (epoch-based reclamation).
//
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
// - put takes the writers' mutex (writers wait only for each other). A known key gets a new Node
//   (recycled from the released ones when there are any) published with a release store; the
//   replaced Node waits on a list. Every kReleaseBatch replacements the writer tags the waiting
//   Nodes with the ending epoch and frees every tagged group that no read in progress can hold
//   (see ReadEpochs): a replaced value is released at the latest a few batches of puts after the
//   reads that might hold it have ended, and when the store is destroyed; values are released
//   outside the mutex.
// - a new key: either its Entry is published into an empty slot of the current table (hash
//   first, then the pointer with a release store; readers probing past it see null or the whole
//   Entry, and a slot once filled stays filled, so no probe chain ever breaks) or, once the table
//   would be more than half full, a table twice the size is built, filled and published (release
//   store of the table pointer). Growth copies only slots, so inserting n keys costs O(n) in all.
//   Replaced tables are kept until the store is destroyed (all of them together are smaller than
//   the current one), so a reader still probing one is never left with freed memory; what it
//   finds there is current, since tables share the Entries.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class KeyedStore {
  static_assert(detail::IsSharedPtr<V>::value, "KeyedStore values are std::shared_ptr handles");

 public:
  // Replacements between two attempts to release replaced values.
  static constexpr std::size_t kReleaseBatch = 32;

  KeyedStore() {
    tables_.push_back(new_table(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
  }
  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;
  ~KeyedStore() {
    // No reader or writer is left: every node goes.
    for (Entry& e : entries_) delete e.node.load(std::memory_order_relaxed);
    delete_chain(waiting_);
    for (const Batch& b : batches_) delete_chain(b.nodes);
    delete_chain(spare_);
  }

  void put(const K& key, V value) {
    const std::size_t hash = hasher_(key);
    Node* released = nullptr;
    {
      std::lock_guard lock(mu_);
      Entry* e = find(current(), key, hash);
      if (e == nullptr) {
        add(key, hash, std::move(value));
        return;
      }
      Node* fresh = take_node();
      fresh->value = std::move(value);
      Node* old = e->node.load(std::memory_order_relaxed);  // writers hold mu_
      e->node.store(fresh, std::memory_order_release);
      released = retire(old);
    }
    if (released != nullptr) recycle(released);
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
  // One value of a key. `next` links the node on the writers' lists once it is replaced.
  struct Node {
    V value;
    Node* next = nullptr;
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

  // Nodes replaced in one epoch (or before it).
  struct Batch {
    std::uint64_t epoch;
    Node* nodes;
  };

  static constexpr std::size_t kInitialSlots = 16;
  // Released nodes kept for reuse; past this they are freed.
  static constexpr std::size_t kMaxSpare = 4 * kReleaseBatch;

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

  static void delete_chain(Node* n) {
    while (n != nullptr) delete std::exchange(n, n->next);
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

  // Under mu_: a node from the spares, or a new one.
  Node* take_node() {
    if (spare_ == nullptr) return new Node;
    --spare_count_;
    return std::exchange(spare_, spare_->next);
  }

  // Under mu_: `old` waits until no read can hold it. Every kReleaseBatch nodes, the waiting ones
  // are tagged with the ending epoch, and the groups no read in progress can hold are taken off:
  // returned as one chain, for recycle() once mu_ is released.
  Node* retire(Node* old) {
    old->next = waiting_;
    waiting_ = old;
    if (++waiting_count_ < kReleaseBatch) return nullptr;
    try {
      batches_.reserve(batches_.size() + 1);
    } catch (const std::bad_alloc&) {
      return nullptr;  // the put stands; the nodes wait for the next attempt
    }
    batches_.push_back(Batch{detail::read_epochs.advance(), waiting_});
    waiting_ = nullptr;
    waiting_count_ = 0;
    const std::uint64_t oldest = detail::read_epochs.oldest_read();
    Node* released = nullptr;
    std::size_t done = 0;
    while (done < batches_.size() && batches_[done].epoch < oldest) {
      Node* n = batches_[done++].nodes;
      while (n != nullptr) {
        Node* next = n->next;
        n->next = released;
        released = n;
        n = next;
      }
    }
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(done));
    return released;
  }

  // Outside mu_: releases the nodes' values, then keeps the nodes as spares (up to kMaxSpare).
  void recycle(Node* nodes) {
    std::size_t count = 0;
    Node* last = nullptr;
    for (Node* n = nodes; n != nullptr; n = n->next) {
      n->value = V{};
      last = n;
      ++count;
    }
    std::lock_guard lock(mu_);
    while (nodes != nullptr && spare_count_ + count > kMaxSpare) {
      delete std::exchange(nodes, nodes->next);
      --count;
    }
    if (nodes == nullptr) return;
    last->next = spare_;
    spare_ = nodes;
    spare_count_ += count;
  }

  // Under mu_, for a key in no table. Everything that can throw comes before the first change a
  // reader could see.
  void add(const K& key, std::size_t hash, V value) {
    Table* table = table_.load(std::memory_order_relaxed);  // only changed under the lock
    std::unique_ptr<Table> grown;
    if (2 * (entries_.size() + 1) > table->mask + 1) {
      grown = new_table(2 * (table->mask + 1));
      tables_.reserve(tables_.size() + 1);
    }
    auto node = std::make_unique<Node>();
    node->value = std::move(value);
    Entry& e = entries_.emplace_back(key, node.get());
    node.release();  // the Entry owns it now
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
  std::mutex mu_;                               // writers
  std::deque<Entry> entries_;                   // stable addresses; appended under mu_
  std::vector<std::unique_ptr<Table>> tables_;  // the current table and every one it replaced
  std::atomic<Table*> table_{nullptr};          // the current table
  std::atomic<std::size_t> size_{0};
  // Replaced nodes, under mu_: those of the running batch, the tagged batches (oldest first), and
  // the released ones kept for reuse.
  Node* waiting_ = nullptr;
  std::size_t waiting_count_ = 0;
  std::vector<Batch> batches_;
  Node* spare_ = nullptr;
  std::size_t spare_count_ = 0;
};

}  // namespace korvel_trader::gateways
