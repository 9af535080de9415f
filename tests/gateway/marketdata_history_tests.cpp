// History: the pager, the date-range fetch and the engine's bar request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "marketdata_support.hpp"
#include "support/captured_output.hpp"

namespace md_test {
namespace {

using korvel_trader::AssertionError;
using korvel_trader::TypeError;
using korvel_trader::gateways::futu::HistoryPager;
using ::testing::_;
using ::testing::HasSubstr;

// The columns a joined history table has, in this order. The pages from kline_rows carry more,
// such as the code, and those must not appear in the result.
const std::vector<std::string> kBarColumns{"time_key", "open", "high", "low", "close", "volume"};

// Fixture for the history tests: a gateway with a fixed clock whose quote mock answers from a
// script. A test fills in the answers, makes its call and then checks the recorded requests.
class HistoryTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    gw = make_gateway();
    // A fixed local date for the "today" ranges.
    gw->set_clock([] { return at(2024, 3, 10, 14, 30, 15); });
    // Installed before any answers exist, because the script is consulted at each request; tests
    // assign the answers afterwards.
    script.install(quote());
  }
  std::unique_ptr<FutuGateway> gw;
  // Serves the answers in order and records each request. Its position follows the recorded
  // requests, so clearing them replays the answers from the first, which several tests below use.
  HistoryScript script;
};

// ---- The pager -----------------------------------------------------------------------------

TEST_F(HistoryTest, PagerRequestsOnlyWhatIsConsumed) {
  // Three pages are on offer, so a pager that fetched eagerly would show more than the one request
  // expected at the end.
  script.answers = {HistoryScript::page(kline_rows(2, 0), "k1"),
                    HistoryScript::page(kline_rows(2, 2), "k2"),
                    HistoryScript::page(kline_rows(1, 4), std::nullopt)};
  {
    // Building a pager only stores the arguments. It does not count as finished, since it has not
    // asked for anything yet.
    HistoryPager never = gw->_api_req_historical_bar("HK.00700", "2024-03-01", "2024-03-08");
    EXPECT_FALSE(never.finished());
  }
  EXPECT_EQ(script.requests.size(), 0u);

  HistoryPager first_only = gw->_api_req_historical_bar("HK.00700", "2024-03-01", "2024-03-08");
  // The first next() sends exactly one request, without a page key. The key "k1" in its answer
  // stays unused, because nobody asks for a second page.
  auto p1 = first_only.next();
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(*p1, kline_rows(2, 0));
  EXPECT_EQ(script.requests.size(), 1u);
  EXPECT_FALSE(script.requests[0].page_req_key.has_value());
}

TEST_F(HistoryTest, PagerWalksThePagesWithTheirKeys) {
  script.answers = {HistoryScript::page(kline_rows(2, 0), "k1"),
                    HistoryScript::page(kline_rows(2, 2), "k2"),
                    HistoryScript::page(kline_rows(1, 4), std::nullopt)};
  // All optional arguments are given values other than the defaults checked in PagerDefaults, so
  // one that is dropped on the way to the request makes the comparison fail.
  HistoryPager pager = gw->_api_req_historical_bar(
      "HK.00700", "2024-03-01", "2024-03-08", futu::KLType::K_1M, futu::AuType::HFQ,
      {futu::KL_FIELD::OPEN, futu::KL_FIELD::CLOSE}, 100, true);
  std::vector<futu::ResultTable> pages;
  while (auto p = pager.next()) pages.push_back(std::move(*p));
  // The third page has no key, which ends the walk. The two further next() calls must return
  // nothing and send nothing: the request count below stays at 3.
  EXPECT_TRUE(pager.finished());
  EXPECT_FALSE(pager.next().has_value());
  EXPECT_FALSE(pager.next().has_value());

  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], kline_rows(2, 0));
  EXPECT_EQ(pages[1], kline_rows(2, 2));
  EXPECT_EQ(pages[2], kline_rows(1, 4));
  ASSERT_EQ(script.requests.size(), 3u);

  // Only the key may change between requests: none on the first, "k1" on the second, "k2" on the
  // third. The other arguments have to be repeated in full on each page.
  futu::HistoryKlineArgs expected;
  expected.code = "HK.00700";
  expected.start = "2024-03-01";
  expected.end = "2024-03-08";
  expected.ktype = futu::KLType::K_1M;
  expected.autype = futu::AuType::HFQ;
  expected.fields = {futu::KL_FIELD::OPEN, futu::KL_FIELD::CLOSE};
  expected.max_count = 100;
  expected.extended_time = true;
  EXPECT_EQ(script.requests[0], expected);
  expected.page_req_key = "k1";
  EXPECT_EQ(script.requests[1], expected);
  expected.page_req_key = "k2";
  EXPECT_EQ(script.requests[2], expected);
}

TEST_F(HistoryTest, PagerDefaults) {
  script.answers = {HistoryScript::page(kline_rows(1), std::nullopt)};
  HistoryPager pager = gw->_api_req_historical_bar("HK.00700", "2019-09-11", "2019-09-18");
  ASSERT_TRUE(pager.next().has_value());
  ASSERT_EQ(script.requests.size(), 1u);
  // The defaults are spelled out here rather than left to HistoryKlineArgs, so the test notices if
  // the pager's own defaults change.
  futu::HistoryKlineArgs expected;
  expected.code = "HK.00700";
  expected.start = "2019-09-11";
  expected.end = "2019-09-18";
  expected.ktype = futu::KLType::K_DAY;
  expected.autype = futu::AuType::QFQ;
  expected.fields = {futu::KL_FIELD::ALL};
  expected.max_count = 500;
  expected.extended_time = false;
  EXPECT_EQ(script.requests[0], expected);
}

TEST_F(HistoryTest, PagerStopsAtAFailedPage) {
  struct Case {
    const char* name;
    std::vector<futu::HistoryKlineRet> answers;
    std::size_t pages;
    std::string out;
  };
  // In the first case the failed answer carries a key, which must not be followed. In the second a
  // good third page waits in the script and would be counted if the pager went on after the
  // failure.
  const std::vector<Case> cases{
      {"first page fails",
       {HistoryScript::failure("too many requests", "k-ignored")},
       0,
       "error: too many requests\n"},
      {"second page fails",
       {HistoryScript::page(kline_rows(3), "k1"), HistoryScript::failure("disconnected"),
        HistoryScript::page(kline_rows(3), std::nullopt)},
       1,
       "error: disconnected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.answers = c.answers;
    // Without this the script would go on from the previous case's position instead of serving the
    // new answers from the start.
    script.requests.clear();
    HistoryPager pager = gw->_api_req_historical_bar("HK.00700", "2024-03-01", "2024-03-08");
    test_support::Captured captured;
    std::size_t pages = 0;
    while (pager.next()) ++pages;
    // Made while output is still captured, so an error line printed a second time would break the
    // comparison of the text as well.
    EXPECT_FALSE(pager.next().has_value());  // stays finished, asks nothing more
    const std::string out = captured.text();
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(out, c.out);
    // The failed request counts too: 0 pages need 1 request, and 1 page followed by a failure
    // needs 2.
    EXPECT_EQ(script.requests.size(), c.pages + 1);
    EXPECT_TRUE(pager.finished());
  }
}

// A quote context whose history pages are sent ahead: it tells when each page's request is sent,
// waited for (and then answered from the script) or dropped unwaited, and the test adds when the
// pager handed it a page.
class PreSendingQuote : public futu_mocks::MockQuoteContext {
 public:
  // One sequence for both sides: this class adds send, wait and drop, the test adds ask, page and
  // end. Comparing the whole vector checks the order across them.
  std::vector<std::string> events;
  // Records only that the request went out; the mocked page method is not called until wait(). The
  // first page, which has no key, would be written as "-".
  std::unique_ptr<HistoryPageCall> begin_history_kline_page(
      const futu::HistoryKlineArgs& args) override {
    events.push_back("send " + args.page_req_key.value_or("-"));
    return std::make_unique<Call>(*this, args);
  }

 private:
  // A request under way, owned by whoever received it. It refers back to the quote context, which
  // must therefore outlive it.
  class Call final : public HistoryPageCall {
   public:
    Call(PreSendingQuote& q, futu::HistoryKlineArgs args) : q_(q), args_(std::move(args)) {}
    // Destroying a call that was not waited for is how a dropped request shows up in the events.
    ~Call() override {
      if (!waited_) q_.events.push_back("drop " + args_.page_req_key.value_or("-"));
    }
    // The flag is set first so that the destructor does not also report a drop. The mocked method
    // then adds its own "ask", which is why "wait k1" is followed directly by "ask k1" in the
    // cases.
    futu::HistoryKlineRet wait() override {
      waited_ = true;
      q_.events.push_back("wait " + args_.page_req_key.value_or("-"));
      return q_.request_history_kline_page(args_);
    }

   private:
    PreSendingQuote& q_;
    // An own copy of the arguments, so that the key is still right when wait() or the destructor
    // writes it, even if the pager has changed its own arguments since.
    futu::HistoryKlineArgs args_;
    bool waited_ = false;
  };
};

// The pager sends each next page's request as soon as a page's key is in, before handing the page
// on; it sends none after the last page or a failed one, and a pager dropped early drops the
// request it sent ahead.
TEST(HistoryPagerAhead, SendsTheNextPageBeforeHandingThisOneOn) {
  struct Case {
    const char* name;
    std::vector<futu::HistoryKlineRet> answers;
    std::size_t read;  // pages the consumer takes before dropping the pager (all: SIZE_MAX)
    std::vector<std::string> events;
    std::string out;
  };
  // The first page is asked for directly, hence "ask -" without a send. After that, "send k1" must
  // come before "page 1". Both failures carry a key, "k9" and "k1", yet no send for it may follow.
  const std::vector<Case> cases{
      {"three pages",
       {HistoryScript::page(kline_rows(2, 0), "k1"), HistoryScript::page(kline_rows(2, 2), "k2"),
        HistoryScript::page(kline_rows(1, 4), std::nullopt)},
       SIZE_MAX,
       {"ask -", "send k1", "page 1", "wait k1", "ask k1", "send k2", "page 2", "wait k2", "ask k2",
        "page 3", "end"},
       ""},
      {"one page",
       {HistoryScript::page(kline_rows(1), std::nullopt)},
       SIZE_MAX,
       {"ask -", "page 1", "end"},
       ""},
      {"the page sent ahead fails",
       {HistoryScript::page(kline_rows(2, 0), "k1"), HistoryScript::failure("timed out", "k9"),
        HistoryScript::page(kline_rows(1, 4), std::nullopt)},
       SIZE_MAX,
       {"ask -", "send k1", "page 1", "wait k1", "ask k1", "end"},
       "error: timed out\n"},
      {"the first page fails",
       {HistoryScript::failure("disconnected", "k1")},
       SIZE_MAX,
       {"ask -", "end"},
       "error: disconnected\n"},
      {"dropped after the first page",
       {HistoryScript::page(kline_rows(2, 0), "k1"), HistoryScript::page(kline_rows(1, 2), "k2")},
       1,
       {"ask -", "send k1", "page 1", "drop k1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto quote = std::make_shared<::testing::NiceMock<PreSendingQuote>>();
    std::vector<futu::HistoryKlineArgs> requests;
    // Each request is recorded before the answer is picked, so the first one sees a size of 1 and
    // takes answer 0. Asking beyond the script gives a failure instead of reading past its end.
    EXPECT_CALL(*quote, request_history_kline_page(_))
        .WillRepeatedly(::testing::Invoke([&](const futu::HistoryKlineArgs& a) {
          quote->events.push_back("ask " + a.page_req_key.value_or("-"));
          requests.push_back(a);
          if (requests.size() > c.answers.size()) return HistoryScript::failure("script exhausted");
          return typed_page(c.answers[requests.size() - 1]);
        }));
    // The page method has its own action here, so nothing forwards to the table request; a call to
    // it could only come from the pager using the wrong form.
    EXPECT_CALL(*quote, request_history_kline(_)).Times(0);
    futu::HistoryKlineArgs args;
    args.code = "HK.00700";
    args.start = "2024-03-01";
    args.end = "2024-03-08";
    test_support::Captured captured;
    {
      // The pager lives in an inner scope so that its destructor has run before the events are
      // compared. The expected "drop k1" is only added at that point.
      HistoryPager pager(quote, args);
      std::size_t pages = 0;
      // With SIZE_MAX the loop ends through the empty answer below. With 1 it ends after one page,
      // without asking for another, which leaves the request for "k1" unwaited.
      while (pages < c.read) {
        auto answer = pager.next_answer();
        if (!answer) {
          quote->events.push_back("end");
          // Called after "end" was recorded, so any request it caused would show as an extra event
          // behind it.
          EXPECT_FALSE(pager.next_answer());  // stays finished, asks nothing more
          break;
        }
        // A failed page is not handed on as an answer without a page: it ends the walk, so
        // whatever arrives here has one.
        EXPECT_TRUE(answer->page);
        quote->events.push_back("page " + std::to_string(++pages));
      }
    }
    const std::string out = captured.text();
    EXPECT_EQ(out, c.out);
    // Each request asked once, with the key of the page before, and the rest of the arguments.
    EXPECT_EQ(quote->events, c.events) << ::testing::PrintToString(quote->events);
    // The keys were already checked through the events. They are cleared on a copy here so that
    // everything else can be compared with the original arguments, which have no key.
    for (const auto& r : requests) {
      futu::HistoryKlineArgs same = r;
      same.page_req_key.reset();
      EXPECT_EQ(same, args);
    }
  }
}

TEST_F(HistoryTest, PagerNeedsCodeStartAndEnd) {
  struct Case {
    std::optional<std::string> code, start, end;
    const char* named;
  };
  // One argument is missing at a time, then all three; in the last case the error must name the
  // code.
  const std::vector<Case> cases{
      {std::nullopt, "2024-03-01", "2024-03-08", "'code'"},
      {"HK.00700", std::nullopt, "2024-03-08", "'start'"},
      {"HK.00700", "2024-03-01", std::nullopt, "'end'"},
      {std::nullopt, std::nullopt, std::nullopt, "'code'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    try {
      // The result is not used and next() is not called: the error has to come from creating the
      // pager, not from its first page.
      gw->_api_req_historical_bar(c.code, c.start, c.end);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
  }
  EXPECT_EQ(script.requests.size(), 0u);
}

// ---- _api_get_historical_bar ---------------------------------------------------------------

TEST_F(HistoryTest, RejectsAssetTypeAndFreqBeforeAnyRequest) {
  // The type is checked as one word made of asset class and exchange. "Equity_SEHK" and
  // "Futures_HKFE" pass elsewhere in these tests, while "Stock_SEHK" is refused.
  try {
    gw->_api_get_historical_bar("HK.00700", "Stock_SEHK", "today", std::nullopt, 10);
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "Asset type Stock_SEHK is not supported.");
  }
  // The option can hold any Value, so the text must also work for non-strings: the number 5 reads
  // "5" and a missing value reads "None". The spelling is matched exactly, so "1min" is refused
  // although "1Min" is valid.
  for (const auto& [freq, text] : std::vector<std::pair<Value, std::string>>{
           {"5Min", "5Min"}, {"1min", "1min"}, {"", ""}, {5, "5"}, {Value(), "None"}}) {
    SCOPED_TRACE(text);
    try {
      gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 10,
                                  Options{{"freq", freq}});
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Freq " + text + " is not supported.");
    }
  }
  EXPECT_EQ(script.requests.size(), 0u);
}

// The range reaches back further than the bars strictly need. Minutes go back trunc(periods / 300)
// + 5 days and days go back trunc(periods * 1.4) + 60, counted from the clock's date.
TEST_F(HistoryTest, TodayRangeFromPeriods) {
  struct Case {
    Options options;
    std::int64_t periods;
    futu::KLType ktype;
    std::string start;
  };
  // For 500 minute bars, 500 / 300 gives 1, plus 5 makes 6 days: 10 March becomes 4 March. For 100
  // day bars, 140 + 60 makes 200 days. Without a freq option minutes are used, and the "count"
  // option changes nothing.
  const std::vector<Case> cases{
      {Options{}, 500, futu::KLType::K_1M, "2024-03-04"},                  // 6 days
      {Options{{"freq", "1Min"}}, 500, futu::KLType::K_1M, "2024-03-04"},  // 6 days
      {Options{{"freq", "1Min"}}, 1, futu::KLType::K_1M, "2024-03-05"},    // 5 days
      {Options{{"freq", "1Min"}}, 299, futu::KLType::K_1M, "2024-03-05"},  // 0.997 -> 5 days
      {Options{{"freq", "1Min"}}, 300, futu::KLType::K_1M, "2024-03-04"},  // 1.0 -> 6 days
      {Options{{"freq", "1Min"}}, 0, futu::KLType::K_1M, "2024-03-05"},
      {Options{{"freq", "1Day"}}, 100, futu::KLType::K_DAY, "2023-08-23"},  // 200 days
      {Options{{"freq", "1Day"}}, 1, futu::KLType::K_DAY, "2024-01-09"},    // 61 days
      {Options{{"freq", "1Day"}}, 3, futu::KLType::K_DAY, "2024-01-06"},    // 4.2 -> 64 days
      {Options{{"count", 1}, {"freq", "1Day"}}, 0, futu::KLType::K_DAY, "2024-01-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.repr() + " periods=" + std::to_string(c.periods));
    script.requests.clear();
    // The page holds exactly as many rows as wanted, so the shortfall error cannot interfere; for
    // 0 periods it is empty.
    script.answers = {
        HistoryScript::page(kline_rows(static_cast<std::size_t>(c.periods)), std::nullopt)};
    auto t = gw->_api_get_historical_bar("HK.00700", "Futures_HKFE", "today", std::nullopt,
                                         c.periods, c.options);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(script.requests.size(), 1u);
    // Adjustment, fields, page size and extended time stay at the defaults of HistoryKlineArgs, so
    // the comparison also requires the fetch to send exactly those.
    futu::HistoryKlineArgs expected;
    expected.code = "HK.00700";
    expected.start = c.start;
    // Only the date of the clock's 14:30:15 reading goes into the request.
    expected.end = "2024-03-10";
    expected.ktype = c.ktype;
    EXPECT_EQ(script.requests[0], expected);
  }
}

TEST_F(HistoryTest, CallerStartIsDiscardedForToday) {
  script.answers = {HistoryScript::page(kline_rows(5), std::nullopt)};
  ASSERT_TRUE(
      gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", "2020-01-01", 5).has_value());
  ASSERT_EQ(script.requests.size(), 1u);
  // 5 periods give trunc(5 / 300) + 5 = 5 days back from 10 March; the caller's 2020 date leaves
  // no trace.
  EXPECT_EQ(script.requests[0].start, "2024-03-05");
  EXPECT_EQ(script.requests[0].end, "2024-03-10");
}

TEST_F(HistoryTest, ExplicitDatesPassUnchangedWithoutTheClock) {
  int clock_reads = 0;
  // Replaces the fixture's clock with one that counts its readings, so the test can show that
  // explicit dates do not depend on the current day at all.
  gw->set_clock([&clock_reads] {
    ++clock_reads;
    return at(2024, 3, 10);
  });
  script.answers = {HistoryScript::page(kline_rows(5), std::nullopt)};
  auto t = gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "2021-06-30", "1999-01-01", 5,
                                       Options{{"freq", "1Day"}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rows(), 5u);
  ASSERT_EQ(script.requests.size(), 1u);
  // The range is far wider than 5 day bars need and is still sent as given; the period count only
  // trims the rows that come back.
  EXPECT_EQ(script.requests[0].start, "1999-01-01");
  EXPECT_EQ(script.requests[0].end, "2021-06-30");
  EXPECT_EQ(script.requests[0].ktype, futu::KLType::K_DAY);
  EXPECT_EQ(clock_reads, 0);
}

TEST_F(HistoryTest, ExplicitEndWithoutStartIsATypeError) {
  // A start is worked out only for "today". With an explicit end a missing start is an error,
  // raised before any request.
  EXPECT_THROW(
      gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "2024-03-08", std::nullopt, 5),
      TypeError);
  EXPECT_EQ(script.requests.size(), 0u);
}

TEST_F(HistoryTest, JoinsPagesAndKeepsTheLastPeriods) {
  // 620 rows arrive for 600 wanted, so the cut falls inside the first page and the result has to
  // span both pages.
  script.answers = {HistoryScript::page(kline_rows(500, 0), "next"),
                    HistoryScript::page(kline_rows(120, 500), std::nullopt)};
  auto t = gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 600);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(script.requests.size(), 2u);
  // Each page has more columns than these six; the join keeps the bar columns alone.
  EXPECT_EQ(t->column_names(), kBarColumns);
  ASSERT_EQ(t->rows(), 600u);
  // The last 480 rows of page one (minutes 20..499), then all 120 of page two (500..619).
  for (std::size_t i = 0; i < t->rows(); ++i) {
    // The 20 oldest rows are dropped, so result row i is source row i + 20. Row 479 is minute 499,
    // the last of page one, and row 480 is minute 500, the first of page two.
    const auto k = static_cast<std::int64_t>(i) + 20;
    ASSERT_EQ(t->at(i, "time_key").as_text(), minute_key(k)) << i;
    ASSERT_DOUBLE_EQ(t->at(i, "open").as_double(), static_cast<double>(k)) << i;
    ASSERT_EQ(t->at(i, "volume").as_int(), 10 * k) << i;
  }
  // Row 0 is source row 20, and kline_rows sets the high to open + 1, the low to open - 1 and the
  // close to open + 0.5.
  EXPECT_DOUBLE_EQ(t->at(0, "high").as_double(), 21.0);
  EXPECT_DOUBLE_EQ(t->at(0, "low").as_double(), 19.0);
  EXPECT_DOUBLE_EQ(t->at(0, "close").as_double(), 20.5);
}

TEST_F(HistoryTest, ShortfallAndEmptyOutcomes) {
  // 620 rows for 700 wanted.
  script.answers = {HistoryScript::page(kline_rows(500, 0), "next"),
                    HistoryScript::page(kline_rows(120, 500), std::nullopt)};
  try {
    gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 700);
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    // The message gives the rows received first and the rows wanted second. No shortened table is
    // returned.
    EXPECT_STREQ(e.what(), "Data received is not sufficient to requested (620 < 700).");
  }

  // A failure on the second page leaves the first: a shortfall, after the pager's line.
  script.requests.clear();
  script.answers = {HistoryScript::page(kline_rows(500, 0), "next"),
                    HistoryScript::failure("timeout")};
  test_support::Captured captured;
  try {
    gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 600);
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "Data received is not sufficient to requested (500 < 600).");
  }
  // The pager prints its line once, and the exception adds no output. From the exception alone a
  // caller cannot tell a failed page from a history that is simply short.
  EXPECT_EQ(captured.text(), "error: timeout\n");

  // A failure on the first page: no value, not an error.
  script.requests.clear();
  script.answers = {HistoryScript::failure("no quota")};
  test_support::Captured captured2;
  // With no page at all there is nothing to count, so the result is an empty optional rather than
  // a shortfall of 0 < 10.
  auto none = gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 10);
  EXPECT_EQ(captured2.text(), "error: no quota\n");
  EXPECT_FALSE(none.has_value());

  // No bars wanted: the six columns, no rows.
  script.requests.clear();
  // The seven rows that arrive are all dropped, which shows that 0 periods means an empty table
  // and not everything received.
  script.answers = {HistoryScript::page(kline_rows(7), std::nullopt)};
  auto zero = gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->column_names(), kBarColumns);
  EXPECT_EQ(zero->rows(), 0u);
}

TEST_F(HistoryTest, MalformedPagesFailClearly) {
  // A page without the bar columns, first or later, fails naming the missing column.
  futu::ResultTable odd({"time_key", "price"});
  // This table has the time but none of the price columns, so "open" is the first bar column that
  // cannot be found.
  odd.add_row({"2024-03-01 09:30:00", 1.0});
  // In the second case a well-formed page comes first, so the column check has to be made for
  // every page and not only for the one that starts the table.
  for (const auto& answers : std::vector<std::vector<futu::HistoryKlineRet>>{
           {HistoryScript::page(odd, std::nullopt)},
           {HistoryScript::page(kline_rows(1), "k"), HistoryScript::page(odd, std::nullopt)}}) {
    script.requests.clear();
    script.answers = answers;
    try {
      gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 1);
      ADD_FAILURE() << "no error";
    } catch (const korvel_trader::KeyError& e) {
      EXPECT_EQ(e.key(), "open");
    }
  }
  // Pages with extra columns in another order still join on the bar columns.
  futu::ResultTable reordered({"volume", "close", "low", "high", "open", "time_key", "extra"});
  // Each value gives away its column: open 1, high 2, low 3, close 4, volume 7. A join by position
  // would take 4.0 from the second column as the open.
  reordered.add_row({Value(7), 4.0, 3.0, 2.0, 1.0, "2024-03-01 09:31:00", "x"});
  script.requests.clear();
  script.answers = {HistoryScript::page(kline_rows(1), "k"),
                    HistoryScript::page(reordered, std::nullopt)};
  // Two rows are wanted from two pages of one row each, so row 1 of the result is the reordered
  // one.
  auto joined = gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, 2);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->column_names(), kBarColumns);
  EXPECT_EQ(joined->at(1, "volume").as_int(), 7);
  EXPECT_DOUBLE_EQ(joined->at(1, "open").as_double(), 1.0);
  // A negative count is refused with an error; it is not treated like 0.
  EXPECT_THROW(gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, -1),
               std::invalid_argument);
}

// ---- req_historical_bars -------------------------------------------------------------------

// Each request test twice: with the pages as tables, and as the typed rows the TCP client reads
// for req_historical_bars (a page with a cell no wire page can hold stays a table, so some
// requests mix the two).
class HistoryBarsTest : public HistoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks the form in which the script hands out its pages: false for tables, true
  // for typed rows. It is set per test, after the base fixture has installed the script.
  void SetUp() override {
    HistoryTest::SetUp();
    script.typed = GetParam();
  }
};

TEST_P(HistoryBarsTest, RequestChecksFreqAndSessionsFirst) {
  try {
    // The sessions are missing here as well, but a 5Min request must fail on its bar length.
    gw->req_historical_bars(security, 10, "5Min", at(2024, 3, 10));
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(),
                 "Parameter freq=5Min is Not supported. Only ('1Day', '1Min') are allowed.");
  }
  try {
    // Leaving the sessions out is the error, not passing an empty list: the same kind of request
    // succeeds below with Sessions{}.
    gw->req_historical_bars(security, 10, "1Day", at(2024, 3, 10));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Parameters trading_sessions is mandatory if freq=1Day.");
  }
  EXPECT_EQ(script.requests.size(), 0u);

  // Any sessions, even none, let a day request through; minutes need none.
  script.answers = {HistoryScript::page(kline_rows(2), std::nullopt),
                    HistoryScript::page(kline_rows(2), std::nullopt)};
  EXPECT_EQ(gw->req_historical_bars(security, 2, "1Day", at(2024, 3, 10), korvel_trader::Sessions{})
                .size(),
            2u);
  EXPECT_EQ(gw->req_historical_bars(security, 2, "1Min", at(2024, 3, 10)).size(), 2u);
  ASSERT_EQ(script.requests.size(), 2u);
  EXPECT_EQ(script.requests[0].ktype, futu::KLType::K_DAY);
  EXPECT_EQ(script.requests[0].start, "2024-01-08");  // trunc(2.8) + 60 = 62 days
  EXPECT_EQ(script.requests[1].ktype, futu::KLType::K_1M);
  // trunc(2 / 300) + 5 = 5 days before the clock's 10 March.
  EXPECT_EQ(script.requests[1].start, "2024-03-05");
}

TEST_P(HistoryBarsTest, RowsBecomeBarsInOrder) {
  // Five rows arrive for three wanted. The first page is dropped whole, so the bars start exactly
  // at the page boundary.
  script.answers = {HistoryScript::page(kline_rows(2, 0), "k"),
                    HistoryScript::page(kline_rows(3, 2), std::nullopt)};
  const auto bars = gw->req_historical_bars(security, 3, "1Min", at(2024, 3, 10));
  ASSERT_EQ(bars.size(), 3u);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Bar 0 is source row 2, which is minute 09:32 with an open of 2 and a volume of 20.
    const auto k = static_cast<std::int64_t>(i) + 2;
    const double o = static_cast<double>(k);
    EXPECT_EQ(bars[i].datetime, at(2024, 3, 1, 9, 30) + std::chrono::minutes(k));
    EXPECT_EQ(bars[i].security, security);
    EXPECT_DOUBLE_EQ(bars[i].open, o);
    EXPECT_DOUBLE_EQ(bars[i].high, o + 1.0);
    EXPECT_DOUBLE_EQ(bars[i].low, o - 1.0);
    EXPECT_DOUBLE_EQ(bars[i].close, o + 0.5);
    EXPECT_DOUBLE_EQ(bars[i].volume, 10.0 * o);
  }
}

TEST_P(HistoryBarsTest, CurDatetimeAndModeChangeNothing) {
  script.answers = {HistoryScript::page(kline_rows(4), std::nullopt),
                    HistoryScript::page(kline_rows(4), std::nullopt)};
  // The two calls differ in the current time by ten years, in the sessions and in the mode. The
  // requests must still be identical, since the range comes from the gateway's clock.
  const auto a = gw->req_historical_bars(security, 4, "1Min", at(2020, 1, 1), std::nullopt);
  const auto b = gw->req_historical_bars(security, 4, "1Min", at(2030, 6, 6, 12),
                                         korvel_trader::Sessions{{at(2024, 3, 8, 9, 30)}}, "batch");
  ASSERT_EQ(script.requests.size(), 2u);
  EXPECT_EQ(script.requests[0], script.requests[1]);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].datetime, b[i].datetime);
}

TEST_P(HistoryBarsTest, AssetTypeFromTheSecurity) {
  auto future = std::make_shared<const korvel_trader::Futures>(
      "HK.HSImain", "HSI main", 50, Exchange::HKFE, std::optional<std::string>("20240328"));
  auto commodity =
      std::make_shared<const korvel_trader::Commodity>("BTC.USD", "Bitcoin", 1, Exchange::CRYPTO);
  // The code in the request is the security's own, here the main contract, and each bar points
  // back to the same security object that was passed in.
  script.answers = {HistoryScript::page(kline_rows(3, 0, "HK.HSImain"), std::nullopt)};
  const auto bars = gw->req_historical_bars(future, 3, "1Min", at(2024, 3, 10));
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].security, future);
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0].code, "HK.HSImain");

  try {
    // The type is put together from the security's class and exchange, giving "Commodity_CRYPTO",
    // which history does not support. The request count stays at 1, so it is refused before
    // anything is sent.
    gw->req_historical_bars(commodity, 3, "1Min", at(2024, 3, 10));
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "Asset type Commodity_CRYPTO is not supported.");
  }
  EXPECT_EQ(script.requests.size(), 1u);
}

TEST_P(HistoryBarsTest, RequestFailuresPassThrough) {
  // Nothing arrived: a clear error naming the security and the bar length.
  script.answers = {HistoryScript::failure("no quota")};
  test_support::Captured captured;
  try {
    // The table fetch reports this case with an empty optional. A bar request has no such result,
    // so it turns it into an error of its own.
    gw->req_historical_bars(security, 3, "1Min", at(2024, 3, 10));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no history received for HK.00700 at 1Min");
  }
  EXPECT_EQ(captured.text(), "error: no quota\n");

  // A shortfall passes through unchanged.
  script.requests.clear();
  script.answers = {HistoryScript::page(kline_rows(2), std::nullopt)};
  try {
    gw->req_historical_bars(security, 3, "1Min", at(2024, 3, 10));
    ADD_FAILURE() << "no error";
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "Data received is not sufficient to requested (2 < 3).");
  }

  // An unreadable time fails the whole request.
  script.requests.clear();
  futu::ResultTable bad = kline_rows(3);
  // An empty table that still has the right columns; the one row added to it has a time that
  // cannot be parsed.
  futu::ResultTable tail_row = kline_rows(0);
  tail_row.add_row({"HK.00700", "yesterday", 1.0, 1.0, 1.0, 1.0, Value(1), 1.0, 1.0, 1.0, 1.0});
  script.answers = {HistoryScript::page(bad, "k"), HistoryScript::page(tail_row, std::nullopt)};
  // Three good rows and the unreadable one make exactly the 4 wanted, so the bad row is part of
  // the result and cannot be trimmed away.
  EXPECT_THROW(gw->req_historical_bars(security, 4, "1Min", at(2024, 3, 10)),
               std::invalid_argument);
  // A null security is reported as a TypeError rather than being dereferenced.
  EXPECT_THROW(gw->req_historical_bars(nullptr, 4, "1Min", at(2024, 3, 10)), TypeError);
}

// Bars and the table agree on every split of the rows into pages, including windows that start
// inside a page, pages longer than the window, and empty pages.
TEST_P(HistoryBarsTest, BarsAndTableKeepTheSameLastRowsForAnyPaging) {
  struct Case {
    std::vector<std::size_t> pages;
    std::int64_t periods;
  };
  // The window can cover everything (620 of 620), only the last row (1), or start inside a page:
  // 1000 of 1517 rows begins at row 517, in the second page. Empty pages stand first, in the
  // middle and last.
  const std::vector<Case> cases{
      {{500, 120}, 600},
      {{500, 120}, 620},
      {{500, 120}, 1},
      {{3, 3, 3, 3}, 5},
      {{7}, 3},
      {{2, 0, 2}, 4},
      {{0, 5, 0}, 5},
      {{1, 1, 1, 1, 1, 1}, 2},
      {{10, 1}, 10},
      {{4, 4}, 0},
      {{500, 500, 500, 17}, 1000},
  };
  for (const auto& c : cases) {
    std::string name = "periods " + std::to_string(c.periods) + ", pages";
    for (auto n : c.pages) name += " " + std::to_string(n);
    SCOPED_TRACE(name);
    std::vector<futu::HistoryKlineRet> answers;
    // The number of the next page's first row, so rows count on without gaps across pages. After
    // the loop it is the total.
    std::int64_t first = 0;
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      const bool last = p + 1 == c.pages.size();
      // All pages but the last carry a key, including empty ones: an empty page must not end the
      // walk. The same key will do each time, because the script answers by position.
      answers.push_back(HistoryScript::page(kline_rows(c.pages[p], first),
                                            last ? std::nullopt : std::optional<std::string>("k")));
      first += static_cast<std::int64_t>(c.pages[p]);
    }
    script.answers = answers;
    script.requests.clear();
    const auto table =
        gw->_api_get_historical_bar("HK.00700", "Equity_SEHK", "today", std::nullopt, c.periods);
    // Rewinds the script so that the bar request gets the very same pages as the table request
    // before it.
    script.requests.clear();
    // Reset so that the count below covers only the bar request.
    script.typed_answers = 0;
    const auto bars = gw->req_historical_bars(security, c.periods, "1Min", at(2024, 3, 10));
    // Every page is fetched, even when one or no row is wanted, because the last rows are known
    // only once the final page is in.
    EXPECT_EQ(script.requests.size(), c.pages.size());
    // Makes sure that the typed run really took the typed path for each page, empty ones included,
    // and that the table run did not.
    EXPECT_EQ(script.typed_answers, GetParam() ? c.pages.size() : 0u);

    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->column_names(), kBarColumns);
    ASSERT_EQ(table->rows(), static_cast<std::size_t>(c.periods));
    ASSERT_EQ(bars.size(), static_cast<std::size_t>(c.periods));
    for (std::size_t i = 0; i < bars.size(); ++i) {
      // The window's first row is the total minus the periods: 620 - 600 = 20 for the first case.
      // Table and bars are both checked against this number, so they agree with each other too.
      const std::int64_t k = first - c.periods + static_cast<std::int64_t>(i);
      ASSERT_EQ(table->at(i, "time_key").as_text(), minute_key(k)) << i;
      ASSERT_EQ(table->at(i, "volume").as_int(), 10 * k) << i;
      ASSERT_EQ(bars[i].datetime, at(2024, 3, 1, 9, 30) + std::chrono::minutes(k)) << i;
      ASSERT_DOUBLE_EQ(bars[i].open, static_cast<double>(k)) << i;
      ASSERT_DOUBLE_EQ(bars[i].volume, 10.0 * static_cast<double>(k)) << i;
      ASSERT_EQ(bars[i].security, security);
    }
  }
}

// A row that cannot become a bar fails the request only when it is among the last `periods`
// rows, and then with the error of the first such row (its first bad cell), after any shortfall.
TEST_P(HistoryBarsTest, OnlyRowsInTheResultCanFailTheConversion) {
  // kline_rows(n, first) with row `bad` (counted over all pages) spoilt in column `column`.
  auto spoilt = [](std::size_t n, std::int64_t first, std::int64_t bad, std::size_t column,
                   Value cell) {
    // Builds a good table and copies it cell by cell, swapping the one cell on the way.
    futu::ResultTable ok = kline_rows(n, first);
    std::vector<std::string> names = ok.column_names();
    futu::ResultTable t(names);
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<Value> row;
      for (std::size_t c = 0; c < names.size(); ++c) row.push_back(ok.at(r, c));
      // The row number counts over both pages, so a page that does not hold it comes back
      // unchanged. With bad = 4 the page starting at 0 is untouched and the page starting at 4 is
      // spoilt in its first row.
      if (first + static_cast<std::int64_t>(r) == bad) row[column] = cell;
      t.add_row(std::move(row));
    }
    return t;
  };
  // Positions in the column order of kline_rows, where the code comes first at 0.
  constexpr std::size_t kTime = 1, kOpen = 2, kVolume = 6;
  struct Case {
    const char* name;
    std::int64_t bad;  // row number over both pages (4 + 4 rows)
    std::size_t column;
    Value cell;
    std::int64_t periods;
    const char* error;  // empty: the request succeeds
  };
  // Of the 8 rows, 5 periods keep rows 3 to 7: a bad row 1 is harmless and a bad row 3 is not.
  // With 3 periods row 4 is dropped although its page is used. With 9 periods the shortfall is
  // reported, not the bad time.
  const std::vector<Case> cases{
      {"bad time before the window", 1, kTime, "yesterday", 5, ""},
      {"bad number in a dropped row of the last page", 4, kOpen, "x", 3, ""},
      {"bad time as the window's first row", 3, kTime, "yesterday", 5, "yesterday"},
      {"bad volume in the last row", 7, kVolume, "many", 2, "volume"},
      {"bad time and a shortfall", 6, kTime, "yesterday", 9, "(8 < 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.requests.clear();
    script.answers = {HistoryScript::page(spoilt(4, 0, c.bad, c.column, c.cell), "k"),
                      HistoryScript::page(spoilt(4, 4, c.bad, c.column, c.cell), std::nullopt)};
    if (std::string(c.error).empty()) {
      const auto bars = gw->req_historical_bars(security, c.periods, "1Min", at(2024, 3, 10));
      ASSERT_EQ(bars.size(), static_cast<std::size_t>(c.periods));
      // Row 7 is good in both succeeding cases, so its open of 7 shows that the window still ends
      // at the last row.
      EXPECT_DOUBLE_EQ(bars.back().open, 7.0);
      continue;
    }
    try {
      gw->req_historical_bars(security, c.periods, "1Min", at(2024, 3, 10));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // A bad time is recognised by the cell's own text in the message, a bad number by the name
      // of its column.
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    // Both pages are requested even when the bad row is in the first one: whether a row belongs to
    // the result is not known until the paging is done.
    EXPECT_EQ(script.requests.size(), 2u);
  }

  // Two bad rows in the result: the first one's error, whatever the order of their pages.
  script.requests.clear();
  // 6 of 8 rows start at row 2, so both bad rows, 2 and 5, are in the result. Converting the
  // newest page first would meet row 5 before row 2, and still row 2 has to decide the error.
  script.answers = {HistoryScript::page(spoilt(4, 0, 2, kOpen, "first"), "k"),
                    HistoryScript::page(spoilt(4, 4, 5, kTime, "second"), std::nullopt)};
  try {
    gw->req_historical_bars(security, 6, "1Min", at(2024, 3, 10));
    // The exception type separates the two rows as well: a bad open gives a TypeError, while an
    // unreadable time gives std::invalid_argument, as in RequestFailuresPassThrough.
    ADD_FAILURE() << "no error";
  } catch (const korvel_trader::TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("open"));
  }
}

// Runs every HistoryBarsTest once per page form. The generator gives the runs readable endings;
// GoogleTest requires these to be unique and free of characters other than letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(PageForms, HistoryBarsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "typed_rows" : "tables";
                         });

}  // namespace
}  // namespace md_test
