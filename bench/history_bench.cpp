// History requests: the page join, and req_historical_bars's taking of pages and conversion of
// their rows to Bars, alone (against an in-memory quote context that makes each page when asked,
// its time left out; "time_per_row" in seconds); two years of one-minute bars end to end through
// req_historical_bars against the embedded simulated daemon ("ns_per_row"); the daemon's share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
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
#include "opend_sim/history.hpp"
#include "support/sim_probes.hpp"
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

// Answers history requests with 500-row pages of one-minute rows in the daemon's page shape
// (eleven K-line columns; to request_history_kline_page as typed rows, as the TCP client answers
// it), each made when it is asked for, as the TCP client hands over a page it has just decoded:
// the page arrives warm in cache and is the gateway's to keep or release. The time spent making
// pages is summed in `making`, so that a benchmark can leave it out.
class PageQuoteContext : public bench_support::IdleQuoteContext {
 public:
  explicit PageQuoteContext(std::int64_t total) : total_(total) {
    for (const auto& c : futu::kKlineColumns) names_.emplace_back(c.name);
  }
  futu::HistoryKlineRet request_history_kline(const futu::HistoryKlineArgs& args) override {
    const auto begin = std::chrono::steady_clock::now();
    if (!args.page_req_key) done_ = 0;
    futu::HistoryKlineRet r;
    r.data = page(std::min<std::int64_t>(args.max_count, total_ - done_));
    if (done_ < total_) r.page_req_key = std::to_string(done_);
    making += std::chrono::steady_clock::now() - begin;
    return r;
  }
  // The same pages as typed rows, as the TCP client hands them to req_historical_bars.
  futu::HistoryKlineRet request_history_kline_page(const futu::HistoryKlineArgs& args) override {
    const auto begin = std::chrono::steady_clock::now();
    if (!args.page_req_key) done_ = 0;
    futu::HistoryKlineRet r;
    r.page = typed_page(std::min<std::int64_t>(args.max_count, total_ - done_));
    if (done_ < total_) r.page_req_key = std::to_string(done_);
    making += std::chrono::steady_clock::now() - begin;
    return r;
  }

  std::chrono::nanoseconds making{0};

 private:
  futu::ResultTable page(std::int64_t n) {
    const DateTime first =
        DateTime{std::chrono::local_days{std::chrono::year{2024} / std::chrono::month{1} /
                                         std::chrono::day{2}}} +
        std::chrono::hours{9} + std::chrono::minutes{31};
    std::vector<std::vector<Value>> cols(names_.size());
    for (auto& c : cols) c.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i, ++done_) {
      const double p = 300.0 + static_cast<double>(done_ % 997) * 0.2;
      const Value row[] = {"HK.00700",
                           korvel_trader::format_datetime(first + std::chrono::minutes(done_)),
                           p,
                           p + 0.2,
                           p + 0.4,
                           p - 0.2,
                           Value(static_cast<std::int64_t>(1000 + done_)),
                           p * 1000.0,
                           12.5,
                           0.01,
                           p - 0.1};
      for (std::size_t c = 0; c < cols.size(); ++c) cols[c].push_back(row[c]);
    }
    futu::ResultTable t;
    for (std::size_t c = 0; c < cols.size(); ++c) t.add_column(names_[c], std::move(cols[c]));
    return t;
  }

  futu::HistoryKlinePage typed_page(std::int64_t n) {
    futu::HistoryKlinePage page;
    page.code = "HK.00700";
    page.rows.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i, ++done_) {
      const double p = 300.0 + static_cast<double>(done_ % 997) * 0.2;
      const std::string key =
          korvel_trader::format_datetime(first_minute() + std::chrono::minutes(done_));
      futu::HistoryKline& k = page.rows.emplace_back();
      k.time_at = static_cast<std::uint32_t>(page.text.size());
      k.time_size = static_cast<std::uint32_t>(key.size());
      page.text += key;
      k.open = p;
      k.close = p + 0.2;
      k.high = p + 0.4;
      k.low = p - 0.2;
      k.volume = 1000 + done_;
      k.turnover = p * 1000.0;
      k.pe_ratio = 12.5;
      k.turnover_rate = 0.01;
      k.last_close = p - 0.1;
    }
    return page;
  }
  static DateTime first_minute() {
    return DateTime{std::chrono::local_days{std::chrono::year{2024} / std::chrono::month{1} /
                                            std::chrono::day{2}}} +
           std::chrono::hours{9} + std::chrono::minutes{31};
  }

  std::int64_t total_;
  std::int64_t done_ = 0;
  std::vector<std::string> names_;
};

using InMemoryConnector = bench_support::QuoteConnector<PageQuoteContext>;

SecurityPtr tencent() {
  return std::make_shared<const korvel_trader::Stock>("HK.00700", "Tencent", 100, Exchange::SEHK);
}

void settings() {
  bench_support::use_futu_settings(11111, "x");
}

// Times `request` per iteration less the time the in-memory context spent making pages.
template <class Request>
void time_without_pages(benchmark::State& state, PageQuoteContext& quote, std::int64_t rows,
                        Request request) {
  for (auto _ : state) {
    quote.making = std::chrono::nanoseconds{0};
    const auto begin = std::chrono::steady_clock::now();
    const bool full = request();
    const auto elapsed = std::chrono::steady_clock::now() - begin - quote.making;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!full) state.SkipWithError("short history");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The page join and cut of _api_get_historical_bar (the six bar columns of the last `rows` rows
// as one table), pages made on demand, their making not counted.
void BM_Join(benchmark::State& state) {
  settings();
  const std::int64_t rows = state.range(0);
  auto connector = std::make_shared<InMemoryConnector>(rows);
  FutuGateway gw({tencent()}, "bench", std::nullopt, std::nullopt, BaseFees::model(), Options{},
                 connector);
  time_without_pages(state, *connector->quote, rows, [&] {
    auto table =
        gw._api_get_historical_bar("HK.00700", "Equity_SEHK", "2024-01-02", "2025-01-02", rows);
    benchmark::DoNotOptimize(table);
    return table && static_cast<std::int64_t>(table->rows()) == rows;
  });
}
BENCHMARK(BM_Join)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseManualTime();

// req_historical_bars on the same pages, as the typed rows the TCP client hands it: each page
// taken in and its rows turned into Bars.
void BM_JoinAndConvert(benchmark::State& state) {
  settings();
  const std::int64_t rows = state.range(0);
  auto connector = std::make_shared<InMemoryConnector>(rows);
  FutuGateway gw({tencent()}, "bench", std::nullopt, std::nullopt, BaseFees::model(), Options{},
                 connector);
  // A "today" window always ends at the clock: any fixed date serves the in-memory pages.
  gw.set_clock([] {
    return DateTime{std::chrono::local_days{std::chrono::year{2025} / std::chrono::month{1} /
                                            std::chrono::day{2}}};
  });
  const SecurityPtr security = gw.securities.front();
  time_without_pages(state, *connector->quote, rows, [&] {
    auto bars = gw.req_historical_bars(security, rows, "1Min", DateTime{});
    benchmark::DoNotOptimize(bars.data());
    return static_cast<std::int64_t>(bars.size()) == rows;
  });
}
BENCHMARK(BM_JoinAndConvert)
    ->Arg(5'000)
    ->Arg(165'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

#ifdef KORVEL_HISTORY_BENCH_DAEMON
// The TCP client's quote context with one change: a one-minute history request asks from
// `start` (two years back) instead of the gateway's "today" window. req_historical_bars looks back
// periods / 300 + 5 calendar days for one-minute bars, and the daemon's HK calendar has about 236
// session minutes a calendar day, so for 165,000 bars that window (555 days) holds about 131,000
// and the gateway rightly refuses the answer as short; a wider window lets it take every page and
// keep the last 165,000 bars, as a window that fits would. Everything else is forwarded.
class WideHistoryQuoteContext : public futu::QuoteContext {
 public:
  WideHistoryQuoteContext(std::shared_ptr<futu::QuoteContext> inner, std::string start)
      : inner_(std::move(inner)), start_(std::move(start)) {}
  int set_handler(std::shared_ptr<futu::HandlerBase> h) override { return inner_->set_handler(h); }
  int start() override { return inner_->start(); }
  void close() override { inner_->close(); }
  futu::RetMsg subscribe(const std::vector<std::string>& codes,
                         const std::vector<futu::SubType>& types,
                         const futu::SubscribeOptions& o) override {
    return inner_->subscribe(codes, types, o);
  }
  futu::RetTable get_cur_kline(const std::string& code, int num, futu::SubType k,
                               futu::AuType a) override {
    return inner_->get_cur_kline(code, num, k, a);
  }
  futu::RetTable get_capital_distribution(const std::string& code) override {
    return inner_->get_capital_distribution(code);
  }
  futu::HistoryKlineRet request_history_kline(const futu::HistoryKlineArgs& args) override {
    if (args.ktype != futu::KLType::K_1M) return inner_->request_history_kline(args);
    futu::HistoryKlineArgs wide = args;
    wide.start = start_;
    const auto begin = std::chrono::steady_clock::now();
    futu::HistoryKlineRet r = inner_->request_history_kline(wide);
    in_client += std::chrono::steady_clock::now() - begin;
    if (r.ret == futu::RET_OK) fetched.fetch_add(r.data.rows(), std::memory_order_relaxed);
    return r;
  }
  futu::HistoryKlineRet request_history_kline_page(const futu::HistoryKlineArgs& args) override {
    if (args.ktype != futu::KLType::K_1M) return inner_->request_history_kline_page(args);
    futu::HistoryKlineArgs wide = args;
    wide.start = start_;
    const auto begin = std::chrono::steady_clock::now();
    futu::HistoryKlineRet r = inner_->request_history_kline_page(wide);
    in_client += std::chrono::steady_clock::now() - begin;
    if (r.ret == futu::RET_OK) fetched.fetch_add(r.rows(), std::memory_order_relaxed);
    return r;
  }
  // The page sent ahead by the pager: sent now (to the client, which sends it at once), timed and
  // counted when its answer is waited for.
  std::unique_ptr<HistoryPageCall> begin_history_kline_page(
      const futu::HistoryKlineArgs& args) override {
    if (args.ktype != futu::KLType::K_1M) return inner_->begin_history_kline_page(args);
    futu::HistoryKlineArgs wide = args;
    wide.start = start_;
    const auto begin = std::chrono::steady_clock::now();
    auto sent = inner_->begin_history_kline_page(wide);
    in_client += std::chrono::steady_clock::now() - begin;
    return std::make_unique<Counted>(*this, std::move(sent));
  }
  // The rows of every page answered (the gateway keeps the last `periods` of them).
  std::atomic<std::size_t> fetched{0};
  // The time spent in the client's calls (each page's request, its wait for the answer, the
  // answer read into its typed rows); the rest of req_historical_bars is the gateway's.
  std::chrono::nanoseconds in_client{0};
  futu::RetTable get_stock_quote(const std::vector<std::string>& codes) override {
    return inner_->get_stock_quote(codes);
  }
  futu::OrderBookRet get_order_book(const std::string& code, int num) override {
    return inner_->get_order_book(code, num);
  }
  futu::RetTable get_stock_basicinfo(const std::vector<std::string>& codes) override {
    return inner_->get_stock_basicinfo(codes);
  }
  futu::RetTable get_global_state() override { return inner_->get_global_state(); }

 private:
  class Counted final : public HistoryPageCall {
   public:
    Counted(WideHistoryQuoteContext& ctx, std::unique_ptr<HistoryPageCall> inner)
        : ctx_(ctx), inner_(std::move(inner)) {}
    futu::HistoryKlineRet wait() override {
      const auto begin = std::chrono::steady_clock::now();
      futu::HistoryKlineRet r = inner_->wait();
      ctx_.in_client += std::chrono::steady_clock::now() - begin;
      if (r.ret == futu::RET_OK) ctx_.fetched.fetch_add(r.rows(), std::memory_order_relaxed);
      return r;
    }

   private:
    WideHistoryQuoteContext& ctx_;
    std::unique_ptr<HistoryPageCall> inner_;
  };
  std::shared_ptr<futu::QuoteContext> inner_;
  std::string start_;
};

class WideHistoryConnector : public futu::Connector {
 public:
  explicit WideHistoryConnector(std::string start) : start_(std::move(start)) {}
  std::shared_ptr<futu::QuoteContext> OpenQuoteContext(const std::string& h, int p) override {
    quote = std::make_shared<WideHistoryQuoteContext>(tcp_->OpenQuoteContext(h, p), start_);
    return quote;
  }
  std::shared_ptr<WideHistoryQuoteContext> quote;
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string& h, int p) override {
    return tcp_->OpenSecTradeContext(h, p);
  }
  std::shared_ptr<futu::TradeContext> OpenFutureTradeContext(const std::string& h, int p) override {
    return tcp_->OpenFutureTradeContext(h, p);
  }
  std::shared_ptr<futu::TradeContext> OpenCryptoTradeContext(const std::string& h, int p) override {
    return tcp_->OpenCryptoTradeContext(h, p);
  }

 private:
  std::shared_ptr<futu::Connector> tcp_ = futu::tcp_connector();
  std::string start_;
};

// Two years of one-minute bars of one stock (165,000) end to end: req_historical_bars over the
// TCP client against the embedded daemon, every page requested, read, decoded and its rows turned
// into Bars, the last 165,000 kept (the window is widened to two years and about a month, see
// WideHistoryQuoteContext). "ns_per_row" is compared by scripts/bench.sh with the pandas model of
// the same conversion timed in the same run (bench/pandas_history_model.py).
void BM_HistoryEndToEnd(benchmark::State& state) {
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.history_rate_limit = 1'000'000;  // the benchmark repeats the request far more than 60/30 s
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  bench_support::use_futu_settings(daemon.port(), cfg.unlock_password);
  const auto today = std::chrono::floor<std::chrono::days>(korvel_trader::local_now());
  const std::string start_text =
      korvel_trader::format_datetime(DateTime{today - std::chrono::days{760}}, "%Y-%m-%d");
  auto connector = std::make_shared<WideHistoryConnector>(start_text);
  std::unique_ptr<FutuGateway> gw;
  {
    bench_support::QuietStdout quiet;
    gw = std::make_unique<FutuGateway>(std::vector<SecurityPtr>{tencent()}, "bench", std::nullopt,
                                       std::nullopt, BaseFees::model(), Options{}, connector);
  }
  const std::int64_t rows = bench_support::short_run() ? 5'000 : state.range(0);
  const SecurityPtr security = gw->securities.front();
  for (auto _ : state) {
    std::vector<korvel_trader::Bar> bars;
    try {
      bars = gw->req_historical_bars(security, rows, "1Min", DateTime{});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    benchmark::DoNotOptimize(bars.data());
    if (static_cast<std::int64_t>(bars.size()) != rows) {
      state.SkipWithError("short history");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = static_cast<double>(rows);
  if (connector->quote && state.iterations() > 0)
    state.counters["fetched"] = static_cast<double>(connector->quote->fetched.load()) /
                                static_cast<double>(state.iterations());
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(rows) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (connector->quote && state.iterations() > 0)
    state.counters["client_ns_per_row"] = static_cast<double>(connector->quote->in_client.count()) /
                                          static_cast<double>(state.iterations()) /
                                          static_cast<double>(rows);
  state.SetLabel("req_historical_bars end to end (target >= 50x the pandas model)");
  {
    bench_support::QuietStdout quiet;
    gw->close();
  }
  daemon.stop();
}
BENCHMARK(BM_HistoryEndToEnd)->Arg(165'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The daemon's share of one page: a 500-row page of one-minute bars planned and its answer frame
// written straight from the price model (the prices, the calendar, the time keys and the bytes),
// as the daemon serves each request.
void BM_HistoryPageFromSim(benchmark::State& state) {
  const opend_sim::Config cfg = opend_sim::default_config();
  const opend_sim::PriceModel model(cfg.securities.front(), cfg.seed);
  const DateTime now =
      DateTime{std::chrono::local_days{std::chrono::year{2026} / std::chrono::month{1} /
                                       std::chrono::day{14}}} +
      std::chrono::hours{12};
  futu::HistoryKlineArgs args;
  args.code = cfg.securities.front().code;
  args.start = "2025-01-02";
  args.end = "2026-01-13";
  args.ktype = futu::KLType::K_1M;
  const std::int64_t rows = args.max_count;
  std::string frame;
  for (auto _ : state) {
    const opend_sim::HistoryPage page = opend_sim::plan_history_page(args, now, 7, {});
    frame.clear();
    if (!page.ok() || page.count != rows ||
        !opend_sim::append_kline_page_frame(frame, 1, args.code, model, page).ok()) {
      state.SkipWithError("short page");
      break;
    }
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["time_per_row"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_HistoryPageFromSim)->Unit(benchmark::kMicrosecond);

// The daemon's io thread answering the pages of a long query one request after the other, as it
// does for each request: the answer frame written by HistoryAnswers, with the pages made ahead by
// its worker while the client would read the page before (ahead:1, the worker's time left out:
// each request comes once the worker is idle), or made at request time (ahead:0).
void BM_HistoryPageAnswered(benchmark::State& state) {
  const opend_sim::Config cfg = opend_sim::default_config();
  const opend_sim::PriceModel model(cfg.securities.front(), cfg.seed);
  const DateTime now =
      DateTime{std::chrono::local_days{std::chrono::year{2026} / std::chrono::month{1} /
                                       std::chrono::day{14}}} +
      std::chrono::hours{12};
  opend_sim::HistoryAnswers answers(
      opend_sim::HistoryAnswers::Limits{16, state.range(0) != 0 ? 2u : 0u, 0});
  futu::HistoryKlineArgs args;
  args.code = cfg.securities.front().code;
  args.start = "2025-01-02";
  args.end = "2026-01-13";
  args.ktype = futu::KLType::K_1M;
  std::uint64_t serial = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    const opend_sim::HistoryPage page = opend_sim::plan_history_page(args, now, 7, {});
    if (!page.ok()) {
      state.SkipWithError("no page");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    std::string frame;
    const bool ok = answers.append_page_frame(frame, 1, ++serial, args.code, model, page).ok();
    benchmark::DoNotOptimize(frame.data());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!ok) {
      state.SkipWithError("no frame");
      break;
    }
    rows += page.count;
    args.page_req_key = page.page_req_key;  // the last page leads back to the first
    sim_probes::wait_idle(answers);
  }
  state.SetItemsProcessed(rows);
  state.counters["time_per_row"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HistoryPageAnswered)
    ->ArgName("ahead")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
#endif

}  // namespace
