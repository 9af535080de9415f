/*
 * Plain unsynchronised record of one holding; copies share the same immutable security.
 */
#pragma once

#include <string>

#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/value.hpp"

namespace korvel_trader {

struct PositionData {
  // Null until assigned.
  SecurityPtr security;
  Direction direction = Direction::LONG;
  double holding_price = 0.0;
  double quantity = 0.0;
  // Defaults to 1970-01-01 00:00:00, not an empty state.
  DateTime update_time{};

  std::string repr() const;
};

}  // namespace korvel_trader
