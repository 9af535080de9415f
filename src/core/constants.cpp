/*
 * Turns enum values into text, and exchange names back into values. Each name array is indexed by
 * the enumerator's number, so its order must follow the enum's declaration. The to_string
 * overloads put the enum's name in front, while the exchange functions use the bare name from the
 * same array in both directions.
 */
#include "korvel_trader/core/constants.hpp"

#include <array>

namespace korvel_trader {

namespace {

// Direction 1 gives "Direction.SHORT". A value past the array gives UNKNOWN, and so does a
// negative one, which the cast turns into a huge index.
template <class E, std::size_t N>
std::string member_text(std::string_view enum_name, const std::array<std::string_view, N>& names,
                        E v) {
  const auto i = static_cast<std::size_t>(v);
  std::string out(enum_name);
  out += '.';
  out += i < N ? names[i] : std::string_view("UNKNOWN");
  return out;
}

constexpr std::array<std::string_view, 3> kDirection{"LONG", "SHORT", "NET"};
constexpr std::array<std::string_view, 5> kOffset{"NONE", "OPEN", "CLOSE", "CLOSETODAY",
                                                  "CLOSEYESTERDAY"};
constexpr std::array<std::string_view, 8> kExchange{"SEHK",  "HKFE", "NYSE",   "NASDAQ",
                                                    "SMART", "SHFE", "CRYPTO", "UNKNOWN"};
constexpr std::array<std::string_view, 3> kTradeMode{"BACKTEST", "SIMULATE", "LIVETRADE"};
constexpr std::array<std::string_view, 4> kOrderType{"MARKET", "LIMIT", "STOP", "STOP_LIMIT"};
constexpr std::array<std::string_view, 7> kOrderStatus{
    "UNKNOWN", "CREATED", "SUBMITTED", "PART_FILLED", "FILLED", "CANCELLED", "FAILED"};

}  // namespace

std::string to_string(Direction v) {
  return member_text("Direction", kDirection, v);
}
std::string to_string(Offset v) {
  return member_text("Offset", kOffset, v);
}
std::string to_string(Exchange v) {
  return member_text("Exchange", kExchange, v);
}
std::string to_string(TradeMode v) {
  return member_text("TradeMode", kTradeMode, v);
}
std::string to_string(OrderType v) {
  return member_text("OrderType", kOrderType, v);
}
std::string to_string(OrderStatus v) {
  return member_text("OrderStatus", kOrderStatus, v);
}

std::string_view exchange_value(Exchange v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < kExchange.size() ? kExchange[i] : std::string_view("UNKNOWN");
}

// The match is exact and case-sensitive. "UNKNOWN" is itself listed and gives the value 7, while a
// text not listed gives std::nullopt.
std::optional<Exchange> exchange_from_value(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kExchange.size(); ++i) {
    if (kExchange[i] == text) return static_cast<Exchange>(i);
  }
  return std::nullopt;
}

}  // namespace korvel_trader
