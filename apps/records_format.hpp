// Text lines and JSON of the host records the commands print (orders, deals, account, positions,
// quotes, books, bars, capital distribution).
#pragma once

#include <string>
#include <vector>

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

std::string order_line(const std::string& order_id, const korvel_trader::Order& o);
Json order_json(const std::string& order_id, const korvel_trader::Order& o);

std::string deal_line(const korvel_trader::Deal& d);
Json deal_json(const korvel_trader::Deal& d);

std::vector<std::string> balance_lines(const std::string& gateway,
                                       const korvel_trader::AccountBalance& b);
Json balance_json(const std::string& gateway, const korvel_trader::AccountBalance& b);

std::string position_line(const korvel_trader::PositionData& p);
Json position_json(const korvel_trader::PositionData& p);

std::string quote_line(const korvel_trader::Quote& q, const korvel_trader::OrderBook* book);
Json quote_json(const korvel_trader::Quote& q, const korvel_trader::OrderBook* book);

std::vector<std::string> book_lines(const korvel_trader::OrderBook& b, std::size_t levels);
Json book_json(const korvel_trader::OrderBook& b);

std::string bar_line(const korvel_trader::Bar& b);
Json bar_json(const korvel_trader::Bar& b);

std::vector<std::string> capdist_lines(const korvel_trader::CapitalDistribution& c);
Json capdist_json(const korvel_trader::CapitalDistribution& c);

}  // namespace korvel_cli
