// The host side of a quote push: turning the decoded cells into a Quote (time text parsed with
// try_parsing_datetime) and putting it into the gateway's QuoteStore, per push; then the same while
// one engine thread reads the store as fast as it can.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/core/value.hpp"
#include "korvel_trader/gateways/base_gateway.hpp"

namespace {

namespace kt = korvel_trader;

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
  auto q = std::make_shared<kt::Quote>();
  q->security = *security;
  q->exchange = (*security)->exchange;
  q->datetime = kt::try_parsing_datetime(when);
  q->last_price = c[LAST].as_double("last_price");
  q->open_price = c[OPEN].as_double("open_price");
  q->high_price = c[HIGH].as_double("high_price");
  q->low_price = c[LOW].as_double("low_price");
  q->prev_close_price = c[PREV].as_double("prev_close_price");
  q->volume = c[VOLUME].as_double("volume");
  q->turnover = c[TURNOVER].as_double("turnover");
  q->turnover_rate = c[TURNOVER_RATE].as_double("turnover_rate");
  q->amplitude = c[AMPLITUDE].as_double("amplitude");
  q->suspension = c[SUSPENSION].as_bool("suspension");
  q->price_spread = c[SPREAD].as_double("price_spread");
  q->sec_status = c[STATUS].as_text("sec_status");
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

void BM_TryParsingDatetime(benchmark::State& state) {
  const std::string text = "2024-03-01 10:15:30";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kt::try_parsing_datetime(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryParsingDatetime);

void BM_QuotePushToStore(benchmark::State& state) {
  const Setup setup;
  kt::gateways::QuoteStore store;
  std::size_t i = 0;
  for (auto _ : state) {
    process_quote(setup.rows[i], setup.securities, store);
    if (++i == setup.rows.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("per push");
}
BENCHMARK(BM_QuotePushToStore);

void BM_QuotePushToStoreWithBusyReader(benchmark::State& state) {
  const Setup setup;
  kt::gateways::QuoteStore store;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    long n = 0;
    std::size_t k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(store.get(setup.securities[k]));
      if (++k == setup.securities.size()) k = 0;
      ++n;
    }
    reads.store(n);
  });
  std::size_t i = 0;
  for (auto _ : state) {
    process_quote(setup.rows[i], setup.securities, store);
    if (++i == setup.rows.size()) i = 0;
  }
  stop.store(true);
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads.load()));
  state.SetLabel("per push, one reader");
}
BENCHMARK(BM_QuotePushToStoreWithBusyReader)->UseRealTime();

}  // namespace
