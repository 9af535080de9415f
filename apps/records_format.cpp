/*
 * Turns trading records and table rows into what a command prints: text for a reader, or a Json
 * object for a program. Each record has one function for either form, and both take code, zone and
 * time from the small helpers at the top, so a null security or an unset time is spelled alike
 * throughout. Times go through time_text and then a zone helper, which adds the zone of the
 * security's market. A quote first becomes a BoardRow, from which change, percentage and spread
 * are derived for both forms. No state is kept between calls.
 */
#include "records_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "korvel_trader/core/utility.hpp"
#include "support/market_zone.hpp"
#include "support/quote_board.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {

using namespace korvel_trader;

namespace {
std::string code_of(const SecurityPtr& s) {
  return s ? s->code : std::string("?");
}

// A record without a security has no market to take a zone from, so its time is labelled UTC
// instead of being refused.
const MarketZone& zone_of(const SecurityPtr& s) {
  return s ? market_zone_of(s->code) : utc_zone();
}

// A time of a security's market: text with the zone's abbreviation, JSON in ISO-8601 with the
// offset ("-" for none in both).
std::string zoned(DateTime t, const SecurityPtr& s) {
  return zoned_text(time_text(t), zone_of(s));
}
Json zoned_json(DateTime t, const SecurityPtr& s) {
  return Json(zoned_iso8601(time_text(t), zone_of(s)));
}
Json zone_name(const SecurityPtr& s) {
  return Json(zone_of(s).name);
}

// An account figure the broker did not report (-1 by convention) prints as "n/a".
std::string funds(double v) {
  // The test is for exactly -1.0, so other negative figures, such as a loss of -250, print as
  // amounts.
  return v == -1.0 ? std::string("n/a") : format_price(v, 2, 2);
}
Json funds_json(double v) {
  return v == -1.0 ? Json(nullptr) : Json(v);
}

// Goes by the column's name alone: "create_time" matches, while "time" without the underscore does
// not.
bool is_time_column(std::string_view col) {
  return col.ends_with("_time");
}
const MarketZone& row_zone(const futu::ResultTable& t, std::size_t row) {
  const auto& names = t.column_names();
  // The column list is searched first, so "code" is asked for only in a table that has it; a table
  // without it gets UTC.
  if (std::find(names.begin(), names.end(), "code") == names.end()) return utc_zone();
  return market_zone_of(t.at(row, "code").str());
}
}  // namespace

std::string member_name(const std::string& enum_text) {
  // The last dot counts: in "OrderStatus.FILLED" it is at index 11, so the text from index 12,
  // "FILLED", is returned. Text without a dot comes back whole.
  const auto dot = enum_text.rfind('.');
  return dot == std::string::npos ? enum_text : enum_text.substr(dot + 1);
}

std::string side_text(Direction d) {
  switch (d) {
    case Direction::LONG:
      return "BUY";
    case Direction::SHORT:
      return "SELL";
    case Direction::NET:
      return "NET";
  }
  return "?";
}

std::string time_text(DateTime t) {
  if (t == DateTime{}) return "-";
  // A full text is 26 characters: 19 up to the seconds, the dot at index 19, then six digits.
  // Keeping 23 drops the last three without rounding, so .714999 becomes .714; a text of another
  // shape is left as it is.
  std::string s = format_datetime(t);
  // Milliseconds are enough to read: "2026-12-22 10:00:01.714".
  if (s.size() == 26 && s[19] == '.') s.resize(23);
  return s;
}

std::string order_line(const std::string& order_id, const Order& o, std::optional<double> sent) {
  // Status, fills and time are all read from this one copy, so the line does not mix the answers
  // of several calls if the order is updated meanwhile.
  const OrderExecution e = o.snapshot();
  const std::string price =
      o.order_type == OrderType::MARKET ? std::string("MARKET") : "@ " + format_price(o.price);
  // Sent 300 for a typed 350 gives "300 (typed 350)"; with no sent value, or an equal one, a
  // single figure is printed.
  const std::string qty =
      sent && *sent != o.quantity
          ? fmt::format("{} (typed {})", format_quantity(*sent), format_quantity(o.quantity))
          : format_quantity(o.quantity);
  std::string s = fmt::format("order {}  {}  {} {} {}  {}", order_id, code_of(o.security),
                              side_text(o.direction), qty, price, member_name(to_string(e.status)));
  if (e.filled_quantity > 0) {
    s += fmt::format("  filled {} @ {}", format_quantity(e.filled_quantity),
                     format_price(e.filled_avg_price));
  }
  if (e.updated_time != DateTime{}) s += "  " + zoned(e.updated_time, o.security);
  return s;
}

// Unlike the text line, the object has the same keys for each order: an unfilled one still has its
// fill fields, and a market order has a null price. Sent 300 for a typed 350 gives "quantity" 300
// and "typed_quantity" 350; without a sent value both are 350.
Json order_json(const std::string& order_id, const Order& o, std::optional<double> sent) {
  const OrderExecution e = o.snapshot();
  return Json::object({{"order_id", order_id},
                       {"code", code_of(o.security)},
                       {"side", side_text(o.direction)},
                       {"order_type", member_name(to_string(o.order_type))},
                       {"price", o.order_type == OrderType::MARKET ? Json(nullptr) : Json(o.price)},
                       {"quantity", sent.value_or(o.quantity)},
                       {"typed_quantity", o.quantity},
                       {"status", member_name(to_string(e.status))},
                       {"filled_quantity", e.filled_quantity},
                       {"filled_avg_price", e.filled_avg_price},
                       {"updated_time", zoned_json(e.updated_time, o.security)},
                       {"time_zone", zone_name(o.security)}});
}

std::string deal_line(const Deal& d, bool cumulative) {
  std::string s =
      fmt::format("deal {}  order {}  {}  {} {} @ {}  {}", d.dealid, d.orderid, code_of(d.security),
                  side_text(d.direction), format_quantity(d.filled_quantity),
                  format_price(d.filled_avg_price), zoned(d.updated_time, d.security));
  // With cumulative fills, the lines of one order must not be added up: a deal of 100 followed by
  // one of 300 means 300 filled, not 400.
  if (cumulative) s += "  (paper trading: the order's cumulative fill, not one execution)";
  return s;
}

Json deal_json(const Deal& d, bool cumulative) {
  return Json::object({{"deal_id", d.dealid},
                       {"order_id", d.orderid},
                       {"code", code_of(d.security)},
                       {"side", side_text(d.direction)},
                       {"quantity", d.filled_quantity},
                       {"price", d.filled_avg_price},
                       {"time", zoned_json(d.updated_time, d.security)},
                       {"time_zone", zone_name(d.security)},
                       {"cumulative", cumulative}});
}

std::vector<std::string> balance_lines(const std::string& gateway, const AccountBalance& b) {
  return {
      fmt::format("{} balance: cash {}  available {}  maintenance margin {}  unrealized P&L "
                  "{}  max power short {}  net cash power {}",
                  gateway, funds(b.cash), funds(b.available_cash), funds(b.maintenance_margin),
                  funds(b.unrealized_pnl), funds(b.max_power_short), funds(b.net_cash_power))};
}

Json balance_json(const std::string& gateway, const AccountBalance& b) {
  // The last two figures go through funds_json, so a power the broker did not report is null
  // rather than -1.
  return Json::object({{"gateway", gateway},
                       {"cash", b.cash},
                       {"available_cash", b.available_cash},
                       {"maintenance_margin", b.maintenance_margin},
                       {"unrealized_pnl", b.unrealized_pnl},
                       {"max_power_short", funds_json(b.max_power_short)},
                       {"net_cash_power", funds_json(b.net_cash_power)}});
}

std::string position_line(const PositionData& p) {
  return fmt::format("position {}  {}  qty {}  cost {}", code_of(p.security),
                     member_name(to_string(p.direction)), format_quantity(p.quantity),
                     format_price(p.holding_price));
}

Json position_json(const PositionData& p) {
  return Json::object({{"code", code_of(p.security)},
                       {"direction", member_name(to_string(p.direction))},
                       {"quantity", p.quantity},
                       {"holding_price", p.holding_price},
                       {"update_time", zoned_json(p.update_time, p.security)},
                       {"time_zone", zone_name(p.security)}});
}

namespace {
// The quote's figures as the board shows them: change against the previous close, the best
// levels with their sizes, the spread.
BoardRow quote_row(const Quote& q, const OrderBook* book) {
  BoardRow r;
  r.code = code_of(q.security);
  r.last = q.last_price;
  r.volume = q.volume;
  // A close of zero or less leaves the optional empty, so such a base is not handed on to the
  // change and the percentage.
  if (q.prev_close_price > 0) r.prev_close = q.prev_close_price;
  // The book may be null, and each side is tested by itself: with bids and no asks, the ask fields
  // stay empty, which opt_json turns into null. Level numbers start at 1, the best price.
  if (book && book->bid_depth() > 0) {
    r.bid = book->bid(1).price;
    r.bid_size = book->bid(1).volume;
  }
  if (book && book->ask_depth() > 0) {
    r.ask = book->ask(1).price;
    r.ask_size = book->ask(1).volume;
  }
  return r;
}
Json opt_json(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// A difference of prices without the binary fraction's noise (-2.8000000000000114 is -2.8): to
// `decimals` places.
Json rounded_json(const std::optional<double>& v, int decimals) {
  if (!v) return Json(nullptr);
  // Scales, rounds to a whole number and scales back: with 8 decimals, -2.8000000000000114 becomes
  // about -280000000.000001, then -280000000, then -2.8. Halves round away from zero.
  const double scale = std::pow(10.0, decimals);
  return Json(std::round(*v * scale) / scale);
}
}  // namespace

std::string quote_line(const Quote& q, const OrderBook* book, std::size_t code_width) {
  const BoardRow r = quote_row(q, book);
  const auto change = change_of(r);
  const auto pct = change_pct_of(r);
  const auto spread = spread_of(r);
  const auto size = [](const std::optional<double>& v) {
    return v ? format_quantity(*v) : std::string("-");
  };
  // The second argument is the width of the first field, so code_width has to stay right behind
  // r.code. Widths are minimums: a longer text is not cut but pushes the rest of its line to the
  // right. The 27 columns for the time hold the 23 characters of time_text and four more for the
  // zone.
  return fmt::format(
      "{:<{}}  {:<27}  last {:>12} {:>9} {:>8}  bid {:>12} x {:<9} ask {:>12} x {:<9} spread {:>8} "
      " "
      "volume {:>14}",
      r.code, code_width, zoned(q.datetime, q.security), format_price(q.last_price),
      change ? format_change(*change) : "-", pct ? format_change_pct(*pct) : "-",
      format_opt_price(r.bid), size(r.bid_size), format_opt_price(r.ask), size(r.ask_size),
      spread ? format_price(*spread) : "-", format_quantity(q.volume));
}

Json quote_json(const Quote& q, const OrderBook* book) {
  const BoardRow r = quote_row(q, book);
  // "prev_close" is passed on as the quote has it, even when quote_row takes it for absent.
  // Derived figures are rounded, to 8 places for prices and 4 for the percentage; reported figures
  // are left alone.
  Json j = Json::object({{"code", code_of(q.security)},
                         {"time", zoned_json(q.datetime, q.security)},
                         {"time_zone", zone_name(q.security)},
                         {"last", q.last_price},
                         {"open", q.open_price},
                         {"high", q.high_price},
                         {"low", q.low_price},
                         {"prev_close", q.prev_close_price},
                         {"change", rounded_json(change_of(r), 8)},
                         {"change_pct", rounded_json(change_pct_of(r), 4)},
                         {"volume", q.volume},
                         {"turnover", q.turnover}});
  j.set("bid", opt_json(r.bid));
  j.set("bid_size", opt_json(r.bid_size));
  j.set("ask", opt_json(r.ask));
  j.set("ask_size", opt_json(r.ask_size));
  j.set("spread", rounded_json(spread_of(r), 8));
  return j;
}

std::vector<std::string> book_lines(const OrderBook& b, std::size_t levels) {
  std::vector<std::string> out;
  out.push_back(fmt::format("{}  {}", code_of(b.security), zoned(b.datetime, b.security)));
  out.push_back(fmt::format("{:>6} {:>12} {:>12} {:>6}   {:>12} {:>12} {:>6}", "LEVEL", "BID VOL",
                            "BID", "N", "ASK", "ASK VOL", "N"));
  // The deeper side sets the number of rows, up to `levels`: with 3 bids, 5 asks and levels 10
  // there are 5 rows, and rows 4 and 5 have "-" on the bid side. An empty book leaves the two
  // heading lines.
  const std::size_t n = std::min(levels, std::max(b.bid_depth(), b.ask_depth()));
  for (std::size_t i = 1; i <= n; ++i) {
    // Both sides are read before the depth is tested, so OrderBook's accessors have to accept a
    // level beyond a side's depth; what they give for it is not printed.
    const BookLevel bid = b.bid(i);
    const BookLevel ask = b.ask(i);
    const bool has_bid = i <= b.bid_depth();
    const bool has_ask = i <= b.ask_depth();
    out.push_back(fmt::format(
        "{:>6} {:>12} {:>12} {:>6}   {:>12} {:>12} {:>6}", i,
        has_bid ? format_quantity(bid.volume) : "-", has_bid ? format_price(bid.price) : "-",
        has_bid ? format_quantity(bid.num) : "-", has_ask ? format_price(ask.price) : "-",
        has_ask ? format_quantity(ask.volume) : "-", has_ask ? format_quantity(ask.num) : "-"));
  }
  return out;
}

Json book_json(const OrderBook& b, std::size_t levels) {
  // Each side is cut on its own and not padded, so the two arrays may differ in length and an
  // empty side is an empty array. Indexes start at 0 here, unlike the numbered levels of
  // book_lines.
  const auto side = [levels](const std::vector<BookLevel>& all) {
    Json a = Json::array();
    for (std::size_t i = 0; i < all.size() && i < levels; ++i) {
      const BookLevel& l = all[i];
      a.push(Json::object({{"price", l.price}, {"volume", l.volume}, {"orders", l.num}}));
    }
    return a;
  };
  return Json::object({{"code", code_of(b.security)},
                       {"time", zoned_json(b.datetime, b.security)},
                       {"time_zone", zone_name(b.security)},
                       {"bids", side(b.bids())},
                       {"asks", side(b.asks())}});
}

std::string bar_line(const Bar& b) {
  return fmt::format("{}  {}  open {}  high {}  low {}  close {}  volume {}", code_of(b.security),
                     zoned(b.datetime, b.security), format_price(b.open), format_price(b.high),
                     format_price(b.low), format_price(b.close), format_quantity(b.volume));
}

Json bar_json(const Bar& b) {
  return Json::object({{"code", code_of(b.security)},
                       {"time", zoned_json(b.datetime, b.security)},
                       {"time_zone", zone_name(b.security)},
                       {"open", b.open},
                       {"high", b.high},
                       {"low", b.low},
                       {"close", b.close},
                       {"volume", b.volume}});
}

std::vector<std::string> capdist_lines(const CapitalDistribution& c) {
  return {fmt::format("{}  {}", code_of(c.security), zoned(c.datetime, c.security)),
          fmt::format("  in:  big {}  mid {}  small {}", format_price(c.capital_in_big),
                      format_price(c.capital_in_mid), format_price(c.capital_in_small)),
          fmt::format("  out: big {}  mid {}  small {}", format_price(c.capital_out_big),
                      format_price(c.capital_out_mid), format_price(c.capital_out_small))};
}

Json capdist_json(const CapitalDistribution& c) {
  return Json::object({{"code", code_of(c.security)},
                       {"time", zoned_json(c.datetime, c.security)},
                       {"time_zone", zone_name(c.security)},
                       {"capital_in_big", c.capital_in_big},
                       {"capital_in_mid", c.capital_in_mid},
                       {"capital_in_small", c.capital_in_small},
                       {"capital_out_big", c.capital_out_big},
                       {"capital_out_mid", c.capital_out_mid},
                       {"capital_out_small", c.capital_out_small}});
}

Json row_json(std::string_view key, std::string_view what, const futu::ResultTable& t,
              std::size_t row) {
  Json j = Json::object({{std::string(key), Json(what)}});
  const MarketZone& zone = row_zone(t, row);
  bool timed = false;
  for (const std::string& col : t.column_names()) {
    const auto& v = t.at(row, col);
    // A time cell that holds a number is not a wall-clock text, so it falls through to the numeric
    // case below and does not set `timed`.
    if (is_time_column(col) && !v.is_number()) {
      j.set(col, Json(zoned_iso8601(v.str(), zone)));
      timed = true;
      continue;
    }
    j.set(col, v.is_number() ? Json(v.as_double()) : Json(v.str()));
  }
  // Added after the loop, and just for a row with a converted time: the zone would say nothing
  // about a row without one.
  if (timed) j.set("time_zone", Json(zone.name));
  return j;
}

std::string row_line(std::string_view what, const futu::ResultTable& t, std::size_t row) {
  std::string line(what);
  const MarketZone& zone = row_zone(t, row);
  for (const std::string& col : t.column_names()) {
    const std::string v = t.at(row, col).str();
    line += fmt::format("  {}={}", col, is_time_column(col) ? zoned_text(v, zone) : v);
  }
  return line;
}

}  // namespace korvel_cli
