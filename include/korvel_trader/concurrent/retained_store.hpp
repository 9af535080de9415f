// RetainedStore: a thread-safe keyed store that keeps only its newest keys (the gateway's deals).
// A store whose keys only ever grow (one per fill, for as long as the process runs) is bounded by
// its retention: once it holds more keys than that, the oldest keys (by when they were first put)
// go, with their values. Readers hold their own handle, so a value evicted while a reader uses it
// stays alive for that reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel_trader::gateways {

// Layout: the kept entries sit in a ring, oldest first, that grows up to the retention and is then
// written over in place (the evicted entry's key keeps its memory for the new one, so a store at
// its retention allocates nothing for a key that fits), and an open-addressing index (linear
// probing, at most half full, backward-shift deletion: no tombstones) maps each key, by its hash
// kept with it, to its place in the ring. A put of a new key at the retention so touches the
// oldest entry (next in the ring, fetched ahead), its index slot and the new key's slot.
//
// Thread safety: every member is safe to call from any number of threads at once (one mutex).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class RetainedStore {
 public:
  // The default retention: generous for a trading day of a busy account, bounded for a process
  // that runs for weeks.
  static constexpr std::size_t kDefaultRetention = 100'000;

  RetainedStore() = default;
  RetainedStore(const RetainedStore&) = delete;
  RetainedStore& operator=(const RetainedStore&) = delete;

  // How many keys are kept at most (at least 1; std::invalid_argument otherwise). Lowering it
  // evicts the oldest keys at once.
  void set_retention(std::size_t keys) {
    if (keys == 0) throw std::invalid_argument("a store's retention must keep at least one key");
    if (keys > kMaxRetention)
      throw std::invalid_argument("a store's retention must keep at most " +
                                  std::to_string(kMaxRetention) + " keys");
    std::lock_guard lock(mu_);
    std::vector<Entry> kept;
    const std::size_t n = std::min(count_, keys);
    kept.reserve(n);
    for (std::size_t i = count_ - n; i < count_; ++i) kept.push_back(std::move(ring_[at(i)]));
    evicted_ += count_ - n;
    ring_ = std::move(kept);
    tail_ = 0;
    count_ = n;
    retention_ = keys;
    rebuild_index(index_size_for(count_));
  }
  std::size_t retention() const {
    std::lock_guard lock(mu_);
    return retention_;
  }

  // Puts a new key (evicting the oldest once at the retention) or replaces the value of a kept
  // one (which keeps its place in the order).
  void put(const K& key, V value) {
    const std::size_t h = hasher_(key);
    std::lock_guard lock(mu_);
    if (const std::uint32_t* slot = find_slot(key, h)) {
      ring_[*slot].value = std::move(value);
      return;
    }
    if (count_ == retention_) {
      // Written over in place: the oldest entry leaves the index, the new one takes its place.
      const std::size_t pos = tail_;
      Entry& e = ring_[pos];
      const std::size_t old_hash = e.hash;
      e.key = key;  // the only step that can fail (std::bad_alloc): before anything else changes
      erase_slot(old_hash, static_cast<std::uint32_t>(pos));
      e.value = std::move(value);
      e.hash = h;
      insert_slot(h, static_cast<std::uint32_t>(pos));
      tail_ = tail_ + 1 == ring_.size() ? 0 : tail_ + 1;
      ++evicted_;
      // The next oldest entries' values go with the next puts: fetched ahead.
      const std::size_t ahead = (tail_ + 4) % ring_.size();
      if (const auto* p = ring_[ahead].value.get()) __builtin_prefetch(p, 1);
      return;
    }
    // Growing towards the retention (tail_ is 0 until the ring is full).
    if (2 * (count_ + 1) > index_.size()) rebuild_index(index_size_for(count_ + 1));
    ring_.push_back(Entry{key, std::move(value), h});
    insert_slot(h, static_cast<std::uint32_t>(count_));
    ++count_;
  }

  // The value of a kept key, or a null handle.
  V get(const K& key) const {
    const std::size_t h = hasher_(key);
    std::lock_guard lock(mu_);
    const std::uint32_t* slot = find_slot(key, h);
    return slot ? ring_[*slot].value : V{};
  }

  bool contains(const K& key) const {
    const std::size_t h = hasher_(key);
    std::lock_guard lock(mu_);
    return find_slot(key, h) != nullptr;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  // How many keys were evicted so far.
  std::size_t evicted() const {
    std::lock_guard lock(mu_);
    return evicted_;
  }

  // A copy of every kept entry, oldest first.
  std::vector<std::pair<K, V>> items() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<K, V>> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      const Entry& e = ring_[at(i)];
      out.emplace_back(e.key, e.value);
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxRetention = std::size_t{1} << 30;
  static constexpr std::uint32_t kEmpty = 0xffffffffU;

  struct Entry {
    K key;
    V value;
    std::size_t hash;
  };

  // The ring position of the i-th oldest entry.
  std::size_t at(std::size_t i) const noexcept {
    const std::size_t p = tail_ + i;
    return p >= ring_.size() ? p - ring_.size() : p;
  }

  static std::size_t index_size_for(std::size_t keys) {
    std::size_t n = 16;
    while (n < 2 * keys) n *= 2;
    return n;
  }

  std::size_t home(std::size_t h) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >>
                                    shift_) &
           (index_.size() - 1);
  }

  const std::uint32_t* find_slot(const K& key, std::size_t h) const {
    if (index_.empty()) return nullptr;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = home(h);; i = (i + 1) & mask) {
      const std::uint32_t pos = index_[i];
      if (pos == kEmpty) return nullptr;
      const Entry& e = ring_[pos];
      if (e.hash == h && eq_(e.key, key)) return &index_[i];
    }
  }

  void insert_slot(std::size_t h, std::uint32_t pos) noexcept {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(h);
    while (index_[i] != kEmpty) i = (i + 1) & mask;
    index_[i] = pos;
  }

  // Removes the slot holding `pos` (whose entry hashes to `h`), shifting back the entries of its
  // probe run that may move closer to their home.
  void erase_slot(std::size_t h, std::uint32_t pos) noexcept {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(h);
    while (index_[i] != pos) i = (i + 1) & mask;
    for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      const std::uint32_t next = index_[j];
      if (next == kEmpty) break;
      const std::size_t k = home(ring_[next].hash);
      // `next` may fill the hole at i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      index_[i] = next;
      i = j;
    }
    index_[i] = kEmpty;
  }

  void rebuild_index(std::size_t slots) {
    std::vector<std::uint32_t> fresh(slots, kEmpty);
    index_.swap(fresh);
    unsigned log2 = 0;
    while ((std::size_t{1} << log2) < slots) ++log2;
    shift_ = 64U - log2;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t p = at(i);
      insert_slot(ring_[p].hash, static_cast<std::uint32_t>(p));
    }
  }

  [[no_unique_address]] Hash hasher_;
  [[no_unique_address]] Eq eq_;
  mutable std::mutex mu_;
  std::vector<Entry> ring_;  // the kept entries; once full, tail_ is the oldest
  std::size_t tail_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> index_;  // ring positions by key hash, kEmpty where free
  unsigned shift_ = 64;
  std::size_t retention_ = kDefaultRetention;
  std::size_t evicted_ = 0;
};

}  // namespace korvel_trader::gateways
