// ValueStore: a keyed store of plain values (the gateway's quotes), written by the push thread
// while engine threads read them flat out. A reader copies a value out, or borrows it through a
// callback, under its read epoch (read_epochs.hpp); nothing is allocated or reference-counted per
// put or per read: each key keeps the nodes it has used and a put writes the next one in place.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel_trader/concurrent/keyed_store.hpp"
#include "korvel_trader/concurrent/read_epochs.hpp"
#include "korvel_trader/concurrent/spin_lock.hpp"

namespace korvel_trader::gateways {

// A thread-safe keyed store of values of type `V` (default-constructible and copyable). get
// answers a copy of the key's current value, or absent for a key without one; a later put
// replaces the earlier value. Keys are never removed.
//
// Layout: each key has an Entry (key, pointer to the Node holding its current value, and the
// key's spare Nodes) that never moves and lives as long as the store, found through the same kind
// of open-addressing table as KeyedStore's (keyed_store.hpp: linear probing, at most half full,
// grown by publishing a table twice the size; replaced tables kept until the store goes). A key
// may have an Entry before it has a value (slot()): a writer that knows its keys up front keeps
// each key's Slot and puts through it, with no look-up.
// - get / read / contains: acquire-load the table, probe it, then, inside a ReadGuard,
//   acquire-load the Entry's node and copy (or lend) its value. No lock, and nothing written but
//   the reader's own slot.
// - a put takes the writers' lock, takes one of the key's spare Nodes (a new one when it has
//   none), writes the value into it (the Node still holds an earlier value of the same key: a
//   writer that fills it in place writes every field, and may keep what is the same for every
//   value of its key), and publishes it with a release store. The replaced Node waits: every
//   kReleaseBatch replacements the writer tags the waiting Nodes with the ending epoch, and every
//   tagged group that no read in progress can hold goes back to its key's spares. So a Node is
//   written only once no read can still be copying it, and its value is never destroyed before
//   the store is (a value's memory, a text's included, is reused by the key's next values).
//
// Each Entry and each Node has cache lines of its own: a put to one key does not disturb readers
// of another.
//
// Thread safety: every member is safe to call from any number of threads at once.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ValueStore {
  static_assert(std::is_default_constructible_v<V> && std::is_copy_constructible_v<V>);
  struct Entry;

 public:
  // Replacements between two looks for replaced nodes that no read can hold any more.
  static constexpr std::size_t kReleaseBatch = 32;

  // A key's place in the store, for puts without a look-up (put_at). Valid as long as the store.
  class Slot {
   public:
    Slot() = default;
    explicit operator bool() const noexcept { return entry_ != nullptr; }

   private:
    friend class ValueStore;
    explicit Slot(Entry* e) : entry_(e) {}
    Entry* entry_ = nullptr;
  };

  ValueStore() {
    tables_.push_back(new_table(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
    waiting_.reserve(kReleaseBatch);
  }
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;
  ~ValueStore() {
    // No reader or writer is left: every node holds a value (current, waiting or spare).
    node_memory_.for_each([](void* slot) { std::destroy_at(static_cast<Node*>(slot)); });
    entry_memory_.for_each([](void* slot) { std::destroy_at(static_cast<Entry*>(slot)); });
  }

  // The key's slot, made (without a value: get still answers absent) when the key has none.
  Slot slot(const K& key) { return slot_with_hash(key, hasher_(key)); }
  // slot for a caller that keeps its keys' hashes: `hash` must be Hash{}(key).
  Slot slot_with_hash(const K& key, std::size_t hash) {
    assert(hash == hasher_(key));
    std::lock_guard lock(mu_);
    return Slot(find_or_add(key, hash));
  }

  void put(const K& key, V value) { put_with_hash(key, hasher_(key), std::move(value)); }
  void put_with_hash(const K& key, std::size_t hash, V value) {
    put_with(key, hash, [&value](V& v) { v = std::move(value); });
  }

  // Puts the value that `fill(V&)` writes into the key's next node, which holds an earlier value
  // of the key (or a default-constructed V): `fill` must write every part of the value that may
  // differ. When it throws, nothing is published and the exception goes on to the caller.
  template <class Fill>
  void put_with(const K& key, std::size_t hash, Fill&& fill) {
    assert(hash == hasher_(key));
    std::lock_guard lock(mu_);
    write(*find_or_add(key, hash), fill);
  }
  // put_with through a slot of this store.
  template <class Fill>
  void put_at(Slot slot, Fill&& fill) {
    assert(slot);
    std::lock_guard lock(mu_);
    write(*slot.entry_, fill);
  }

  // For a writer about to put through `slot` that has other work to do first: fetches for
  // writing the Entry and the node the put will write, so that taking their cache lines from the
  // readers' cores (or from memory) overlaps that work. A hint only: it changes nothing.
  // (The node's last line is fetched to be read: a fill may leave it as it is.)
  void prefetch_for_put(Slot slot) const noexcept {
    Entry* e = slot.entry_;
    detail::prefetch_for_write(e);
    detail::prefetch_for_write(&e->spares);
    if (const Node* n = e->spares.next.load(std::memory_order_relaxed)) {
      const char* p = reinterpret_cast<const char*>(n);
      for (std::size_t at = 0; at + 64 < sizeof(Node); at += 64) detail::prefetch_for_write(p + at);
      __builtin_prefetch(p + sizeof(Node) - 64);
    }
  }

  std::optional<V> get(const K& key) const {
    std::optional<V> out;
    read(key, [&out](const V& v) { out.emplace(v); });
    return out;
  }

  // Calls `f(const V&)` with the key's current value, lent for the call (true), or answers false
  // for a key without a value. The value stays valid and unchanged during the call; `f` should be
  // quick (values replaced meanwhile wait for it to return).
  template <class F>
  bool read(const K& key, F&& f) const {
    const Entry* e = find(current(), key, hasher_(key));
    if (e == nullptr) return false;
    const detail::ReadGuard reading;
    const Node* n = e->node.load(std::memory_order_acquire);
    if (n == nullptr) return false;
    f(n->value);
    return true;
  }

  bool contains(const K& key) const {
    const Entry* e = find(current(), key, hasher_(key));
    return e != nullptr && e->node.load(std::memory_order_acquire) != nullptr;
  }

  // Keys with a value.
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // A copy of every key's value (order unspecified).
  std::vector<std::pair<K, V>> items() const {
    const Table* table = current();
    std::vector<std::pair<K, V>> out;
    out.reserve(size());
    for (std::size_t i = 0; i <= table->mask; ++i) {
      if (const Entry* e = table->slots[i].entry.load(std::memory_order_acquire)) {
        const detail::ReadGuard reading;
        if (const Node* n = e->node.load(std::memory_order_acquire))
          out.emplace_back(e->key, n->value);
      }
    }
    return out;
  }

 private:
  // One value of a key, on cache lines of its own (in node_memory_). `value` is constructed with
  // the node and destroyed with the store. Nothing in a node is written but by a put of its key's
  // values (a line the put leaves as it was is not taken from the readers' caches).
  struct alignas(64) Node {
    explicit Node(Entry* e) : owner(e) {}
    V value{};
    Entry* const owner;
  };

  // A key's spare nodes, which writers change when nodes are taken and given back (under mu_): on
  // the Entry's second cache line, which readers never load. The first few in place, more (a key
  // that many reads hold back) in `more`.
  struct Spares {
    static constexpr std::size_t kInPlace = 4;
    std::array<Node*, kInPlace> in_place{};
    std::uint32_t count = 0;  // spares in in_place
    std::uint32_t made = 0;   // the key's nodes
    // Room for every node of the key past kInPlace, so that giving one back never fails.
    std::unique_ptr<std::vector<Node*>> more;
    // The node the key's next put takes, or null (atomic so that prefetch_for_put may read it
    // without the lock).
    std::atomic<Node*> next{nullptr};
  };

  // Two cache lines per Entry: the key and its current node, which readers load (writers change
  // only `node`), then the key's spares.
  struct alignas(64) Entry {
    explicit Entry(const K& k) : key(k) {}
    const K key;
    std::atomic<Node*> node{nullptr};  // null until the key's first value
    alignas(64) Spares spares;
  };

  // `hash` is written before `entry` is published and never changes after.
  struct TableSlot {
    std::atomic<std::size_t> hash{0};
    std::atomic<Entry*> entry{nullptr};
  };

  struct Table {
    std::size_t mask = 0;  // slot count - 1 (a power of two)
    unsigned shift = 0;    // 64 - log2(slot count)
    std::unique_ptr<TableSlot[]> slots;
  };

  static constexpr std::size_t kInitialSlots = 16;

  static std::unique_ptr<Table> new_table(std::size_t slots) {
    auto t = std::make_unique<Table>();
    t->mask = slots - 1;
    unsigned log2 = 0;
    while ((std::size_t{1} << log2) < slots) ++log2;
    t->shift = 64U - log2;
    t->slots = std::make_unique<TableSlot[]>(slots);  // all empty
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
      const TableSlot& slot = t->slots[i];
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

  // Under mu_: the key's Entry, added (without a value) when it has none. Everything that can
  // throw comes before the first change a reader could see.
  Entry* find_or_add(const K& key, std::size_t hash) {
    Table* table = table_.load(std::memory_order_relaxed);  // only changed under the lock
    if (Entry* e = find(table, key, hash)) return e;
    std::unique_ptr<Table> grown;
    if (2 * (entries_count_ + 1) > table->mask + 1) {
      grown = new_table(2 * (table->mask + 1));
      tables_.reserve(tables_.size() + 1);
    }
    void* room = entry_memory_.allocate();
    Entry* made = nullptr;
    try {
      made = new (room) Entry(key);
    } catch (...) {
      entry_memory_.give_back();
      throw;
    }
    ++entries_count_;
    if (grown) {
      for (std::size_t i = 0; i <= table->mask; ++i) {
        const TableSlot& old = table->slots[i];
        if (Entry* each = old.entry.load(std::memory_order_relaxed))
          place(*grown, old.hash.load(std::memory_order_relaxed), each, std::memory_order_relaxed);
      }
      place(*grown, hash, made, std::memory_order_relaxed);
      tables_.push_back(std::move(grown));
      table_.store(tables_.back().get(), std::memory_order_release);
    } else {
      place(*table, hash, made, std::memory_order_release);
    }
    return made;
  }

  // Under mu_: one of the entry's spare nodes, or a new one (std::bad_alloc, or what V's
  // construction throws, before anything changes).
  Node* take_node(Entry& e) {
    Spares& s = e.spares;
    Node* n = nullptr;
    if (s.more && !s.more->empty()) {
      n = s.more->back();
      s.more->pop_back();
    } else if (s.count > 0) {
      n = s.in_place[--s.count];
    } else {
      // Room to give every node of the key back, made before anything changes.
      if (s.made + 1 > Spares::kInPlace) {
        if (!s.more) s.more = std::make_unique<std::vector<Node*>>();
        s.more->reserve(s.made + 1 - Spares::kInPlace);
      }
      void* room = node_memory_.allocate();
      try {
        n = new (room) Node(&e);
      } catch (...) {
        node_memory_.give_back();
        throw;
      }
      ++s.made;
    }
    set_next(s);
    return n;
  }

  static void give_back(Node* n) noexcept {
    Spares& s = n->owner->spares;
    if (s.count < Spares::kInPlace)
      s.in_place[s.count++] = n;
    else
      s.more->push_back(n);  // room made when the node was
    set_next(s);
  }

  static void set_next(Spares& s) noexcept {
    Node* next = s.more && !s.more->empty() ? s.more->back()
                 : s.count > 0              ? s.in_place[s.count - 1]
                                            : nullptr;
    s.next.store(next, std::memory_order_relaxed);
  }

  // Under mu_.
  template <class Fill>
  void write(Entry& e, Fill& fill) {
    // Room for one more waiting node and batch, so that retire() does not fail once the new value
    // is published.
    if (waiting_.size() == waiting_.capacity())
      waiting_.reserve(2 * waiting_.size() + kReleaseBatch);
    if (batches_.size() == batches_.capacity()) batches_.reserve(2 * batches_.size() + 4);
    Node* fresh = take_node(e);
    try {
      fill(fresh->value);
    } catch (...) {
      give_back(fresh);
      throw;
    }
    Node* old = e.node.load(std::memory_order_relaxed);  // writers hold mu_
    e.node.store(fresh, std::memory_order_release);
    if (old == nullptr) {
      size_.fetch_add(1, std::memory_order_release);
      return;
    }
    retire(old);
  }

  // Under mu_: `old` waits until no read can hold it. Every kReleaseBatch nodes, the waiting ones
  // are tagged with the ending epoch, and the groups no read in progress can hold go back to their
  // keys' spares.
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
    for (std::size_t i = 0; i < nodes; ++i) give_back(waiting_[i]);
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(nodes));
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(groups));
    tagged_ -= nodes;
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
};

}  // namespace korvel_trader::gateways
