/*
 * Plays a complete trading session against a simulated daemon started in this process. One gateway
 * each for stocks, futures and crypto is connected first; a failure there ends the demo. After
 * that the work runs as named steps whose failures are collected, so later steps still run and the
 * exit code tells at the end whether any failed. The order steps fill a shared list of accepted
 * orders, which the fills step waits on and prints, so they must come before it. Accounts and a
 * history download follow, and closing the session comes last.
 */
#include "demo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "history_download.hpp"
#include "korvel_trader/core/utility.hpp"
#include "market_view.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "session.hpp"
#include "support/csv_writer.hpp"
#include "support/errors.hpp"
#include "support/svg_chart.hpp"
#include "support/terminal.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {

namespace {

using namespace std::chrono_literals;
using korvel_trader::Direction;
using korvel_trader::Order;
using korvel_trader::OrderPtr;
using korvel_trader::OrderType;

// One order that a gateway accepted. The gateway pointer does not own anything; it refers to a
// gateway of the demo's session and is used only before that session closes. The order is the same
// object the gateway was given, so its status can be polled.
struct Placed {
  kgf::FutuGateway* gateway = nullptr;
  OrderPtr order;
  std::string id;
};

void section(std::string_view title) {
  out_line(fmt::format("\n== {} ==", title));
}

class Steps {
 public:
  // Runs one step; a failure is reported on standard error and remembered, the demo goes on.
  template <class F>
  bool run(std::string_view name, F&& f) {
    try {
      f();
      // Placed ahead of the general handler so that Ctrl-C ends the whole demo instead of being
      // noted as one failed step.
      return true;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      err_line(fmt::format("korvel-futu demo: step '{}' failed: {}", name, e.what()));
      // Stores a copy of the name, because some callers pass a temporary string that is gone after
      // the call.
      failed_.emplace_back(name);
      return false;
    }
  }
  const std::vector<std::string>& failed() const { return failed_; }

 private:
  std::vector<std::string> failed_;
};

}  // namespace

// Returns kExitFailure when a step failed. Errors outside the steps, in resolving, connecting or
// closing, leave as exceptions.
int run_demo(const DemoOptions& options, const SignalWatcher& signals) {
  const auto t0 = std::chrono::steady_clock::now();
  GlobalOptions global;
  // Must be set before the session is built from these options; the daemon pointer dereferenced
  // next depends on it.
  global.embedded = true;
  CommandSession session(global);
  const EmbeddedDaemon& daemon = *session.daemon();
  out_line(fmt::format("Simulated OpenD daemon listening on {}:{}", daemon.host(), daemon.port()));

  // The securities, as an engine would give them to its gateways.
  const SecuritySpec tencent = session.resolve("HK.00700");
  const SecuritySpec alibaba = session.resolve("HK.09988");
  const SecuritySpec hsi = session.resolve("HK.HSImain");  // expiry from the daemon's universe
  const SecuritySpec btc = session.resolve("CC.BTCUSD");
  const auto s_tencent = make_security(tencent);
  const auto s_alibaba = make_security(alibaba);
  const auto s_hsi = make_security(hsi);
  const auto s_btc = make_security(btc);

  section("Connecting");
  // Construction connects, subscribes and unlocks; each gateway writes its own status lines.
  kgf::FutuGateway& stocks =
      session.gateway(SecurityKind::Stock, {s_tencent, s_alibaba}, TradeMode::SIMULATE);
  kgf::FutuGateway& futures = session.gateway(SecurityKind::Futures, {s_hsi}, TradeMode::SIMULATE);
  // Crypto has no paper trading, so this gateway uses the live mode, here against the simulated
  // daemon.
  kgf::FutuGateway& crypto = session.gateway(SecurityKind::Crypto, {s_btc}, TradeMode::LIVETRADE);
  out_line(fmt::format("Trade modes: {} {}, {} {}, {} {}", stocks.name(),
                       member_name(to_string(*stocks.trade_mode())), futures.name(),
                       member_name(to_string(*futures.trade_mode())), crypto.name(),
                       member_name(to_string(*crypto.trade_mode()))));
  const std::vector<kgf::FutuGateway*> all{&stocks, &futures, &crypto};

  Steps steps;

  section("Quote board");
  steps.run("quote board", [&] {
    // The board waits for data so that its first frame is not drawn before the market data has
    // arrived.
    if (!wait_for_market_data(all, 10s, signals)) {
      throw RuntimeFailure("no quote or order book arrived within 10 seconds");
    }
    // Turns seconds into whole milliseconds: 2.5 becomes 2500, and any fraction of a millisecond
    // is cut off.
    show_board(all, std::chrono::milliseconds(static_cast<long>(options.board_seconds * 1000)),
               stdout_is_terminal(), signals);
  });

  section("Orders");
  std::vector<Placed> placed;
  // A refused order throws inside the calling step, which marks that step as failed, and never
  // reaches placed. The fills step therefore waits only for orders that have an id.
  const auto place = [&](kgf::FutuGateway& gw, const OrderPtr& order) {
    const std::string id = gw.place_order(order);
    if (id.empty()) throw RuntimeFailure("the daemon refused " + order->security->code + " order");
    out_line(fmt::format("placed {} {} order {}", gw.name(), order->security->code, id));
    placed.push_back({&gw, order, id});
  };
  steps.run("stock order", [&] {
    const auto ask = best_ask(stocks, s_tencent);
    if (!ask) throw RuntimeFailure("no ask price for HK.00700");
    // Marketable: two ticks above the best ask.
    const double tick = hk_tick_size(*ask);
    // With a best ask of 400.2 and a tick of 0.2, the limit is 400.6. Rounding to the tick
    // afterwards removes floating-point remains that would leave the price off the grid.
    const double price = round_up_to_tick(*ask + 2 * tick, tick);
    out_line(fmt::format("HK.00700 best ask {}: buying 2 lots at limit {}", format_price(*ask),
                         format_price(price)));
    place(stocks, std::make_shared<Order>(s_tencent, price, 2.0, Direction::LONG, OrderType::LIMIT,
                                          korvel_trader::Offset::NONE, stocks.market_datetime()));
  });
  steps.run("futures order", [&] {
    out_line("HK.HSImain: buying 1 contract at market");
    place(futures, std::make_shared<Order>(s_hsi, 0.0, 1.0, Direction::LONG, OrderType::MARKET,
                                           korvel_trader::Offset::NONE, futures.market_datetime()));
  });
  steps.run("crypto order", [&] {
    out_line("CC.BTCUSD: buying 0.00042 at market");
    place(crypto, std::make_shared<Order>(s_btc, 0.0, 0.00042, Direction::LONG, OrderType::MARKET,
                                          korvel_trader::Offset::NONE, crypto.market_datetime()));
  });

  steps.run("fills", [&] {
    // The timeout starts here, not when the orders were placed.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long>(options.fill_timeout_seconds * 1000));
    // all_of is true for an empty list, so if no order was accepted the wait ends at once.
    const auto all_final = [&] {
      return std::all_of(placed.begin(), placed.end(),
                         [](const Placed& p) { return is_final(p.order->status()); });
    };
    while (!all_final() && std::chrono::steady_clock::now() < deadline) {
      if (signals.wait_for(50ms)) signals.check();
    }
    // One limit shared by all the orders, at least 2 seconds from now, so that deals arriving
    // after the final status are still collected even when the fill timeout is used up.
    const auto deals_deadline = std::max(deadline, std::chrono::steady_clock::now() + 2s);
    for (const Placed& p : placed) {
      wait_for_deals(*p.gateway, p.id, p.order->filled_quantity(), deals_deadline, signals);
    }
    signals.check();
    section("Orders and deals");
    // Collected while printing and thrown only after it, so the orders and deals are shown even
    // when the step fails. An order that ended cancelled or rejected counts as unfilled too,
    // although the wait treats it as final.
    std::vector<std::string> unfilled;
    for (const Placed& p : placed) {
      out_line(fmt::format("{}: {}", p.gateway->name(), order_line(p.id, *p.order)));
      if (p.order->status() != korvel_trader::OrderStatus::FILLED) unfilled.push_back(p.id);
    }
    for (const kgf::FutuGateway* gw : all) {
      std::vector<std::shared_ptr<const korvel_trader::Deal>> deals;
      for (const auto& [id, d] : gw->deals.items()) deals.push_back(d);
      std::sort(deals.begin(), deals.end(), [](const auto& a, const auto& b) {
        // Deals with the same time are ordered by their id, which keeps the output the same from
        // run to run for equal data.
        return a->updated_time != b->updated_time ? a->updated_time < b->updated_time
                                                  : a->dealid < b->dealid;
      });
      // Paper deals are made up from order updates: each carries the cumulative fill.
      const bool cumulative = gw != &crypto && gw->trade_mode() == TradeMode::SIMULATE;
      for (const auto& d : deals) {
        out_line(fmt::format("{}: {}", gw->name(), deal_line(*d, cumulative)));
      }
    }
    if (!unfilled.empty()) {
      throw RuntimeFailure(fmt::format("{} order(s) not filled within {} seconds", unfilled.size(),
                                       options.fill_timeout_seconds));
    }
  });

  section("Account");
  for (kgf::FutuGateway* gw : all) {
    // Each gateway has its own step, so a refused query on one account does not hide the others.
    // Within a step, a refused balance also skips the positions.
    steps.run(fmt::format("{} account", gw->name()), [&] {
      const auto balance = gw->get_broker_balance();
      if (!balance) throw RuntimeFailure("the balance query was refused");
      for (const auto& l : balance_lines(std::string(gw->name()), *balance)) out_line(l);
      const auto positions = gw->get_all_broker_positions();
      // No answer is a failure, whereas an answer with an empty list simply means the account
      // holds nothing.
      if (!positions) throw RuntimeFailure("the position query was refused");
      if (positions->empty()) out_line(fmt::format("{} positions: none", gw->name()));
      for (const auto& p : *positions) {
        out_line(fmt::format("{} {}", gw->name(), position_line(p)));
      }
    });
  }

  section("History");
  steps.run("history", [&] {
    // Reuses the stock gateway that is already connected, so this step must run before the session
    // is closed.
    const HistoryResult h = download_history(
        stocks, {"HK.00700", BarFreq::Min1, options.history_bars}, signals, stderr_is_terminal());
    out_line(fmt::format("HK.00700: {} one-minute bars from {} to {} ({} pages over {}..{})",
                         h.bars.size(), zoned_text(h.bars.front().time, market_zone_of("HK.00700")),
                         zoned_text(h.bars.back().time, market_zone_of("HK.00700")), h.pages,
                         h.range.start, h.range.end));
    // The demo's own output directory is made when missing (the files in it are written as any
    // output file: regular files only).
    const std::filesystem::path dir(options.out_dir);
    std::error_code ec;
    // With an error code, the call reports failure through ec instead of throwing. A directory
    // that already exists is not an error, so the demo can be run again into the same place.
    std::filesystem::create_directories(dir, ec);
    if (ec)
      throw RuntimeFailure("cannot create the directory " + dir.string() + ": " + ec.message());
    const auto csv = dir / "HK.00700_1Min.csv";
    const auto svg = dir / "HK.00700_1Min.svg";
    write_bars_csv_file(csv, h.bars, market_zone_of("HK.00700"));
    write_candlestick_svg_file(svg, h.bars,
                               {.title = fmt::format("HK.00700 {}", tencent.name),
                                .zone = chart_zone_for_code("HK.00700")});
    out_line("wrote " + csv.string());
    out_line("wrote " + svg.string() + " (open it in a browser)");
  });

  section("Closing");
  // Closing happens before the time is taken, so the reported seconds include it.
  session.close_all();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!steps.failed().empty()) {
    std::string names;
    // Names are joined in the order the steps ran, for example "stock order, fills".
    for (const auto& n : steps.failed()) names += (names.empty() ? "" : ", ") + n;
    err_line(fmt::format("korvel-futu demo: FAILED after {:.1f} s: {}", secs, names));
    return kExitFailure;
  }
  out_line(fmt::format("Demo finished in {:.1f} s: every step succeeded.", secs));
  return kExitOk;
}

}  // namespace korvel_cli
