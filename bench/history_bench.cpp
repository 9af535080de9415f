// History requests: the page join plus the row-to-Bar conversion alone (against an in-memory quote
// context that hands out prepared pages), and a long request end to end against the embedded
// simulated daemon. Both report the time per row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "futu/futu.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"

#if __has_include("opend_sim/daemon.hpp")
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#define KORVEL_HISTORY_BENCH_DAEMON 1
#endif

namespace {

using bench_support::IdleTradeContext;
using korvel_trader::DateTime;
using korvel_trader::Exchange;
using korvel_trader::Options;
using korvel_trader::SecurityPtr;
using korvel_trader::Value;
using korvel_trader::gateways::BaseFees;
using korvel_trader::gateways::futu::FutuGateway;

// ---- In-memory client layer ----------------------------------------------------------------

class PageQuoteContext : public bench_support::IdleQuoteContext {
 public:
  // Hands out the prepared pages in order (moved, so no copy is timed).
  futu::HistoryKlineRet request_history_kline(const futu::HistoryKlineArgs&) override {
    futu::HistoryKlineRet r;
    if (next_ >= pages.size()) {
      r.ret = futu::RET_ERROR;
      r.msg = "no more pages";
      return r;
    }
    r.data = std::move(pages[next_]);
    ++next_;
    if (next_ < pages.size()) r.page_req_key = std::to_string(next_);
    return r;
  }
  void load(const std::vector<futu::ResultTable>& master) {
    pages = master;
    next_ = 0;
  }

  std::vector<futu::ResultTable> pages;

 private:
  std::size_t next_ = 0;
};

class InMemoryConnector : public futu::Connector {
 public:
  std::shared_ptr<futu::QuoteContext> OpenQuoteContext(const std::string&, int) override {
    return quote;
  }
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string&, int) override {
    return std::make_shared<IdleTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenFutureTradeContext(const std::string&, int) override {
    return std::make_shared<IdleTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenCryptoTradeContext(const std::string&, int) override {
    return std::make_shared<IdleTradeContext>();
  }
  std::shared_ptr<PageQuoteContext> quote = std::make_shared<PageQuoteContext>();
};

SecurityPtr tencent() {
  return std::make_shared<const korvel_trader::Stock>("HK.00700", "Tencent", 100, Exchange::SEHK);
}

void settings() {
  bench_support::use_futu_settings(11111, "x");
}

// `rows` one-minute rows of the daemon's page shape, in pages of 500.
std::vector<futu::ResultTable> minute_pages(std::int64_t rows) {
  std::vector<std::string> names;
  for (const auto& c : futu::kKlineColumns) names.emplace_back(c.name);
  std::vector<futu::ResultTable> pages;
  const DateTime first =
      DateTime{std::chrono::local_days{std::chrono::year{2024} / std::chrono::month{1} /
                                       std::chrono::day{2}}} +
      std::chrono::hours{9} + std::chrono::minutes{31};
  for (std::int64_t done = 0; done < rows;) {
    const std::int64_t n = std::min<std::int64_t>(500, rows - done);
    futu::ResultTable page(names);
    page.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i, ++done) {
      const double p = 300.0 + static_cast<double>(done % 997) * 0.2;
      page.add_row({"HK.00700", korvel_trader::format_datetime(first + std::chrono::minutes(done)),
                    p, p + 0.2, p + 0.4, p - 0.2, Value(static_cast<std::int64_t>(1000 + done)),
                    p * 1000.0, 12.5, 0.01, p - 0.1});
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// The page join and cut alone (_api_get_historical_bar over prepared pages).
void BM_Join(benchmark::State& state) {
  settings();
  const std::int64_t rows = state.range(0);
  auto connector = std::make_shared<InMemoryConnector>();
  FutuGateway gw({tencent()}, "bench", std::nullopt, std::nullopt, BaseFees::model(), Options{},
                 connector);
  const auto master = minute_pages(rows);
  for (auto _ : state) {
    state.PauseTiming();
    connector->quote->load(master);
    state.ResumeTiming();
    auto table =
        gw._api_get_historical_bar("HK.00700", "Equity_SEHK", "2024-01-02", "2025-01-02", rows);
    benchmark::DoNotOptimize(table);
    if (!table || static_cast<std::int64_t>(table->rows()) != rows)
      state.SkipWithError("short history");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_Join)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The page join, cut and row-to-Bar conversion of req_historical_bars, on prepared pages.
void BM_JoinAndConvert(benchmark::State& state) {
  settings();
  const std::int64_t rows = state.range(0);
  auto connector = std::make_shared<InMemoryConnector>();
  FutuGateway gw({tencent()}, "bench", std::nullopt, std::nullopt, BaseFees::model(), Options{},
                 connector);
  // A "today" window always ends at the clock: any fixed date serves the in-memory pages.
  gw.set_clock([] {
    return DateTime{std::chrono::local_days{std::chrono::year{2025} / std::chrono::month{1} /
                                            std::chrono::day{2}}};
  });
  const SecurityPtr security = gw.securities.front();
  const auto master = minute_pages(rows);
  for (auto _ : state) {
    state.PauseTiming();
    connector->quote->load(master);
    state.ResumeTiming();
    auto bars = gw.req_historical_bars(security, rows, "1Min", DateTime{});
    benchmark::DoNotOptimize(bars.data());
    if (static_cast<std::int64_t>(bars.size()) != rows) state.SkipWithError("short history");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_JoinAndConvert)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

#ifdef KORVEL_HISTORY_BENCH_DAEMON
// A long history request end to end: the gateway over the TCP client against the embedded daemon,
// 100,000 one-minute bars of an explicit range (about 200 pages of 500), joined and cut.
void BM_LongHistoryFromDaemon(benchmark::State& state) {
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.history_rate_limit = 1'000'000;  // the benchmark repeats the request far more than 60/30 s
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  bench_support::use_futu_settings(daemon.port(), cfg.unlock_password);
  FutuGateway gw({tencent()}, "bench", std::nullopt, std::nullopt, BaseFees::model(), Options{},
                 futu::tcp_connector());

  const std::int64_t rows = state.range(0);
  const auto end =
      std::chrono::floor<std::chrono::days>(korvel_trader::local_now()) - std::chrono::days{7};
  const std::string end_text = korvel_trader::format_datetime(DateTime{end}, "%Y-%m-%d");
  const std::string start_text =
      korvel_trader::format_datetime(DateTime{end - std::chrono::days{500}}, "%Y-%m-%d");
  for (auto _ : state) {
    auto table = gw._api_get_historical_bar("HK.00700", "Equity_SEHK", end_text, start_text, rows,
                                            Options{{"freq", "1Min"}});
    benchmark::DoNotOptimize(table);
    if (!table || static_cast<std::int64_t>(table->rows()) != rows) {
      state.SkipWithError("short history");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  gw.close();
  daemon.stop();
}
BENCHMARK(BM_LongHistoryFromDaemon)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
