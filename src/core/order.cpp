/*
 * Holds an order's terms, set at construction, beside its execution state, which changes later.
 * Everything in exec_ is read and written under mu_, one short lock per call. Separate getter
 * calls may therefore straddle an update, and snapshot() is the way to read values that belong
 * together.
 */
#include "korvel_trader/core/order.hpp"

#include <utility>

#include "repr_util.hpp"

namespace korvel_trader {

Order::Order(SecurityPtr security_, double price_, double quantity_, Direction direction_,
             OrderType order_type_, Offset offset_, DateTime create_time_)
    : security(std::move(security_)),
      price(price_),
      quantity(quantity_),
      direction(direction_),
      order_type(order_type_),
      offset(offset_),
      create_time(create_time_) {}

OrderStatus Order::status() const {
  std::lock_guard lock(mu_);
  return exec_.status;
}

double Order::filled_quantity() const {
  std::lock_guard lock(mu_);
  return exec_.filled_quantity;
}

double Order::filled_avg_price() const {
  std::lock_guard lock(mu_);
  return exec_.filled_avg_price;
}

DateTime Order::updated_time() const {
  std::lock_guard lock(mu_);
  return exec_.updated_time;
}

void Order::set_status(OrderStatus s) {
  std::lock_guard lock(mu_);
  exec_.status = s;
}

void Order::set_filled_quantity(double q) {
  std::lock_guard lock(mu_);
  exec_.filled_quantity = q;
}

void Order::set_filled_avg_price(double p) {
  std::lock_guard lock(mu_);
  exec_.filled_avg_price = p;
}

void Order::set_updated_time(DateTime t) {
  std::lock_guard lock(mu_);
  exec_.updated_time = t;
}

// Replaces the whole execution state under one lock, so snapshot() sees either the old set or the
// new one. A series of single setters gives no such guarantee, since a reader can get in between
// them.
void Order::update(const OrderExecution& e) {
  std::lock_guard lock(mu_);
  exec_ = e;
}

OrderExecution Order::snapshot() const {
  std::lock_guard lock(mu_);
  return exec_;
}

std::string Order::repr() const {
  // One copy serves all four execution fields, so they agree with each other, and the lock is
  // released before any formatting. The order's terms are read without the lock.
  const OrderExecution e = snapshot();
  detail::ReprBuilder r("Order");
  r.field("security", security)
      .field("price", price)
      .field("quantity", quantity)
      .field("direction", direction)
      .field("order_type", order_type)
      .field("offset", offset)
      .field("create_time", create_time)
      .field("status", e.status)
      .field("filled_quantity", e.filled_quantity)
      .field("filled_avg_price", e.filled_avg_price)
      .field("updated_time", e.updated_time);
  return r.done();
}

}  // namespace korvel_trader
