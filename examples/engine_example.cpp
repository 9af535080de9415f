// How an engine uses the Futu gateway as a library: route the gateway's lines into its own log,
// configure the host settings, construct a gateway for its securities, set the trade mode, wait
// for quotes and order books and read them from the gateway's stores, place an order and follow
// it to its fill through the order and deal pushes, without polling.
//
//   engine_example                          an in-process simulated daemon on a free port
//   engine_example --host H --port P        a daemon already running (the unlock password is read
//                                           from the environment variable FUTU_PWD)
//
// Exit code 0 when the order filled, 1 otherwise, 2 for bad arguments.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "futu/client.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader/log.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/daemon.hpp"

namespace kt = korvel_trader;
namespace kgf = korvel_trader::gateways::futu;
using korvel_trader::gateways::Update;
using korvel_trader::gateways::UpdateKind;
using namespace std::chrono_literals;

namespace {

struct Args {
  std::string host = "127.0.0.1";
  std::optional<int> port;
};

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      a.host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 1 || p > 65535) return std::nullopt;
      a.port = static_cast<int>(p);
    } else {
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  if (!args) {
    std::cerr << "usage: engine_example [--host HOST --port PORT]\n";
    return 2;
  }
  // 0. The gateway's and the client layer's lines go through the log sink; an engine routes them
  //    into its own log. Here each goes to standard error with its source and level, e.g.
  //    "[gateway info] FUTU successfully connected to Quote and Orderbook.". (Without a sink of
  //    its own the lines go to standard output and standard error as they are.)
  kt::log::set_sink([](const kt::log::Record& r) {
    std::cerr << fmt::format("[{} {}] {}\n", kt::log::to_string(r.source),
                             kt::log::to_string(r.level), r.text);
  });
  // Order and deal pushes counted by a callback, on the client's push thread (it must be quick
  // and not block).
  std::atomic<long> order_pushes{0};
  std::atomic<long> deal_pushes{0};
  try {
    // 1. The daemon: one given on the command line, or a simulated one in this process.
    std::unique_ptr<opend_sim::Daemon> daemon;
    std::string host = args->host;
    int port = args->port.value_or(0);
    std::string password;
    if (args->port) {
      const char* pwd = std::getenv("FUTU_PWD");
      password = pwd ? pwd : "";
    } else {
      opend_sim::Config cfg = opend_sim::default_config();
      password = cfg.unlock_password;
      daemon = std::make_unique<opend_sim::Daemon>(std::move(cfg));
      daemon->start();
      host = daemon->address();
      port = daemon->port();
    }
    std::cout << fmt::format("daemon at {}:{}\n", host, port);

    // 2. The host configuration the gateway reads its connection settings from. An engine
    //    usually fills it from its config file with korvel_trader_config::load_config_file.
    kt::Options entry;
    entry.set("host", kt::Value(host));
    entry.set("port", kt::Value(port));
    entry.set("pwd_unlock", kt::Value(password));
    korvel_trader_config::set_GATEWAYS({{"Futu", entry}});
    korvel_trader_config::set_TIME_STEP(60000);  // one-minute bars
    kgf::recapture_settings();

    // 3. The engine's securities, their lot sizes from the daemon's static information, and the
    //    gateway for them: construction connects, subscribes and unlocks.
    long lot = 0;
    {
      futu::OpenQuoteContext quote(host, port);
      const futu::RetTable info = quote.get_stock_basicinfo({"HK.00700"});
      quote.close();
      if (!info.ok() || info.data.rows() != 1) {
        std::cerr << "no static information of HK.00700: " << info.msg << "\n";
        return 1;
      }
      lot = static_cast<long>(info.data.first("lot_size").as_int("lot_size"));
    }
    std::cout << fmt::format("HK.00700 trades in lots of {} shares\n", lot);
    const auto tencent =
        std::make_shared<const kt::Stock>("HK.00700", "Tencent", lot, kt::Exchange::SEHK);
    kgf::FutuGateway gateway({tencent}, "futu");
    gateway.set_trade_mode(kt::TradeMode::SIMULATE);  // paper trading
    gateway.updates.set_callback([&](const Update& u) {
      if (u.kind == UpdateKind::order) order_pushes.fetch_add(1, std::memory_order_relaxed);
      if (u.kind == UpdateKind::deal) deal_pushes.fetch_add(1, std::memory_order_relaxed);
    });

    // 4. Market data arrives by push on the client's thread; the engine waits for it (woken by
    //    each quote and order-book push) and reads the stores.
    if (!gateway.updates.wait_for(
            UpdateKind::quote | UpdateKind::orderbook,
            [&] { return gateway.get_quote(tencent) && gateway.get_orderbook(tencent); }, 10s)) {
      std::cerr << "no quote arrived\n";
      gateway.close();
      return 1;
    }
    const auto quote = gateway.get_quote(tencent);
    const auto book = gateway.get_orderbook(tencent);
    std::cout << fmt::format("HK.00700 last {} bid {} ask {}\n", quote->last_price,
                             book->bid(1).price, book->ask(1).price);
    if (const auto bar = gateway.get_recent_bar(tencent)) {
      std::cout << fmt::format("recent bar {} close {}\n", kt::format_datetime(bar->datetime),
                               bar->close);
    }

    // 5. A marketable limit order for one lot, a little above the best ask.
    const double price = book->ask(1).price * 1.002;
    auto order = std::make_shared<kt::Order>(tencent, std::round(price * 5) / 5, 1.0,
                                             kt::Direction::LONG, kt::OrderType::LIMIT,
                                             kt::Offset::NONE, gateway.market_datetime());
    const std::string order_id = gateway.place_order(order);
    if (order_id.empty()) {
      std::cerr << "the order was refused\n";
      gateway.close();
      return 1;
    }
    std::cout << "placed order " << order_id << "\n";

    // 6. Order pushes update the registered order in place; wait for its fill.
    const bool filled = gateway.updates.wait_for(
        UpdateKind::order, [&] { return order->status() == kt::OrderStatus::FILLED; }, 15s);
    const kt::OrderExecution e = order->snapshot();
    std::cout << fmt::format("order {} {}: filled {} lot(s) at {}\n", order_id,
                             kt::to_string(e.status), e.filled_quantity, e.filled_avg_price);
    // In paper trading the deal of a fill is made up from the order update; it is signalled just
    // before the order, after the order's state was written: wait for it too.
    const auto deals_of_order = [&] {
      std::vector<std::shared_ptr<const kt::Deal>> deals;
      for (const auto& [deal_id, deal] : gateway.deals.items()) {
        if (deal->orderid == order_id) deals.push_back(deal);
      }
      return deals;
    };
    if (filled)
      gateway.updates.wait_for(
          UpdateKind::deal, [&] { return !deals_of_order().empty(); }, 2s);
    for (const auto& deal : deals_of_order()) std::cout << deal->repr() << "\n";
    if (const auto balance = gateway.get_broker_balance()) {
      std::cout << fmt::format("cash after the trade: {}\n", balance->cash);
    }

    gateway.close();
    std::cout << fmt::format("{} order updates and {} deals pushed; {} quotes\n",
                             order_pushes.load(), deal_pushes.load(),
                             gateway.updates.count(UpdateKind::quote));
    return filled ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "engine_example: " << e.what() << "\n";
    return 1;
  }
}
