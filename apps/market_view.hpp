// Reading the gateways' quote and order-book stores for display, and waiting for them to fill.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "signals.hpp"
#include "support/quote_board.hpp"

namespace korvel_cli {

namespace kgf = korvel_trader::gateways::futu;

// One board row per security of each gateway, in order.
std::vector<BoardRow> board_rows(const std::vector<kgf::FutuGateway*>& gateways);

// Waits (bounded) until every security of the gateways has a quote and a book; false on timeout.
bool wait_for_market_data(const std::vector<kgf::FutuGateway*>& gateways,
                          std::chrono::milliseconds timeout, const SignalWatcher& signals);

// Shows the board for `duration`: redrawn in place on a terminal, a snapshot per second otherwise.
void show_board(const std::vector<kgf::FutuGateway*>& gateways, std::chrono::milliseconds duration,
                bool terminal, const SignalWatcher& signals);

// The best ask (else the last price) of a security, absent when nothing has arrived.
std::optional<double> best_ask(const kgf::FutuGateway& gw, const korvel_trader::SecurityPtr& s);
std::optional<double> best_bid(const kgf::FutuGateway& gw, const korvel_trader::SecurityPtr& s);

// The Hong Kong exchange's price step for a price (0.001 below 0.25 ... 5 from 5000 on), from
// the spread table the simulated daemon trades by (opend_sim/ticks.hpp).
double hk_tick_size(double price) noexcept;
// The price rounded up to a whole tick.
double round_up_to_tick(double price, double tick) noexcept;

// Whether an order status is final (filled, cancelled or failed).
bool is_final(korvel_trader::OrderStatus s) noexcept;

// Waits (bounded by `deadline`) until the deals store has caught up with the order's filled
// quantity: the push thread updates an order in place before it puts the deal of that update, so
// a reader that has just seen the order filled may not see its last deal yet. Deals of live
// trading are single executions (they add up to the fill); a paper deal carries the cumulative
// fill. True once caught up (at once for an order with nothing filled).
bool wait_for_deals(const kgf::FutuGateway& gw, const std::string& order_id, double filled,
                    std::chrono::steady_clock::time_point deadline, const SignalWatcher& signals);

}  // namespace korvel_cli
