#pragma once

#include "korvel_trader/gateways/base_gateway.hpp"

namespace korvel_trader::gateways::futu {

// Crypto spot fees: a rate of the filled notional (commission) plus a platform rate.
class FutuFeesCrypto : public Fees {
 public:
  static constexpr double COMMISSION_RATE = 0.0008;
  static constexpr double PLATFORM_RATE = 0.0002;

  // The model itself: the same instance on every call.
  static FeesPtr model();
  std::string_view name() const noexcept override { return "FutuFeesCrypto"; }
  FeeBreakdown fill_fees(const Deal& deal) const override;
};

}  // namespace korvel_trader::gateways::futu
