// The host's order types as the daemon takes them: the one translation every gateway's placement
// uses.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "korvel_trader/gateways/futu/futu_gateway.hpp"

namespace korvel_trader::gateways::futu {

struct DaemonOrderType {
  double price = 0.0;
  ::futu::OrderType type = ::futu::OrderType::NONE;
};

// A market order goes at the daemon's placeholder price 0.01, a limit order at its own price; any
// other type is refused (std::invalid_argument naming the type and `gateway`, the placing
// gateway's description).
inline DaemonOrderType daemon_order_type(const Order& order, std::string_view gateway) {
  switch (order.order_type) {
    case HXOrderType::MARKET:
      return {0.01, ::futu::OrderType::MARKET};
    case HXOrderType::LIMIT:
      return {order.price, ::futu::OrderType::NORMAL};
    default:
      throw std::invalid_argument("Order type " + to_string(order.order_type) +
                                  " is not supported in " + std::string(gateway) + ".");
  }
}

}  // namespace korvel_trader::gateways::futu
