// The host side of a quote push: turning the decoded cells into a Quote (time text parsed with
// try_parsing_datetime) and putting it into the gateway's QuoteStore, per push; then the same while
// one engine thread reads the store as fast as it can. Then the keyed store alone: put and get of
// existing keys, each alone and against a thread hammering the other side, and the cost of
// inserting new keys into an order store of 1k and 100k orders.
//
// Benchmarks that run against a busy thread report "x_alone": their time per operation over the
// time per operation of their counterpart without the other thread, measured earlier in the same
// run (run the pair together, e.g. --benchmark_filter=Store).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/core/value.hpp"
#include "korvel_trader/gateways/base_gateway.hpp"

namespace {

namespace kt = korvel_trader;

using Clock = std::chrono::steady_clock;

// Nanoseconds per operation of the latest run of each benchmark that records itself, so that a
// benchmark run against a busy thread can report its ratio to the one without.
std::map<std::string, double>& ns_per_op() {
  static std::map<std::string, double> table;
  return table;
}

void record_ns_per_op(benchmark::State& state, const std::string& name, Clock::time_point start,
                      std::size_t ops) {
  if (ops == 0) return;
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(ops);
  ns_per_op()[name] = ns;
  state.counters["ns_per_op"] = ns;
}

void report_ratio(benchmark::State& state, const std::string& alone) {
  const auto it = ns_per_op().find(alone);
  const auto self = state.counters.find("ns_per_op");
  if (it == ns_per_op().end() || self == state.counters.end() || it->second <= 0.0) return;
  state.counters["x_alone"] = self->second.value / it->second;
}

// A thread that runs `step` flat out until stopped; the constructor returns once it is running.
class BusyThread {
 public:
  template <class Step>
  explicit BusyThread(Step step)
      : thread_([this, step]() mutable {
          long n = 0;
          started_.store(true, std::memory_order_release);
          while (!stop_.load(std::memory_order_relaxed)) {
            step();
            ++n;
          }
          count_.store(n, std::memory_order_release);
        }) {
    while (!started_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  BusyThread(const BusyThread&) = delete;
  BusyThread& operator=(const BusyThread&) = delete;
  ~BusyThread() { stop(); }

  // Stops the thread and returns how many steps it made.
  long stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    return count_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::thread thread_;
};

// One decoded quote row, cells in push order.
struct QuoteRow {
  std::vector<kt::Value> cells;
};

enum Col {
  CODE,
  DATA_DATE,
  DATA_TIME,
  LAST,
  OPEN,
  HIGH,
  LOW,
  PREV,
  VOLUME,
  TURNOVER,
  TURNOVER_RATE,
  AMPLITUDE,
  SUSPENSION,
  SPREAD,
  STATUS
};

QuoteRow make_row(const std::string& code, int i) {
  const int sec = i % 60;
  const std::string time = "10:15:" + std::string(sec < 10 ? "0" : "") + std::to_string(sec);
  return {{kt::Value{code}, kt::Value{"2024-03-01"}, kt::Value{time}, kt::Value{350.0 + i % 7},
           kt::Value{349.0}, kt::Value{352.0}, kt::Value{348.0}, kt::Value{349.5},
           kt::Value{1000 + i}, kt::Value{3.5e8}, kt::Value{0.12}, kt::Value{1.1}, kt::Value{false},
           kt::Value{0.2}, kt::Value{"NORMAL"}}};
}

const kt::SecurityPtr* find_security(const std::vector<kt::SecurityPtr>& securities,
                                     const std::string& code) {
  for (const auto& s : securities) {
    if (s->code == code) return &s;
  }
  return nullptr;
}

void process_quote(const QuoteRow& row, const std::vector<kt::SecurityPtr>& securities,
                   kt::gateways::QuoteStore& store) {
  const auto& c = row.cells;
  const auto* security = find_security(securities, c[CODE].as_text("code"));
  if (security == nullptr) return;
  std::string when = c[DATA_DATE].as_text("data_date");
  when += ' ';
  when += c[DATA_TIME].as_text("data_time");
  kt::Quote q;
  q.security = *security;
  q.exchange = (*security)->exchange;
  q.datetime = kt::try_parsing_datetime(when);
  q.last_price = c[LAST].as_double("last_price");
  q.open_price = c[OPEN].as_double("open_price");
  q.high_price = c[HIGH].as_double("high_price");
  q.low_price = c[LOW].as_double("low_price");
  q.prev_close_price = c[PREV].as_double("prev_close_price");
  q.volume = c[VOLUME].as_double("volume");
  q.turnover = c[TURNOVER].as_double("turnover");
  q.turnover_rate = c[TURNOVER_RATE].as_double("turnover_rate");
  q.amplitude = c[AMPLITUDE].as_double("amplitude");
  q.suspension = c[SUSPENSION].as_bool("suspension");
  q.price_spread = c[SPREAD].as_double("price_spread");
  q.sec_status = c[STATUS].as_text("sec_status");
  store.put(*security, std::move(q));
}

struct Setup {
  std::vector<kt::SecurityPtr> securities;
  std::vector<QuoteRow> rows;
  Setup() {
    for (int i = 0; i < 20; ++i) {
      securities.push_back(std::make_shared<const kt::Stock>("HK.0" + std::to_string(1000 + i), "S",
                                                             100, kt::Exchange::SEHK));
    }
    for (int i = 0; i < 600; ++i) {
      rows.push_back(
          make_row(securities[static_cast<std::size_t>(i) % securities.size()]->code, i));
    }
  }
};

// A quote's time and an order book's (with milliseconds), each of a stream's one date.
void BM_TryParsingDatetime(benchmark::State& state) {
  const std::string text = state.range(0) == 0 ? "2024-03-01 10:15:30" : "2024-03-01 10:15:30.123";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kt::try_parsing_datetime(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryParsingDatetime)->Arg(0)->Arg(1);

void BM_QuotePushToStore(benchmark::State& state) {
  const Setup setup;
  kt::gateways::QuoteStore store;
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    process_quote(setup.rows[i], setup.securities, store);
    if (++i == setup.rows.size()) i = 0;
  }
  record_ns_per_op(state, "push", start, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per push");
}
BENCHMARK(BM_QuotePushToStore);

void BM_QuotePushToStoreWithBusyReader(benchmark::State& state) {
  const Setup setup;
  kt::gateways::QuoteStore store;
  std::size_t k = 0;
  BusyThread reader([&] {
    benchmark::DoNotOptimize(store.get(setup.securities[k]));
    if (++k == setup.securities.size()) k = 0;
  });
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    process_quote(setup.rows[i], setup.securities, store);
    if (++i == setup.rows.size()) i = 0;
  }
  record_ns_per_op(state, "push+reader", start, state.iterations());
  const long reads = reader.stop();
  state.SetItemsProcessed(state.iterations());
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads));
  report_ratio(state, "push");
  state.SetLabel("per push, one reader");
}
BENCHMARK(BM_QuotePushToStoreWithBusyReader)->UseRealTime();

// The store alone: 20 securities, each put an already built quote (cycling through 600 of them),
// copied into the security's next node.
struct StoreSetup {
  std::vector<kt::SecurityPtr> securities;
  std::vector<kt::Quote> quotes;
  kt::gateways::QuoteStore store;
  StoreSetup() {
    const Setup base;
    securities = base.securities;
    for (std::size_t i = 0; i < 600; ++i) {
      kt::Quote q;
      q.security = securities[i % securities.size()];
      q.last_price = static_cast<double>(i);
      quotes.push_back(std::move(q));
    }
    for (std::size_t i = 0; i < securities.size(); ++i) store.put(securities[i], quotes[i]);
  }
  void put(std::size_t i) { store.put(securities[i % securities.size()], quotes[i]); }
};

// Each reader steps through every security, as an engine polling its securities would.
void run_puts(benchmark::State& state, StoreSetup& setup, const std::string& name) {
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    setup.put(i);
    if (++i == setup.quotes.size()) i = 0;
  }
  record_ns_per_op(state, name, start, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_StorePut(benchmark::State& state) {
  StoreSetup setup;
  run_puts(state, setup, "put");
  state.SetLabel("per put");
}
BENCHMARK(BM_StorePut);

void BM_StorePutWithBusyReader(benchmark::State& state) {
  StoreSetup setup;
  std::size_t k = 0;
  BusyThread reader([&] {
    benchmark::DoNotOptimize(setup.store.get(setup.securities[k]));
    if (++k == setup.securities.size()) k = 0;
  });
  run_puts(state, setup, "put+reader");
  const long reads = reader.stop();
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads));
  report_ratio(state, "put");
  state.SetLabel("per put, one reader");
}
BENCHMARK(BM_StorePutWithBusyReader)->UseRealTime();

void run_gets(benchmark::State& state, StoreSetup& setup, const std::string& name) {
  std::size_t k = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.store.get(setup.securities[k]));
    if (++k == setup.securities.size()) k = 0;
  }
  record_ns_per_op(state, name, start, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreGet(benchmark::State& state) {
  StoreSetup setup;
  run_gets(state, setup, "get");
  state.SetLabel("per get");
}
BENCHMARK(BM_StoreGet);

void BM_StoreGetWithBusyWriter(benchmark::State& state) {
  StoreSetup setup;
  std::size_t i = 0;
  BusyThread writer([&] {
    setup.put(i);
    if (++i == setup.quotes.size()) i = 0;
  });
  run_gets(state, setup, "get+writer");
  const long puts = writer.stop();
  state.counters["puts"] = benchmark::Counter(static_cast<double>(puts));
  report_ratio(state, "get");
  state.SetLabel("per get, one writer");
}
BENCHMARK(BM_StoreGetWithBusyWriter)->UseRealTime();

// Filling an empty order store with n new order ids: the cost per new key, which must stay flat
// as the store grows ("x_1k": the time per key over the time per key at 1k keys).
void BM_StoreInsertNewKeys(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back("FT-" + std::to_string(7'000'000'000 + i));
  const auto order =
      std::make_shared<kt::Order>(nullptr, 10.0, 100.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  double ns = 0.0;
  for (auto _ : state) {
    auto store = std::make_unique<kt::gateways::OrderStore>();
    const auto start = Clock::now();
    for (const auto& id : ids) store->put(id, order);
    ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(store->size());
    state.PauseTiming();  // the store's destruction is not part of the insertion cost
    store.reset();
    state.ResumeTiming();
  }
  const double per_key = ns / static_cast<double>(state.iterations() * n);
  const std::string name = "insert/" + std::to_string(n);
  ns_per_op()[name] = per_key;
  state.counters["ns_per_key"] = per_key;
  if (const auto it = ns_per_op().find("insert/1000"); it != ns_per_op().end() && it->second > 0) {
    state.counters["x_1k"] = per_key / it->second;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StoreInsertNewKeys)->Arg(1'000)->Arg(100'000);

}  // namespace
