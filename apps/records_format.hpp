// Text lines and JSON of the host records the commands print (orders, deals, account, positions,
// quotes, books, bars, capital distribution), and of the rows of the broker's order and deal
// tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "futu/result_table.hpp"
#include "korvel_trader/core/balance.hpp"
#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/deal.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/core/position.hpp"
#include "support/json.hpp"

namespace korvel_cli {

// "FILLED" for OrderStatus.FILLED (the member name without the enumeration's name).
std::string member_name(const std::string& enum_text);
std::string side_text(korvel_trader::Direction d);
std::string time_text(korvel_trader::DateTime t);

// `sent`: the quantity sent to the daemon when it differs from the order's (typed) quantity; the
// line then shows the sent one, with the typed one beside it.
std::string order_line(const std::string& order_id, const korvel_trader::Order& o,
                       std::optional<double> sent = std::nullopt);
Json order_json(const std::string& order_id, const korvel_trader::Order& o,
                std::optional<double> sent = std::nullopt);

// `cumulative`: the deal carries the order's cumulative fill (paper trading) rather than one
// execution; the line says so, and the JSON has "cumulative": true.
std::string deal_line(const korvel_trader::Deal& d, bool cumulative = false);
Json deal_json(const korvel_trader::Deal& d, bool cumulative = false);

std::vector<std::string> balance_lines(const std::string& gateway,
                                       const korvel_trader::AccountBalance& b);
Json balance_json(const std::string& gateway, const korvel_trader::AccountBalance& b);

std::string position_line(const korvel_trader::PositionData& p);
Json position_json(const korvel_trader::PositionData& p);

// One quote in fixed-width columns (the code padded to `code_width`), so that lines one under
// the other align.
std::string quote_line(const korvel_trader::Quote& q, const korvel_trader::OrderBook* book,
                       std::size_t code_width = 0);
Json quote_json(const korvel_trader::Quote& q, const korvel_trader::OrderBook* book);

std::vector<std::string> book_lines(const korvel_trader::OrderBook& b, std::size_t levels);
// The first `levels` levels of each side.
Json book_json(const korvel_trader::OrderBook& b, std::size_t levels);

std::string bar_line(const korvel_trader::Bar& b);
Json bar_json(const korvel_trader::Bar& b);

std::vector<std::string> capdist_lines(const korvel_trader::CapitalDistribution& c);
Json capdist_json(const korvel_trader::CapitalDistribution& c);

// One row of an order or deal table: a JSON object {key: what, column: value, ...}, or a text
// line "what  column=value ...". A time column ("create_time", "updated_time", ...) is the wall
// clock of the row's market (its "code"): shown with the zone, ISO-8601 with the offset in JSON
// (and then a "time_zone").
Json row_json(std::string_view key, std::string_view what, const futu::ResultTable& t,
              std::size_t row);
std::string row_line(std::string_view what, const futu::ResultTable& t, std::size_t row);

}  // namespace korvel_cli
