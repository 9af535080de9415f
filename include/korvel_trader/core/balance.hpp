#pragma once

#include <string>

namespace korvel_trader {

// Account funds. A value of -1 in max_power_short or net_cash_power means the broker reported no
// number for it.
struct AccountBalance {
  double cash = 0.0;
  double available_cash = 0.0;
  double maintenance_margin = 0.0;
  double unrealized_pnl = 0.0;
  double max_power_short = 0.0;
  double net_cash_power = 0.0;

  std::string repr() const;
};

}  // namespace korvel_trader
