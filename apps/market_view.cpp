/*
 * Turns the gateways' quote and order-book stores into board rows and reference prices, and polls
 * those stores until data or deals have arrived. The board loop takes a fresh set of rows for each
 * draw. The waits are bounded by steady-clock deadlines and watch for interruption, but
 * wait_for_deals reports an interrupt as false where the others call signals.check(). The tick
 * helpers are plain arithmetic on the simulated daemon's spread table.
 */
#include "market_view.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>
#include <thread>

#include "korvel_trader/core/utility.hpp"
#include "opend_sim/ticks.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "support/market_zone.hpp"

namespace korvel_cli {

using korvel_trader::SecurityPtr;

std::vector<BoardRow> board_rows(const std::vector<kgf::FutuGateway*>& gateways) {
  std::vector<BoardRow> rows;
  for (const kgf::FutuGateway* gw : gateways) {
    for (const SecurityPtr& s : gw->securities) {
      BoardRow r;
      r.gateway = std::string(gw->name());
      r.code = s->code;
      if (const auto q = gw->get_quote(s)) {
        r.last = q->last_price;
        r.volume = q->volume;
        // A previous close of zero or less is treated as unknown and left unset.
        if (q->prev_close_price > 0) r.prev_close = q->prev_close_price;
        r.time = zoned_text(time_text(q->datetime), market_zone_of(s->code));
      }
      if (const auto b = gw->get_orderbook(s)) {
        // Each side is checked on its own, so a one-sided book still shows the side it has.
        if (b->bid_depth() > 0) {
          r.bid = b->bid(1).price;
          r.bid_size = b->bid(1).volume;
        }
        if (b->ask_depth() > 0) {
          r.ask = b->ask(1).price;
          r.ask_size = b->ask(1).volume;
        }
      }
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

bool wait_for_market_data(const std::vector<kgf::FutuGateway*>& gateways,
                          std::chrono::milliseconds timeout, const SignalWatcher& signals) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool all = true;
    for (const kgf::FutuGateway* gw : gateways) {
      for (const SecurityPtr& s : gw->securities) {
        // A book with no levels still counts as arrived; only a missing one keeps the wait going.
        if (!gw->get_quote(s) || !gw->get_orderbook(s)) all = false;
      }
    }
    if (all) return true;
    // Tested after the stores, so even a zero timeout gets one look at them.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    signals.check();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void show_board(const std::vector<kgf::FutuGateway*>& gateways, std::chrono::milliseconds duration,
                bool terminal, const SignalWatcher& signals) {
  // The board goes through a string stream so each draw reaches standard output in one write.
  std::ostringstream buf;
  // One board object serves all draws; only its buffer is emptied between them.
  QuoteBoard board(buf, terminal, colour_allowed(terminal));
  const auto period = terminal ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
  const auto end = std::chrono::steady_clock::now() + duration;
  while (true) {
    buf.str({});
    board.draw(board_rows(gateways));
    Output::instance().raw(buf.str());
    const auto now = std::chrono::steady_clock::now();
    // Tested after drawing, so even a zero duration shows the board once.
    if (now >= end) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    // The last wait is cut to the time left: off a terminal, 2500 ms draws at about 0, 1000, 2000
    // and 2500 ms.
    if (signals.wait_for(std::min(period, left))) break;
  }
  // An interrupt only breaks the loop above; this check passes it on to the caller.
  signals.check();
}

std::optional<double> best_ask(const kgf::FutuGateway& gw, const SecurityPtr& s) {
  // A top level priced at zero counts as no ask, and the last price is tried instead.
  if (const auto b = gw.get_orderbook(s); b && b->ask_depth() > 0 && b->ask(1).price > 0) {
    return b->ask(1).price;
  }
  if (const auto q = gw.get_quote(s); q && q->last_price > 0) return q->last_price;
  return std::nullopt;
}

std::optional<double> best_bid(const kgf::FutuGateway& gw, const SecurityPtr& s) {
  if (const auto b = gw.get_orderbook(s); b && b->bid_depth() > 0 && b->bid(1).price > 0) {
    return b->bid(1).price;
  }
  if (const auto q = gw.get_quote(s); q && q->last_price > 0) return q->last_price;
  return std::nullopt;
}

double hk_tick_size(double price) noexcept {
  // The exchange's spread table, as the simulated daemon holds it: a band's top price already
  // steps by the next band's tick.
  for (const opend_sim::TickBand& b : opend_sim::kHkSpreadTable) {
    if (price < b.upto) return b.tick;
  }
  // Prices at or above the last limit keep the last band's tick.
  return std::end(opend_sim::kHkSpreadTable)[-1].tick;
}

double round_up_to_tick(double price, double tick) noexcept {
  if (tick <= 0) return price;
  // The small allowance keeps division noise from adding a tick: 1753.0000000002 gives 1753, while
  // 350.61 at tick 0.2 is 1753.05 ticks and goes up to 1754, or 350.8.
  const double n = std::ceil(price / tick - 1e-9);
  // Rounded to micro-units so 350.6 does not come out as 350.60000000000002.
  return std::round(n * tick * 1e6) / 1e6;
}

bool is_final(korvel_trader::OrderStatus s) noexcept {
  using korvel_trader::OrderStatus;
  return s == OrderStatus::FILLED || s == OrderStatus::CANCELLED || s == OrderStatus::FAILED;
}

bool wait_for_deals(const kgf::FutuGateway& gw, const std::string& order_id, double filled,
                    std::chrono::steady_clock::time_point deadline, const SignalWatcher& signals) {
  // Relative above 1, absolute below: a fill of 400 allows a difference of 4e-7.
  const double tolerance = 1e-9 * std::max(1.0, std::abs(filled));
  const auto caught_up = [&] {
    double sum = 0.0;
    double most = 0.0;
    for (const auto& [id, d] : gw.deals.items()) {
      if (d->orderid != order_id) continue;
      sum += d->filled_quantity;
      most = std::max(most, d->filled_quantity);
    }
    // Either reading may match a fill of 400: single deals of 100 and 300 match by their sum,
    // cumulative deals of 100 and 400 by the largest.
    return std::abs(sum - filled) <= tolerance || std::abs(most - filled) <= tolerance;
  };
  if (filled <= 0) return true;
  while (!caught_up()) {
    // False covers both a timeout and an interrupt, so a caller that must tell them apart has to
    // ask signals.
    if (std::chrono::steady_clock::now() >= deadline || signals.interrupted()) return false;
    signals.wait_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvel_cli
