/*
 * Tests the encoding of a ResultTable as a wire table, its decoding, and the check of a table
 * against a list of expected columns. Encoding picks a typed list for a column whose cells share
 * one kind and a mixed list otherwise, so the samples contain both. Decoding rejects malformed
 * shapes and, when given a column list, also checks names and cell kinds in the same pass.
 * validate_table makes that check on a C++ table, and the tests require the two routes to report
 * the same errors.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/wire/codec.hpp"
#include "korvel_trader/core/utility.hpp"

namespace {

using futu::CellKind;
using futu::ColumnSpec;
using futu::ResultTable;
using futu::Value;
namespace wire = futu::wire;

// Six columns of three rows, picked for edge cases: negative zero, infinity, the largest 64-bit
// integer, an empty text and missing cells. Tests below rely on the column order and the row
// count, so a change here means changing their indexes and messages.
ResultTable sample_table() {
  ResultTable t;
  t.add_column("price", {Value(1.5), Value(-0.0), Value(std::numeric_limits<double>::infinity())});
  t.add_column("volume", {Value(0), Value(-7), Value(std::numeric_limits<std::int64_t>::max())});
  // The explicit length of 3 keeps the zero byte and the b after it; without it the text would end
  // at "a".
  t.add_column("code", {Value("HK.00700"), Value(""), Value(std::string("a\0b", 3))});
  t.add_column("suspension", {Value(true), Value(false), Value(false)});
  t.add_column("max_power_short", {Value("N/A"), Value(12.5), Value(3)});
  t.add_column("maybe", {Value(), Value(true), Value()});
  return t;
}

wire::Table encoded(const ResultTable& t) {
  wire::Table out;
  // The failure is recorded without stopping, as a function that returns a value cannot use a
  // fatal assertion.
  const wire::Status st = wire::encode_table(t, out);
  EXPECT_TRUE(st.ok()) << st.error();
  return out;
}

TEST(TableCodec, RoundTripKeepsKindsAndValues) {
  const ResultTable t = sample_table();
  const wire::Table w = encoded(t);
  ASSERT_EQ(w.columns_size(), 6);
  EXPECT_EQ(w.rows(), 3u);
  EXPECT_EQ(w.columns(0).data_case(), wire::Column::kF);
  EXPECT_EQ(w.columns(1).data_case(), wire::Column::kI);
  EXPECT_EQ(w.columns(2).data_case(), wire::Column::kS);
  EXPECT_EQ(w.columns(3).data_case(), wire::Column::kB);
  // This column mixes text, float and int, and the next mixes None with bool. Neither fits a typed
  // list, so each cell has to carry its own kind.
  EXPECT_EQ(w.columns(4).data_case(), wire::Column::kMixed);
  EXPECT_EQ(w.columns(5).data_case(), wire::Column::kMixed);

  auto from_const = wire::decode_table(w);
  ASSERT_TRUE(from_const.ok()) << from_const.error();
  EXPECT_EQ(from_const.value(), t);

  // Through bytes, and moving out of the parsed message.
  wire::Table parsed;
  ASSERT_TRUE(parsed.ParseFromString(w.SerializeAsString()));
  // parsed is given up here and not read again, so the decoder may take the texts out of it.
  auto from_bytes = wire::decode_table(std::move(parsed));
  ASSERT_TRUE(from_bytes.ok()) << from_bytes.error();
  EXPECT_EQ(from_bytes.value(), t);
  EXPECT_TRUE(from_bytes.value().at(0, "maybe").is_none());
  // The 3 shares its column with 12.5 and must still come back as an int, not widened to a float.
  EXPECT_TRUE(from_bytes.value().at(2, "max_power_short").is_int());
  // Negative zero equals zero, so the table comparison above cannot notice a lost sign.
  EXPECT_TRUE(std::signbit(from_bytes.value().at(1, "price").as_double()));
}

TEST(TableCodec, EmptyTablesRoundTrip) {
  // One table has no columns at all; the other has two columns and no rows, whose names still have
  // to come back.
  for (const ResultTable& t : {ResultTable{}, ResultTable({"a", "b"})}) {
    auto back = wire::decode_table(encoded(t));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), t);
  }
}

TEST(TableCodec, NanTravels) {
  ResultTable t;
  t.add_column("x", {Value(std::nan(""))});
  auto back = wire::decode_table(encoded(t));
  ASSERT_TRUE(back.ok());
  // NaN is not equal to itself, so comparing whole tables would fail even after a correct round
  // trip.
  EXPECT_TRUE(std::isnan(back.value().first("x").as_double()));
}

TEST(TableCodec, CellsWithoutAWireKindAreRefused) {
  ResultTable t;
  // The int in row 0 can be encoded; the date and time in row 1 cannot. The error must give the
  // column and that row, which shows that cells past the first are looked at.
  t.add_column("when",
               {Value(1), Value(korvel_trader::try_parsing_datetime("2024-03-01 10:15:30"))});
  wire::Table out;
  const wire::Status st = wire::encode_table(t, out);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("'when' row 1"), std::string::npos) << st.error();
}

// Malformed wire tables, each with a piece of the expected message.
TEST(TableCodec, MalformedTablesAreRejected) {
  struct Case {
    std::string name;
    std::function<void(wire::Table&)> spoil;
    std::string message;
  };
  // Each case makes one change to the encoded sample of six columns and three rows. Dropping one
  // volume cell leaves 2 against 3 rows, while raising the row count to 4 leaves the columns short
  // instead. A column with an empty name is reported by its index, there being no name to quote.
  const std::vector<Case> cases{
      {"short column",
       [](wire::Table& w) { w.mutable_columns(1)->mutable_i()->mutable_values()->RemoveLast(); },
       "column 'volume' has 2 cells, the table has 3 rows"},
      {"more rows", [](wire::Table& w) { w.set_rows(4); }, "the table has 4 rows"},
      {"no data", [](wire::Table& w) { w.mutable_columns(0)->clear_data(); },
       "column 'price' has 0 cells"},
      {"empty name", [](wire::Table& w) { w.mutable_columns(2)->clear_name(); },
       "column 2 has an empty name"},
      {"repeated name", [](wire::Table& w) { w.mutable_columns(3)->set_name("price"); },
       "repeated column 'price'"},
      {"long name", [](wire::Table& w) { w.mutable_columns(3)->set_name(std::string(300, 'n')); },
       "above the limit"},
      {"rows without columns", [](wire::Table& w) { w.clear_columns(); },
       "table of 3 rows has no columns"},
      {"too many columns",
       [](wire::Table& w) {
         w.clear_columns();
         // With zero rows the new columns, which hold no data, have a fitting length, so the
         // column limit is what fails. The loop runs up to and including the limit and so adds one
         // column too many.
         w.set_rows(0);
         for (std::size_t i = 0; i <= wire::kMaxTableColumns; ++i) {
           w.add_columns()->set_name("c" + std::to_string(i));
         }
       },
       "exceeds the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoded anew for each case, because the spoiling changes the message and the second decoding
    // below gives it away.
    wire::Table w = encoded(sample_table());
    c.spoil(w);
    // This call must leave w intact, since the same spoiled message is decoded again by move.
    auto d = wire::decode_table(w);
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find(c.message), std::string::npos) << d.error();
    auto d2 = wire::decode_table(std::move(w), {}, "quote push");
    ASSERT_FALSE(d2.ok());
    // The rvalue route has to find the same fault. The table name is the only difference: it is
    // put in front, and without one there is no prefix.
    EXPECT_EQ(d2.error(), "quote push: " + d.error());
  }
}

TEST(TableCodec, ManyColumnsWithARepeatedNameAreRejected) {
  wire::Table w;
  // The last index, 99, gives 99 % 99 = 0 and repeats "c0". The two equal names are thus the first
  // and the last of 100, so comparing neighbours would miss them.
  for (int i = 0; i < 100; ++i) w.add_columns()->set_name("c" + std::to_string(i % 99));
  auto d = wire::decode_table(w);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "repeated column 'c0'");
}

// Describes five of the six sample columns. "maybe" is left out on purpose, so the sample also
// serves as a table with an extra column.
constexpr std::array kSpec{
    ColumnSpec{"price", CellKind::FLOAT},
    ColumnSpec{"volume", CellKind::INT},
    ColumnSpec{"code", CellKind::TEXT},
    ColumnSpec{"suspension", CellKind::BOOL},
    ColumnSpec{"max_power_short", CellKind::NUMBER_OR_TEXT},
};

TEST(ValidateTable, AcceptsMatchingTablesWithExtraColumns) {
  const ResultTable t = sample_table();
  EXPECT_TRUE(wire::validate_table(t, kSpec, "answer").ok());
  // With an empty column list nothing is demanded, so the table passes.
  EXPECT_TRUE(wire::validate_table(t, {}, "answer").ok());
  auto d = wire::decode_table(encoded(t), kSpec, "answer");
  ASSERT_TRUE(d.ok()) << d.error();
  // The extra column is kept in the decoded table, not filtered out.
  EXPECT_EQ(d.value(), t);
  // No rows: only the names count.
  const ResultTable empty({"price", "volume", "code", "suspension", "max_power_short"});
  EXPECT_TRUE(wire::validate_table(empty, kSpec, "answer").ok());
  EXPECT_TRUE(wire::decode_table(encoded(empty), kSpec, "answer").ok());
}

// A table spoiled in one column: validate_table on the C++ table and the one-pass decoding of
// the wire table must both name the table and the column.
TEST(ValidateTable, NamesTheTableAndTheOffendingColumn) {
  struct Case {
    std::string column;
    std::vector<Value> cells;  // replaces the column; empty: drop it
    std::string message;
  };
  // The row named is the first one that does not fit: 1, 2.0, 3 fails at row 1, and 1.0, 2.0, 3.0
  // at row 0. Kinds are not converted, so an int is refused where a float is expected.
  // NUMBER_OR_TEXT takes ints, floats and texts but neither bool nor None.
  const std::vector<Case> cases{
      {"volume", {}, "quote push: missing column 'volume'"},
      {"volume",
       {Value(1), Value(2.0), Value(3)},
       "quote push: column 'volume' row 1 holds float, expected int"},
      {"volume",
       {Value(1.0), Value(2.0), Value(3.0)},
       "quote push: column 'volume' row 0 holds float, expected int"},
      {"price",
       {Value(1), Value(2), Value(3)},
       "quote push: column 'price' row 0 holds int, expected float"},
      {"price",
       {Value(1.0), Value(), Value(3.0)},
       "quote push: column 'price' row 1 holds None, expected float"},
      {"code",
       {Value("a"), Value("b"), Value(true)},
       "quote push: column 'code' row 2 holds bool, expected str"},
      {"code",
       {Value(1), Value(2), Value(3)},
       "quote push: column 'code' row 0 holds int, expected str"},
      {"suspension",
       {Value(0), Value(1), Value(0)},
       "quote push: column 'suspension' row 0 holds int, expected bool"},
      {"suspension",
       {Value("x"), Value("y"), Value("z")},
       "quote push: column 'suspension' row 0 holds str, expected bool"},
      {"max_power_short",
       {Value(1.0), Value(false), Value(3)},
       "quote push: column 'max_power_short' row 1 holds bool, expected a number or text"},
      {"max_power_short",
       {Value(true), Value(false), Value(true)},
       "quote push: column 'max_power_short' row 0 holds bool, expected a number or text"},
      {"max_power_short",
       {Value(), Value(1), Value(2)},
       "quote push: column 'max_power_short' row 0 holds None, expected a number or text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ResultTable src = sample_table();
    // Rebuilds the sample column by column, keeping the order. Replacement cells must number
    // three, or add_column would refuse them against the row count.
    ResultTable t;
    for (const auto& name : src.column_names()) {
      if (name != c.column) {
        const auto cells = src.column(name);
        t.add_column(name, std::vector<Value>(cells.begin(), cells.end()));
      } else if (!c.cells.empty()) {
        t.add_column(name, c.cells);
      }
    }
    const wire::Status st = wire::validate_table(t, kSpec, "quote push");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.message);
    // Encoding works because it does not look at the column list; the mismatch is found while
    // decoding, with the same text as validate_table gives.
    auto d = wire::decode_table(encoded(t), kSpec, "quote push");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.message);
  }
}

// Tables of one schema in a row, as a push stream sends them: the decoder keeps the schema
// between them, yet judges each table on its own cells, as validate_table judges the same table.
TEST(ValidateTable, TablesOfOneSchemaInARowAreEachJudgedAlone) {
  // The type of the literal passed in decides the kind of the cell: 2 makes an int and 2.0 a
  // float. Only volume and the last power cell vary, so the schema stays the same from one table
  // to the next.
  const auto table = [](Value volume0, Value volume1, Value power1) {
    ResultTable t;
    t.add_column("price", {Value(1.5), Value(2.5)});
    t.add_column("volume", {std::move(volume0), std::move(volume1)});
    t.add_column("code", {Value("a"), Value("b")});
    t.add_column("suspension", {Value(false), Value(true)});
    t.add_column("max_power_short", {Value(1.0), std::move(power1)});
    return t;
  };
  // Good and bad tables alternate, and a good one ends the list, so a rejected table must not
  // spoil the judging of the next. The table without rows passes on its names alone.
  const std::vector<ResultTable> stream{
      table(1, 2, 2.0),      // typed lists of the kinds wanted
      table(1, 2.0, 2.0),    // volume: a mixed list, one cell a float
      table(1.0, 2.0, 2.0),  // volume: a list of floats
      table(1, 2, 3),        // max_power_short: a mixed list of numbers ...
      table(1, 2, "n/a"),    // ... or of a number and a text
      table(1, 2, true),     // ... but not a bool
      table(1, Value(), 2.0),
      ResultTable({"price", "volume", "code", "suspension", "max_power_short"}),  // no rows
      table(1, 2, 2.0),
  };
  // The second pass starts with the schema already seen, so the first table is judged in that
  // state too.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < stream.size(); ++i) {
      SCOPED_TRACE("table " + std::to_string(i));
      // append_table adds to the string it is given, so each table needs a fresh one.
      std::string bytes;
      ASSERT_TRUE(wire::append_table(bytes, stream[i]).ok());
      // validate_table serves as the reference, so no expected outcome is written down for each
      // table.
      const wire::Status want = wire::validate_table(stream[i], kSpec, "quote push");
      auto got = wire::decode_table_bytes(bytes, kSpec, "quote push");
      // The verdicts are compared before the contents. If they differ, the message printed is that
      // of the side that failed, as the other has no error to show.
      ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
      if (got.ok()) {
        EXPECT_EQ(got.value(), stream[i]);
      } else {
        EXPECT_EQ(got.error(), want.error());
      }
    }
  }
}

}  // namespace

namespace {

// Texts are bytes on the wire: a stray byte in one cell or name reaches the receiver's checks and
// never makes the whole body unparsable.
TEST(TableCodec, NonUtf8TextTravels) {
  ResultTable t;
  // The bytes 0xfe and 0xff occur in no valid UTF-8 text. One is in the column name and both are
  // in the cell, so names and cells are each tested for coming back byte for byte.
  t.add_column("code\xff", {Value("HK.\xfe\xff")});
  wire::Table w;
  ASSERT_TRUE(wire::encode_table(t, w).ok());
  wire::Table parsed;
  ASSERT_TRUE(parsed.ParseFromString(w.SerializeAsString()));
  auto back = wire::decode_table(std::move(parsed));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), t);
}

}  // namespace
