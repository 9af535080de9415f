// History and recent data while the client's thread delivers pushes, and from several engine
// threads at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "marketdata_support.hpp"

namespace md_test {
namespace {

using ::testing::_;
using ::testing::Invoke;
using namespace std::chrono_literals;

futu::ResultTable quote_push_table(double last) {
  std::vector<std::string> names;
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  futu::ResultTable t(names);
  t.add_row({"HK.00700", "2024-03-01", "10:15:30", last, 1.0, 2.0, 0.5, 0.9, Value(100), 99.5, 0.25,
             3.5, false, 0.2, "NORMAL"});
  return t;
}

using ConcurrentMarketData = GatewayTest;

// A history request waiting on the broker holds nothing the push thread needs.
TEST_F(ConcurrentMarketData, PushesLandWhileHistoryWaitsOnTheBroker) {
  auto gw = make_gateway();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> calls{0};
  EXPECT_CALL(quote(), request_history_kline(_))
      .WillRepeatedly(Invoke([&](const futu::HistoryKlineArgs& a) {
        if (calls.fetch_add(1) == 0) {
          entered.set_value();
          // Generous deadline: a broken test fails instead of hanging.
          if (released.wait_for(60s) != std::future_status::ready)
            return HistoryScript::failure("test never released the request");
        }
        return HistoryScript::page(kline_rows(5),
                                   a.page_req_key ? std::nullopt : std::optional<std::string>("k"));
      }));

  std::vector<Bar> bars;
  std::thread engine([&] { bars = gw->req_historical_bars(security, 10, "1Min", DateTime{}); });
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  // The client's dispatch thread delivers a quote push while the request is still waiting.
  const auto quote_h = quote().handlers.get(futu::PushKind::QUOTE);
  ASSERT_NE(quote_h, nullptr);
  std::thread pusher([&] {
    for (int i = 1; i <= 50; ++i)
      quote_h->on_recv_rsp(futu::encode_push(futu::PushKind::QUOTE, quote_push_table(i)));
  });
  pusher.join();
  const auto q = gw->get_quote(security);
  ASSERT_TRUE(q.has_value());
  EXPECT_DOUBLE_EQ(q->last_price, 50.0);
  EXPECT_EQ(calls.load(), 1);  // the history request is still the first one, still waiting

  release.set_value();
  engine.join();
  EXPECT_EQ(bars.size(), 10u);
  EXPECT_EQ(calls.load(), 2);
}

// Engine threads requesting history and recent data at once each get their own, complete answer.
TEST_F(ConcurrentMarketData, SeveralEngineThreadsAtOnce) {
  auto gw = make_gateway();
  // Code HK.0000<t> is served the minutes from 1000 * t on, so a mixed-up answer shows in the rows.
  EXPECT_CALL(quote(), request_history_kline(_))
      .WillRepeatedly(Invoke([](const futu::HistoryKlineArgs& a) {
        const bool first = !a.page_req_key;
        const std::int64_t base = 1000 * (a.code.back() - '0');
        return HistoryScript::page(
            kline_rows(300, base + (first ? 0 : 300), a.code),
            first ? std::optional<std::string>(a.code + "/2") : std::nullopt);
      }));
  EXPECT_CALL(quote(), get_cur_kline(_, 1, futu::SubType::K_1M, futu::AuType::QFQ))
      .WillRepeatedly(Invoke([](const std::string& code, int, futu::SubType, futu::AuType) {
        return futu::RetTable::success(kline_rows(1, 7, code));
      }));

  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string code = "HK.0000" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        auto table = gw->_api_get_historical_bar(code, "Equity_SEHK", "today", std::nullopt, 450);
        if (!table || table->rows() != 450u ||
            table->at(0, "time_key").as_text() != minute_key(1000 * t + 150))
          ++failures;
        const auto bar = gw->get_recent_bar(security);
        if (!bar || bar->datetime != at(2024, 3, 1, 9, 37)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace md_test
