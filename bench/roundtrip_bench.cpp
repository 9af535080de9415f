// An order's round trip: FutuGateway::place_order in paper trading over the TCP client against the
// embedded simulated daemon, beside a raw blocking TCP ping-pong (TCP_NODELAY, loopback, same
// process) of the same request and answer sizes. Each iteration times one placement and one
// ping-pong, so both percentiles come from the same stretch of the machine's load; the placed
// order is then cancelled (untimed) so that the daemon's book of open orders stays small.
// Counters: "p50_us"/"p99_us" (placement), "raw_p50_us"/"raw_p99_us" (ping-pong), and their
// ratios "x_p50"/"x_p99".
#include <benchmark/benchmark.h>

#if __has_include("opend_sim/daemon.hpp")
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"

namespace {

namespace kt = korvel_trader;
using Clock = std::chrono::steady_clock;
using bench_support::PingPong;
using bench_support::QuietStdout;

double percentile_us(std::vector<double>& ns, double p) {
  if (ns.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(std::floor(p * static_cast<double>(ns.size() - 1)));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return ns[k] / 1000.0;
}

// The argument: whether the placing thread reads its answer itself (the client's default) or
// only the client's reader thread reads and wakes it (ClientSettings::callers_read false, with
// the 50 µs poll the client had before callers read).
void BM_OrderRoundTrip(benchmark::State& state) {
  const futu::ClientSettings defaults = futu::default_client_settings();
  if (state.range(0) == 0) {
    futu::ClientSettings s = defaults;
    s.callers_read = false;
    s.spin_wait = std::chrono::microseconds(50);
    futu::set_default_client_settings(s);
  }
  opend_sim::Config cfg = opend_sim::default_config();
  // The broker's placement limits (5 a second) would refuse all but the first few placements.
  cfg.place_limit = {};
  cfg.modify_limit = {};
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  bench_support::use_futu_settings(daemon.port(), cfg.unlock_password);
  const auto tencent =
      std::make_shared<const kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK);
  std::unique_ptr<kt::gateways::futu::FutuGateway> gw;
  {
    QuietStdout quiet;
    gw = std::make_unique<kt::gateways::futu::FutuGateway>(
        std::vector<kt::SecurityPtr>{tencent}, "bench", std::nullopt, std::nullopt,
        kt::gateways::BaseFees::model(), kt::Options{}, futu::tcp_connector());
  }
  futu::set_default_client_settings(defaults);
  gw->set_trade_mode(kt::TradeMode::SIMULATE);

  // A limit buy of one lot far below the market: it rests until cancelled.
  const double last = daemon.broker().quote("HK.00700")->first("last_price").as_double();
  const double price = std::floor(last * 0.5);

  // The frames of one placement as the client and the daemon write them (Trd_PlaceOrder with its
  // PacketID and remark, and its answer), each behind the 44-byte header.
  futu::PlaceOrderArgs args;
  args.price = price;
  args.qty = 100;
  args.code = "HK.00700";
  args.trd_env = futu::TrdEnv::SIMULATE;
  const auto acc = futu::opend::make_trd_header(
      futu::TrdEnv::SIMULATE,
      opend_sim::default_account_id(futu::TradeKind::SECURITIES, futu::TrdEnv::SIMULATE),
      futu::opend::trd_market_of(futu::TradeKind::SECURITIES));
  const auto c2s = futu::opend::to_wire(
      futu::opend::PlaceOrderRequest{args, "korvel_trader-1a2b3c-5f0e1d2c-123456"}, acc, 1234567,
      1234567);
  if (!c2s) {
    state.SkipWithError(c2s.error().c_str());
    return;
  }
  const std::size_t req_bytes =
      futu::opend::kHeaderSize +
      futu::opend::encode_request<futu::pb::trd_place_order::Request>(*c2s).size();
  const futu::RetTable placed = daemon.broker().place_order(futu::TradeKind::SECURITIES, args);
  if (!placed.ok()) {
    state.SkipWithError(("placement refused: " + placed.msg).c_str());
    return;
  }
  const std::size_t ans_bytes =
      futu::opend::kHeaderSize + futu::opend::encode_place_order_answer(
                                     acc, std::stoull(placed.data.first("order_id").as_text()))
                                     .size();
  daemon.broker().modify_order(futu::TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                               placed.data.first("order_id").as_text(), 0, 0,
                               futu::TrdEnv::SIMULATE);
  PingPong pp(req_bytes, ans_bytes);

  std::vector<double> order_ns, raw_ns;
  for (auto _ : state) {
    auto order =
        std::make_shared<kt::Order>(tencent, price, 1.0, kt::Direction::LONG, kt::OrderType::LIMIT);
    const auto t0 = Clock::now();
    const std::string id = gw->place_order(order);
    const auto t1 = Clock::now();
    const bool raw_ok = pp.round_trip();
    const auto t2 = Clock::now();
    if (id.empty() || !raw_ok) {
      state.SkipWithError("placement or ping-pong failed");
      break;
    }
    order_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    raw_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    state.PauseTiming();
    gw->cancel_order(id);
    state.ResumeTiming();
  }
  const double p50 = percentile_us(order_ns, 0.50), p99 = percentile_us(order_ns, 0.99);
  const double raw50 = percentile_us(raw_ns, 0.50), raw99 = percentile_us(raw_ns, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["raw_p50_us"] = raw50;
  state.counters["raw_p99_us"] = raw99;
  state.counters["x_p50"] = raw50 > 0 ? p50 / raw50 : 0.0;
  state.counters["x_p99"] = raw99 > 0 ? p99 / raw99 : 0.0;
  state.counters["req_bytes"] = static_cast<double>(req_bytes);
  state.counters["ans_bytes"] = static_cast<double>(ans_bytes);
  state.SetLabel("place_order vs raw ping-pong (target x_p50 <= 1.5, x_p99 <= 2)");
  {
    QuietStdout quiet;
    gw->close();
  }
  daemon.stop();
}
BENCHMARK(BM_OrderRoundTrip)
    ->ArgName("callers_read")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
