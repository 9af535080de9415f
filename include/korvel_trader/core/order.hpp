// The engine's order. The request fields (security, price, quantity, direction, offset,
// order_type, create_time) are set by the engine before placement and not changed afterwards.
// The execution state (status, filled_quantity, filled_avg_price, updated_time) is written by the
// gateway's push thread while the engine reads it: each accessor is thread-safe, and snapshot()
// reads all four consistently. Shared as std::shared_ptr<Order>.
#pragma once

#include <mutex>
#include <string>

#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/value.hpp"

namespace korvel_trader {

struct OrderExecution {
  OrderStatus status = OrderStatus::CREATED;
  double filled_quantity = 0.0;
  double filled_avg_price = 0.0;
  DateTime updated_time{};
};

class Order {
 public:
  Order(SecurityPtr security, double price, double quantity, Direction direction,
        OrderType order_type, Offset offset = Offset::NONE, DateTime create_time = {});

  // Request fields.
  const SecurityPtr security;
  const double price;
  const double quantity;
  const Direction direction;
  const OrderType order_type;
  const Offset offset;
  const DateTime create_time;

  // Execution state, thread-safe.
  OrderStatus status() const;
  double filled_quantity() const;
  double filled_avg_price() const;
  DateTime updated_time() const;
  void set_status(OrderStatus s);
  void set_filled_quantity(double q);
  void set_filled_avg_price(double p);
  void set_updated_time(DateTime t);
  // Writes all four at once (readers of snapshot() see either the old or the new state).
  void update(const OrderExecution& e);
  OrderExecution snapshot() const;

  // Text form, e.g. Order(security=HK.00700, price=350.0, quantity=2.0, direction=Direction.LONG,
  // order_type=OrderType.LIMIT, status=OrderStatus.SUBMITTED, ...).
  std::string repr() const;

 private:
  mutable std::mutex mu_;
  OrderExecution exec_;
};

using OrderPtr = std::shared_ptr<Order>;

}  // namespace korvel_trader
