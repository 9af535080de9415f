// What the requests for market data share: the argument and connection checks and the datetime
// formats (futu_gateway_marketdata.cpp, futu_gateway_history.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"

namespace korvel_trader::gateways::futu::request_support {

inline constexpr std::string_view kTimeFormat = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view kDateFormat = "%Y-%m-%d";

inline const Security& require_security(const SecurityPtr& security, std::string_view operation) {
  if (!security)
    throw TypeError(std::string(operation) + ": security must be a security, not None");
  return *security;
}

inline ::futu::QuoteContext& require_quote_ctx(const std::shared_ptr<::futu::QuoteContext>& ctx) {
  if (!ctx) throw TypeError("quote_ctx is None: the quote connection is not open");
  return *ctx;
}

}  // namespace korvel_trader::gateways::futu::request_support
