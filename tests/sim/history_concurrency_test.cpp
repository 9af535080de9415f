// History pages are made outside the broker's lock, while the market steps: they must come out
// the same as with a still market (the price model behind them never changes), and race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "futu/wire/codec.hpp"
#include "opend_sim/broker.hpp"
#include "opend_sim/history.hpp"
#include "sim_test_support.hpp"

namespace {

using opend_sim::Broker;

TEST(SimHistoryConcurrencyTest, PagesMadeWhileTheMarketStepsAreThoseOfAStillMarket) {
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.history_rate_limit = 1'000'000;
  sim_test::TestClock clock(sim_test::at(2026, 1, 14, 10, 30));
  Broker broker(cfg, clock.clock());

  futu::HistoryKlineArgs a;
  a.code = "HK.00700";
  a.start = "2026-01-05";
  a.end = "2026-01-14";
  a.ktype = futu::KLType::K_1M;
  a.max_count = 400;
  // The answer frames of every page with nothing else going on.
  auto frames = [&](std::uint64_t who) {
    std::vector<std::string> out;
    futu::HistoryKlineArgs p = a;
    for (int guard = 0; guard < 100; ++guard) {
      const auto planned = broker.plan_history_kline(who, p);
      EXPECT_TRUE(planned.page.ok()) << planned.page.msg;
      if (!planned.page.ok()) break;
      std::string bytes;
      EXPECT_TRUE(
          opend_sim::append_kline_page_frame(bytes, 9, p.code, *planned.model, planned.page).ok());
      const auto table = broker.request_history_kline(who, p);
      EXPECT_TRUE(table.ok()) << table.msg;
      std::string expected;
      EXPECT_TRUE(
          futu::wire::append_response_frame(expected, 9, table.data, table.page_req_key).ok());
      EXPECT_TRUE(bytes == expected) << "page " << out.size();
      out.push_back(std::move(bytes));
      if (!planned.page.page_req_key) break;
      p.page_req_key = planned.page.page_req_key;
    }
    return out;
  };
  const std::vector<std::string> still = frames(1);
  ASSERT_GT(still.size(), 3u);

  std::atomic<bool> done{false};
  std::thread market([&] {
    while (!done.load()) broker.step();
  });
  std::vector<std::thread> readers;
  std::vector<std::vector<std::string>> seen(3);
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) seen[i] = frames(2 + i);
    });
  for (auto& t : readers) t.join();
  done = true;
  market.join();
  for (const auto& s : seen) EXPECT_TRUE(s == still);
}

}  // namespace
