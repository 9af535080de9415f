/*
 * Keeps the two sides of an order book as vectors of levels and builds the text forms of the
 * market data records. A level field name such as ask_volume_3 is parsed into a side, an item and
 * a level number, which together pick one double, here asks_[2].volume. Writes go through
 * level_slot, which grows the side as needed, and reads go through level_at, which leaves it
 * alone. Level numbers start at 1 everywhere outside the vectors, and kMaxBookLevel bounds both
 * the parsed names and the direct setters.
 */
#include "korvel_trader/core/data.hpp"

#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "repr_util.hpp"

namespace korvel_trader {

namespace {

// Highest level number a level field may name. A push carrying more levels than this would be
// several tens of megabytes; the bound keeps a bad field name from allocating without limit.
constexpr std::size_t kMaxBookLevel = 1'000'000;

enum class Side { BID, ASK };
enum class Item { PRICE, VOLUME, NUM };

// A parsed field name; level keeps its numbering from 1, so the vector index is level - 1.
struct LevelField {
  Side side;
  Item item;
  std::size_t level;
};

[[noreturn]] void bad_field(std::string_view name) {
  std::string msg = "OrderBook has no level field '";
  msg += name;
  msg +=
      "' (level fields are bid_price_N, bid_volume_N, bid_num_N, ask_price_N, ask_volume_N, "
      "ask_num_N with N from 1)";
  throw std::invalid_argument(msg);
}

// Strips the prefix only on a match, so a caller can try several prefixes in turn on the same
// view. substr clamps to the length of s, which makes a text shorter than the prefix a plain
// mismatch.
bool consume(std::string_view& s, std::string_view prefix) noexcept {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Eats the name from the left: side, then item, then the digits that remain. "bid_num_12" gives
// BID, NUM, 12, while "bid_num_", "bid_num_012" and "bid_num_1x" all end in bad_field, which
// throws std::invalid_argument with the whole name.
LevelField parse_level_field(std::string_view name) {
  std::string_view s = name;
  LevelField f{};
  if (consume(s, "bid_")) {
    f.side = Side::BID;
  } else if (consume(s, "ask_")) {
    f.side = Side::ASK;
  } else {
    bad_field(name);
  }
  if (consume(s, "price_")) {
    f.item = Item::PRICE;
  } else if (consume(s, "volume_")) {
    f.item = Item::VOLUME;
  } else if (consume(s, "num_")) {
    f.item = Item::NUM;
  } else {
    bad_field(name);
  }
  // Decimal level number from 1, no sign and no leading zero.
  if (s.empty() || s.front() < '1' || s.front() > '9' || s.size() > 7) bad_field(name);
  // At most 7 digits get here, so the sum stays below 10,000,000 and cannot overflow.
  std::size_t level = 0;
  for (char c : s) {
    if (c < '0' || c > '9') bad_field(name);
    level = level * 10 + static_cast<std::size_t>(c - '0');
  }
  // The length check alone lets 7-digit numbers such as 1000001 through; they stop here.
  if (level > kMaxBookLevel) bad_field(name);
  f.level = level;
  return f;
}

// Returns a reference so that set_field can assign through it; the const overload below returns a
// copy. NUM is handled by default, which gives every path a return value.
double& item_of(BookLevel& l, Item item) noexcept {
  switch (item) {
    case Item::PRICE:
      return l.price;
    case Item::VOLUME:
      return l.volume;
    default:
      return l.num;
  }
}

double item_of(const BookLevel& l, Item item) noexcept {
  switch (item) {
    case Item::PRICE:
      return l.price;
    case Item::VOLUME:
      return l.volume;
    default:
      return l.num;
  }
}

// Finds the slot to write, growing the side when it is shallower than level: level 5 on an empty
// side makes 5 entries, the first 4 value-initialised. The range is checked here as well as in the
// parser because set_bid and set_ask pass their number directly. The reference is good only until
// the vector next grows.
BookLevel& level_slot(std::vector<BookLevel>& side, std::size_t level) {
  if (level == 0) throw std::invalid_argument("OrderBook levels are numbered from 1, got level 0");
  if (level > kMaxBookLevel) {
    throw std::invalid_argument("OrderBook level " + std::to_string(level) + " is past the limit " +
                                std::to_string(kMaxBookLevel));
  }
  if (side.size() < level) side.resize(level);
  return side[level - 1];
}

// The reading counterpart of level_slot: level 0 or a level past the end gives a value-initialised
// BookLevel, with no throw and no growth.
BookLevel level_at(const std::vector<BookLevel>& side, std::size_t level) noexcept {
  if (level == 0 || level > side.size()) return BookLevel{};
  return side[level - 1];
}

// Writes a side as [(price, volume, num), ...] in level order; an empty side gives [].
void append_levels(std::string& out, const std::vector<BookLevel>& side) {
  out += '[';
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (i != 0) out += ", ";
    out += '(';
    out += float_repr(side[i].price);
    out += ", ";
    out += float_repr(side[i].volume);
    out += ", ";
    out += float_repr(side[i].num);
    out += ')';
  }
  out += ']';
}

}  // namespace

std::string Quote::repr() const {
  detail::ReprBuilder r("Quote");
  r.field("security", security)
      .field("exchange", exchange)
      .field("datetime", datetime)
      .field("last_price", last_price)
      .field("open_price", open_price)
      .field("high_price", high_price)
      .field("low_price", low_price)
      .field("prev_close_price", prev_close_price)
      .field("volume", volume)
      .field("turnover", turnover)
      .field("turnover_rate", turnover_rate)
      .field("amplitude", amplitude)
      .field("suspension", suspension)
      .field("price_spread", price_spread)
      .text("sec_status", sec_status);
  return r.done();
}

OrderBook::OrderBook(SecurityPtr security_, Exchange exchange_, DateTime datetime_)
    : security(std::move(security_)), exchange(exchange_), datetime(datetime_) {}

// The size check runs after the vectors have been moved into the members, so when it throws,
// vectors the caller moved in are gone.
OrderBook::OrderBook(SecurityPtr security_, Exchange exchange_, DateTime datetime_,
                     std::vector<BookLevel> bids, std::vector<BookLevel> asks)
    : security(std::move(security_)),
      exchange(exchange_),
      datetime(datetime_),
      bids_(std::move(bids)),
      asks_(std::move(asks)) {
  if (bids_.size() > kMaxBookLevel || asks_.size() > kMaxBookLevel)
    throw std::invalid_argument("OrderBook levels past the limit " + std::to_string(kMaxBookLevel));
}

void OrderBook::set_field(std::string_view name, const Value& value) {
  const LevelField f = parse_level_field(name);
  // Converted before level_slot is called, so a value that fails to convert leaves the side at its
  // old depth.
  const double v = value.as_double(name);
  auto& side = f.side == Side::BID ? bids_ : asks_;
  item_of(level_slot(side, f.level), f.item) = v;
}

void OrderBook::set_field(std::string_view name, double value) {
  const LevelField f = parse_level_field(name);
  auto& side = f.side == Side::BID ? bids_ : asks_;
  item_of(level_slot(side, f.level), f.item) = value;
}

// A malformed name throws, but a well-formed one deeper than the book returns the item of a
// value-initialised level.
double OrderBook::get_field(std::string_view name) const {
  const LevelField f = parse_level_field(name);
  const auto& side = f.side == Side::BID ? bids_ : asks_;
  return item_of(level_at(side, f.level), f.item);
}

BookLevel OrderBook::bid(std::size_t level) const noexcept {
  return level_at(bids_, level);
}
BookLevel OrderBook::ask(std::size_t level) const noexcept {
  return level_at(asks_, level);
}
// Replaces all of the level at once, growing the side if needed; level 0 or one past the limit
// throws.
void OrderBook::set_bid(std::size_t level, BookLevel l) {
  level_slot(bids_, level) = l;
}
void OrderBook::set_ask(std::size_t level, BookLevel l) {
  level_slot(asks_, level) = l;
}

std::string OrderBook::repr() const {
  detail::ReprBuilder r("OrderBook");
  r.field("security", security).field("exchange", exchange).field("datetime", datetime);
  std::string bids_text;
  append_levels(bids_text, bids_);
  std::string asks_text;
  append_levels(asks_text, asks_);
  // The lists are already formatted, so they go in through raw, which adds no quotes.
  r.raw("bids", bids_text).raw("asks", asks_text);
  return r.done();
}

std::string Bar::repr() const {
  detail::ReprBuilder r("Bar");
  r.field("datetime", datetime)
      .field("security", security)
      .field("open", open)
      .field("high", high)
      .field("low", low)
      .field("close", close)
      .field("volume", volume);
  return r.done();
}

std::string CapitalDistribution::repr() const {
  detail::ReprBuilder r("CapitalDistribution");
  r.field("datetime", datetime)
      .field("security", security)
      .field("capital_in_big", capital_in_big)
      .field("capital_in_mid", capital_in_mid)
      .field("capital_in_small", capital_in_small)
      .field("capital_out_big", capital_out_big)
      .field("capital_out_mid", capital_out_mid)
      .field("capital_out_small", capital_out_small);
  return r.done();
}

}  // namespace korvel_trader
