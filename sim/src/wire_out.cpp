/*
 * Converts between the engine's values and the numbers and messages of the wire, in both
 * directions. One prefix table serves quote and trade codes both ways, while wire numbers pass
 * through switches that give std::nullopt for a number they do not list. The reverse sub-type
 * mappings search those same switches, so the two directions cannot drift apart. Message writers
 * read table rows through the small cell readers, then split the code and turn time texts into
 * epoch seconds. No function keeps state of its own between calls, so they may be called in any
 * order.
 */
#include "wire_out.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include "futu/opend/protocol.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim::wire_out {

namespace {

using futu::ResultTable;
using futu::opend::kCryptoMarket;

// The quote and trade numbers of a market differ, for example US is 11 for quotes but 2 for
// trades, so the two fields must not be swapped. The text is the part before the dot, without the
// dot.
struct Prefix {
  std::string_view text;
  std::int32_t qot_market;
  std::int32_t trd_sec_market;
};

// QotMarket_HK_Security 1, QotMarket_US_Security 11, QotMarket_CNSH_Security 21,
// QotMarket_CNSZ_Security 22; TrdSecMarket_HK 1, _US 2, _CN_SH 31, _CN_SZ 32.
constexpr Prefix kPrefixes[] = {
    {"HK", 1, 1},
    {"US", 11, 2},
    {"SH", 21, 31},
    {"SZ", 22, 32},
    {"CC", kCryptoMarket, kCryptoMarket},
};

// Only the first dot divides the code, so "US.BRK.B" has the prefix "US". The match is exact and
// case-sensitive. The result points into the static table and stays valid; it is null when there
// is no dot or the prefix is not listed.
const Prefix* prefix_of(std::string_view prefixed) {
  const auto dot = prefixed.find('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view p = prefixed.substr(0, dot);
  for (const auto& x : kPrefixes)
    if (x.text == p) return &x;
  return nullptr;
}

// Reads the leading digits only: "123-4" gives 123. A text that starts with no digit, or a number
// too large for 64 bits, leaves v at 0. Callers therefore also send the id as text in the matching
// Ex field.
std::uint64_t id_number(std::string_view text) {
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

const futu::Value& cell(const ResultTable& t, std::size_t row, std::string_view column) {
  return t.at(row, column);
}
// A cell that is not a number counts as 0.0. There is no has_column check as in text, so an absent
// column is left to ResultTable::at.
double number(const ResultTable& t, std::size_t row, std::string_view column) {
  const auto& v = cell(t, row, column);
  return v.is_number() ? v.as_double(column) : 0.0;
}
// A missing column reads like a cell that is not text, as an empty string, so a table without an
// optional column can still be written. The empty string then gives side 0, order status -1 or
// timestamp 0 further on.
std::string text(const ResultTable& t, std::size_t row, std::string_view column) {
  if (!t.has_column(column)) return {};
  const auto& v = cell(t, row, column);
  return v.is_text() ? v.as_text(column) : std::string{};
}

// Must stay the inverse of trd_side_from_wire; a name outside the four gives 0, which that
// function does not accept.
std::int32_t trd_side_to_wire(std::string_view name) {
  if (name == "BUY") return 1;
  if (name == "SELL") return 2;
  if (name == "SELL_SHORT") return 3;
  if (name == "BUY_BACK") return 4;
  return 0;
}

// The numbers jump from 2 to 5 and must agree with order_type_from_wire. A name not listed gives
// 0.
std::int32_t order_type_to_wire(std::string_view name) {
  if (name == "NORMAL") return 1;
  if (name == "MARKET") return 2;
  if (name == "ABSOLUTE_LIMIT") return 5;
  if (name == "AUCTION") return 6;
  if (name == "AUCTION_LIMIT") return 7;
  if (name == "SPECIAL_LIMIT") return 8;
  if (name == "SPECIAL_LIMIT_ALL") return 9;
  return 0;
}

}  // namespace

std::optional<std::int32_t> qot_market_of(std::string_view prefixed) {
  const Prefix* p = prefix_of(prefixed);
  if (!p) return std::nullopt;
  return p->qot_market;
}

// An unknown prefix is still cut off: "XX.1" gives market 0 and code "1". A text without a dot
// becomes the code as a whole.
void set_security(pb::qot_common::Security& out, std::string_view prefixed) {
  out.set_market(qot_market_of(prefixed).value_or(0));
  out.set_code(std::string(bare_code(prefixed)));
}

std::optional<std::string> prefixed_code(const pb::qot_common::Security& s) {
  // QotMarket_HK_Future (2) is HK too: older daemons listed HK futures under it.
  const std::int32_t m = s.market() == 2 ? 1 : s.market();
  // The rewrite of 2 to 1 works one way only: a security with market 2 becomes an "HK." code, and
  // set_security later writes that code with market 1.
  for (const auto& x : kPrefixes)
    if (x.qot_market == m) return std::string(x.text) + "." + s.code();
  return std::nullopt;
}

// The result is a view into the caller's text, so it must not outlive it; the message writers copy
// it into a string at once.
std::string_view bare_code(std::string_view prefixed) {
  const auto dot = prefixed.find('.');
  return dot == std::string_view::npos ? prefixed : prefixed.substr(dot + 1);
}

std::int32_t trd_sec_market_of(std::string_view prefixed) {
  const Prefix* p = prefix_of(prefixed);
  return p ? p->trd_sec_market : 0;
}

// An explicit market wins even when it differs from the account's: sec_market 31 with trd_market 1
// gives an "SH." code. A sec_market of 0 counts as not given, so the account's market then
// decides.
std::optional<std::string> trade_code(std::string_view code, std::optional<std::int32_t> sec_market,
                                      std::int32_t trd_market) {
  std::int32_t m = 0;
  if (sec_market && *sec_market != 0) {
    m = *sec_market;
  } else if (trd_market == 1 || trd_market == 5) {
    m = 1;
  } else if (trd_market == kCryptoMarket) {
    m = kCryptoMarket;
  } else if (trd_market == 2) {
    m = 2;
  }
  for (const auto& x : kPrefixes)
    if (x.trd_sec_market == m) return std::string(x.text) + "." + std::string(code);
  return std::nullopt;
}

// Futures give 5, which trade_code leads back to the "HK" prefix, so the numbers here and there
// must change together.
std::int32_t trd_market_of(futu::TradeKind market) {
  switch (market) {
    case futu::TradeKind::SECURITIES:
      return 1;
    case futu::TradeKind::FUTURES:
      return 5;
    case futu::TradeKind::CRYPTO:
      return kCryptoMarket;
  }
  return 0;
}

// SubType_Basic 1, _OrderBook 2, _Ticker 4, _RT 5, _KL_Day 6, _KL_5Min 7, _KL_15Min 8,
// _KL_30Min 9, _KL_60Min 10, _KL_1Min 11, _KL_Week 12, _KL_Month 13, _Broker 14, _KL_3Min 17.
std::optional<futu::SubType> sub_type_from_wire(std::int32_t v) {
  using futu::SubType;
  // The listed values have gaps: 3, 15 and 16 lie inside the range but give std::nullopt, as does
  // a number outside it.
  switch (v) {
    case 1:
      return SubType::QUOTE;
    case 2:
      return SubType::ORDER_BOOK;
    case 4:
      return SubType::TICKER;
    case 5:
      return SubType::RT_DATA;
    case 6:
      return SubType::K_DAY;
    case 7:
      return SubType::K_5M;
    case 8:
      return SubType::K_15M;
    case 9:
      return SubType::K_30M;
    case 10:
      return SubType::K_60M;
    case 11:
      return SubType::K_1M;
    case 12:
      return SubType::K_WEEK;
    case 13:
      return SubType::K_MON;
    case 14:
      return SubType::BROKER;
    case 17:
      return SubType::K_3M;
    default:
      return std::nullopt;
  }
}

std::int32_t sub_type_to_wire(futu::SubType t) {
  // An empty optional never equals t, so the gaps in the switch are passed over. The bound must be
  // the highest case there: K_3M is found only at 17, and a case added above that needs a higher
  // bound.
  for (std::int32_t v = 1; v <= 17; ++v)
    if (sub_type_from_wire(v) == t) return v;
  return 0;
}

// KLType_1Min 1, _Day 2, _Week 3, _Month 4, _Year 5, _5Min 6, _15Min 7, _30Min 8, _60Min 9,
// _3Min 10, _Quarter 11.
std::optional<futu::SubType> kline_sub_type_from_kl_type(std::int32_t kl_type) {
  using futu::SubType;
  // Year (5) and quarter (11) have no case here, so a request for them gets std::nullopt.
  switch (kl_type) {
    case 1:
      return SubType::K_1M;
    case 2:
      return SubType::K_DAY;
    case 3:
      return SubType::K_WEEK;
    case 4:
      return SubType::K_MON;
    case 6:
      return SubType::K_5M;
    case 7:
      return SubType::K_15M;
    case 8:
      return SubType::K_30M;
    case 9:
      return SubType::K_60M;
    case 10:
      return SubType::K_3M;
    default:
      return std::nullopt;
  }
}

std::int32_t kl_type_of(futu::SubType t) {
  // Searches the switch above in the same manner as sub_type_to_wire. A sub-type that is no
  // K-line, such as QUOTE, matches nothing and gives 0.
  for (std::int32_t v = 1; v <= 11; ++v)
    if (kline_sub_type_from_kl_type(v) == t) return v;
  return 0;
}

// Takes the same numbers as kline_sub_type_from_kl_type but yields the KLType member, so a K-line
// added to one switch belongs in the other too.
std::optional<futu::KLType> kl_type_from_wire(std::int32_t v) {
  using futu::KLType;
  switch (v) {
    case 1:
      return KLType::K_1M;
    case 2:
      return KLType::K_DAY;
    case 3:
      return KLType::K_WEEK;
    case 4:
      return KLType::K_MON;
    case 6:
      return KLType::K_5M;
    case 7:
      return KLType::K_15M;
    case 8:
      return KLType::K_30M;
    case 9:
      return KLType::K_60M;
    case 10:
      return KLType::K_3M;
    default:
      return std::nullopt;
  }
}

// Zero is a real choice here, no adjustment, and not a sign of a missing value.
std::optional<futu::AuType> au_type_from_rehab(std::int32_t v) {
  switch (v) {
    case 0:
      return futu::AuType::NONE;
    case 1:
      return futu::AuType::QFQ;
    case 2:
      return futu::AuType::HFQ;
    default:
      return std::nullopt;
  }
}

std::optional<futu::TrdSide> trd_side_from_wire(std::int32_t v) {
  using futu::TrdSide;
  switch (v) {
    case 1:
      return TrdSide::BUY;
    case 2:
      return TrdSide::SELL;
    case 3:
      return TrdSide::SELL_SHORT;
    case 4:
      return TrdSide::BUY_BACK;
    default:
      return std::nullopt;
  }
}

std::optional<futu::OrderType> order_type_from_wire(std::int32_t v) {
  using futu::OrderType;
  switch (v) {
    case 1:
      return OrderType::NORMAL;
    case 2:
      return OrderType::MARKET;
    case 5:
      return OrderType::ABSOLUTE_LIMIT;
    case 6:
      return OrderType::AUCTION;
    case 7:
      return OrderType::AUCTION_LIMIT;
    case 8:
      return OrderType::SPECIAL_LIMIT;
    case 9:
      return OrderType::SPECIAL_LIMIT_ALL;
    default:
      return std::nullopt;
  }
}

// Another number is refused and never falls back to one of the two environments, so a bad request
// cannot pick real trading by accident.
std::optional<futu::TrdEnv> trd_env_from_wire(std::int32_t v) {
  if (v == 0) return futu::TrdEnv::SIMULATE;
  if (v == 1) return futu::TrdEnv::REAL;
  return std::nullopt;
}

std::int32_t trd_env_to_wire(futu::TrdEnv e) {
  return e == futu::TrdEnv::REAL ? 1 : 0;
}

std::optional<futu::ModifyOrderOp> modify_op_from_wire(std::int32_t v) {
  using futu::ModifyOrderOp;
  switch (v) {
    case 1:
      return ModifyOrderOp::NORMAL;
    case 2:
      return ModifyOrderOp::CANCEL;
    case 3:
      return ModifyOrderOp::DISABLE;
    case 4:
      return ModifyOrderOp::ENABLE;
    case 5:
      return ModifyOrderOp::DELETE;
    default:
      return std::nullopt;
  }
}

// Zero is a real status, UNSUBMITTED, so an unknown or empty name gives -1 where the other name
// mappings give 0.
std::int32_t order_status_to_wire(std::string_view name) {
  struct Pair {
    std::string_view name;
    std::int32_t value;
  };
  static constexpr Pair kPairs[] = {
      {"UNSUBMITTED", 0},     {"WAITING_SUBMIT", 1},  {"SUBMITTING", 2},
      {"SUBMIT_FAILED", 3},   {"TIMEOUT", 4},         {"SUBMITTED", 5},
      {"FILLED_PART", 10},    {"FILLED_ALL", 11},     {"CANCELLING_PART", 12},
      {"CANCELLING_ALL", 13}, {"CANCELLED_PART", 14}, {"CANCELLED_ALL", 15},
      {"FAILED", 21},         {"DISABLED", 22},       {"DELETED", 23},
  };
  for (const auto& p : kPairs)
    if (p.name == name) return p.value;
  return -1;  // OrderStatus_Unknown
}

std::int32_t currency_to_wire(std::string_view name) {
  if (name == "HKD") return 1;
  if (name == "USD") return 2;
  if (name == "CNH") return 3;
  return 0;
}

// Appends one K-line per row in the table's order and keeps what out already holds.
void add_klines(google::protobuf::RepeatedPtrField<pb::qot_common::KLine>& out,
                const ResultTable& bars) {
  // Reserve takes the total capacity, not the number of additions, hence the sum with the current
  // size.
  out.Reserve(static_cast<int>(out.size() + bars.rows()));
  for (std::size_t r = 0; r < bars.rows(); ++r) {
    auto* k = out.Add();
    const std::string time = text(bars, r, "time_key");
    k->set_time(time);
    k->set_isblank(false);
    k->set_highprice(number(bars, r, "high"));
    k->set_openprice(number(bars, r, "open"));
    k->set_lowprice(number(bars, r, "low"));
    k->set_closeprice(number(bars, r, "close"));
    k->set_lastcloseprice(number(bars, r, "last_close"));
    // Volume is read as an integer straight from the cell, without the fallback to zero that
    // number gives the other figures.
    k->set_volume(cell(bars, r, "volume").as_int("volume"));
    k->set_turnover(number(bars, r, "turnover"));
    k->set_turnoverrate(number(bars, r, "turnover_rate"));
    k->set_pe(number(bars, r, "pe_ratio"));
    const double last = number(bars, r, "last_close");
    // Change in percent against the previous close: close 110 and last_close 100 give 10. A
    // last_close of zero, or one that is not a number, gives 0 and avoids the division.
    k->set_changerate(last != 0 ? (number(bars, r, "close") - last) / last * 100 : 0.0);
  }
}

// The prefixed code is kept in a local because it feeds two fields: "HK.00700" gives code "00700"
// and secmarket 1. The order id is also sent twice, as a number and as the full text.
void set_order(pb::trd_common::Order& out, const ResultTable& t, std::size_t r) {
  const std::string code = text(t, r, "code");
  const std::string id = text(t, r, "order_id");
  out.set_trdside(trd_side_to_wire(text(t, r, "trd_side")));
  out.set_ordertype(order_type_to_wire(text(t, r, "order_type")));
  out.set_orderstatus(order_status_to_wire(text(t, r, "order_status")));
  out.set_orderid(id_number(id));
  out.set_orderidex(id);
  out.set_code(std::string(bare_code(code)));
  out.set_name(text(t, r, "stock_name"));
  out.set_qty(number(t, r, "qty"));
  out.set_price(number(t, r, "price"));
  const std::string created = text(t, r, "create_time");
  const std::string updated = text(t, r, "updated_time");
  out.set_createtime(created);
  out.set_updatetime(updated);
  out.set_fillqty(number(t, r, "dealt_qty"));
  out.set_fillavgprice(number(t, r, "dealt_avg_price"));
  out.set_lasterrmsg(text(t, r, "last_err_msg"));
  out.set_secmarket(trd_sec_market_of(code));
  out.set_createtimestamp(timestamp_of(created));
  out.set_updatetimestamp(timestamp_of(updated));
  out.set_remark(text(t, r, "remark"));
}

void set_fill(pb::trd_common::OrderFill& out, const ResultTable& t, std::size_t r) {
  const std::string code = text(t, r, "code");
  const std::string id = text(t, r, "deal_id");
  const std::string order = text(t, r, "order_id");
  out.set_trdside(trd_side_to_wire(text(t, r, "trd_side")));
  out.set_fillid(id_number(id));
  out.set_fillidex(id);
  out.set_orderid(id_number(order));
  out.set_orderidex(order);
  out.set_code(std::string(bare_code(code)));
  out.set_name(text(t, r, "stock_name"));
  out.set_qty(number(t, r, "qty"));
  out.set_price(number(t, r, "price"));
  const std::string created = text(t, r, "create_time");
  out.set_createtime(created);
  out.set_secmarket(trd_sec_market_of(code));
  out.set_createtimestamp(timestamp_of(created));
  // The row's only time read here is create_time, so it serves as the update time too.
  out.set_updatetimestamp(timestamp_of(created));
  out.set_status(0);  // OrderFillStatus_OK
}

// Reads row 0 alone, so the table must have at least one row; text checks for a missing column,
// not for a missing row.
void set_funds(pb::trd_common::Funds& out, const ResultTable& t) {
  out.set_power(number(t, 0, "power"));
  out.set_totalassets(number(t, 0, "total_assets"));
  out.set_cash(number(t, 0, "cash"));
  out.set_marketval(number(t, 0, "market_val"));
  out.set_frozencash(number(t, 0, "frozen_cash"));
  out.set_debtcash(number(t, 0, "debt_cash"));
  out.set_avlwithdrawalcash(number(t, 0, "avl_withdrawal_cash"));
  out.set_currency(currency_to_wire(text(t, 0, "currency")));
  out.set_availablefunds(number(t, 0, "available_funds"));
  out.set_unrealizedpl(number(t, 0, "unrealized_pl"));
  out.set_realizedpl(number(t, 0, "realized_pl"));
  out.set_initialmargin(number(t, 0, "initial_margin"));
  out.set_maintenancemargin(number(t, 0, "maintenance_margin"));
}

void set_position(pb::trd_common::Position& out, const ResultTable& t, std::size_t r) {
  const std::string code = text(t, r, "code");
  // The id is computed from the prefixed code alone; neither the row number nor the side enters
  // it.
  out.set_positionid(hash_text(code) >> 1);
  // Only the exact text "SHORT" gives 1; another text or an absent column counts as a long
  // position.
  out.set_positionside(text(t, r, "position_side") == "SHORT" ? 1 : 0);
  out.set_code(std::string(bare_code(code)));
  out.set_name(text(t, r, "stock_name"));
  out.set_qty(number(t, r, "qty"));
  out.set_cansellqty(number(t, r, "can_sell_qty"));
  out.set_price(number(t, r, "nominal_price"));
  out.set_costprice(number(t, r, "cost_price"));
  out.set_val(number(t, r, "market_val"));
  out.set_plval(number(t, r, "pl_val"));
  const double cost = number(t, r, "cost_price") * number(t, r, "qty");
  // Profit in percent of the cost. The absolute value keeps the sign of the profit when the
  // quantity is negative: cost price 50, quantity -200 and profit 500 give 500 / 10000 * 100 = 5.
  // With zero cost the field is left unset.
  if (cost != 0) out.set_plratio(number(t, r, "pl_val") / std::abs(cost) * 100);
}

void set_header(pb::trd_common::TrdHeader& out, std::uint64_t acc_id, futu::TradeKind market,
                futu::TrdEnv env) {
  out.set_trdenv(trd_env_to_wire(env));
  out.set_accid(acc_id);
  out.set_trdmarket(trd_market_of(market));
}

double timestamp_of(std::string_view s) {
  // "YYYY-MM-DD HH:MM:SS" and an optional fraction.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return 0;
  // Reads n digits at a fixed offset, which the length check above keeps inside the text. A part
  // that does not start with a digit gives 0.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so "2026-01" becomes 126 and 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A negative value lets mktime work out whether daylight saving time applies at that local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  double frac = 0;
  // Each digit weighs a tenth of the one before it: ".123" adds 0.1, 0.02 and 0.003. Reading stops
  // at the first character that is not a digit.
  if (s.size() > 20 && s[19] == '.') {
    double scale = 0.1;
    for (std::size_t i = 20; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      frac += (s[i] - '0') * scale;
  }
  return static_cast<double>(t) + frac;
}

}  // namespace opend_sim::wire_out
