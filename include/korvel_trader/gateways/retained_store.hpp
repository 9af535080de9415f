// RetainedStore: a thread-safe keyed store that keeps only its newest keys (the gateway's deals).
// A store whose keys only ever grow (one per fill, for as long as the process runs) is bounded by
// its retention: once it holds more keys than that, the oldest keys (by when they were first put)
// go, with their values. Readers hold their own handle, so a value evicted while a reader uses it
// stays alive for that reader.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel_trader::gateways {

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
    std::lock_guard lock(mu_);
    retention_ = keys;
    evict_locked();
  }
  std::size_t retention() const {
    std::lock_guard lock(mu_);
    return retention_;
  }

  // Puts a new key (evicting the oldest once over the retention) or replaces the value of a
  // kept one (which keeps its place in the order).
  void put(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto [it, added] = map_.try_emplace(key, std::move(value));
    if (!added) {
      it->second = std::move(value);
      return;
    }
    try {
      order_.push_back(&it->first);
    } catch (...) {
      map_.erase(it);
      throw;
    }
    evict_locked();
  }

  // The value of a kept key, or a null handle.
  V get(const K& key) const {
    std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    return it == map_.end() ? V{} : it->second;
  }

  bool contains(const K& key) const {
    std::lock_guard lock(mu_);
    return map_.find(key) != map_.end();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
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
    out.reserve(order_.size());
    for (const K* key : order_) out.emplace_back(*key, map_.find(*key)->second);
    return out;
  }

 private:
  void evict_locked() noexcept {
    while (map_.size() > retention_) {
      // The key lives in the node being erased: found first, erased by position.
      const auto it = map_.find(*order_.front());
      order_.pop_front();
      map_.erase(it);
      ++evicted_;
    }
  }

  mutable std::mutex mu_;
  std::unordered_map<K, V, Hash, Eq> map_;
  std::deque<const K*> order_;  // the kept keys (in map_'s nodes, which never move), oldest first
  std::size_t retention_ = kDefaultRetention;
  std::size_t evicted_ = 0;
};

}  // namespace korvel_trader::gateways
