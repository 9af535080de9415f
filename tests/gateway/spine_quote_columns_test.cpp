// process_quote reads every quote column by its name, whatever the column order of the pushed
// table: the daemon's order (the fast path), and tables whose columns are reversed, rotated, or
// interleaved with columns the gateway does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"

namespace {

using namespace spine_support;

using SpineQuoteColumns = GatewayFixture;

// The quote columns with distinct values, in the daemon's order.
std::vector<std::pair<std::string, Value>> quote_cells() {
  return {{"code", Value("HK.00700")},      {"data_date", Value("2024-03-01")},
          {"data_time", Value("10:15:30")}, {"last_price", Value(350.2)},
          {"open_price", Value(349.0)},     {"high_price", Value(352.0)},
          {"low_price", Value(348.0)},      {"prev_close_price", Value(349.5)},
          {"volume", Value(12345)},         {"turnover", Value(4.3e6)},
          {"turnover_rate", Value(0.25)},   {"amplitude", Value(1.15)},
          {"suspension", Value(true)},      {"price_spread", Value(0.2)},
          {"sec_status", Value("NORMAL")}};
}

// Takes the column order from the cells themselves. Names and values are collected in the same
// pass, so position k in the header always belongs to position k in the row.
futu::ResultTable table_of(const std::vector<std::pair<std::string, Value>>& cells) {
  std::vector<std::string> names;
  std::vector<Value> row;
  for (const auto& [name, value] : cells) {
    names.push_back(name);
    row.push_back(value);
  }
  futu::ResultTable t(std::move(names));
  t.add_row(std::move(row));
  return t;
}

TEST_F(SpineQuoteColumns, EveryColumnIsReadByNameInAnyOrder) {
  using Cells = std::vector<std::pair<std::string, Value>>;
  struct Case {
    const char* what;
    Cells cells;
  };
  Cells reversed = quote_cells();
  std::reverse(reversed.begin(), reversed.end());
  Cells rotated = quote_cells();
  // Rotating by five puts high_price first and moves code from index 0 to index 10 of the 15
  // columns.
  std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
  Cells interleaved;
  for (const auto& c : quote_cells()) {
    // Each real column now sits at an odd index, behind an unread one whose name ends in the real
    // name. Only a match on the whole name works, and a -1.0 in the result would reveal a wrong
    // read.
    interleaved.emplace_back("extra_" + c.first, Value(-1.0));
    interleaved.push_back(c);
  }
  Cells swapped = quote_cells();  // neighbours exchanged: each read finds the next one displaced
  // Exchanges last_price with open_price, then turnover with turnover_rate. All are numeric, so
  // reading by position would raise no type error and only the values would tell.
  std::swap(swapped[3], swapped[4]);
  std::swap(swapped[9], swapped[10]);
  const std::vector<Case> cases{{"daemon order", quote_cells()},
                                {"reversed", reversed},
                                {"rotated", rotated},
                                {"interleaved with unread columns", interleaved},
                                {"neighbours swapped", swapped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new gateway for each case keeps a quote stored by an earlier order from satisfying the
    // checks.
    auto gw = make_gateway();
    gw->process_quote(table_of(c.cells));
    const auto q = gw->get_quote(tencent);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->datetime, kt::try_parsing_datetime("2024-03-01 10:15:30"));
    EXPECT_DOUBLE_EQ(q->last_price, 350.2);
    EXPECT_DOUBLE_EQ(q->open_price, 349.0);
    EXPECT_DOUBLE_EQ(q->high_price, 352.0);
    EXPECT_DOUBLE_EQ(q->low_price, 348.0);
    EXPECT_DOUBLE_EQ(q->prev_close_price, 349.5);
    EXPECT_DOUBLE_EQ(q->volume, 12345.0);
    EXPECT_DOUBLE_EQ(q->turnover, 4.3e6);
    EXPECT_DOUBLE_EQ(q->turnover_rate, 0.25);
    EXPECT_DOUBLE_EQ(q->amplitude, 1.15);
    EXPECT_TRUE(q->suspension);
    EXPECT_DOUBLE_EQ(q->price_spread, 0.2);
    EXPECT_EQ(q->sec_status, "NORMAL");
  }
}

// The missing names come from near the start, the middle and the end of the daemon's order.
TEST_F(SpineQuoteColumns, AMissingColumnIsAKeyErrorWhereverTheOthersSit) {
  for (const char* missing : {"data_date", "last_price", "sec_status"}) {
    SCOPED_TRACE(missing);
    auto cells = quote_cells();
    std::erase_if(cells, [&](const auto& c) { return c.first == missing; });
    // Reversing the remaining cells keeps the table out of the daemon's order, so the absence must
    // be found by searching names.
    std::reverse(cells.begin(), cells.end());
    auto gw = make_gateway();
    EXPECT_THROW(gw->process_quote(table_of(cells)), kt::KeyError);
    // The error must come before anything is stored: sec_status is last in the daemon's order, yet
    // its absence may not leave a quote made of the other fields.
    EXPECT_FALSE(gw->get_quote(tencent).has_value());
  }
}

}  // namespace
