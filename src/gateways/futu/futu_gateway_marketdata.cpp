// Market data: on request, the recent bar, the recent-data dispatch and the capital distribution
// (on the caller's thread, blocking on the client; no lock is held while the client is called);
// pushed, the quote and order-book pushes the push adapters hand over (on the push thread), with
// their records made from the push path's own blocks (record_blocks.hpp).
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "futu/opend/codec.hpp"
#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader/log.hpp"
#include "record_blocks.hpp"
#include "request_support.hpp"

namespace korvel_trader::gateways::futu {

using namespace request_support;  // the checks and formats both request files share

namespace {

// The time of day in a time text "HH:MM:SS[.f{1,6}]" (as try_parsing_date_and_time reads that
// form), or absent for any other text.
std::optional<std::chrono::microseconds> time_of_day(std::string_view time) noexcept {
  const std::size_t n = time.size();
  if (n < 8 || n > 15 || n == 9) return std::nullopt;
  const char* t = time.data();
  const auto dg = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  const unsigned h0 = dg(t[0]), h1 = dg(t[1]), m0 = dg(t[3]), m1 = dg(t[4]);
  const unsigned s0 = dg(t[6]), s1 = dg(t[7]);
  bool ok = (h0 < 10) & (h1 < 10) & (m0 < 10) & (m1 < 10) & (s0 < 10) & (s1 < 10) & (t[2] == ':') &
            (t[5] == ':');
  unsigned micro = 0;
  if (n > 8) {
    ok &= t[8] == '.';
    for (std::size_t i = 9; i < 15; ++i) {
      const unsigned v = i < n ? dg(t[i]) : 0;
      ok &= v < 10;
      micro = micro * 10 + v;
    }
  }
  const unsigned hour = h0 * 10 + h1, minute = m0 * 10 + m1, second = s0 * 10 + s1;
  if (!ok || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::microseconds{(std::int64_t{hour} * 3600 + minute * 60 + second) * 1'000'000 +
                                   micro};
}

// try_parsing_date_and_time for a push's date and time texts, with the last date read on this
// thread remembered: the pushes of a session share their date, so most of them read only their
// time of day. A date is remembered only once it was read in the usual form "YYYY-MM-DD" with a
// time of that form too, whose result is then that day plus the time of day.
DateTime quote_time(std::string_view date, std::string_view time) {
  struct Day {
    char text[10] = {};
    DateTime start{};
    bool known = false;
  };
  thread_local Day last;
  if (date.size() == 10) {
    if (last.known && std::memcmp(last.text, date.data(), 10) == 0) {
      if (const auto in_day = time_of_day(time)) return last.start + *in_day;
    }
  }
  const DateTime at = korvel_trader::try_parsing_date_and_time(date, time);
  const auto digits = [&date](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      if (static_cast<unsigned>(static_cast<unsigned char>(date[i])) - '0' >= 10) return false;
    return true;
  };
  if (date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(0, 4) && digits(5, 2) &&
      digits(8, 2)) {
    if (const auto in_day = time_of_day(time)) {
      std::memcpy(last.text, date.data(), 10);
      last.start = at - *in_day;
      last.known = true;
    }
  }
  return at;
}

// A pushed time text as try_parsing_datetime reads it, the usual "date time" read in place.
DateTime pushed_time(std::string_view text) {
  if (text.size() > 11 && text[10] == ' ') return quote_time(text.substr(0, 10), text.substr(11));
  return korvel_trader::try_parsing_datetime(text);
}

// An order book's time: the later of its two sides' receive times (parsed once when they agree).
DateTime book_time(std::string_view ask, std::string_view bid) {
  const DateTime ask_time = pushed_time(ask);
  const DateTime bid_time = bid == ask ? ask_time : pushed_time(bid);
  return ask_time > bid_time ? ask_time : bid_time;
}

// One side's levels, best first, made whole in one allocation (or none: in the memory of a
// released book's side, record_blocks.hpp).
std::vector<BookLevel> book_levels(std::span<const ::futu::OrderBookPush::Level> side) {
  std::vector<BookLevel> out = record_blocks_detail::LevelVectors::take();
  out.reserve(side.size());
  for (const auto& l : side)
    out.push_back(BookLevel{l.price, static_cast<double>(l.volume), static_cast<double>(l.orders)});
  return out;
}

// Inserts or replaces an entry, keeping the first position of its name.
void set_entry(RecentMap& map, const std::string& name, RecentValue value) {
  for (auto& [key, v] : map) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(name, std::move(value));
}

}  // namespace

// ---- Recent bar and recent data ------------------------------------------------------------

// The request and reply handling is shared with the crypto gateway, which asks for unadjusted
// prices (recent_bar_with).
std::optional<Bar> FutuGateway::get_recent_bar(const SecurityPtr& security) {
  return recent_bar_with(security, ::futu::AuType::QFQ);
}

RecentData FutuGateway::get_recent_data(const SecurityPtr& security, const Options& opts) {
  std::vector<std::string> fields;
  if (!opts.empty()) {
    const Value* dfield = opts.find("dfield");
    if (dfield == nullptr)
      throw AssertionError("`dfield` should be passed in as kwargs, but kwargs=" + opts.repr());
    fields.push_back(dfield->is_text() ? dfield->as_text("dfield") : dfield->str());
  } else {
    for (auto& [name, path] : korvel_trader_config::DATA_PATH()) fields.push_back(std::move(name));
  }

  RecentMap result;
  for (const std::string& name : fields) {
    if (name == "kline") {
      auto bar = get_recent_bar(security);
      set_entry(result, name, bar ? RecentValue(std::move(*bar)) : RecentValue());
    } else if (name == "capdist") {
      auto cd = get_recent_capital_distribution(security);
      set_entry(result, name, cd ? RecentValue(std::move(*cd)) : RecentValue());
    }
  }

  if (fields.size() == 1) {
    for (auto& [key, value] : result)
      if (key == fields.front()) return std::move(value);
    throw KeyError(fields.front());
  }
  return result;
}

std::optional<CapitalDistribution> FutuGateway::get_recent_capital_distribution(
    const SecurityPtr& security) {
  const Security& sec = require_security(security, "get_recent_capital_distribution");
  ::futu::RetTable answer = require_quote_ctx(quote_ctx).get_capital_distribution(sec.code);
  if (answer.ret != ::futu::RET_OK) {
    write_failure("[get_recent_capital_distribution](" + sec.code + ") failed: " + answer.msg);
    return std::nullopt;
  }
  const ::futu::ResultTable& t = answer.data;
  const DateTime when =
      parse_datetime_exact(t.first("update_time").as_text("update_time"), kTimeFormat);
  return CapitalDistribution{
      .datetime = when,
      .security = security,
      .capital_in_big = t.first("capital_in_big").as_double("capital_in_big"),
      .capital_in_mid = t.first("capital_in_mid").as_double("capital_in_mid"),
      .capital_in_small = t.first("capital_in_small").as_double("capital_in_small"),
      .capital_out_big = t.first("capital_out_big").as_double("capital_out_big"),
      .capital_out_mid = t.first("capital_out_mid").as_double("capital_out_mid"),
      .capital_out_small = t.first("capital_out_small").as_double("capital_out_small"),
  };
}

// ---- Quote and order-book pushes -----------------------------------------------------------
namespace {

// The columns process_quote reads, in the order the daemon sends them (futu::kQuoteColumns).
enum QuoteColumn : std::size_t {
  CODE,
  DATA_DATE,
  DATA_TIME,
  LAST_PRICE,
  OPEN_PRICE,
  HIGH_PRICE,
  LOW_PRICE,
  PREV_CLOSE_PRICE,
  VOLUME,
  TURNOVER,
  TURNOVER_RATE,
  AMPLITUDE,
  SUSPENSION,
  PRICE_SPREAD,
  SEC_STATUS,
  QUOTE_COLUMNS
};
static_assert(::futu::kQuoteColumns.size() == QUOTE_COLUMNS);

constexpr std::string_view quote_column_name(std::size_t c) {
  return ::futu::kQuoteColumns[c].name;
}

// `text == name` for a column name known at compile time, in a few word comparisons once inlined
// (the library's comparison calls memcmp for most lengths of column names).
template <std::size_t N>
bool is_name(std::string_view text, const std::string_view& name) {
  static_assert(N > 0);
  const auto word = [](const char* p, std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  if (text.size() != N) return false;
  if constexpr (N < 8) {
    // (A compare of known length is inlined: loads of 4, 2 and 1 bytes. Widening a shorter
    // copy into a word on the stack would stall on the partial writes.)
    return std::memcmp(text.data(), name.data(), N) == 0;
  } else if constexpr (N == 8) {
    return word(text.data(), 0) == word(name.data(), 0);
  } else {
    // Whole words, the last one overlapping the one before it.
    for (std::size_t at = 0; at + 8 < N; at += 8)
      if (word(text.data(), at) != word(name.data(), at)) return false;
    return word(text.data(), N - 8) == word(name.data(), N - 8);
  }
}

// Whether the table's columns start with the quote columns in the daemon's order.
template <class Names, std::size_t... C>
bool in_daemon_order(const Names& names, std::index_sequence<C...>) {
  return names.size() >= sizeof...(C) &&
         (is_name<quote_column_name(C).size()>(names[C], quote_column_name(C)) && ...);
}

// Where each quote column sits in a table: in the daemon's order, or looked up by name (KeyError
// naming the first one missing, the code column first).
class QuoteLayout {
 public:
  explicit QuoteLayout(const ::futu::ResultTable& table)
      : in_daemon_order_(
            in_daemon_order(table.column_names(), std::make_index_sequence<QUOTE_COLUMNS>{})) {
    if (in_daemon_order_) return;
    for (std::size_t c = 0; c < QUOTE_COLUMNS; ++c)
      by_name_[c] = table.column_index(quote_column_name(c));
  }

  std::size_t operator[](QuoteColumn c) const { return in_daemon_order_ ? c : by_name_[c]; }

 private:
  bool in_daemon_order_;
  std::array<std::size_t, QUOTE_COLUMNS> by_name_;  // set only when not in the daemon's order
};

// A number cell, read as Value::as_double reads it, inline.
double number_cell(const Value& cell, std::string_view what) {
  if (const auto* d = std::get_if<double>(&cell.storage())) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&cell.storage())) return static_cast<double>(*i);
  return cell.as_double(what);  // the TypeError naming the column
}

// Fetches for writing what a quote put through the security's slot will write (its entry and its
// next node in the store); nothing for a security found without a slot.
template <class Found>
void prefetch_quote_put(const QuoteStore& store, const Found& found) {
  if (found.quote_slot) store.prefetch_for_put(found.quote_slot);
}

// A quote's status, written only when it changed: the status mostly stays as it was, and a node's
// line left unwritten need not be taken from the caches of the engines that read it.
void set_status(Quote& q, std::string_view status) {
  if (q.sec_status != status) q.sec_status.assign(status);
}

}  // namespace

// Every record a quote or order-book push stores, from either push path, is put here.
template <class Fill>
void FutuGateway::put_quote(const PushSecurity& found, std::string_view code, Fill&& fill) {
  const SecurityPtr& security = *found.security;
  // A node of the security's own slot holds its security already (its reference count, which
  // readers copying the quote move, is then left alone).
  const auto write = [&](Quote& q) {
    if (q.security.get() != security.get()) {
      q.security = security;
      q.exchange = security->exchange;
    }
    fill(q);
  };
  if (found.quote_slot)
    quote.put_at(found.quote_slot, write);
  else
    quote.put_with(security, found.store_hash, write);
  updates.notify(UpdateKind::quote, code);
}

void FutuGateway::process_quote(const ::futu::ResultTable& content) {
  // A push without rows carries no quote: nothing to store.
  if (content.empty()) return;
  const auto cell = [&content](std::size_t column) -> const Value& {
    return content.at(0, column);
  };

  // The code first: a push for a code the gateway does not serve is dropped unread.
  const auto& names = content.column_names();
  const std::size_t code_at =
      !names.empty() && is_name<quote_column_name(CODE).size()>(names[0], quote_column_name(CODE))
          ? std::size_t{0}
          : content.column_index(quote_column_name(CODE));
  const std::string& code = cell(code_at).as_text("code");
  const PushSecurity found = find_push_security(code);
  if (found.security == nullptr) return;
  prefetch_quote_put(quote, found);

  const QuoteLayout layout(content);
  const auto read = [&](QuoteColumn c) -> const Value& { return cell(layout[c]); };
  const auto number = [&](QuoteColumn c) { return number_cell(read(c), quote_column_name(c)); };
  // Read straight into the store's node: a cell of the wrong kind throws before it is published.
  put_quote(found, code, [&](Quote& q) {
    q.datetime =
        quote_time(read(DATA_DATE).as_text("data_date"), read(DATA_TIME).as_text("data_time"));
    q.last_price = number(LAST_PRICE);
    q.open_price = number(OPEN_PRICE);
    q.high_price = number(HIGH_PRICE);
    q.low_price = number(LOW_PRICE);
    q.prev_close_price = number(PREV_CLOSE_PRICE);
    q.volume = number(VOLUME);
    q.turnover = number(TURNOVER);
    q.turnover_rate = number(TURNOVER_RATE);
    q.amplitude = number(AMPLITUDE);
    q.suspension = read(SUSPENSION).as_bool("suspension");
    q.price_spread = number(PRICE_SPREAD);
    set_status(q, read(SEC_STATUS).as_text("sec_status"));
  });
}

void FutuGateway::process_orderbook(const ::futu::OrderBookPush& content) {
  const PushSecurity found = find_push_security(content.code);
  if (found.security == nullptr) return;
  orderbook.prefetch_for_put(found.store_hash);  // (as in store_quote)
  put_orderbook(found, book_time(content.svr_recv_time_ask, content.svr_recv_time_bid),
                book_levels(content.Bid), book_levels(content.Ask));
}

// The order-book records are put here too (put_orderbook).
void FutuGateway::put_orderbook(const PushSecurity& found, DateTime datetime,
                                std::vector<BookLevel> bids, std::vector<BookLevel> asks) {
  const SecurityPtr& security = *found.security;
  orderbook.put_with_hash(
      security, found.store_hash,
      std::allocate_shared<OrderBook>(RecordAllocator<OrderBook>{}, security, security->exchange,
                                      datetime, std::move(bids), std::move(asks)));
  updates.notify(UpdateKind::orderbook, security->code);
}

bool FutuGateway::takes_direct_pushes() const noexcept {
  const std::type_info& type = typeid(*this);
  return type == typeid(FutuGateway) || type == typeid(FutuFuturesGateway) ||
         type == typeid(FutuCryptoGateway);
}

namespace {

// A pushed security's prefixed code, as the codec makes it, written into `room`; empty when the
// market has no prefix (the general path names it) or the code does not fit.
std::string_view pushed_code(std::int32_t market, std::string_view code,
                             std::array<char, 64>& room) noexcept {
  const std::string_view prefix = ::futu::opend::qot_market_prefix(market);
  if (prefix.empty() || prefix.size() + 1 + code.size() > room.size()) return {};
  char* end = std::copy(prefix.begin(), prefix.end(), room.begin());
  *end++ = '.';
  end = std::copy(code.begin(), code.end(), end);
  return {room.data(), static_cast<std::size_t>(end - room.data())};
}

}  // namespace

bool FutuGateway::store_quote(const ::futu::opend::QuotePushRecord& q) {
  // The general path splits the update time at its first blank and joins the two again: the
  // same text whenever it has a blank.
  const std::string_view when = q.update_time;
  if ((when.size() <= 10 || when[10] != ' ') && when.find(' ') == std::string_view::npos)
    return false;
  std::array<char, 64> room;
  const std::string_view code = pushed_code(q.market, q.code, room);
  if (code.empty()) return false;
  const PushSecurity found = find_push_security(code);
  if (found.security == nullptr) return true;  // a code the gateway does not serve: dropped
  // The store's entry and node, which engines reading it hold in their caches (or, with many
  // securities, memory does), fetched while the record is read.
  prefetch_quote_put(quote, found);
  put_quote(found, code, [&q](Quote& to) {
    to.datetime = pushed_time(q.update_time);
    to.last_price = q.cur_price;
    to.open_price = q.open_price;
    to.high_price = q.high_price;
    to.low_price = q.low_price;
    to.prev_close_price = q.last_close_price;
    to.volume = static_cast<double>(q.volume);
    to.turnover = q.turnover;
    to.turnover_rate = q.turnover_rate;
    to.amplitude = q.amplitude;
    to.suspension = q.is_suspended;
    to.price_spread = q.price_spread;
    set_status(to, q.has_sec_status ? ::futu::opend::sec_status_name(q.sec_status)
                                    : std::string_view("NORMAL"));
  });
  return true;
}

bool FutuGateway::store_orderbook(const ::futu::opend::OrderBookPushRecord& b) {
  std::array<char, 64> room;
  const std::string_view code = pushed_code(b.market, b.code, room);
  if (code.empty()) return false;
  const PushSecurity found = find_push_security(code);
  if (found.security == nullptr) return true;
  orderbook.prefetch_for_put(found.store_hash);  // (as in store_quote)
  put_orderbook(found, book_time(b.svr_recv_time_ask, b.svr_recv_time_bid),
                book_levels(b.bid_room.first(b.bid_count)),
                book_levels(b.ask_room.first(b.ask_count)));
  return true;
}

std::optional<Quote> FutuGateway::get_quote(const SecurityPtr& security) const {
  return quote.get(security);
}

std::shared_ptr<const OrderBook> FutuGateway::get_orderbook(const SecurityPtr& security) const {
  return orderbook.get(security);
}

}  // namespace korvel_trader::gateways::futu
