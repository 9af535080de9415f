// An order's round trip: FutuGateway::place_order in paper trading over the TCP client against the
// embedded simulated daemon, beside raw loopback TCP ping-pongs (TCP_NODELAY, same process) of the
// request and answer frames' sizes as the project's encoder writes them: a busy-polling one (both
// ends spin on non-blocking reads: the limit of a path whose waiting caller spins) and a blocking
// one beside it. Each iteration times one placement and one of each ping-pong, so that all
// percentiles come from the same stretch of the machine's load; the placed order is then cancelled
// (untimed) so that the daemon's book of open orders stays small.
// Counters: "p50_us"/"p99_us" (placement), "busy_p50_us"/"busy_p99_us" and "x_p50"/"x_p99" (the
// busy-polling ping-pong and the ratios to it), "raw_p50_us"/"raw_p99_us" and
// "x_p50_blocking"/"x_p99_blocking" (the blocking one).
//
// BM_OrderPlacementThreads: the same placements from one thread and then from 16 threads at once,
// in the same iteration: throughput, p50 and p99 of each, and the CPU time the calling threads
// spend per placement (a caller that spins while it waits spends its whole wait on a core).
#include <benchmark/benchmark.h>

#if __has_include("opend_sim/daemon.hpp")
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

using bench_support::percentile_us;

// The embedded daemon (placement limits off), a gateway over the TCP client in paper trading with
// one stock, the price of a limit buy that rests until cancelled, and the sizes of a placement's
// request and answer frames as the client and the daemon encode them.
struct PlacementRig {
  explicit PlacementRig(const futu::ClientSettings* settings = nullptr)
      : cfg(placement_config()), daemon(cfg) {
    daemon.start();
    bench_support::use_futu_settings(daemon.port(), cfg.unlock_password);
    const futu::ClientSettings defaults = futu::default_client_settings();
    if (settings) futu::set_default_client_settings(*settings);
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
    price = std::floor(last * 0.5);
    error = measure_frames();
  }
  ~PlacementRig() {
    {
      QuietStdout quiet;
      gw->close();
    }
    daemon.stop();
  }
  PlacementRig(const PlacementRig&) = delete;
  PlacementRig& operator=(const PlacementRig&) = delete;

  std::string place() {
    return gw->place_order(std::make_shared<kt::Order>(tencent, price, 1.0, kt::Direction::LONG,
                                                       kt::OrderType::LIMIT));
  }

  static opend_sim::Config placement_config() {
    opend_sim::Config c = opend_sim::default_config();
    // The broker's placement limits (5 a second) would refuse all but the first few placements.
    c.place_limit = {};
    c.modify_limit = {};
    return c;
  }

  // The frames of one placement as the client and the daemon write them (Trd_PlaceOrder with its
  // PacketID and remark, and its answer), each behind the 44-byte header. Empty when measured.
  std::string measure_frames() {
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
    if (!c2s) return c2s.error();
    req_bytes = futu::opend::kHeaderSize +
                futu::opend::encode_request<futu::pb::trd_place_order::Request>(*c2s).size();
    const futu::RetTable placed = daemon.broker().place_order(futu::TradeKind::SECURITIES, args);
    if (!placed.ok()) return "placement refused: " + placed.msg;
    ans_bytes =
        futu::opend::kHeaderSize + futu::opend::encode_place_order_answer(
                                       acc, std::stoull(placed.data.first("order_id").as_text()))
                                       .size();
    daemon.broker().modify_order(futu::TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                                 placed.data.first("order_id").as_text(), 0, 0,
                                 futu::TrdEnv::SIMULATE);
    return {};
  }

  const kt::SecurityPtr tencent =
      std::make_shared<const kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK);
  opend_sim::Config cfg;
  opend_sim::Daemon daemon;
  std::unique_ptr<kt::gateways::futu::FutuGateway> gw;
  double price = 0.0;
  std::size_t req_bytes = 0, ans_bytes = 0;
  std::string error;
};

double ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// The argument: whether the placing thread reads its answer itself (the client's default) or
// only the client's reader thread reads and wakes it (ClientSettings::callers_read false, with
// the 50 µs poll the client had before callers read).
void BM_OrderRoundTrip(benchmark::State& state) {
  futu::ClientSettings settings = futu::default_client_settings();
  if (state.range(0) == 0) {
    settings.callers_read = false;
    settings.spin_wait = std::chrono::microseconds(50);
  }
  PlacementRig rig(&settings);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  PingPong blocking(rig.req_bytes, rig.ans_bytes, PingPong::Wait::BLOCKING);
  PingPong busy(rig.req_bytes, rig.ans_bytes, PingPong::Wait::BUSY_POLL);

  std::vector<double> order_ns, raw_ns, busy_ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string id = rig.place();
    const auto t_placed = Clock::now();
    busy.prepare();
    const auto t1 = Clock::now();
    const bool busy_ok = busy.round_trip();
    const auto t2 = Clock::now();
    const bool raw_ok = blocking.round_trip();
    const auto t3 = Clock::now();
    if (id.empty() || !raw_ok || !busy_ok) {
      state.SkipWithError("placement or ping-pong failed");
      break;
    }
    order_ns.push_back(ns_between(t0, t_placed));
    busy_ns.push_back(ns_between(t1, t2));
    raw_ns.push_back(ns_between(t2, t3));
    state.PauseTiming();
    rig.gw->cancel_order(id);
    state.ResumeTiming();
  }
  const double p50 = percentile_us(order_ns, 0.50), p99 = percentile_us(order_ns, 0.99);
  const double raw50 = percentile_us(raw_ns, 0.50), raw99 = percentile_us(raw_ns, 0.99);
  const double busy50 = percentile_us(busy_ns, 0.50), busy99 = percentile_us(busy_ns, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["busy_p50_us"] = busy50;
  state.counters["busy_p99_us"] = busy99;
  state.counters["x_p50"] = busy50 > 0 ? p50 / busy50 : 0.0;
  state.counters["x_p99"] = busy99 > 0 ? p99 / busy99 : 0.0;
  state.counters["raw_p50_us"] = raw50;
  state.counters["raw_p99_us"] = raw99;
  state.counters["x_p50_blocking"] = raw50 > 0 ? p50 / raw50 : 0.0;
  state.counters["x_p99_blocking"] = raw99 > 0 ? p99 / raw99 : 0.0;
  state.counters["req_bytes"] = static_cast<double>(rig.req_bytes);
  state.counters["ans_bytes"] = static_cast<double>(rig.ans_bytes);
  state.SetLabel("place_order vs busy-polling ping-pong (target x_p50 <= 1.5, x_p99 <= 2)");
}
BENCHMARK(BM_OrderRoundTrip)
    ->ArgName("callers_read")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The simulated broker's side of a placement alone, without the network or the protocol: one
// limit order placed (its answer row and its first push made under the broker's mutex) and
// cancelled again, per iteration. Counters: "place_ns" and "cancel_ns" (medians of each call).
void BM_BrokerPlaceAndCancel(benchmark::State& state) {
  const opend_sim::Config cfg = PlacementRig::placement_config();
  opend_sim::Daemon daemon(cfg);  // not started: only its broker is used
  opend_sim::Broker& broker = daemon.broker();
  futu::PlaceOrderArgs args;
  args.code = "HK.00700";
  args.qty = 100;
  args.trd_env = futu::TrdEnv::SIMULATE;
  args.price = std::floor(broker.quote("HK.00700")->first("last_price").as_double() * 0.5);
  std::vector<double> place_ns, cancel_ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const futu::RetTable placed = broker.place_order(futu::TradeKind::SECURITIES, args);
    const auto t1 = Clock::now();
    if (!placed.ok()) {
      state.SkipWithError(("placement refused: " + placed.msg).c_str());
      return;
    }
    broker.modify_order(futu::TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                        placed.data.first("order_id").as_text(), 0, 0, futu::TrdEnv::SIMULATE);
    const auto t2 = Clock::now();
    (void)broker.take_events();
    place_ns.push_back(ns_between(t0, t1));
    cancel_ns.push_back(ns_between(t1, t2));
  }
  state.counters["place_ns"] = percentile_us(place_ns, 0.5) * 1000.0;
  state.counters["cancel_ns"] = percentile_us(cancel_ns, 0.5) * 1000.0;
}
BENCHMARK(BM_BrokerPlaceAndCancel)->Unit(benchmark::kMicrosecond);

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double process_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One phase of BM_OrderPlacementThreads: `threads` callers each placing `each` orders at once.
struct PhaseResult {
  std::vector<double> ns;        // each placement's time
  double wall_ns = 0.0;          // from the start to the last caller's end
  double caller_cpu_ns = 0.0;    // the callers' own CPU time, summed
  double caller_wait_ns = 0.0;   // the callers' time inside place_order, summed
  double process_cpu_ns = 0.0;   // the whole process (daemon and client threads too)
  std::vector<std::string> ids;  // to cancel afterwards
  bool failed = false;
};

PhaseResult run_phase(PlacementRig& rig, int threads, int each) {
  PhaseResult r;
  std::vector<std::vector<double>> ns(static_cast<std::size_t>(threads));
  std::vector<std::vector<std::string>> ids(static_cast<std::size_t>(threads));
  std::vector<double> cpu(static_cast<std::size_t>(threads), 0.0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      auto& mine = ns[static_cast<std::size_t>(t)];
      auto& my_ids = ids[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(each));
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const double c0 = thread_cpu_ns();
      for (int k = 0; k < each; ++k) {
        const auto t0 = Clock::now();
        std::string id = rig.place();
        const auto t1 = Clock::now();
        if (id.empty()) {
          failed.store(true);
          break;
        }
        mine.push_back(ns_between(t0, t1));
        my_ids.push_back(std::move(id));
      }
      cpu[static_cast<std::size_t>(t)] = thread_cpu_ns() - c0;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const double p0 = process_cpu_ns();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& c : callers) c.join();
  r.wall_ns = ns_between(start, Clock::now());
  r.process_cpu_ns = process_cpu_ns() - p0;
  r.failed = failed.load();
  for (int t = 0; t < threads; ++t) {
    for (double v : ns[static_cast<std::size_t>(t)]) {
      r.ns.push_back(v);
      r.caller_wait_ns += v;
    }
    r.caller_cpu_ns += cpu[static_cast<std::size_t>(t)];
    for (auto& id : ids[static_cast<std::size_t>(t)]) r.ids.push_back(std::move(id));
  }
  return r;
}

// Cancels the phase's orders (untimed), from 8 threads.
void cancel_all(PlacementRig& rig, const std::vector<std::string>& ids) {
  std::vector<std::thread> ts;
  std::atomic<std::size_t> next{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < ids.size();) rig.gw->cancel_order(ids[i]);
    });
  for (auto& t : ts) t.join();
}

// Placements from one thread, then from 16 threads at once, against the same daemon in the same
// iteration. Counters: "tput_1"/"tput_16" (placements per second over the phase's wall time) and
// "x_tput" (16 over 1); "p50_us_1"/"p99_us_1"/"p50_us_16"/"p99_us_16" and "x_p99" (16 over 1);
// "cpu_us_per_place_1"/"_16" (the callers' CPU time per placement) and "caller_cpu_frac_16"
// (the callers' CPU time over their time inside place_order: 1 means they spin all the wait);
// "process_cpu_us_per_place_16" (every thread of the process, daemon included).
void BM_OrderPlacementThreads(benchmark::State& state) {
  constexpr int kThreads = 16;
  const int one_each = bench_support::short_run() ? 20 : 600;
  const int many_each = bench_support::short_run() ? 5 : 150;
  PlacementRig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> ns1, ns16;
  double wall1 = 0, wall16 = 0, cpu1 = 0, cpu16 = 0, wait16 = 0, proc16 = 0;
  std::size_t n1 = 0, n16 = 0;
  for (auto _ : state) {
    PhaseResult one = run_phase(rig, 1, one_each);
    PhaseResult many = run_phase(rig, kThreads, many_each);
    state.PauseTiming();
    cancel_all(rig, one.ids);
    cancel_all(rig, many.ids);
    state.ResumeTiming();
    if (one.failed || many.failed) {
      state.SkipWithError("a placement failed");
      return;
    }
    n1 += one.ns.size();
    n16 += many.ns.size();
    wall1 += one.wall_ns;
    wall16 += many.wall_ns;
    cpu1 += one.caller_cpu_ns;
    cpu16 += many.caller_cpu_ns;
    wait16 += many.caller_wait_ns;
    proc16 += many.process_cpu_ns;
    ns1.insert(ns1.end(), one.ns.begin(), one.ns.end());
    ns16.insert(ns16.end(), many.ns.begin(), many.ns.end());
  }
  const double tput1 = wall1 > 0 ? static_cast<double>(n1) / (wall1 / 1e9) : 0.0;
  const double tput16 = wall16 > 0 ? static_cast<double>(n16) / (wall16 / 1e9) : 0.0;
  const double p99_1 = percentile_us(ns1, 0.99), p50_1 = percentile_us(ns1, 0.50);
  const double p99_16 = percentile_us(ns16, 0.99), p50_16 = percentile_us(ns16, 0.50);
  state.counters["tput_1"] = tput1;
  state.counters["tput_16"] = tput16;
  state.counters["x_tput"] = tput1 > 0 ? tput16 / tput1 : 0.0;
  state.counters["p50_us_1"] = p50_1;
  state.counters["p99_us_1"] = p99_1;
  state.counters["p50_us_16"] = p50_16;
  state.counters["p99_us_16"] = p99_16;
  state.counters["x_p99"] = p99_1 > 0 ? p99_16 / p99_1 : 0.0;
  state.counters["cpu_us_per_place_1"] = n1 > 0 ? cpu1 / static_cast<double>(n1) / 1000.0 : 0.0;
  state.counters["cpu_us_per_place_16"] = n16 > 0 ? cpu16 / static_cast<double>(n16) / 1000.0 : 0.0;
  state.counters["caller_cpu_frac_16"] = wait16 > 0 ? cpu16 / wait16 : 0.0;
  state.counters["process_cpu_us_per_place_16"] =
      n16 > 0 ? proc16 / static_cast<double>(n16) / 1000.0 : 0.0;
  state.SetLabel("16 placing threads vs 1 (target x_tput >= 4, x_p99 <= 10, no spinning)");
}
BENCHMARK(BM_OrderPlacementThreads)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
