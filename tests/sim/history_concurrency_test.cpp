// History pages are made outside the broker's lock, while the market steps, and ahead of their
// request on the daemon's history worker: they must come out the same as with a still market (the
// price model behind them never changes) and as when made at request time, and race-free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opend_sim/broker.hpp"
#include "opend_sim/history.hpp"
#include "sim_test_support.hpp"
#include "support/sim_probes.hpp"

namespace {

using futu::HistoryKlineArgs;
using futu::KLType;
using opend_sim::Broker;
using opend_sim::HistoryAnswers;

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
      const auto table = sim_probes::request_history_kline(broker, who, p);
      EXPECT_TRUE(table.ok()) << table.msg;
      const std::string expected =
          sim_test::protobuf_page_frame(9, p.code, table.data, table.page_req_key);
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

// ---- Pages made ahead -------------------------------------------------------------------------

HistoryKlineArgs query(std::string code, std::string start, std::string end, KLType k,
                       int max_count) {
  HistoryKlineArgs a;
  a.code = std::move(code);
  a.start = std::move(start);
  a.end = std::move(end);
  a.ktype = k;
  a.max_count = max_count;
  return a;
}

// The queries of the tests below: minute, hour and day bars, a last page with and without a key,
// a range that ends at the clock.
struct Query {
  const char* what;
  HistoryKlineArgs args;
};
std::vector<Query> queries() {
  return {
      {"a week of minute bars by 700, a short last page",
       query("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 700)},
      {"a day by 165, a full last page without a key",
       query("HK.09988", "2026-01-13", "2026-01-13", KLType::K_1M, 165)},
      {"hour bars one by one", query("US.AAPL", "2026-01-12", "2026-01-14", KLType::K_60M, 1)},
      {"day bars of a main-contract code",
       query("HK.HSImain", "2025-06-01", "2026-01-31", KLType::K_DAY, 40)},
      {"today's minute bars up to the clock",
       query("CC.BTCUSD", "2026-01-14", "2026-01-14", KLType::K_1M, 250)},
  };
}

// Plays requests against a HistoryAnswers the way a daemon's io thread does (each request planned
// by the planner, at the test's clock) and checks that every answer is, byte for byte, the frame
// written at request time.
class PagesAhead {
 public:
  // (No frames kept by default: the counts of pages made ahead below are those of fresh queries.)
  explicit PagesAhead(HistoryAnswers::Limits limits = {16, 2, 0}) : answers_(limits) {
    for (const auto& sec : cfg_.securities) {
      auto& model =
          models_.emplace(sec.code, std::make_shared<opend_sim::PriceModel>(sec, cfg_.seed))
              .first->second;
      if (!sec.main_code.empty()) models_.emplace(sec.main_code, model);
    }
  }

  // One request of a query on a connection; its key is kept for the query's next request. False
  // once the query has had its last page.
  bool request(std::uint64_t connection, HistoryKlineArgs& a) {
    const opend_sim::HistoryPage page = opend_sim::plan_history_page(a, now_, 7, {});
    EXPECT_TRUE(page.ok()) << page.msg;
    if (!page.ok()) return false;
    const opend_sim::PriceModel& model = *models_.at(a.code);
    // Serials one after the other, as a client numbers its requests, with a jump now and then
    // across the sizes of their encoding; answers into an empty buffer, as the daemon writes
    // them, and now and then behind other bytes.
    serial_ += answered % 5 == 4 ? 0x3fff : 1;
    const std::uint64_t serial = serial_;
    std::string got, want;
    if (answered % 3 == 2) got = want = "before";
    EXPECT_TRUE(answers_.append_page_frame(got, connection, serial, a.code, model, page).ok());
    EXPECT_TRUE(opend_sim::append_kline_page_frame(want, serial, a.code, model, page).ok());
    EXPECT_TRUE(got == want) << a.code << " page at bar " << page.first << " on " << connection
                             << ": first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
    ++answered;
    a.page_req_key = page.page_req_key;
    return page.page_req_key.has_value();
  }

  HistoryAnswers& answers() { return answers_; }
  void advance(std::chrono::minutes m) { now_ += m; }
  std::size_t answered = 0;

 private:
  opend_sim::Config cfg_ = opend_sim::default_config();
  std::map<std::string, std::shared_ptr<const opend_sim::PriceModel>> models_;
  opend_sim::DateTime now_ = sim_test::at(2026, 1, 14, 10, 30);
  std::uint64_t serial_ = 120;
  HistoryAnswers answers_;  // destroyed first: it reads the models
};

TEST(SimHistoryAheadTest, AQueryPagedThroughIsAnsweredFromPagesMadeAheadWithTheSameBytes) {
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "pages made ahead" : "no page made ahead");
    PagesAhead p(HistoryAnswers::Limits{16, ahead ? 2u : 0u, 0});
    std::uint64_t connection = 0;
    std::size_t later_pages = 0;
    for (auto& q : queries()) {
      SCOPED_TRACE(q.what);
      ++connection;
      bool more = true;
      for (int guard = 0; more && guard < 100; ++guard) {
        sim_probes::wait_idle(p.answers());  // the next page is ready when it is asked for
        more = p.request(connection, q.args);
        later_pages += guard > 0 ? 1 : 0;
      }
      EXPECT_FALSE(more);
    }
    ASSERT_GT(later_pages, 15u);
    const auto counts = p.answers().counts();
    EXPECT_EQ(counts.answered_ahead, ahead ? later_pages : 0u);
    EXPECT_EQ(counts.made_ahead, counts.answered_ahead);
  }
}

// A prepared page answers only the very page it was made for: another query, another max_count,
// a clock that moved on, a closed connection all get pages made at request time (same bytes).
TEST(SimHistoryAheadTest, APageMadeAheadServesOnlyTheRequestPlannedToIt) {
  auto week = [] { return query("HK.00700", "2026-01-05", "2026-01-09", KLType::K_1M, 700); };
  auto days = [] { return query("HK.HSImain", "2025-06-01", "2026-01-31", KLType::K_DAY, 40); };
  {
    SCOPED_TRACE("two queries interleaved on one connection");
    PagesAhead p;
    auto a = week(), b = days();
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
      sim_probes::wait_idle(p.answers());
      if (more_a) more_a = p.request(1, a);
      sim_probes::wait_idle(p.answers());
      if (more_b) more_b = p.request(1, b);
    }
    // Only b's last pages, after a had ended, followed each other.
    EXPECT_EQ(p.answers().counts().answered_ahead, 5u - 3u);
  }
  {
    SCOPED_TRACE("the same bars asked by another query on the same connection");
    PagesAhead p;
    // From Sunday: the same bars, pages and sizes, but other page keys.
    auto a = week();
    auto b = query("HK.00700", "2026-01-04", "2026-01-09", KLType::K_1M, 700);
    EXPECT_TRUE(p.request(1, a));
    sim_probes::wait_idle(p.answers());
    EXPECT_TRUE(p.request(1, b));
    sim_probes::wait_idle(p.answers());
    EXPECT_TRUE(p.request(1, b));  // a's second page carries a's key: made at request time
    sim_probes::wait_idle(p.answers());
    EXPECT_FALSE(p.request(1, b));  // the last page carries no key: a's serves
    EXPECT_EQ(p.answers().counts().answered_ahead, 1u);
  }
  {
    SCOPED_TRACE("the same query on two connections");
    PagesAhead p;
    auto a = week(), b = week();
    while (p.request(1, a) | p.request(2, b)) sim_probes::wait_idle(p.answers());
    EXPECT_EQ(p.answers().counts().answered_ahead, 4u);
  }
  {
    SCOPED_TRACE("a later page asked with another max_count");
    PagesAhead p;
    auto a = days();
    p.request(1, a);
    sim_probes::wait_idle(p.answers());
    a.max_count = 30;
    while (p.request(1, a)) sim_probes::wait_idle(p.answers());
    // The two pages made for 40 rows are dropped; every later page was made ahead.
    const auto counts = p.answers().counts();
    EXPECT_GT(counts.answered_ahead, 2u);
    EXPECT_EQ(counts.answered_ahead + 2, counts.made_ahead);
  }
  {
    SCOPED_TRACE("the clock moves on while a range that ends now is paged");
    PagesAhead p;
    auto a = query("CC.BTCUSD", "2026-01-14", "2026-01-14", KLType::K_1M, 25);  // 60 bars
    EXPECT_TRUE(p.request(1, a));
    sim_probes::wait_idle(p.answers());
    EXPECT_TRUE(p.request(1, a));
    sim_probes::wait_idle(p.answers());
    p.advance(std::chrono::minutes{7});  // the last page now holds 17 bars, not 10
    EXPECT_FALSE(p.request(1, a));
    EXPECT_EQ(p.answers().counts().made_ahead, 2u);
    EXPECT_EQ(p.answers().counts().answered_ahead, 1u);
  }
  {
    SCOPED_TRACE("a connection closed mid-query, the query taken up again");
    PagesAhead p;
    auto a = week(), b = week();
    p.request(1, a);
    sim_probes::wait_idle(p.answers());
    p.answers().forget(1);
    p.request(1, a);  // made at request time
    EXPECT_EQ(p.answers().counts().answered_ahead, 0u);
    p.request(2, b);
    p.answers().forget(2);  // while its next page may be being made
    p.request(3, b);
    sim_probes::wait_idle(p.answers());
    EXPECT_FALSE(p.request(1, a) | p.request(3, b));  // the last pages, made ahead
    EXPECT_EQ(p.answers().counts().answered_ahead, 2u);
  }
}

// A page asked for again is answered from its kept frame, with the bytes of a frame made at
// request time; only the very page is: a clock that moved on makes the pages it changes again.
// With room for fewer frames than a query has pages, the least recently answered make room.
TEST(SimHistoryAheadTest, APageAskedAgainIsAnsweredFromItsKeptFrame) {
  for (const std::size_t room : {512u, 2u}) {
    SCOPED_TRACE("room " + std::to_string(room));
    PagesAhead p(HistoryAnswers::Limits{16, 2, room});
    std::uint64_t connection = 0;
    for (auto& q : queries()) {
      SCOPED_TRACE(q.what);
      const HistoryKlineArgs first = q.args;
      for (int walk = 0; walk < 3; ++walk) {
        if (walk == 2) p.advance(std::chrono::minutes{7});
        HistoryKlineArgs a = first;
        const auto before = p.answers().counts();
        ++connection;
        std::uint64_t pages = 0;
        for (bool more = true; more && pages < 100; ++pages) {
          sim_probes::wait_idle(p.answers());
          more = p.request(connection, a);
        }
        const auto after = p.answers().counts();
        const std::uint64_t kept = after.answered_kept - before.answered_kept;
        if (walk == 0) {
          EXPECT_EQ(kept, 0u);
        }
        if (walk == 1 && room >= pages) {
          // Every page kept: none made again, ahead or at request time.
          EXPECT_EQ(kept, pages);
          EXPECT_EQ(after.made_ahead, before.made_ahead);
        }
        if (room < pages) {
          EXPECT_LE(kept, room);
        }
      }
    }
  }
}

// Many connections paging at once, without waiting for the worker: every answer has the bytes of
// its page whether it was made ahead, waited for or made at request time; with room for fewer
// pages than connections the oldest make room. Destroying the answers with pages being made
// stops the worker cleanly.
TEST(SimHistoryAheadTest, ManyConnectionsPagingAtOnceGetTheirOwnPages) {
  for (const std::size_t room : {16u, 3u}) {
    SCOPED_TRACE(room);
    PagesAhead p(HistoryAnswers::Limits{room, 2, 0});
    struct Open {
      std::uint64_t connection;
      HistoryKlineArgs args;
      bool more = true;
    };
    std::vector<Open> open;
    std::uint64_t connection = 0;
    for (int round = 0; round < 2; ++round)
      for (auto& q : queries()) open.push_back({++connection, q.args});
    for (bool any = true; any;) {
      any = false;
      for (auto& o : open) {
        if (!o.more) continue;
        o.more = p.request(o.connection, o.args);
        any = any || o.more;
      }
    }
    EXPECT_GT(p.answered, 40u);
  }
  PagesAhead p;
  for (std::uint64_t c = 1; c <= 20; ++c) {
    auto a = query("HK.00700", "2025-01-01", "2026-01-09", KLType::K_1M, 1000);
    p.request(c, a);
  }
}

}  // namespace
