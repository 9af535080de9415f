// Peak memory of a long history request: req_historical_bars for 1,000,000 one-minute bars, the
// pages made on demand by an in-memory quote context in the daemon's page shape (500 rows of the
// eleven K-line columns, as the TCP client hands them over), each turned into Bars as it arrives
// (the last 1,000,000 kept).
// Reported beside the bars' packed size (time and five numbers, 48 bytes a bar): "peak_bytes" is
// the growth of the process's peak resident size during the request (the result still held),
// "x_packed" its ratio to the packed size, "result_bytes" the returned vector's own size.
// The times of the history paths are in history_bench.cpp (BM_JoinAndConvert,
// BM_LongHistoryFromDaemon).
//
// KORVEL_BENCH_SHORT=1 in the environment shrinks the request to 20,000 bars (the smoke run).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "futu/futu.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"

namespace {

namespace kt = korvel_trader;
using bench_support::IdleTradeContext;
using bench_support::QuietStdout;
using kt::DateTime;

using bench_support::short_run;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when unknown.
std::int64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream s(line.substr(field.size() + 1));
      std::int64_t kb = 0;
      s >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Lowers the recorded peak resident size to the current one; false when the kernel refuses.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Answers history requests with pages of `page_rows` rows made on demand, `total` rows in all.
class GeneratingQuoteContext : public bench_support::IdleQuoteContext {
 public:
  explicit GeneratingQuoteContext(std::int64_t total) : total_(total) {
    for (const auto& c : futu::kKlineColumns) names_.emplace_back(c.name);
  }
  futu::HistoryKlineRet request_history_kline(const futu::HistoryKlineArgs& args) override {
    if (!args.page_req_key) done_ = 0;
    futu::HistoryKlineRet r;
    const std::int64_t n = std::min<std::int64_t>(args.max_count, total_ - done_);
    r.data = futu::ResultTable(names_);
    r.data.reserve(static_cast<std::size_t>(n));
    const DateTime first =
        DateTime{std::chrono::local_days{std::chrono::year{2014} / std::chrono::month{1} /
                                         std::chrono::day{2}}} +
        std::chrono::hours{9} + std::chrono::minutes{31};
    for (std::int64_t i = 0; i < n; ++i, ++done_) {
      const double p = 300.0 + static_cast<double>(done_ % 997) * 0.2;
      r.data.add_row({"HK.00700", kt::format_datetime(first + std::chrono::minutes(done_)), p,
                      p + 0.2, p + 0.4, p - 0.2, futu::Value{std::int64_t{1000} + done_},
                      p * 1000.0, 12.5, 0.01, p - 0.1});
    }
    if (done_ < total_) r.page_req_key = std::to_string(done_);
    return r;
  }

 private:
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::vector<std::string> names_;
};

using GeneratingConnector = bench_support::QuoteConnector<GeneratingQuoteContext>;

void BM_HistoryPeakMemory(benchmark::State& state) {
  const std::int64_t rows = short_run() ? 20'000 : state.range(0);
  bench_support::use_futu_settings(11111, "x");
  std::unique_ptr<kt::gateways::futu::FutuGateway> gw;
  {
    QuietStdout quiet;
    gw = std::make_unique<kt::gateways::futu::FutuGateway>(
        std::vector<kt::SecurityPtr>{
            std::make_shared<const kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK)},
        "bench", std::nullopt, std::nullopt, kt::gateways::BaseFees::model(), kt::Options{},
        std::make_shared<GeneratingConnector>(rows));
  }
  gw->set_clock([] {
    return DateTime{std::chrono::local_days{std::chrono::year{2025} / std::chrono::month{1} /
                                            std::chrono::day{2}}};
  });
  const kt::SecurityPtr security = gw->securities.front();
  std::int64_t peak = 0;
  std::size_t result_bytes = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    if (!reset_peak()) {
      state.SkipWithError("the peak resident size cannot be reset (/proc/self/clear_refs)");
      break;
    }
    const std::int64_t before = status_bytes("VmRSS");
    auto bars = gw->req_historical_bars(security, rows, "1Min", DateTime{});
    peak = status_bytes("VmHWM") - before;
    result_bytes = bars.capacity() * sizeof(kt::Bar);
    if (static_cast<std::int64_t>(bars.size()) != rows) state.SkipWithError("short history");
  }
  const double packed = 48.0 * static_cast<double>(rows);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["packed_bytes"] = packed;
  state.counters["result_bytes"] = static_cast<double>(result_bytes);
  state.counters["x_packed"] = static_cast<double>(peak) / packed;
  state.SetLabel("req_historical_bars peak memory vs packed bars (target x_packed <= 1.5)");
}
BENCHMARK(BM_HistoryPeakMemory)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The deals store over 1,000,000 deals ----------------------------------------------------

// Answers every placement with a fresh order id (the broker's are numbers).
class PlacingTradeContext : public bench_support::IdleTradeContext {
 public:
  futu::RetTable place_order(const futu::PlaceOrderArgs&) override {
    futu::ResultTable t({"order_id"});
    t.add_row({futu::Value{std::to_string(next_id_++)}});
    return futu::RetTable::success(std::move(t));
  }

 private:
  std::uint64_t next_id_ = 1;
};

class PlacingConnector : public bench_support::QuoteConnector<bench_support::IdleQuoteContext> {
 public:
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string&, int) override {
    return std::make_shared<PlacingTradeContext>();
  }
};

// The deals store's retention (its default, or the gateway's "deals_retained" setting) when the
// store has one; 0 when it has none (the store then keeps every deal).
template <class Gateway>
std::size_t deal_retention(const Gateway& gw) {
  if constexpr (requires { gw.deals.retention(); }) {
    return static_cast<std::size_t>(gw.deals.retention());
  } else {
    return 0;
  }
}

// 1,000,000 deal pushes (decoded fill tables, each a new deal id, on 20 registered orders)
// through FutuGateway::process_deal into the deals store, the resident size read after each
// quarter. "bytes_per_deal" is the growth over all deals; "x_flat" the growth of the second half
// over the first (1: linear, unbounded; near 0: flat); "deals_held" what the store holds at the
// end; "retention" the store's setting as the gateway made it (0: it has none, every deal is
// kept).
void BM_DealsStoreMemory(benchmark::State& state) {
  const std::int64_t deals = short_run() ? 20'000 : state.range(0);
  bench_support::use_futu_settings(11111, "x");
  std::unique_ptr<kt::gateways::futu::FutuGateway> gw;
  {
    QuietStdout quiet;
    gw = std::make_unique<kt::gateways::futu::FutuGateway>(
        std::vector<kt::SecurityPtr>{
            std::make_shared<const kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK)},
        "bench", std::nullopt, std::nullopt, kt::gateways::BaseFees::model(), kt::Options{},
        std::make_shared<PlacingConnector>());
  }
  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  // The store as the gateway sets it up (its default retention, if it has one), reported.
  const std::size_t retention = deal_retention(*gw);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i)
    ids.push_back(gw->place_order(std::make_shared<kt::Order>(
        gw->securities.front(), 350.0, 1.0, kt::Direction::LONG, kt::OrderType::LIMIT)));
  std::vector<std::string> names;
  for (const auto& c : futu::kDealColumns) names.emplace_back(c.name);
  std::int64_t quarter_rss[5] = {};
  for (auto _ : state) {
    ::malloc_trim(0);
    quarter_rss[0] = status_bytes("VmRSS");
    for (std::int64_t d = 0; d < deals; ++d) {
      futu::ResultTable t(names);
      t.add_row({"HK.00700", "Tencent", "D" + std::to_string(1'000'000'000 + d),
                 ids[static_cast<std::size_t>(d % 20)], 100.0, 350.0, "BUY",
                 "2024-03-01 10:15:01.250", "SIMULATE"});
      gw->process_deal(t);
      if ((d + 1) % (deals / 4) == 0) quarter_rss[(d + 1) / (deals / 4)] = status_bytes("VmRSS");
    }
  }
  const double total = static_cast<double>(quarter_rss[4] - quarter_rss[0]);
  const double first = static_cast<double>(quarter_rss[2] - quarter_rss[0]);
  const double second = static_cast<double>(quarter_rss[4] - quarter_rss[2]);
  state.counters["deals"] = static_cast<double>(deals);
  state.counters["deals_held"] = static_cast<double>(gw->deals.size());
  state.counters["growth_bytes"] = total;
  state.counters["bytes_per_deal"] = total / static_cast<double>(deals);
  state.counters["x_flat"] = first > 0 ? second / first : 0.0;
  state.counters["retention"] = static_cast<double>(retention);
  state.SetLabel("deals store growth over 1,000,000 deals (target: bounded, x_flat near 0)");
}
BENCHMARK(BM_DealsStoreMemory)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
