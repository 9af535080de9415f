// What a trade connection has delivered, so that the recovery (reconcile.cpp) delivers each order
// change and each fill once: across the pushes of every connection and the order and fill lists
// read after a reconnect. Bounded: the most recent order IDs and fill IDs are remembered.
//
// Thread safety: none of its own; a DaemonLink uses it with the reading role held (read_mu_), the
// first connection's before the reader thread starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace futu::pb::trd_common {
class Order;
class OrderFill;
}  // namespace futu::pb::trd_common

namespace futu::detail {

class Delivered {
 public:
  // Whether the order change is new (and then remembers it). A change older than the last one
  // delivered for the order is not new either: the newer state is already out.
  bool order_is_new(const pb::trd_common::Order& order);
  bool fill_is_new(const pb::trd_common::OrderFill& fill);

 private:
  struct OrderSeen {
    std::string update_time;
    std::vector<std::string> changes;  // the changes delivered at update_time
  };
  static constexpr std::size_t kRemembered = 100000;  // order IDs and fill IDs, each
  std::unordered_map<std::uint64_t, OrderSeen> orders_;
  std::deque<std::uint64_t> order_age_;
  std::unordered_map<std::uint64_t, std::uint32_t> fills_;  // fill ID -> statuses delivered
  std::deque<std::uint64_t> fill_age_;
};

}  // namespace futu::detail
