// Market data on request end to end: a FutuGateway over the TCP client against the embedded
// simulated daemon (HK trading calendar: weekdays, 09:30-12:00 and 13:00-16:00, bars stamped at
// their end).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "e2e_support.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"

namespace {

using korvel_trader::Bar;
using korvel_trader::DateTime;
using korvel_trader::Exchange;
using korvel_trader::Options;
using korvel_trader::SecurityPtr;
using korvel_trader::gateways::BaseFees;
using korvel_trader::gateways::futu::FutuGateway;
using korvel_trader::gateways::futu::RecentMap;
using namespace std::chrono;

constexpr int kMorningOpen = 9 * 60 + 30;
constexpr int kNoon = 12 * 60;
constexpr int kAfternoonOpen = 13 * 60;
constexpr int kClose = 16 * 60;

local_days day_of(DateTime t) {
  return floor<days>(t);
}
int minute_of_day(DateTime t) {
  return static_cast<int>(duration_cast<minutes>(t - day_of(t)).count());
}
bool weekday(local_days d) {
  const unsigned wd = std::chrono::weekday{d}.c_encoding();
  return wd != 0 && wd != 6;
}
// 0: morning session, 1: afternoon session, -1: outside both (a bar's stamp is its end).
int session_of(DateTime t) {
  const int m = minute_of_day(t);
  if (m > kMorningOpen && m <= kNoon) return 0;
  if (m > kAfternoonOpen && m <= kClose) return 1;
  return -1;
}

// Minute bars: all on weekdays inside a session, strictly in time order, and one minute apart
// within each session.
void expect_minute_bars_without_gaps(const std::vector<DateTime>& times) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_TRUE(weekday(day_of(times[i]))) << korvel_trader::format_datetime(times[i]);
    ASSERT_NE(session_of(times[i]), -1) << korvel_trader::format_datetime(times[i]);
    if (i == 0) continue;
    ASSERT_LT(times[i - 1], times[i]) << i;
    if (day_of(times[i - 1]) == day_of(times[i]) &&
        session_of(times[i - 1]) == session_of(times[i])) {
      ASSERT_EQ(times[i] - times[i - 1], minutes{1})
          << "gap after " << korvel_trader::format_datetime(times[i - 1]);
    }
  }
}

std::vector<DateTime> times_of(const std::vector<Bar>& bars) {
  std::vector<DateTime> t;
  t.reserve(bars.size());
  for (const auto& b : bars) t.push_back(b.datetime);
  return t;
}

class E2eMarketData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = e2e_support::start_daemon(opend_sim::default_config());
    e2e_support::use_daemon(*daemon_, opend_sim::Config{}.unlock_password);
    korvel_trader_config::set_TIME_STEP(60000);
    tencent_ =
        std::make_shared<const korvel_trader::Stock>("HK.00700", "TENCENT", 100, Exchange::SEHK);
    hsi_ = std::make_shared<const korvel_trader::Futures>("HK.HSImain", "HSI main", 1,
                                                          Exchange::HKFE, "20260129");
    gateway_ = std::make_unique<FutuGateway>(std::vector<SecurityPtr>{tencent_, hsi_}, "e2e",
                                             std::nullopt, std::nullopt, BaseFees::model(),
                                             Options{}, futu::tcp_connector());
  }
  static void TearDownTestSuite() {
    if (gateway_) gateway_->close();
    gateway_.reset();
    if (daemon_) daemon_->stop();
    daemon_.reset();
  }

  static std::unique_ptr<opend_sim::Daemon> daemon_;
  static std::unique_ptr<FutuGateway> gateway_;
  static SecurityPtr tencent_;
  static SecurityPtr hsi_;
};

std::unique_ptr<opend_sim::Daemon> E2eMarketData::daemon_;
std::unique_ptr<FutuGateway> E2eMarketData::gateway_;
SecurityPtr E2eMarketData::tencent_;
SecurityPtr E2eMarketData::hsi_;

TEST_F(E2eMarketData, LastMinuteBarsOfAStock) {
  const auto bars = gateway_->req_historical_bars(tencent_, 3000, "1Min", DateTime{});
  ASSERT_EQ(bars.size(), 3000u);
  for (const auto& b : bars) {
    ASSERT_EQ(b.security, tencent_);
    ASSERT_LE(b.low, b.open);
    ASSERT_LE(b.low, b.close);
    ASSERT_GE(b.high, b.open);
    ASSERT_GE(b.high, b.close);
    ASSERT_GE(b.volume, 0.0);
  }
  expect_minute_bars_without_gaps(times_of(bars));
  EXPECT_LE(bars.back().datetime, korvel_trader::local_now());
}

TEST_F(E2eMarketData, LastDayBarsOfAStock) {
  const auto bars =
      gateway_->req_historical_bars(tencent_, 250, "1Day", DateTime{}, korvel_trader::Sessions{});
  ASSERT_EQ(bars.size(), 250u);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const local_days d = day_of(bars[i].datetime);
    ASSERT_TRUE(weekday(d)) << korvel_trader::format_datetime(bars[i].datetime);
    ASSERT_EQ(bars[i].datetime, DateTime{d});  // day bars are stamped at the day's start
    if (i == 0) continue;
    // The next weekday: no trading day is missing.
    local_days next = day_of(bars[i - 1].datetime) + days{1};
    while (!weekday(next)) next += days{1};
    ASSERT_EQ(d, next) << "gap after " << korvel_trader::format_datetime(bars[i - 1].datetime);
  }
  EXPECT_LE(bars.back().datetime, korvel_trader::local_now());
}

TEST_F(E2eMarketData, MinuteBarsOfAMainContractFuture) {
  const auto bars = gateway_->req_historical_bars(hsi_, 700, "1Min", DateTime{});
  ASSERT_EQ(bars.size(), 700u);
  EXPECT_EQ(bars.front().security, hsi_);
  expect_minute_bars_without_gaps(times_of(bars));
}

TEST_F(E2eMarketData, LongExplicitRangeOfMinuteBars) {
  // A range that ended a week ago (so every bar in it is final), long enough for 100,000 bars
  // (about 303 trading days), inside the daemon's two years of minute history.
  const local_days end = day_of(korvel_trader::local_now()) - days{7};
  const local_days start = end - days{500};
  const std::string end_text = korvel_trader::format_datetime(DateTime{end}, "%Y-%m-%d");
  const std::string start_text = korvel_trader::format_datetime(DateTime{start}, "%Y-%m-%d");

  auto table = gateway_->_api_get_historical_bar("HK.00700", "Equity_SEHK", end_text, start_text,
                                                 100000, Options{{"freq", "1Min"}});
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->rows(), 100000u);
  EXPECT_EQ(table->column_names(),
            (std::vector<std::string>{"time_key", "open", "high", "low", "close", "volume"}));

  std::vector<DateTime> times;
  times.reserve(table->rows());
  for (const auto& v : table->column("time_key"))
    times.push_back(
        korvel_trader::parse_datetime_exact(v.as_text("time_key"), "%Y-%m-%d %H:%M:%S"));
  expect_minute_bars_without_gaps(times);

  // The range is complete up to its end: the last bar closes the last weekday on or before it.
  local_days last_day = end;
  while (!weekday(last_day)) last_day -= days{1};
  EXPECT_EQ(times.back(), DateTime{last_day} + minutes{kClose});
}

TEST_F(E2eMarketData, BarsAreTheRowsOfTheTableFetchOfTheSameWindow) {
  // req_historical_bars turns the pages into bars as they arrive instead of joining them: over
  // the daemon's pages (500 rows, the window of 3,000 starting inside one) it must give exactly
  // the rows of the joined table. A bar finishing between the two requests moves the window by
  // one, so the pair is fetched again then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto table = gateway_->_api_get_historical_bar(
        "HK.00700", "Equity_SEHK", "today", std::nullopt, 3000, Options{{"freq", "1Min"}});
    const auto bars = gateway_->req_historical_bars(tencent_, 3000, "1Min", DateTime{});
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->rows(), 3000u);
    ASSERT_EQ(bars.size(), 3000u);
    const auto time_of = [&](std::size_t r) {
      return korvel_trader::try_parsing_datetime(table->at(r, "time_key").as_text());
    };
    if (time_of(2999) != bars.back().datetime) continue;
    for (std::size_t r = 0; r < bars.size(); ++r) {
      ASSERT_EQ(bars[r].datetime, time_of(r)) << r;
      ASSERT_EQ(bars[r].open, table->at(r, "open").as_double()) << r;
      ASSERT_EQ(bars[r].high, table->at(r, "high").as_double()) << r;
      ASSERT_EQ(bars[r].low, table->at(r, "low").as_double()) << r;
      ASSERT_EQ(bars[r].close, table->at(r, "close").as_double()) << r;
      ASSERT_EQ(bars[r].volume, table->at(r, "volume").as_double()) << r;
    }
    return;
  }
  FAIL() << "the window moved between every pair of requests";
}

TEST_F(E2eMarketData, RecentBarAndCapitalDistributionOfASubscribedStock) {
  const auto bar = gateway_->get_recent_bar(tencent_);
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->security, tencent_);
  EXPECT_GT(bar->close, 0.0);
  EXPECT_LE(bar->low, bar->high);

  const auto cd = gateway_->get_recent_capital_distribution(tencent_);
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(cd->security, tencent_);
  EXPECT_GE(cd->capital_in_big, 0.0);
  EXPECT_GE(cd->capital_out_small, 0.0);

  korvel_trader_config::set_DATA_PATH({{"kline", "data/k_line"}, {"capdist", "data/capdist"}});
  const auto data = gateway_->get_recent_data(tencent_);
  korvel_trader_config::set_DATA_PATH(korvel_trader_config::default_data_path());
  ASSERT_TRUE(std::holds_alternative<RecentMap>(data));
  const auto& map = std::get<RecentMap>(data);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].first, "kline");
  EXPECT_TRUE(std::holds_alternative<Bar>(map[0].second));
  EXPECT_EQ(map[1].first, "capdist");
  EXPECT_TRUE(std::holds_alternative<korvel_trader::CapitalDistribution>(map[1].second));
}

TEST_F(E2eMarketData, TodayWindowHasItsLimit) {
  // The "today" window of one-minute bars spans trunc(periods / 300) + 5 calendar days: 20,000
  // bars ask for 71 days back, which holds about 50 trading days (16,500 bars), so the request
  // fails with the shortfall error rather than returning fewer bars.
  try {
    gateway_->req_historical_bars(tencent_, 20000, "1Min", DateTime{});
    ADD_FAILURE() << "no error";
  } catch (const korvel_trader::AssertionError& e) {
    EXPECT_THAT(std::string(e.what()),
                ::testing::StartsWith("Data received is not sufficient to requested ("));
    EXPECT_THAT(std::string(e.what()), ::testing::EndsWith(" < 20000)."));
  }
}

}  // namespace
