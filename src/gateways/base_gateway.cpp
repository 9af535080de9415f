/*
 * Stores a gateway's construction arguments and supplies a base fee model that ignores the deal.
 */
#include "korvel_trader/gateways/base_gateway.hpp"

#include <utility>

namespace korvel_trader::gateways {

FeesPtr BaseFees::model() {
  // Built once, on the first call, even when threads race; all callers share it.
  static const FeesPtr instance = std::make_shared<const BaseFees>();
  return instance;
}

FeeBreakdown BaseFees::fill_fees(const Deal& /*deal*/) const {
  return FeeBreakdown{};
}

BaseGateway::BaseGateway(std::vector<SecurityPtr> securities_, std::string gateway_name_,
                         Options options_)
    : securities(std::move(securities_)),
      gateway_name(std::move(gateway_name_)),
      options(std::move(options_)) {}

}  // namespace korvel_trader::gateways
