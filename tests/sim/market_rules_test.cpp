// The rules of the simulated markets: the tick tables a limit price must follow (and that every
// price the daemon makes follows), absurd prices and quantities refused, each market's calendar
// (Hong Kong sessions, US hours on the NYSE calendar, crypto around the clock), and bars that agree
// with the one-minute bars they cover.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "opend_sim/broker.hpp"
#include "opend_sim/calendar.hpp"
#include "opend_sim/history.hpp"
#include "opend_sim/ticks.hpp"
#include "sim_test_support.hpp"
#include "support/sim_probes.hpp"

namespace {

using futu::KLType;
using futu::OrderType;
using futu::TradeKind;
using futu::TrdEnv;
using futu::TrdSide;
using opend_sim::BarCalendar;
using opend_sim::Broker;
using opend_sim::DateTime;
using opend_sim::PriceTicks;
using opend_sim::Schedule;
using sim_test::num;
using sim_test::text;

const opend_sim::SecurityConfig& security(const opend_sim::Config& cfg, const std::string& code) {
  for (const auto& s : cfg.securities)
    if (s.code == code) return s;
  throw std::invalid_argument("no security " + code);
}

DateTime parse_time(const std::string& t) {  // "YYYY-MM-DD HH:MM:SS"
  const auto day = *opend_sim::parse_date(t.substr(0, 10));
  return DateTime{day} + std::chrono::hours{std::stoi(t.substr(11, 2))} +
         std::chrono::minutes{std::stoi(t.substr(14, 2))} +
         std::chrono::seconds{std::stoi(t.substr(17, 2))};
}

// ---- Tick tables --------------------------------------------------------------------------------

TEST(SimTickTableTest, EachMarketsTableTellsValidPricesFromOthers) {
  const opend_sim::Config cfg = opend_sim::default_config();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* code;
    double price;
    const char* refusal;  // a piece of the reason; nullptr: valid
  };
  const Case cases[] = {
      // The HKEX spread table, band by band, its edges valid in both bands they close.
      {"HK.00700", 0.01, nullptr},
      {"HK.00700", 0.009, "below the lowest price 0.01"},
      {"HK.00700", 0.249, nullptr},
      {"HK.00700", 0.25, nullptr},
      {"HK.00700", 0.251, "the tick is 0.005"},
      {"HK.00700", 0.255, nullptr},
      {"HK.00700", 0.505, "the tick is 0.01"},
      {"HK.00700", 9.99, nullptr},
      {"HK.00700", 10.01, "the tick is 0.02"},
      {"HK.00700", 19.98, nullptr},
      {"HK.00700", 20, nullptr},
      {"HK.00700", 20.02, "the tick is 0.05"},
      {"HK.00700", 99.95, nullptr},
      {"HK.00700", 100.05, "the tick is 0.1"},
      {"HK.00700", 199.9, nullptr},
      {"HK.00700", 200.1, "the tick is 0.2"},
      {"HK.00700", 350.1, "price 350.1 is off the tick: from 200 to 500 the tick is 0.2"},
      {"HK.00700", 350.1, "the nearest valid prices are 350 and 350.2"},
      {"HK.00700", 350.2, nullptr},
      {"HK.00700", 500.2, "the tick is 0.5"},
      {"HK.00700", 999.5, nullptr},
      {"HK.00700", 1000.5, "the tick is 1"},
      {"HK.00700", 2001, "the tick is 2"},
      {"HK.00700", 5002, "the tick is 5"},
      {"HK.00700", 9995, nullptr},
      {"HK.00700", 9996, "above the highest price 9995"},
      // Absurd prices.
      {"HK.00700", 5e-324, "price 5e-324 is below the lowest price 0.01"},
      {"HK.00700", 0, "price must be > 0"},
      {"HK.00700", -350.2, "price must be > 0"},
      {"HK.00700", nan, "price must be a finite number"},
      {"HK.00700", inf, "price must be a finite number"},
      {"HK.00700", 1e300, "above the highest price"},
      // US stocks: 0.0001 below a dollar, 0.01 from it.
      {"US.AAPL", 0.5001, nullptr},
      {"US.AAPL", 0.00005, "below the lowest price 0.0001"},
      {"US.AAPL", 1.001, "the tick is 0.01"},
      {"US.AAPL", 230.01, nullptr},
      {"US.AAPL", 230.015, "price 230.015 is off the tick"},
      {"US.AAPL", 2e6, "above the highest price 1000000"},
      // HK index futures by the point, crypto pairs by the cent.
      {"HK.HSI2601", 25001, nullptr},
      {"HK.HSI2601", 25000.5, "the tick is 1"},
      {"CC.BTCUSD", 95000.01, nullptr},
      {"CC.BTCUSD", 95000.015, "the tick is 0.01"},
      {"CC.BTCUSD", 0.001, "below the lowest price 0.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.price);
    const PriceTicks ticks = PriceTicks::of(security(cfg, c.code));
    const auto why = ticks.why_invalid(c.price);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(why.has_value()) << *why;
      EXPECT_EQ(ticks.round(c.price), c.price);
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
    }
  }
}

TEST(SimTickTableTest, NeighbouringPricesStepByTheTickOfTheirBand) {
  const PriceTicks hk = PriceTicks::of(security(opend_sim::default_config(), "HK.00700"));
  struct Case {
    double price, below, above, tick;
  };
  const Case cases[] = {
      {0.25, 0.249, 0.255, 0.005}, {10, 9.99, 10.02, 0.02},     {20, 19.98, 20.05, 0.05},
      {350.2, 350, 350.4, 0.2},    {500, 499.8, 500.5, 0.5},    {1000, 999.5, 1001, 1},
      {5000, 4998, 5005, 5},       {0.011, 0.01, 0.012, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    const auto at = hk.index_of(c.price);
    EXPECT_EQ(hk.price_at(at), c.price);
    EXPECT_EQ(hk.price_at(at - 1), c.below);
    EXPECT_EQ(hk.price_at(at + 1), c.above);
    EXPECT_EQ(hk.tick_at(c.price), c.tick);
  }
  EXPECT_EQ(hk.price_at(0), 0.01);
  EXPECT_EQ(hk.price_at(hk.last_index()), 9995);
  EXPECT_EQ(hk.price_at(hk.last_index() + 5), 9995);
  EXPECT_EQ(hk.round(350.13), 350.2);
  EXPECT_EQ(hk.round(19.991), 20);
  EXPECT_EQ(hk.round(1e9), 9995);
  EXPECT_EQ(hk.round(5e-324), 0.01);
}

class SimMarketRulesTest : public ::testing::Test {
 protected:
  SimMarketRulesTest() : clock_(sim_test::at(2026, 1, 14, 10, 30)) {
    cfg_.place_limit = {};
    cfg_.modify_limit = {};
  }

  Broker& broker() {
    if (!broker_) broker_ = std::make_unique<Broker>(cfg_, clock_.clock());
    return *broker_;
  }

  static futu::PlaceOrderArgs order(std::string code, double qty, double price,
                                    TrdEnv env = TrdEnv::SIMULATE,
                                    OrderType type = OrderType::NORMAL,
                                    TrdSide side = TrdSide::BUY) {
    return {price, qty, std::move(code), side, type, env};
  }

  static futu::HistoryKlineArgs args(std::string code, std::string start, std::string end,
                                     KLType k) {
    futu::HistoryKlineArgs a;
    a.code = std::move(code);
    a.start = std::move(start);
    a.end = std::move(end);
    a.ktype = k;
    a.max_count = 1000;
    return a;
  }

  // Every bar of a request, its pages joined.
  futu::ResultTable history(futu::HistoryKlineArgs a) {
    std::vector<futu::ResultTable> pages;
    for (int guard = 0; guard < 1000; ++guard) {
      auto r = sim_probes::request_history_kline(broker(), ++who_, a);
      EXPECT_TRUE(r.ok()) << r.msg;
      if (!r.ok()) break;
      pages.push_back(std::move(r.data));
      if (!r.page_req_key) break;
      a.page_req_key = r.page_req_key;
    }
    return futu::ResultTable::concat(std::move(pages));
  }

  opend_sim::Config cfg_ = opend_sim::default_config();
  sim_test::TestClock clock_;
  std::unique_ptr<Broker> broker_;
  std::uint64_t who_ = 0;
};

TEST_F(SimMarketRulesTest, PlacementsOffTheTickTableOrAbsurdAreRefusedNamingWhy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    TradeKind market;
    futu::PlaceOrderArgs args;
    const char* message;
  };
  const Case cases[] = {
      {"HK price off the 0.2 tick", TradeKind::SECURITIES, order("HK.00700", 100, 350.1),
       "price 350.1 is off the tick: from 200 to 500 the tick is 0.2 (HKEX spread table)"},
      {"HK price off the 0.05 tick", TradeKind::SECURITIES, order("HK.09988", 100, 80.01),
       "the tick is 0.05"},
      {"a subnormal price", TradeKind::SECURITIES, order("HK.00700", 100, 5e-324),
       "price 5e-324 is below the lowest price 0.01"},
      {"a price above the table", TradeKind::SECURITIES, order("HK.00700", 100, 12000),
       "price 12000 is above the highest price 9995"},
      {"an infinite price", TradeKind::SECURITIES, order("HK.00700", 100, inf),
       "price must be a finite number"},
      {"US price off the cent", TradeKind::SECURITIES, order("US.AAPL", 1, 230.001),
       "the tick is 0.01 (US tick table)"},
      {"futures price off the point", TradeKind::FUTURES, order("HK.HSI2601", 1, 25000.5),
       "the tick is 1"},
      {"crypto price off the cent", TradeKind::CRYPTO,
       order("CC.BTCUSD", 0.001, 95000.005, TrdEnv::REAL), "the tick is 0.01"},
      {"a market order with a NaN price", TradeKind::SECURITIES,
       order("HK.00700", 100, nan, TrdEnv::SIMULATE, OrderType::MARKET), "finite number"},
      {"a market order with a negative price", TradeKind::SECURITIES,
       order("HK.00700", 100, -1, TrdEnv::SIMULATE, OrderType::MARKET), "finite number >= 0"},
      // Quantities.
      {"a subnormal quantity", TradeKind::SECURITIES, order("HK.00700", 5e-324, 350.2),
       "not a whole number of shares"},
      {"a quantity above any book", TradeKind::SECURITIES, order("HK.00700", 1e300, 350.2),
       "too large"},
      {"half a lot", TradeKind::SECURITIES, order("HK.00700", 50, 350.2), "lot size 100"},
      {"a NaN quantity", TradeKind::CRYPTO, order("CC.BTCUSD", nan, 95000, TrdEnv::REAL),
       "qty must be a finite number > 0"},
      {"crypto below its quantity step", TradeKind::CRYPTO,
       order("CC.BTCUSD", 5e-324, 95000, TrdEnv::REAL), "not a multiple of 1e-05"},
  };
  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = broker().place_order(c.market, c.args);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << r.msg;
  }
  EXPECT_TRUE(broker().order_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE).data.empty());
  EXPECT_TRUE(broker().take_events().empty()) << "a push for a refused order";
}

// Every price the daemon makes is one a client may place at: book levels, quotes and bars, also
// for a stock whose price wanders across the bands of the spread table.
TEST_F(SimMarketRulesTest, EveryPriceTheDaemonMakesIsOnItsTickTable) {
  opend_sim::SecurityConfig wild;
  wild.code = "HK.08888";
  wild.name = "WILD";
  wild.lot_size = 1000;
  wild.price = 10.0;  // the edge of the 0.01 and 0.02 bands
  wild.volatility = 0.02;
  cfg_.securities.push_back(wild);
  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  std::vector<std::string> codes;
  for (const auto& s : cfg_.securities) codes.push_back(s.code);
  ASSERT_TRUE(
      broker().subscribe(1, codes, {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, {}).ok());
  bool crossed = false;
  for (int step = 0; step < 300; ++step) {
    clock_.advance(std::chrono::seconds(20));
    broker().step();
    (void)broker().take_events();
    for (const auto& s : cfg_.securities) {
      SCOPED_TRACE(testing::Message() << s.code << " step " << step);
      const PriceTicks ticks = PriceTicks::of(s);
      const auto q = *broker().quote(s.code);
      for (const char* col :
           {"last_price", "open_price", "high_price", "low_price", "prev_close_price"}) {
        const auto why = ticks.why_invalid(num(q, col));
        ASSERT_FALSE(why) << col << ": " << *why;
      }
      const double last = num(q, "last_price");
      EXPECT_EQ(num(q, "price_spread"), ticks.tick_at(last));
      const auto book = *broker().order_book(s.code);
      ASSERT_FALSE(book.Ask.empty());
      ASSERT_FALSE(book.Bid.empty());
      EXPECT_EQ(book.Bid[0].price, last);
      EXPECT_EQ(book.Ask[0].price, ticks.price_at(ticks.index_of(last) + 1));
      for (const auto* side : {&book.Bid, &book.Ask})
        for (std::size_t i = 0; i < side->size(); ++i) {
          const auto why = ticks.why_invalid((*side)[i].price);
          ASSERT_FALSE(why) << "level " << i << ": " << *why;
          if (i > 0) {
            const auto a = ticks.index_of((*side)[i - 1].price);
            const auto b = ticks.index_of((*side)[i].price);
            ASSERT_EQ(std::llabs(a - b), 1) << "levels " << i - 1 << " and " << i << " are not "
                                            << "neighbouring prices";
          }
        }
      // The wild stock's book spans an edge of the spread table's bands.
      if (s.code == wild.code)
        for (double edge : {0.25, 0.5, 10.0, 20.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0})
          crossed = crossed || (book.Bid.back().price < edge && edge < book.Ask.back().price);
      // The best ask can be bought at, as quoted.
      if (step % 50 == 0) {
        const TradeKind market = s.kind == opend_sim::SecurityKind::FUTURE ? TradeKind::FUTURES
                                 : s.kind == opend_sim::SecurityKind::CRYPTO
                                     ? TradeKind::CRYPTO
                                     : TradeKind::SECURITIES;
        const double qty = s.kind == opend_sim::SecurityKind::STOCK ? s.lot_size : 1;
        const auto r = broker().place_order(
            market, order(s.code, s.kind == opend_sim::SecurityKind::CRYPTO ? 0.001 : qty,
                          book.Ask[0].price, TrdEnv::REAL));
        ASSERT_TRUE(r.ok()) << r.msg;
      }
    }
  }
  EXPECT_TRUE(crossed) << "the wild stock's book never spanned two bands";
  // Bars of every kind too.
  for (const auto& s : cfg_.securities) {
    const PriceTicks ticks = PriceTicks::of(s);
    for (KLType k : {KLType::K_1M, KLType::K_60M, KLType::K_DAY}) {
      SCOPED_TRACE(testing::Message() << s.code << " " << futu::to_string(k));
      const auto bars = history(args(s.code, "2026-01-05", "2026-01-13", k));
      ASSERT_GT(bars.rows(), 0u);
      for (std::size_t r = 0; r < bars.rows(); ++r)
        for (const char* col : {"open", "close", "high", "low", "last_close"}) {
          const auto why = ticks.why_invalid(num(bars, col, r));
          ASSERT_FALSE(why) << col << " of " << text(bars, "time_key", r) << ": " << *why;
        }
    }
  }
}

// ---- Calendars ---------------------------------------------------------------------------------

TEST(SimScheduleTest, UsTimesAreNewYorksWithDaylightSaving) {
  struct Case {
    const char* hong_kong;
    const char* new_york;
  };
  const Case cases[] = {
      {"2026-01-14 22:30:00", "2026-01-14 09:30:00"},  // winter: 13 hours behind
      {"2026-07-14 21:30:00", "2026-07-14 09:30:00"},  // summer: 12 hours behind
      // Daylight saving begins 2026-03-08 02:00 (07:00 UTC, 15:00 in Hong Kong) ...
      {"2026-03-08 14:59:00", "2026-03-08 01:59:00"},
      {"2026-03-08 15:00:00", "2026-03-08 03:00:00"},
      // ... and ends 2026-11-01 02:00 daylight time (06:00 UTC, 14:00 in Hong Kong).
      {"2026-11-01 13:59:00", "2026-11-01 01:59:00"},
      {"2026-11-01 14:00:00", "2026-11-01 01:00:00"},
      {"2026-01-15 05:00:00", "2026-01-14 16:00:00"},  // the US close, the next HK morning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hong_kong);
    const DateTime t = parse_time(c.hong_kong);
    EXPECT_EQ(opend_sim::format_datetime(opend_sim::market_time(Schedule::US, t)), c.new_york);
    EXPECT_EQ(opend_sim::market_time(Schedule::HK, t), t);
    EXPECT_EQ(opend_sim::market_time(Schedule::ALWAYS, t), t);
  }
}

TEST(SimScheduleTest, EachScheduleHasItsDaysAndSessions) {
  struct Case {
    Schedule schedule;
    int minutes;
    int per_day;
    const char* day;          // a trading day
    const char* first_stamp;  // its first bar
    const char* last_stamp;   // its last bar
    const char* next_stamp;   // the bar after it
  };
  const Case cases[] = {
      {Schedule::HK, 1, 330, "2026-01-16", "2026-01-16 09:31:00", "2026-01-16 16:00:00",
       "2026-01-19 09:31:00"},
      // Monday 2026-01-19 is Martin Luther King Jr. Day, Good Friday 2026-04-03: the NYSE is shut.
      {Schedule::US, 1, 390, "2026-01-16", "2026-01-16 09:31:00", "2026-01-16 16:00:00",
       "2026-01-20 09:31:00"},
      {Schedule::US, 60, 7, "2026-04-02", "2026-04-02 10:30:00", "2026-04-02 16:00:00",
       "2026-04-06 10:30:00"},
      {Schedule::US, 0, 1, "2025-12-24", "2025-12-24 00:00:00", "2025-12-24 00:00:00",
       "2025-12-26 00:00:00"},
      // Crypto: every day, the last bar ending at midnight.
      {Schedule::ALWAYS, 1, 1440, "2026-01-17", "2026-01-17 00:01:00", "2026-01-18 00:00:00",
       "2026-01-18 00:01:00"},
      {Schedule::ALWAYS, 0, 1, "2026-01-17", "2026-01-17 00:00:00", "2026-01-17 00:00:00",
       "2026-01-18 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << opend_sim::to_string(c.schedule) << " " << c.minutes << " " << c.day);
    const BarCalendar cal(c.minutes, c.schedule);
    EXPECT_EQ(cal.bars_per_day(), c.per_day);
    const auto day = *opend_sim::parse_date(c.day);
    const auto first = cal.first_index_from(day);
    const auto last = cal.last_index_until(day);
    EXPECT_EQ(last - first + 1, c.per_day);
    EXPECT_EQ(opend_sim::format_datetime(cal.stamp(first)), c.first_stamp);
    EXPECT_EQ(opend_sim::format_datetime(cal.stamp(last)), c.last_stamp);
    EXPECT_EQ(opend_sim::format_datetime(cal.stamp(last + 1)), c.next_stamp);
    EXPECT_EQ(cal.day_of(first), day);
    EXPECT_EQ(cal.first_index_from(cal.day_of(last + 1)), last + 1);
  }
  // The holidays of the table, weekends not among them.
  for (const auto& h : opend_sim::kNyseHolidays) {
    const opend_sim::Days d{std::chrono::year{h.year} / h.month / h.day};
    EXPECT_TRUE(opend_sim::is_nyse_holiday(d)) << opend_sim::format_day(d);
    const std::chrono::weekday wd{d};
    EXPECT_NE(wd, std::chrono::Saturday) << opend_sim::format_day(d);
    EXPECT_NE(wd, std::chrono::Sunday) << opend_sim::format_day(d);
  }
  EXPECT_FALSE(opend_sim::is_nyse_holiday(*opend_sim::parse_date("2026-01-20")));
  // Trading days number every day of the schedule once: over 2015-2027 for the US.
  const BarCalendar us(0, Schedule::US);
  std::int64_t expected = us.trading_day_on_or_after(*opend_sim::parse_date("2015-01-01"));
  for (auto d = *opend_sim::parse_date("2015-01-01"); d < *opend_sim::parse_date("2028-01-01");
       d += std::chrono::days{1}) {
    if (!us.is_trading_day(d)) continue;
    ASSERT_EQ(us.trading_day_on_or_after(d), expected) << opend_sim::format_day(d);
    ASSERT_EQ(us.trading_day_on_or_before(d), expected) << opend_sim::format_day(d);
    ASSERT_EQ(us.day_of_trading_day(expected), d) << opend_sim::format_day(d);
    ++expected;
  }
}

// The last bar available and the bar in progress at every minute of a trading day (and the
// day after a non-trading one), for every schedule and bar length, against the definition: the
// day's bars whose end has passed, counted one by one.
TEST(SimScheduleTest, TheBarsAvailableAtEveryMinuteOfADayFollowTheirEnds) {
  const struct {
    Schedule schedule;
    const char* day;  // a trading day after a trading day
  } days[] = {{Schedule::HK, "2026-01-14"},
              {Schedule::US, "2026-01-14"},
              {Schedule::ALWAYS, "2026-01-14"},
              {Schedule::HK, "2026-01-19"}};
  for (const auto& d : days) {
    for (int minutes : {1, 3, 5, 15, 30, 60}) {
      SCOPED_TRACE(testing::Message()
                   << opend_sim::to_string(d.schedule) << " " << minutes << " " << d.day);
      const BarCalendar cal(minutes, d.schedule);
      const auto day = *opend_sim::parse_date(d.day);
      const std::int64_t first = cal.first_index_from(day);
      for (int m = 0; m < 1440; ++m) {
        int ended = 0;
        while (ended < cal.bars_per_day() && cal.end_of_day_bar(ended) <= m) ++ended;
        const std::int64_t expected = ended > 0 ? first + ended - 1 : first - 1;
        for (int s : {0, 30}) {
          const DateTime now = DateTime{day} + std::chrono::minutes{m} + std::chrono::seconds{s};
          ASSERT_EQ(cal.last_available(now), expected) << "minute " << m << " second " << s;
          // The bar in progress while a session runs (past its open), else the last available.
          const bool running = ended < cal.bars_per_day() && m >= cal.begin_of_day_bar(ended) &&
                               (m > cal.begin_of_day_bar(ended) || s > 0);
          ASSERT_EQ(cal.current(now), running ? expected + 1 : expected)
              << "minute " << m << " second " << s;
        }
      }
    }
  }
}

// History and the bars in progress follow each security's market: US stocks in New York hours
// on the NYSE calendar, crypto every day around the clock, HK stocks their own sessions.
TEST_F(SimMarketRulesTest, BarsFollowTheCalendarOfTheirMarket) {
  clock_.set(sim_test::at(2026, 1, 21, 23, 0, 30));  // Hong Kong; New York 10:00:30 the same day
  struct Case {
    const char* code;
    KLType ktype;
    const char* start;
    const char* end;
    std::size_t rows;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"US.AAPL", KLType::K_1M, "2026-01-16", "2026-01-20", 780, "2026-01-16 09:31:00",
       "2026-01-20 16:00:00"},
      {"US.AAPL", KLType::K_DAY, "2026-01-12", "2026-01-25", 7, "2026-01-12 00:00:00",
       "2026-01-21 00:00:00"},
      // Today's bars so far: 09:31 .. 10:00 New York time.
      {"US.MSFT", KLType::K_1M, "2026-01-21", "2026-01-21", 30, "2026-01-21 09:31:00",
       "2026-01-21 10:00:00"},
      {"CC.BTCUSD", KLType::K_1M, "2026-01-17", "2026-01-17", 1440, "2026-01-17 00:01:00",
       "2026-01-18 00:00:00"},
      {"CC.ETHUSD", KLType::K_DAY, "2026-01-12", "2026-01-25", 10, "2026-01-12 00:00:00",
       "2026-01-21 00:00:00"},
      {"HK.00700", KLType::K_1M, "2026-01-16", "2026-01-19", 660, "2026-01-16 09:31:00",
       "2026-01-19 16:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.code << " " << futu::to_string(c.ktype) << " " << c.start << ".." << c.end);
    const auto bars = history(args(c.code, c.start, c.end, c.ktype));
    ASSERT_EQ(bars.rows(), c.rows);
    EXPECT_EQ(text(bars, "time_key", 0), c.first);
    EXPECT_EQ(text(bars, "time_key", bars.rows() - 1), c.last);
  }
  // The bars in progress: New York's 10:01 bar for a US stock, the 23:01 bar for crypto, and for
  // HK the day's last bar (its market closed hours ago).
  const struct {
    const char* code;
    const char* stamp;
  } current[] = {{"US.AAPL", "2026-01-21 10:01:00"},
                 {"CC.BTCUSD", "2026-01-21 23:01:00"},
                 {"HK.00700", "2026-01-21 16:00:00"}};
  for (const auto& c : current) {
    SCOPED_TRACE(c.code);
    const auto r = broker().get_cur_kline(c.code, 1, futu::SubType::K_1M, futu::AuType::QFQ);
    ASSERT_TRUE(r.ok()) << r.msg;
    EXPECT_EQ(text(r.data, "time_key"), c.stamp);
  }
}

// Crypto trades around the clock: on a Sunday night its quote moves and a marketable order fills.
TEST_F(SimMarketRulesTest, CryptoTradesOnASundayNight) {
  clock_.set(sim_test::at(2026, 1, 18, 3, 0));
  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  const double before = num(*broker().quote("CC.BTCUSD"), "last_price");
  bool moved = false;
  for (int i = 0; i < 50 && !moved; ++i) {
    clock_.advance(std::chrono::seconds(1));
    broker().step();
    moved = num(*broker().quote("CC.BTCUSD"), "last_price") != before;
  }
  EXPECT_TRUE(moved);
  const double ask = broker().order_book("CC.BTCUSD")->Ask.at(0).price;
  const auto r =
      broker().place_order(TradeKind::CRYPTO, order("CC.BTCUSD", 0.001, ask, TrdEnv::REAL));
  ASSERT_TRUE(r.ok()) << r.msg;
  const auto orders = broker().order_list_query(TradeKind::CRYPTO, TrdEnv::REAL).data;
  ASSERT_EQ(orders.rows(), 1u);
  EXPECT_EQ(text(orders, "order_status"), "FILLED_ALL");
}

// With trade_in_sessions, each market moves and matches only in its sessions: HK stocks in Hong
// Kong's, US stocks in New York's on the NYSE calendar, crypto always. Outside them a marketable
// limit order rests (and fills when the market opens) and a market order is refused.
TEST_F(SimMarketRulesTest, WithSessionsEachMarketTradesOnlyInItsOwn) {
  cfg_.trade_in_sessions = true;
  struct Case {
    const char* clock;  // Hong Kong
    const char* code;
    bool open;
  };
  const Case cases[] = {
      {"2026-01-14 10:30:00", "HK.00700", true},
      {"2026-01-14 12:30:00", "HK.00700", false},  // the lunch break
      {"2026-01-17 10:30:00", "HK.00700", false},  // Saturday
      {"2026-01-14 10:30:00", "US.AAPL", false},   // 21:30 in New York
      {"2026-01-14 23:00:00", "US.AAPL", true},    // 10:00 in New York
      {"2026-01-19 23:00:00", "US.AAPL", false},   // Martin Luther King Jr. Day
      {"2026-07-14 22:00:00", "US.AAPL", true},    // 10:00 in New York in summer
      {"2026-07-15 04:30:00", "US.AAPL", false},   // 16:30 in New York in summer
      {"2026-01-18 03:00:00", "CC.BTCUSD", true},  // a Sunday night
      {"2026-01-17 12:30:00", "HK.HSI2601", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " at " << c.clock);
    clock_.set(parse_time(c.clock));
    broker_.reset();
    ASSERT_TRUE(broker().unlock_trade("123456").ok());
    const auto& sec = security(cfg_, c.code);
    EXPECT_EQ(opend_sim::trades_at(opend_sim::schedule_of(sec), clock_.now()), c.open);
    const TradeKind market = sec.kind == opend_sim::SecurityKind::FUTURE   ? TradeKind::FUTURES
                             : sec.kind == opend_sim::SecurityKind::CRYPTO ? TradeKind::CRYPTO
                                                                           : TradeKind::SECURITIES;
    const double qty = sec.kind == opend_sim::SecurityKind::CRYPTO ? 0.001 : sec.lot_size;
    const double ask = broker().order_book(c.code)->Ask.at(0).price;
    const double last = num(*broker().quote(c.code), "last_price");
    const auto lim = broker().place_order(market, order(c.code, qty, ask, TrdEnv::REAL));
    ASSERT_TRUE(lim.ok()) << lim.msg;
    const auto id = text(lim.data, "order_id");
    auto status = [&] {
      const auto t = broker().order_list_query(market, TrdEnv::REAL).data;
      for (std::size_t r = 0; r < t.rows(); ++r)
        if (text(t, "order_id", r) == id) return text(t, "order_status", r);
      return std::string("(none)");
    };
    EXPECT_EQ(status(), c.open ? "FILLED_ALL" : "SUBMITTED");
    const auto mkt =
        broker().place_order(market, order(c.code, qty, 0, TrdEnv::REAL, OrderType::MARKET));
    EXPECT_EQ(mkt.ok(), c.open) << mkt.msg;
    if (!c.open) {
      EXPECT_NE(mkt.msg.find("is closed"), std::string::npos) << mkt.msg;
    }
    bool moved = false;
    for (int i = 0; i < 30; ++i) {
      clock_.advance(std::chrono::seconds(1));
      broker().step();
      moved = moved || num(*broker().quote(c.code), "last_price") != last;
    }
    EXPECT_EQ(moved, c.open);
    if (!c.open) {
      EXPECT_EQ(status(), "SUBMITTED");
    }
  }
  // A resting order fills once its market opens: Monday's HK morning after a Saturday placement.
  clock_.set(sim_test::at(2026, 1, 17, 10, 30));
  broker_.reset();
  const double ask = broker().order_book("HK.00700")->Ask.at(0).price;
  const double above = PriceTicks::of(security(cfg_, "HK.00700")).round(ask * 1.1);
  const auto r = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, above));
  ASSERT_TRUE(r.ok()) << r.msg;
  clock_.set(sim_test::at(2026, 1, 19, 9, 30, 5));
  broker().step();
  const auto t = broker().order_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE).data;
  ASSERT_EQ(t.rows(), 1u);
  EXPECT_EQ(text(t, "order_status"), "FILLED_ALL");
}

// ---- Bars that agree -----------------------------------------------------------------------

// A day bar (and any longer bar) is the one-minute bars of its interval taken together: open of
// the first, close of the last, the highest high, the lowest low, the summed volume and turnover.
TEST_F(SimMarketRulesTest, LongerBarsAreTheirMinuteBarsTakenTogether) {
  struct Case {
    const char* code;
    const char* day;
    KLType ktype;
  };
  const Case cases[] = {
      {"HK.00700", "2026-01-13", KLType::K_DAY},
      {"HK.00005", "2026-01-12", KLType::K_DAY},
      {"HK.HSImain", "2026-01-13", KLType::K_DAY},
      {"US.AAPL", "2026-01-13", KLType::K_DAY},
      {"CC.BTCUSD", "2026-01-11", KLType::K_DAY},
      {"HK.00700", "2026-01-13", KLType::K_5M},
      {"HK.09988", "2026-01-13", KLType::K_60M},
      {"US.MSFT", "2026-01-12", KLType::K_30M},
      // Today, at 10:30: the day bar holds the minute bars ended so far.
      {"HK.00700", "2026-01-14", KLType::K_DAY},
      {"CC.ETHUSD", "2026-01-14", KLType::K_DAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.day << " " << futu::to_string(c.ktype));
    const auto longer = history(args(c.code, c.day, c.day, c.ktype));
    const auto minutes = history(args(c.code, c.day, c.day, KLType::K_1M));
    ASSERT_GT(longer.rows(), 0u);
    ASSERT_GE(minutes.rows(), longer.rows());
    std::size_t m = 0;
    for (std::size_t r = 0; r < longer.rows(); ++r) {
      SCOPED_TRACE(text(longer, "time_key", r));
      const bool day = c.ktype == KLType::K_DAY;
      // The minute bars of this bar: those ending by its end (a day bar: the whole day's).
      const std::size_t begin = m;
      while (m < minutes.rows() &&
             (day || text(minutes, "time_key", m) <= text(longer, "time_key", r)))
        ++m;
      ASSERT_GT(m, begin);
      double high = num(minutes, "high", begin), low = num(minutes, "low", begin);
      std::int64_t volume = 0, cents = 0;
      for (std::size_t i = begin; i < m; ++i) {
        high = std::max(high, num(minutes, "high", i));
        low = std::min(low, num(minutes, "low", i));
        volume += minutes.at(i, "volume").as_int();
        cents += std::llround(num(minutes, "turnover", i) * 100);
      }
      EXPECT_EQ(num(longer, "open", r), num(minutes, "open", begin));
      EXPECT_EQ(num(longer, "close", r), num(minutes, "close", m - 1));
      EXPECT_EQ(num(longer, "high", r), high);
      EXPECT_EQ(num(longer, "low", r), low);
      EXPECT_EQ(longer.at(r, "volume").as_int(), volume);
      EXPECT_EQ(std::llround(num(longer, "turnover", r) * 100), cents);
      if (r > 0) {
        EXPECT_EQ(num(longer, "last_close", r), num(longer, "close", r - 1));
      }
    }
    EXPECT_EQ(m, minutes.rows());
  }
}

// The day bar in progress (Qot_GetKL) is today's minute bars so far, as history serves them.
TEST_F(SimMarketRulesTest, TheDayBarInProgressIsTodaysMinuteBarsSoFar) {
  const auto day = broker().get_cur_kline("HK.00700", 1, futu::SubType::K_DAY, futu::AuType::QFQ);
  ASSERT_TRUE(day.ok()) << day.msg;
  EXPECT_EQ(text(day.data, "time_key"), "2026-01-14 00:00:00");
  const auto minutes = history(args("HK.00700", "2026-01-14", "2026-01-14", KLType::K_1M));
  ASSERT_EQ(minutes.rows(), 60u);  // 09:31 .. 10:30
  std::int64_t volume = 0;
  for (std::size_t i = 0; i < minutes.rows(); ++i) volume += minutes.at(i, "volume").as_int();
  EXPECT_EQ(day.data.at(0, "volume").as_int(), volume);
  EXPECT_EQ(num(day.data, "close"), num(minutes, "close", minutes.rows() - 1));
  EXPECT_EQ(num(day.data, "open"), num(minutes, "open", 0));
}

}  // namespace
