#pragma once

#include <string>

#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/value.hpp"

namespace korvel_trader {

// An execution. A plain value, never changed after it is put into a store.
struct Deal {
  SecurityPtr security;
  Direction direction = Direction::LONG;
  Offset offset = Offset::NONE;
  OrderType order_type = OrderType::LIMIT;
  DateTime updated_time{};
  double filled_avg_price = 0.0;
  double filled_quantity = 0.0;
  std::string dealid;
  std::string orderid;

  std::string repr() const;
};

}  // namespace korvel_trader
