// The host's enumerations and their text forms. Text form of a member: "Enum.MEMBER"
// (e.g. "TradeMode.BACKTEST"); an Exchange also has its `value` text ("SEHK").
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvel_trader {

enum class Direction { LONG, SHORT, NET };

enum class Offset { NONE, OPEN, CLOSE, CLOSETODAY, CLOSEYESTERDAY };

enum class Exchange { SEHK, HKFE, NYSE, NASDAQ, SMART, SHFE, CRYPTO, UNKNOWN };

enum class TradeMode { BACKTEST, SIMULATE, LIVETRADE };

// Host order type (the gateway calls it HXOrderType).
enum class OrderType { MARKET, LIMIT, STOP, STOP_LIMIT };

// Host order status (the gateway calls it HXOrderStatus).
enum class OrderStatus { UNKNOWN, CREATED, SUBMITTED, PART_FILLED, FILLED, CANCELLED, FAILED };

std::string to_string(Direction v);
std::string to_string(Offset v);
std::string to_string(Exchange v);
std::string to_string(TradeMode v);
std::string to_string(OrderType v);
std::string to_string(OrderStatus v);

// The exchange's value text: "SEHK", "HKFE", "CRYPTO", ...
std::string_view exchange_value(Exchange v) noexcept;
// Parses a value text back ("SEHK" -> Exchange::SEHK); absent for unknown text.
std::optional<Exchange> exchange_from_value(std::string_view text) noexcept;

inline std::ostream& operator<<(std::ostream& os, Direction v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, Offset v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, Exchange v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, TradeMode v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, OrderType v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, OrderStatus v) {
  return os << to_string(v);
}

}  // namespace korvel_trader
