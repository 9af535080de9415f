/*
 * Charges a crypto deal two fees, both proportional to its notional.
 */
#include "korvel_trader/gateways/futu/futu_fees.hpp"

#include <memory>

namespace korvel_trader::gateways::futu {

FeesPtr FutuFeesCrypto::model() {
  static const FeesPtr instance = std::make_shared<const FutuFeesCrypto>();
  return instance;
}

FeeBreakdown FutuFeesCrypto::fill_fees(const Deal& deal) const {
  // A fill of 2 at 100 gives 200, which both rates multiply, with no minimum or rounding.
  const double notional = deal.filled_avg_price * deal.filled_quantity;
  FeeBreakdown f;
  f.commission = COMMISSION_RATE * notional;
  f.platform_fees = PLATFORM_RATE * notional;
  return f;
}

}  // namespace korvel_trader::gateways::futu
