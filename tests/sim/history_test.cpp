// History: the trading calendar, paging with keys, determinism, reach, forged keys, rate limit,
// and the answer frames written straight from the price model (held to protobuf's bytes).
#include "opend_sim/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "futu/opend/frame.hpp"
#include "opend/qot_request_history_kl.pb.h"
#include "opend_sim/broker.hpp"
#include "opend_sim/calendar.hpp"
#include "sim_test_support.hpp"
#include "support/sim_probes.hpp"

namespace {

using futu::HistoryKlineArgs;
using futu::KLType;
using opend_sim::BarCalendar;
using opend_sim::Broker;
using sim_test::text;

TEST(SimCalendarTest, MinuteBarsFollowTheTwoSessionsStampedAtTheirEnd) {
  BarCalendar cal(1);
  EXPECT_EQ(cal.bars_per_day(), 330);
  const auto wed = *opend_sim::parse_date("2026-01-14");
  const auto first = cal.first_index_from(wed);
  EXPECT_EQ(opend_sim::format_datetime(cal.stamp(first)), "2026-01-14 09:31:00");
  EXPECT_EQ(opend_sim::format_datetime(cal.stamp(first + 149)), "2026-01-14 12:00:00");
  EXPECT_EQ(opend_sim::format_datetime(cal.stamp(first + 150)), "2026-01-14 13:01:00");
  EXPECT_EQ(opend_sim::format_datetime(cal.stamp(first + 329)), "2026-01-14 16:00:00");
  EXPECT_EQ(cal.last_index_until(wed), first + 329);

  // Weekends are skipped: Friday's last bar is followed by Monday's first.
  const auto fri = *opend_sim::parse_date("2026-01-16");
  const auto last_fri = cal.last_index_until(fri);
  EXPECT_EQ(opend_sim::format_datetime(cal.stamp(last_fri + 1)), "2026-01-19 09:31:00");
  EXPECT_EQ(cal.first_index_from(*opend_sim::parse_date("2026-01-17")), last_fri + 1);
  EXPECT_EQ(cal.last_index_until(*opend_sim::parse_date("2026-01-18")), last_fri);

  // Longer bars clip at the session's end: 60-minute bars end 10:30, 11:30, 12:00, 14:00 ...
  BarCalendar hour(60);
  EXPECT_EQ(hour.bars_per_day(), 6);
  const auto h0 = hour.first_index_from(wed);
  EXPECT_EQ(opend_sim::format_time(hour.stamp(h0 + 2)), "12:00:00");
  EXPECT_EQ(opend_sim::format_time(hour.stamp(h0 + 3)), "14:00:00");

  struct {
    const char* now;
    const char* current;
  } cases[] = {
      {"2026-01-14 10:30:20", "2026-01-14 10:31:00"},  // a bar in progress
      {"2026-01-14 10:31:00", "2026-01-14 10:31:00"},  // just finished
      {"2026-01-14 12:30:00", "2026-01-14 12:00:00"},  // lunch break
      {"2026-01-14 09:00:00", "2026-01-13 16:00:00"},  // before the open
      {"2026-01-17 11:00:00", "2026-01-16 16:00:00"},  // Saturday
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    std::string now = c.now;
    auto day = *opend_sim::parse_date(now.substr(0, 10));
    auto t = opend_sim::DateTime{day} + std::chrono::hours{std::stoi(now.substr(11, 2))} +
             std::chrono::minutes{std::stoi(now.substr(14, 2))} +
             std::chrono::seconds{std::stoi(now.substr(17, 2))};
    EXPECT_EQ(opend_sim::format_datetime(cal.stamp(cal.current(t))), c.current);
  }
}

TEST(SimCalendarTest, DatesAreReadStrictly) {
  for (const char* bad :
       {"", "2026-1-14", "2026-02-30", "2026/01/14", "2026-01-14 ", "abcd-ef-gh", "2026-13-01"}) {
    EXPECT_FALSE(opend_sim::parse_date(bad).has_value()) << bad;
  }
  EXPECT_TRUE(opend_sim::parse_date("2024-02-29").has_value());
}

class SimHistoryTest : public ::testing::Test {
 protected:
  SimHistoryTest() : clock_(sim_test::at(2026, 1, 14, 10, 30)) {}

  Broker& broker() {
    if (!broker_) broker_ = std::make_unique<Broker>(cfg_, clock_.clock());
    return *broker_;
  }

  static HistoryKlineArgs args(std::string code, std::string start, std::string end,
                               KLType k = KLType::K_1M, int max_count = 1000) {
    HistoryKlineArgs a;
    a.code = std::move(code);
    a.start = std::move(start);
    a.end = std::move(end);
    a.ktype = k;
    a.max_count = max_count;
    return a;
  }

  // Every page of a request, in order.
  std::vector<futu::ResultTable> pages(HistoryKlineArgs a, std::uint64_t who = 1) {
    std::vector<futu::ResultTable> out;
    for (int guard = 0; guard < 10'000; ++guard) {
      auto r = sim_probes::request_history_kline(broker(), who, a);
      EXPECT_TRUE(r.ok()) << r.msg;
      if (!r.ok()) break;
      out.push_back(std::move(r.data));
      if (!r.page_req_key) break;
      a.page_req_key = r.page_req_key;
    }
    return out;
  }

  opend_sim::Config cfg_ = opend_sim::default_config();
  sim_test::TestClock clock_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(SimHistoryTest, AWeekOfMinuteBarsComesInPagesWithAKeyUntilTheLast) {
  auto p = pages(args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 700));
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].rows(), 700u);
  EXPECT_EQ(p[1].rows(), 700u);
  EXPECT_EQ(p[2].rows(), 5u * 330 - 1400);
  auto all = futu::ResultTable::concat(p);
  EXPECT_TRUE(sim_test::has_columns(all, futu::kKlineColumns));
  EXPECT_EQ(text(all, "time_key", 0), "2026-01-05 09:31:00");
  EXPECT_EQ(text(all, "time_key", all.rows() - 1), "2026-01-09 16:00:00");
  std::set<std::string> keys;
  for (std::size_t r = 0; r < all.rows(); ++r) {
    const std::string k = text(all, "time_key", r);
    if (r > 0) {
      EXPECT_LT(text(all, "time_key", r - 1), k);
    }
    keys.insert(k);
    const double o = all.at(r, "open").as_double(), c = all.at(r, "close").as_double();
    const double h = all.at(r, "high").as_double(), l = all.at(r, "low").as_double();
    ASSERT_TRUE(l <= std::min(o, c) && h >= std::max(o, c) && l > 0) << k;
    const std::string hm = k.substr(11, 5);
    ASSERT_TRUE((hm > "09:30" && hm <= "12:00") || (hm > "13:00" && hm <= "16:00")) << k;
  }
  EXPECT_EQ(keys.size(), all.rows());
}

TEST_F(SimHistoryTest, DayBarsAndTheEndOfHistoryAtTheLocalClock) {
  auto days = pages(args("HK.HSImain", "2026-01-01", "2026-01-31", KLType::K_DAY));
  ASSERT_EQ(days.size(), 1u);
  // 2026-01-01 (Thu) .. today 2026-01-14 (Wed): 10 weekdays, today's bar included.
  ASSERT_EQ(days[0].rows(), 10u);
  EXPECT_EQ(text(days[0], "time_key", 0), "2026-01-01 00:00:00");
  EXPECT_EQ(text(days[0], "time_key", 9), "2026-01-14 00:00:00");
  EXPECT_EQ(text(days[0], "code", 0), "HK.HSImain");

  auto today = pages(args("HK.00700", "2026-01-14", "2026-01-20"));
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(today[0].rows(), 60u);  // 09:31 .. 10:30
  EXPECT_EQ(text(today[0], "time_key", 59), "2026-01-14 10:30:00");

  auto future =
      sim_probes::request_history_kline(broker(), 1, args("HK.00700", "2026-02-01", "2026-02-10"));
  ASSERT_TRUE(future.ok());
  EXPECT_EQ(future.data.rows(), 0u);
  EXPECT_FALSE(future.page_req_key.has_value());
}

TEST_F(SimHistoryTest, MinuteBarsReachTwoYearsBackAndDayBarsTen) {
  auto m = sim_probes::request_history_kline(
      broker(), 1, args("HK.00700", "2020-01-01", "2026-01-14", KLType::K_1M, 1));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(text(m.data, "time_key"), "2024-01-15 09:31:00");  // 2024-01-14 is a Sunday
  auto d = sim_probes::request_history_kline(
      broker(), 1, args("HK.00700", "1990-01-01", "2026-01-14", KLType::K_DAY, 1));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(text(d.data, "time_key"), "2016-01-14 00:00:00");
}

TEST_F(SimHistoryTest, BarsAreTheSameForASeedWhateverThePaging) {
  auto whole = futu::ResultTable::concat(pages(args("HK.09988", "2026-01-12", "2026-01-13")));
  auto paged = futu::ResultTable::concat(
      pages(args("HK.09988", "2026-01-12", "2026-01-13", KLType::K_1M, 7)));
  EXPECT_EQ(whole, paged);
  broker_.reset();
  auto again = futu::ResultTable::concat(pages(args("HK.09988", "2026-01-12", "2026-01-13")));
  EXPECT_EQ(whole, again);
  cfg_.seed = 43;
  broker_.reset();
  auto other = futu::ResultTable::concat(pages(args("HK.09988", "2026-01-12", "2026-01-13")));
  EXPECT_NE(whole.select({"close"}), other.select({"close"}));
}

// A page's prices come from a walk that keeps the noise knots between minutes; it must give
// exactly the prices of price_at (quotes and the current K-line use price_at), for the minutes of
// a page and for any jump, back or forward, across the week, day and hour boundaries.
TEST(SimPriceModelTest, AWalkGivesExactlyThePricesOfPriceAt) {
  const opend_sim::Config cfg = opend_sim::default_config();
  for (const auto& sec : cfg.securities) {
    SCOPED_TRACE(sec.code);
    const opend_sim::PriceModel model(sec, cfg.seed);
    opend_sim::PriceModel::Walk walk(model);
    const std::int64_t start = 29'000'000;  // about 2025
    std::vector<std::int64_t> minutes;
    for (std::int64_t m = start; m < start + 3 * 10'080; m += 7) minutes.push_back(m);
    for (std::int64_t m : {start - 1, start + 59, start + 60, start + 1'439, start + 1'440,
                           start + 10'079, start + 10'080, std::int64_t{-1}, std::int64_t{0},
                           std::int64_t{-10'081}, start + 40 * 10'080, start})
      minutes.push_back(m);
    for (std::int64_t m : minutes) ASSERT_EQ(walk.price_at(m), model.price_at(m)) << m;
  }
  // And the bars close at price_at of their end minute.
  const opend_sim::PriceModel model(cfg.securities.front(), cfg.seed);
  const BarCalendar cal(1);
  const std::int64_t first = cal.first_index_from(*opend_sim::parse_date("2025-06-02"));
  const auto t = opend_sim::kline_table(cfg.securities.front().code, model, cal, first, 700);
  ASSERT_EQ(t.rows(), 700u);
  for (std::size_t r = 0; r < t.rows(); ++r)
    ASSERT_EQ(t.at(r, "close").as_double(),
              model.price_at(cal.end_minute(first + static_cast<std::int64_t>(r))))
        << r;
}

TEST_F(SimHistoryTest, LongRangesPageThroughEveryBarOnce) {
  // About 100,000 minute bars.
  auto p = pages(args("HK.00700", "2024-11-04", "2026-01-14"));
  std::size_t rows = 0;
  for (const auto& t : p) rows += t.rows();
  EXPECT_GT(rows, 99'000u);
  const auto& last = p.back();
  EXPECT_EQ(text(last, "time_key", last.rows() - 1), "2026-01-14 10:30:00");
  EXPECT_EQ(text(p.front(), "time_key", 0), "2024-11-04 09:31:00");
}

// The daemon answers a history request with the frame written straight from the price model; it
// must be, byte for byte, the frame protobuf gives for the Response holding the page's table, for
// every kind of page: first, middle and last, with and without a further page, empty, of every
// security kind, whatever the serial.
TEST_F(SimHistoryTest, PageFramesWrittenFromThePriceModelAreThoseOfTheirTables) {
  cfg_.history_rate_limit = 1000;  // each first page is asked for twice here
  struct Case {
    const char* code;
    KLType ktype;
    const char* start;
    const char* end;
    int max_count;
    std::vector<futu::KL_FIELD> fields;
    std::size_t pages;
  };
  using F = futu::KL_FIELD;
  const Case cases[] = {
      // A week in pages of 700: first and middle pages with a key, a short last page without.
      {"HK.00700", KLType::K_1M, "2026-01-05", "2026-01-09", 700, {F::ALL}, 3},
      // One day in two full pages: the last page is full and has no key.
      {"HK.09988", KLType::K_1M, "2026-01-13", "2026-01-13", 165, {F::CLOSE, F::TRADE_VOL}, 2},
      // Crypto trades every day around the clock: 31 days of 288 bars.
      {"CC.BTCUSD", KLType::K_5M, "2025-12-01", "2025-12-31", 1000, {F::DATE_TIME, F::OPEN}, 9},
      {"HK.HSI2601", KLType::K_15M, "2026-01-12", "2026-01-14", 17, {F::ALL}, 3},
      // New York hours: seven bars a day, 2026-01-05 .. 01-13 (at 10:30 in Hong Kong it is
      // 21:30 of the 13th in New York).
      {"US.AAPL", KLType::K_60M, "2026-01-05", "2026-01-14", 1, {F::ALL}, 49},
      // Day bars of a main-contract code, which the rows keep.
      {"HK.HSImain", KLType::K_DAY, "2025-06-01", "2026-01-31", 40, {F::HIGH, F::LOW}, 5},
      // Ten years of crypto days, weekends included.
      {"CC.ETHUSD", KLType::K_DAY, "2016-01-01", "2026-01-31", 1000, {F::ALL}, 4},
      // A weekend: no bar at all.
      {"HK.00005", KLType::K_1M, "2026-01-10", "2026-01-11", 500, {F::ALL}, 1},
  };
  const std::uint32_t serials[] = {0, 1, 300, 1U << 31};
  std::size_t serial_at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << futu::to_string(c.ktype) << " " << c.start
                                    << ".." << c.end << " by " << c.max_count);
    HistoryKlineArgs a = args(c.code, c.start, c.end, c.ktype, c.max_count);
    a.fields = c.fields;
    std::size_t pages = 0;
    for (bool more = true; more; ++pages) {
      ASSERT_LT(pages, c.pages) << "more pages than expected";
      const std::uint32_t serial = serials[serial_at++ % std::size(serials)];
      const auto table = sim_probes::request_history_kline(broker(), 1, a);
      const auto planned = broker().plan_history_kline(1, a);
      ASSERT_TRUE(table.ok()) << table.msg;
      ASSERT_TRUE(planned.page.ok()) << planned.page.msg;
      ASSERT_NE(planned.model, nullptr);
      EXPECT_EQ(planned.page.page_req_key, table.page_req_key);
      EXPECT_EQ(static_cast<std::size_t>(planned.page.count), table.data.rows());

      const std::string expected =
          "before" + sim_test::protobuf_page_frame(serial, c.code, table.data, table.page_req_key);
      std::string direct = "before";
      ASSERT_TRUE(
          opend_sim::append_kline_page_frame(direct, serial, c.code, *planned.model, planned.page)
              .ok());
      ASSERT_EQ(direct.size(), expected.size()) << "page " << pages;
      ASSERT_TRUE(direct == expected)
          << "page " << pages << ": first difference at byte "
          << std::mismatch(direct.begin(), direct.end(), expected.begin()).first - direct.begin();
      more = table.page_req_key.has_value();
      a.page_req_key = table.page_req_key;
    }
    EXPECT_EQ(pages, c.pages);
  }
}

// The bars of a seed stay those bars: about 100,000 one-minute bars of one stock, ten years of day
// bars and a month of five-minute bars of every security give the rows and page keys they gave
// when each market got its own calendar and longer bars became their minute bars taken together
// (the one-minute bars of HK stocks stayed as they were), hashed. Any faster way of making the
// pages must make the very same bars.
TEST_F(SimHistoryTest, TheBarsOfASeedStayThoseBars) {
  const opend_sim::DateTime now = sim_test::at(2026, 1, 14, 10, 30);
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  std::size_t rows = 0;
  auto mix_query = [&](const opend_sim::SecurityConfig& sec, HistoryKlineArgs a) {
    const opend_sim::PriceModel model(sec, cfg_.seed);
    for (int guard = 0; guard < 10'000; ++guard) {
      const auto page = opend_sim::plan_history_page(a, now, 7, {});
      ASSERT_TRUE(page.ok()) << page.msg;
      // The page's rows and key, cell by cell, whatever their encoding.
      const auto got = sim_probes::history_page(a, model, now, 7, {});
      ASSERT_TRUE(got.ok()) << got.msg;
      auto mix = [&h](std::string_view bytes) {
        for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
      };
      for (std::size_t r = 0; r < got.data.rows(); ++r)
        for (const auto& col : futu::kKlineColumns) {
          const auto& v = got.data.at(r, col.name);
          mix(v.is_text()  ? v.as_text()
              : v.is_int() ? std::to_string(v.as_int())
                           : std::to_string(v.as_double()));
        }
      mix(got.page_req_key.value_or("(last)"));
      rows += static_cast<std::size_t>(page.count);
      if (!page.page_req_key) return;
      a.page_req_key = page.page_req_key;
    }
    FAIL() << "no last page";
  };
  mix_query(cfg_.securities.front(),
            args(cfg_.securities.front().code, "2024-11-04", "2026-01-14"));
  for (const auto& sec : cfg_.securities) {
    mix_query(sec, args(sec.code, "2016-01-01", "2026-01-14", KLType::K_DAY));
    mix_query(sec, args(sec.code, "2025-12-01", "2025-12-31", KLType::K_5M, 777));
  }
  EXPECT_GT(rows, 100'000u);
  EXPECT_EQ(h, 1927045939208563892u);
}

TEST_F(SimHistoryTest, BadArgumentsAndForgedKeysAreFailurePairs) {
  auto first = sim_probes::request_history_kline(
      broker(), 1, args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100));
  ASSERT_TRUE(first.ok() && first.page_req_key);
  std::string key = *first.page_req_key;
  std::string flipped = key;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string big_offset = key;
  big_offset.insert(0, "f");

  struct {
    const char* what;
    HistoryKlineArgs a;
    std::optional<std::string> key;
    const char* message;
  } cases[] = {
      {"max_count 0",
       args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 0),
       {},
       "max_count"},
      {"max_count 1001",
       args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 1001),
       {},
       "max_count"},
      {"bad start", args("HK.00700", "2026-13-05", "2026-01-09"), {}, "invalid start date"},
      {"bad end", args("HK.00700", "2026-01-05", "yesterday"), {}, "invalid end date"},
      {"start after end", args("HK.00700", "2026-01-09", "2026-01-05"), {}, "after end date"},
      {"unknown code", args("HK.77777", "2026-01-05", "2026-01-09"), {}, "unknown code"},
      {"weekly bars",
       args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_WEEK),
       {},
       "unsupported ktype"},
      {"empty key", args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100), "",
       "page_req_key"},
      {"garbage key", args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100),
       std::string("\xff\x00zz", 4), "page_req_key"},
      {"flipped key", args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100), flipped,
       "page_req_key"},
      {"forged offset", args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100), big_offset,
       "page_req_key"},
      {"key of another request", args("HK.09988", "2026-01-05", "2026-01-09", KLType::K_1M, 100),
       key, "page_req_key"},
      {"huge key", args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100),
       std::string(100'000, '1'), "page_req_key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.a.page_req_key = c.key;
    auto r = sim_probes::request_history_kline(broker(), 1, c.a);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << r.msg;
  }
  // The genuine key still works.
  auto a = args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100);
  a.page_req_key = key;
  EXPECT_TRUE(sim_probes::request_history_kline(broker(), 1, a).ok());
}

TEST_F(SimHistoryTest, FirstPagesAreRateLimitedPerConnectionAndLaterPagesAreFree) {
  cfg_.history_rate_limit = 3;
  cfg_.history_rate_window_s = 30;
  auto a = args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 100);
  std::optional<std::string> key;
  for (int i = 0; i < 3; ++i) {
    auto r = sim_probes::request_history_kline(broker(), 1, a);
    ASSERT_TRUE(r.ok()) << i;
    key = r.page_req_key;
  }
  auto over = sim_probes::request_history_kline(broker(), 1, a);
  EXPECT_FALSE(over.ok());
  EXPECT_NE(over.msg.find("rate limit"), std::string::npos) << over.msg;
  // Later pages of a request do not count, and another connection has its own allowance.
  auto next = a;
  for (int i = 0; i < 5 && key; ++i) {
    next.page_req_key = key;
    auto r = sim_probes::request_history_kline(broker(), 1, next);
    ASSERT_TRUE(r.ok()) << r.msg;
    key = r.page_req_key;
  }
  EXPECT_TRUE(sim_probes::request_history_kline(broker(), 2, a).ok());
  clock_.advance(std::chrono::seconds{31});
  EXPECT_TRUE(sim_probes::request_history_kline(broker(), 1, a).ok());
}

// The page size is the configuration's: by default 1000 bars, otherwise [history] page_size; a
// larger max_count is refused naming the limit, and pages hold at most that many bars.
TEST_F(SimHistoryTest, APageHoldsAtMostTheConfiguredPageSize) {
  for (const int size : {opend_sim::kDefaultHistoryPageSize, 250}) {
    SCOPED_TRACE(size);
    cfg_.history_page_size = size;
    broker_.reset();
    auto a = args("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, size);
    const auto full = sim_probes::request_history_kline(broker(), 1, a);
    ASSERT_TRUE(full.ok()) << full.msg;
    EXPECT_EQ(full.data.rows(), static_cast<std::size_t>(size));  // the week holds 1650 bars
    a.max_count = size + 1;
    const auto over = sim_probes::request_history_kline(broker(), 1, a);
    EXPECT_FALSE(over.ok());
    EXPECT_EQ(over.msg, "request_history_kline: max_count must be between 1 and " +
                            std::to_string(size) + ", got " + std::to_string(size + 1));
  }
}

}  // namespace
