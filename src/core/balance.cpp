/*
 * Writes an account balance as text: its six figures go to a ReprBuilder in a fixed order, and
 * done hands back the result.
 */
#include "korvel_trader/core/balance.hpp"

#include "repr_util.hpp"

namespace korvel_trader {

std::string AccountBalance::repr() const {
  detail::ReprBuilder r("AccountBalance");
  r.field("cash", cash)
      .field("available_cash", available_cash)
      .field("maintenance_margin", maintenance_margin)
      .field("unrealized_pnl", unrealized_pnl)
      .field("max_power_short", max_power_short)
      .field("net_cash_power", net_cash_power);
  return r.done();
}

}  // namespace korvel_trader
