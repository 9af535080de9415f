/*
 * Pins down how ResultTable is built, read, cut and joined, and which exception each misuse
 * raises. Most tests start from bars, whose cells are computed from the row number, so an expected
 * value can be worked out and two ranges can be compared as whole tables. message_of catches one
 * exception type and returns its text for checking. Several tests run an operation on both a kept
 * table and an rvalue, since the two must give equal results while only the second may take the
 * cells.
 */
#include "futu/result_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"

namespace {

using futu::ResultTable;
using futu::Value;
using korvel_trader::KeyError;
using korvel_trader::TypeError;

ResultTable make_table(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  ResultTable t(std::move(names));
  for (auto& r : rows) t.add_row(std::move(r));
  return t;
}

// Row i holds "t" plus i, 1.5 * i and i * 100, so bars(2, 3) has the times t2, t3 and t4. A count
// of 0 gives a table with the three columns and no rows.
ResultTable bars(int from, int count) {
  ResultTable t({"time_key", "close", "volume"});
  for (int i = from; i < from + count; ++i) {
    t.add_row({Value("t" + std::to_string(i)), Value(1.5 * i), Value(i * 100)});
  }
  return t;
}

// E is named by the caller. An exception of another type is not caught here and fails the test by
// escaping, while no exception at all is reported by ADD_FAILURE.
template <class E>
std::string message_of(auto&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception of the expected kind";
  return {};
}

TEST(ResultTable, ReadsByRowAndColumnAndFirstValue) {
  const ResultTable t = bars(0, 3);
  EXPECT_EQ(t.rows(), 3u);
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.first("time_key").as_text(), "t0");
  EXPECT_EQ(t.at(2, "volume").as_int(), 200);
  // Reading by index has to agree with reading by name: close is 1.5 * 1 in row 1.
  EXPECT_EQ(t.at(1, t.column_index("close")).as_double(), 1.5);
  EXPECT_EQ(t.column("close").size(), 3u);
  EXPECT_TRUE(t.has_column("volume"));
  EXPECT_FALSE(t.has_column("open"));
}

TEST(ResultTable, MissingColumnIsKeyErrorNamingIt) {
  const ResultTable t = bars(0, 2);
  // The text of a KeyError is just the quoted column name, and the four ways to reach a column
  // must give the same text.
  EXPECT_EQ(message_of<KeyError>([&] { (void)t.first("open"); }), "'open'");
  EXPECT_EQ(message_of<KeyError>([&] { (void)t.at(0, "open"); }), "'open'");
  EXPECT_EQ(message_of<KeyError>([&] { (void)t.column("open"); }), "'open'");
  EXPECT_EQ(message_of<KeyError>([&] { (void)t.column_index("open"); }), "'open'");
  // A missing column wins over a bad row.
  EXPECT_THROW((void)t.at(99, "open"), KeyError);
}

TEST(ResultTable, RowPastTheEndNamesTheRow) {
  const ResultTable t = bars(0, 2);
  const std::string msg = message_of<std::out_of_range>([&] { (void)t.at(5, "close"); });
  EXPECT_NE(msg.find("row 5"), std::string::npos) << msg;
  EXPECT_NE(msg.find("2 rows"), std::string::npos) << msg;
  // Row 2 and column 3 are each the first index past the end, where an off-by-one in the bounds
  // check would show.
  EXPECT_THROW((void)t.at(2, std::size_t{0}), std::out_of_range);
  EXPECT_THROW((void)t.at(0, std::size_t{3}), std::out_of_range);
}

TEST(ResultTable, FirstOfTableWithoutRowsSaysSo) {
  const ResultTable t({"code"});
  const std::string msg = message_of<std::out_of_range>([&] { (void)t.first("code"); });
  EXPECT_NE(msg.find("no rows"), std::string::npos) << msg;
  EXPECT_NE(msg.find("'code'"), std::string::npos) << msg;
  // Not a KeyError: the column is there.
  try {
    (void)t.first("code");
  } catch (const KeyError&) {
    ADD_FAILURE() << "KeyError for an existing column";
  } catch (const std::out_of_range&) {
  }
}

TEST(ResultTable, WrongKindCellReadIsTypeErrorNamingTheColumn) {
  const ResultTable t = make_table({"qty"}, {{Value("ten")}});
  // The column name is handed to as_double so that the error can mention it.
  const std::string msg = message_of<TypeError>([&] { (void)t.first("qty").as_double("qty"); });
  EXPECT_NE(msg.find("qty"), std::string::npos) << msg;
}

TEST(ResultTable, ShapeErrors) {
  EXPECT_THROW(ResultTable({"a", "b", "a"}), std::invalid_argument);
  ResultTable t({"a", "b"});
  EXPECT_THROW(t.add_row({Value(1)}), std::invalid_argument);
  // A refused row must leave the table unchanged.
  EXPECT_EQ(t.rows(), 0u);
  t.add_row({Value(1), Value(2)});
  // The table has one row by now, so a column without cells does not fit. The next call has the
  // right length and fails on its repeated name.
  EXPECT_THROW(t.add_column("c", {}), std::invalid_argument);
  EXPECT_THROW(t.add_column("a", {Value(3)}), std::invalid_argument);
  t.add_column("c", {Value(3)});
  EXPECT_EQ(t.at(0, "c").as_int(), 3);

  // Without any columns there is no row count to match, so the first column added sets it.
  ResultTable by_columns;
  by_columns.add_column("x", {Value(1), Value(2)});
  EXPECT_EQ(by_columns.rows(), 2u);
}

TEST(ResultTable, SelectPicksColumnsInOrder) {
  const ResultTable t = bars(0, 3);
  const ResultTable s = t.select({"volume", "time_key"});
  EXPECT_EQ(s.column_names(), (std::vector<std::string>{"volume", "time_key"}));
  EXPECT_EQ(s.rows(), 3u);
  EXPECT_EQ(s.at(2, "volume").as_int(), 200);
  EXPECT_EQ(t.column_names().size(), 3u);  // the source is untouched

  // Both "open" and "high" are missing; the error names the first of them in the order requested.
  EXPECT_EQ(message_of<KeyError>([&] { (void)t.select({"close", "open", "high"}); }), "'open'");

  ResultTable moved = bars(0, 3);
  const ResultTable s2 = std::move(moved).select({"volume", "time_key"});
  EXPECT_EQ(s2, s);
}

TEST(ResultTable, SelectOfAnRvalueMovesTheCells) {
  ResultTable t({"text"});
  t.add_row({Value(std::string(200, 'x'))});
  // The pointer is taken before the move. Two hundred characters are too long for a string's
  // inline buffer, so the text sits on the heap and a moved string keeps the same address. A short
  // text would change address even when moved.
  const char* data = std::get<std::string>(t.first("text").storage()).data();
  const ResultTable s = std::move(t).select({"text"});
  EXPECT_EQ(std::get<std::string>(s.first("text").storage()).data(), data);
}

TEST(ResultTable, TailKeepsTheLastRows) {
  struct Case {
    std::size_t n;
    std::size_t rows;
    std::string first;
  };
  // With five rows, a tail of 2 starts at t3. Asking for 9 gives the 5 there are, and 0 gives no
  // rows but keeps the columns.
  for (const Case& c : {Case{2, 2, "t3"}, Case{5, 5, "t0"}, Case{9, 5, "t0"}, Case{0, 0, ""}}) {
    SCOPED_TRACE(c.n);
    const ResultTable src = bars(0, 5);
    const ResultTable copy = src.tail(c.n);
    ResultTable tmp = bars(0, 5);
    const ResultTable moved = std::move(tmp).tail(c.n);
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(copy.rows(), c.rows);
    EXPECT_EQ(copy.column_names(), src.column_names());
    // first throws on a table without rows, so the zero case skips this check.
    if (c.rows > 0) {
      EXPECT_EQ(copy.first("time_key").as_text(), c.first);
    }
    EXPECT_EQ(src.rows(), 5u);
  }
}

TEST(ResultTable, ConcatJoinsRowsInOrder) {
  // The middle page has columns but no rows and must add nothing, so the result equals bars(0, 5).
  std::vector<ResultTable> pages{bars(0, 2), bars(2, 0), bars(2, 3)};
  const ResultTable all = ResultTable::concat(std::move(pages));
  EXPECT_EQ(all, bars(0, 5));
  EXPECT_EQ(ResultTable::concat({}), ResultTable{});
  EXPECT_EQ(ResultTable::concat({bars(0, 4)}), bars(0, 4));
}

TEST(ResultTable, ConcatRejectsDifferentColumns) {
  // One column fewer, the same columns in another order, and one column more. The second list
  // shows that order counts too.
  const std::vector<std::vector<std::string>> others{
      {"time_key", "close"}, {"time_key", "volume", "close"}, {"time_key", "close", "volume", "x"}};
  for (const auto& names : others) {
    std::vector<ResultTable> pages;
    pages.push_back(bars(0, 1));
    // This page has no rows, yet its columns are still checked, so an empty page cannot hide a
    // mismatch.
    pages.emplace_back(names);
    const std::string msg =
        message_of<std::invalid_argument>([&] { (void)ResultTable::concat(std::move(pages)); });
    EXPECT_NE(msg.find("different columns"), std::string::npos) << msg;
  }
}

}  // namespace
