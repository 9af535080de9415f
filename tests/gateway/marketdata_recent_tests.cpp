// The recent bar, the capital distribution and the recent-data dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "marketdata_support.hpp"
#include "support/captured_output.hpp"

namespace md_test {
namespace {

using korvel_trader::AssertionError;
using korvel_trader::KeyError;
using korvel_trader::gateways::futu::RecentData;
using korvel_trader::gateways::futu::RecentMap;
using korvel_trader::gateways::futu::RecentValue;
using ::testing::_;
using ::testing::Eq;
using ::testing::Return;

// Builds on the empty table from kline_rows(0), so the cells must follow that table's column
// order. After the code and the time come open, close, high and low, with close ahead of high and
// low. The volume cell is an integer on purpose, while Bar reports it as a double.
futu::ResultTable one_bar(const std::string& time_key = "2024-03-01 10:15:00") {
  futu::ResultTable t = kline_rows(0);
  t.add_row({"HK.00700", time_key, 10.0, 10.5, 11.0, 9.0, Value(1234), 1000.0, 12.5, 0.1, 9.75});
  return t;
}

using RecentTest = GatewayTest;

// ---- get_recent_bar ------------------------------------------------------------------------

TEST_F(RecentTest, BarIntervalFromTimeStep) {
  // One configured step in milliseconds and the K-line type it should select.
  struct Case {
    std::int64_t time_step;
    std::optional<futu::SubType> subtype;  // absent: no such K-line, no request
  };
  // A remainder below one second is dropped, so 60999 still selects K_1M while 59999 falls short
  // of it. Zero and negative steps match no K-line.
  const std::vector<Case> cases{
      {60000, futu::SubType::K_1M},
      {60999, futu::SubType::K_1M},
      {59999, std::nullopt},
      {300000, futu::SubType::K_5M},
      {86400000, futu::SubType::K_DAY},
      {0, std::nullopt},
      {-1, std::nullopt},
  };
  // One gateway serves all cases and exists before any step is set, so the cases pass only if
  // TIME_STEP is read on each call and not kept from construction. Expectations are verified and
  // cleared at the end of each pass, which reports a missing request under the trace of its own
  // case.
  auto gw = make_gateway();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_step);
    korvel_trader_config::set_TIME_STEP(c.time_step);
    if (c.subtype) {
      EXPECT_CALL(quote(), get_cur_kline("HK.00700", 1, *c.subtype, futu::AuType::QFQ))
          .WillOnce(Return(futu::RetTable::success(one_bar())));
      EXPECT_TRUE(gw->get_recent_bar(security).has_value());
    } else {
      // The step has to be rejected before the request goes out; throwing only after asking the
      // broker would break this expectation.
      EXPECT_CALL(quote(), get_cur_kline(_, _, _, _)).Times(0);
      EXPECT_THROW(gw->get_recent_bar(security), std::invalid_argument);
    }
    ::testing::Mock::VerifyAndClearExpectations(&quote());
  }
}

TEST_F(RecentTest, BarBuiltFromTheSingleRow) {
  auto gw = make_gateway();
  // The request is for a single K-line, with the security given as its broker code and prices
  // forward adjusted (QFQ).
  EXPECT_CALL(quote(), get_cur_kline("HK.00700", 1, futu::SubType::K_1M, futu::AuType::QFQ))
      .WillOnce(Return(futu::RetTable::success(one_bar())));
  const auto bar = gw->get_recent_bar(security);
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->datetime, at(2024, 3, 1, 10, 15));
  EXPECT_EQ(bar->security, security);
  EXPECT_DOUBLE_EQ(bar->open, 10.0);
  // The four prices all differ, so a mix-up between the close, high and low columns shows up here.
  EXPECT_DOUBLE_EQ(bar->close, 10.5);
  EXPECT_DOUBLE_EQ(bar->high, 11.0);
  EXPECT_DOUBLE_EQ(bar->low, 9.0);
  EXPECT_DOUBLE_EQ(bar->volume, 1234.0);
}

// A failure reported by the broker is an ordinary outcome: it gives an empty optional and one
// output line, with no exception. Malformed data in a successful answer throws instead, as the
// tests below show.
TEST_F(RecentTest, BrokerFailureWritesOneLineAndGivesNothing) {
  auto gw = make_gateway();
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
      .WillOnce(Return(futu::RetTable::failure("quota exceeded")));
  EXPECT_CALL(quote(), get_capital_distribution("HK.00700"))
      .WillOnce(Return(futu::RetTable::failure("no right", 1)));

  // Capturing has to begin before the two calls, and their order fixes the order of the lines
  // compared below.
  test_support::Captured captured;
  const auto bar = gw->get_recent_bar(security);
  const auto cd = gw->get_recent_capital_distribution(security);
  const std::string out = captured.text();

  EXPECT_FALSE(bar.has_value());
  EXPECT_FALSE(cd.has_value());
  EXPECT_EQ(out,
            "[get_recent_bar](HK.00700) failed: quota exceeded\n"
            "[get_recent_capital_distribution](HK.00700) failed: no right\n");
}

TEST_F(RecentTest, BarNeedsExactlyOneRow) {
  auto gw = make_gateway();
  // Zero rows is an error just like too many rows; it is not treated as an absent bar. For two
  // rows the message reads "We only get 1 kline, but received 2 rows."
  for (std::size_t rows : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(rows);
    EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
        .WillOnce(Return(futu::RetTable::success(kline_rows(rows))));
    try {
      gw->get_recent_bar(security);
      // Reached only when nothing was thrown. Without it a missing exception would let the test
      // pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const AssertionError& e) {
      EXPECT_STREQ(
          e.what(),
          ("We only get 1 kline, but received " + std::to_string(rows) + " rows.").c_str());
    }
  }
}

TEST_F(RecentTest, BarTimeMustHaveTheExactFormat) {
  auto gw = make_gateway();
  // These cover missing seconds, a T as separator, missing punctuation, a fraction after the
  // seconds and no text at all. Parsing must therefore consume the whole text and accept nothing
  // left over.
  for (const char* bad : {"2024-03-01 10:15", "2024-03-01T10:15:00", "20240301 101500",
                          "2024-03-01 10:15:00.5", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
        .WillOnce(Return(futu::RetTable::success(one_bar(bad))));
    EXPECT_THROW(gw->get_recent_bar(security), std::invalid_argument);
  }
}

TEST_F(RecentTest, BadCellsAreNamedErrorsNotCrashes) {
  auto gw = make_gateway();
  // Only the open cell has the wrong kind, text where a number belongs, so the error can be tied
  // to that one column.
  futu::ResultTable wrong_kind = kline_rows(0);
  wrong_kind.add_row(
      {"HK.00700", "2024-03-01 10:15:00", "ten", 10.5, 11.0, 9.0, Value(1), 1.0, 1.0, 1.0, 1.0});
  // Has neither columns nor rows. Expecting AssertionError for it means the row count is checked
  // before any column is looked up.
  futu::ResultTable no_columns;
  // The two answers are handed out in this order, so the calls below must keep the same order.
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
      .WillOnce(Return(futu::RetTable::success(wrong_kind)))
      .WillOnce(Return(futu::RetTable::success(no_columns)));
  try {
    gw->get_recent_bar(security);
    ADD_FAILURE() << "no error";
  } catch (const korvel_trader::TypeError& e) {
    // The message has to carry the column name, so that a bad cell can be traced from the error
    // alone.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("open"));
  }
  // An empty table without columns is still "0 rows".
  EXPECT_THROW(gw->get_recent_bar(security), AssertionError);
  // Both prepared answers are used up by now, so a null security must be rejected before the
  // broker is asked; a third request would exceed the expectation.
  EXPECT_THROW(gw->get_recent_bar(nullptr), korvel_trader::TypeError);
}

// ---- get_recent_capital_distribution -------------------------------------------------------

TEST_F(RecentTest, CapitalDistributionFromTheFirstRowAndItsUpdateTime) {
  auto gw = make_gateway();
  // Three rows are accepted here, unlike for the bar, where any count other than one is an error.
  EXPECT_CALL(quote(), get_capital_distribution("HK.00700"))
      .WillOnce(Return(futu::RetTable::success(capdist_rows(3, "2024-03-01 11:00:05"))));
  const auto cd = gw->get_recent_capital_distribution(security);
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(cd->datetime, at(2024, 3, 1, 11, 0, 5));
  EXPECT_EQ(cd->security, security);
  // Columns: in_super 100, in_big 101, in_mid 102, in_small 103, out_super 104, out_big 105, ...
  EXPECT_DOUBLE_EQ(cd->capital_in_big, 101.0);
  EXPECT_DOUBLE_EQ(cd->capital_in_mid, 102.0);
  EXPECT_DOUBLE_EQ(cd->capital_in_small, 103.0);
  // The outflow values continue at 105 because 104 belongs to out_super, so reading one column too
  // early or too late gives a wrong number.
  EXPECT_DOUBLE_EQ(cd->capital_out_big, 105.0);
  EXPECT_DOUBLE_EQ(cd->capital_out_mid, 106.0);
  EXPECT_DOUBLE_EQ(cd->capital_out_small, 107.0);
}

TEST_F(RecentTest, CapitalDistributionBadAnswersFail) {
  auto gw = make_gateway();
  // The time and capital_in_big are valid here, so the KeyError can only come from one of the
  // other capital columns.
  futu::ResultTable missing({"update_time", "capital_in_big"});
  missing.add_row({"2024-03-01 11:00:05", 1.0});
  // Each answer pairs with one check below, in order: no rows gives out_of_range, a time without
  // seconds gives invalid_argument, and absent columns give KeyError.
  EXPECT_CALL(quote(), get_capital_distribution(_))
      .WillOnce(Return(futu::RetTable::success(capdist_rows(0, ""))))
      .WillOnce(Return(futu::RetTable::success(capdist_rows(1, "2024-03-01 11:00"))))
      .WillOnce(Return(futu::RetTable::success(missing)));
  EXPECT_THROW(gw->get_recent_capital_distribution(security), std::out_of_range);
  EXPECT_THROW(gw->get_recent_capital_distribution(security), std::invalid_argument);
  EXPECT_THROW(gw->get_recent_capital_distribution(security), KeyError);
}

// ---- get_recent_data -----------------------------------------------------------------------

std::vector<std::string> keys_of(const RecentMap& m) {
  // RecentMap is a sequence of name and value pairs, so the collected names keep their order and
  // comparing them also checks that order.
  std::vector<std::string> k;
  for (const auto& [name, v] : m) k.push_back(name);
  return k;
}

TEST_F(RecentTest, RecentDataOverDataPathKeys) {
  struct Case {
    korvel_trader_config::DataPath data_path;
    std::vector<std::string> keys;  // entries of the mapping, in order
    int bar_calls;
    int capdist_calls;
  };
  // The result follows the order of DATA_PATH, not a fixed one. With several keys the unknown ones
  // are skipped without an error, so tick and orderbook together leave an empty mapping, as does
  // an empty DATA_PATH. A lone key behaves differently and is tested separately.
  const std::vector<Case> cases{
      {{{"kline", "a"}, {"capdist", "b"}}, {"kline", "capdist"}, 1, 1},
      {{{"capdist", "b"}, {"kline", "a"}}, {"capdist", "kline"}, 1, 1},
      {{{"kline", "a"}, {"capdist", "b"}, {"tick", "c"}}, {"kline", "capdist"}, 1, 1},
      {{{"tick", "c"}, {"orderbook", "d"}}, {}, 0, 0},
      {{}, {}, 0, 0},
  };
  auto gw = make_gateway();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    korvel_trader_config::set_DATA_PATH(c.data_path);
    // The zero case is kept apart because gMock warns when an expectation that allows no calls is
    // also given an action.
    if (c.bar_calls == 0) {
      EXPECT_CALL(quote(), get_cur_kline(_, _, _, _)).Times(0);
    } else {
      EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
          .Times(c.bar_calls)
          .WillRepeatedly(Return(futu::RetTable::success(one_bar())));
    }
    if (c.capdist_calls == 0) {
      EXPECT_CALL(quote(), get_capital_distribution(_)).Times(0);
    } else {
      EXPECT_CALL(quote(), get_capital_distribution(_))
          .Times(c.capdist_calls)
          .WillRepeatedly(Return(futu::RetTable::success(capdist_rows(1, "2024-03-01 11:00:05"))));
    }
    const RecentData data = gw->get_recent_data(security);
    // This must be fatal, since std::get on the next line throws if the variant holds the other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<RecentMap>(data));
    const auto& map = std::get<RecentMap>(data);
    EXPECT_EQ(keys_of(map), c.keys);
    for (const auto& [name, v] : map) {
      if (name == "kline") {
        EXPECT_TRUE(std::holds_alternative<Bar>(v));
      } else {
        EXPECT_TRUE(std::holds_alternative<CapitalDistribution>(v));
      }
    }
    ::testing::Mock::VerifyAndClearExpectations(&quote());
  }
}

TEST_F(RecentTest, SingleFieldGivesTheResultItself) {
  auto gw = make_gateway();
  // Three bar requests are the lone DATA_PATH key plus the two calls with dfield set to kline; the
  // single capital request is the last call.
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
      .Times(3)
      .WillRepeatedly(Return(futu::RetTable::success(one_bar())));
  EXPECT_CALL(quote(), get_capital_distribution(_))
      .WillOnce(Return(futu::RetTable::success(capdist_rows(1, "2024-03-01 11:00:05"))));

  korvel_trader_config::set_DATA_PATH({{"kline", "a"}});
  auto only_key = gw->get_recent_data(security);
  // The result is nested: the outer variant tells a bare value from a mapping, and the inner one
  // tells which kind of value it is.
  ASSERT_TRUE(std::holds_alternative<RecentValue>(only_key));
  ASSERT_TRUE(std::holds_alternative<Bar>(std::get<RecentValue>(only_key)));
  EXPECT_EQ(std::get<Bar>(std::get<RecentValue>(only_key)).datetime, at(2024, 3, 1, 10, 15));

  // dfield wins over DATA_PATH; other options beside it are ignored.
  korvel_trader_config::set_DATA_PATH({{"kline", "a"}, {"capdist", "b"}});
  auto by_dfield = gw->get_recent_data(security, Options{{"dfield", "kline"}});
  auto with_extra = gw->get_recent_data(security, Options{{"dfield", "kline"}, {"count", 3}});
  // Here dfield comes second, so it has to be found by name and not by position.
  auto capdist = gw->get_recent_data(security, Options{{"count", 3}, {"dfield", "capdist"}});
  ASSERT_TRUE(std::holds_alternative<RecentValue>(by_dfield));
  EXPECT_TRUE(std::holds_alternative<Bar>(std::get<RecentValue>(by_dfield)));
  ASSERT_TRUE(std::holds_alternative<RecentValue>(with_extra));
  EXPECT_TRUE(std::holds_alternative<Bar>(std::get<RecentValue>(with_extra)));
  ASSERT_TRUE(std::holds_alternative<RecentValue>(capdist));
  ASSERT_TRUE(std::holds_alternative<CapitalDistribution>(std::get<RecentValue>(capdist)));
}

TEST_F(RecentTest, CapdistFieldNeverAsksForTheBar) {
  auto gw = make_gateway();
  // Fetching both fields and then picking one would give the same result but would fail here.
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _)).Times(0);
  EXPECT_CALL(quote(), get_capital_distribution("HK.00700"))
      .WillOnce(Return(futu::RetTable::success(capdist_rows(1, "2024-03-01 11:00:05"))));
  auto r = gw->get_recent_data(security, Options{{"dfield", "capdist"}});
  ASSERT_TRUE(std::holds_alternative<RecentValue>(r));
  const auto& cd = std::get<CapitalDistribution>(std::get<RecentValue>(r));
  EXPECT_EQ(cd.datetime, at(2024, 3, 1, 11, 0, 5));
}

TEST_F(RecentTest, FailedFieldIsAnAbsentResult) {
  auto gw = make_gateway();
  // One failing request comes from the mapping call and one from the dfield call. In the mapping
  // call the capital distribution is still fetched after the bar has failed.
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _))
      .Times(2)
      .WillRepeatedly(Return(futu::RetTable::failure("down")));
  EXPECT_CALL(quote(), get_capital_distribution(_))
      .WillOnce(Return(futu::RetTable::success(capdist_rows(1, "2024-03-01 11:00:05"))));
  korvel_trader_config::set_DATA_PATH({{"kline", "a"}, {"capdist", "b"}});
  test_support::Captured captured;
  auto map = gw->get_recent_data(security);
  auto single = gw->get_recent_data(security, Options{{"dfield", "kline"}});
  const std::string out = captured.text();
  ASSERT_TRUE(std::holds_alternative<RecentMap>(map));
  const auto& m = std::get<RecentMap>(map);
  // Fatal because the lines below index the first two entries.
  ASSERT_EQ(keys_of(m), (std::vector<std::string>{"kline", "capdist"}));
  // A failed field keeps its key and holds monostate, so callers must check the value and not just
  // whether the key is present.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m[0].second));
  EXPECT_TRUE(std::holds_alternative<CapitalDistribution>(m[1].second));
  ASSERT_TRUE(std::holds_alternative<RecentValue>(single));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(std::get<RecentValue>(single)));
  EXPECT_EQ(out,
            "[get_recent_bar](HK.00700) failed: down\n"
            "[get_recent_bar](HK.00700) failed: down\n");
}

TEST_F(RecentTest, BadRequestsFailBeforeAnyBrokerCall) {
  auto gw = make_gateway();
  // These two expectations cover all the cases below, so each bad request must be refused before
  // any data is fetched.
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _)).Times(0);
  EXPECT_CALL(quote(), get_capital_distribution(_)).Times(0);

  // Exactly one of the two expected texts is filled in per case, and that choice decides which
  // exception type is awaited.
  struct Case {
    korvel_trader_config::DataPath data_path;
    Options options;
    std::string assertion;  // message of the AssertionError, or empty
    std::string missing;    // key of the KeyError, or empty
  };
  // Options without dfield are an error even when DATA_PATH has a single usable key; only empty
  // options fall back to DATA_PATH. The message lists the options in the order given, with text in
  // single quotes and numbers bare. Field names are case sensitive, so Kline is unknown, and a
  // lone unknown DATA_PATH key such as tick raises KeyError where several would be skipped.
  const std::vector<Case> cases{
      {{{"kline", "a"}},
       Options{{"count", 3}},
       "`dfield` should be passed in as kwargs, but kwargs={'count': 3}",
       ""},
      {{{"kline", "a"}},
       Options{{"count", 3}, {"name", "x"}},
       "`dfield` should be passed in as kwargs, but kwargs={'count': 3, 'name': 'x'}",
       ""},
      {{{"kline", "a"}}, Options{{"dfield", "volume"}}, "", "volume"},
      {{{"kline", "a"}}, Options{{"dfield", "Kline"}}, "", "Kline"},
      {{{"tick", "a"}}, Options{}, "", "tick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.repr());
    korvel_trader_config::set_DATA_PATH(c.data_path);
    if (!c.assertion.empty()) {
      try {
        gw->get_recent_data(security, c.options);
        ADD_FAILURE() << "no error";
      } catch (const AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), c.assertion);
      }
    } else {
      try {
        gw->get_recent_data(security, c.options);
        ADD_FAILURE() << "no error";
      } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), c.missing);
      }
    }
  }
}

// A variant that replaces get_recent_bar is what get_recent_data dispatches to.
class OwnBarGateway : public FutuGateway {
 public:
  using FutuGateway::FutuGateway;
  // Answers without touching the quote connection. The close of 42.0 differs from the 10.5 in
  // one_bar, so the source of a bar is recognisable.
  std::optional<Bar> get_recent_bar(const SecurityPtr& s) override {
    ++calls;
    Bar b;
    b.security = s;
    b.close = 42.0;
    return b;
  }
  int calls = 0;
};

TEST_F(RecentTest, ReplacedRecentBarServesRecentData) {
  auto gw = make_gateway<OwnBarGateway>();
  // Any K-line request would mean that the base implementation ran instead of the override.
  EXPECT_CALL(quote(), get_cur_kline(_, _, _, _)).Times(0);
  korvel_trader_config::set_DATA_PATH({{"kline", "a"}});
  auto r = gw->get_recent_data(security);
  auto d = gw->get_recent_data(security, Options{{"dfield", "kline"}});
  // One call comes through the lone DATA_PATH key and one through dfield, so both routes must go
  // through the virtual method.
  EXPECT_EQ(gw->calls, 2);
  ASSERT_TRUE(std::holds_alternative<RecentValue>(r));
  EXPECT_DOUBLE_EQ(std::get<Bar>(std::get<RecentValue>(r)).close, 42.0);
  ASSERT_TRUE(std::holds_alternative<RecentValue>(d));
  EXPECT_DOUBLE_EQ(std::get<Bar>(std::get<RecentValue>(d)).close, 42.0);
}

}  // namespace
}  // namespace md_test
