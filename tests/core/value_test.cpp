/*
 * Pins the Python-style text, checked reads, equality and ordering of Value and of the Options
 * list that holds Values by name. Tables of inputs and expected text drive float_repr and
 * Value::repr, and a table of stored reads drives the error messages. The Options test is one
 * running sequence on a single object, so its later expectations depend on the earlier set and
 * erase calls.
 */
#include "korvel_trader/core/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "korvel_trader/core/errors.hpp"

namespace kt = korvel_trader;
using namespace std::chrono;

namespace {

// Starts from local midnight of the date and adds the time parts, so no time zone is applied.
// Nothing is range-checked: a day past the month's end rolls over, so make(2024, 2, 30) gives 1
// March.
kt::DateTime make(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return kt::DateTime{local_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} +
         seconds{s} + microseconds{us};
}

TEST(FloatRepr, WritesNumbersAsPythonDoes) {
  // The rows sit on the edges of the format: 0.0001 stays positional while 0.00001 turns to an
  // exponent of at least two digits, and 1e16 is where large numbers switch. Digits are the fewest
  // that read back to the same double, hence the 17 digits for 0.1 + 0.2. The sign of -0.0 is
  // kept.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {1e-17, "1e-17"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {350.25, "350.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(kt::float_repr(v), text);
}

TEST(ValueRepr, TextFormsOfEveryKind) {
  // Text is always single-quoted here, so an inner quote is escaped rather than the outer quotes
  // changed. Microseconds appear only when they are not zero, padded to six digits: 5 becomes
  // .000005.
  const std::pair<kt::Value, const char*> cases[] = {
      {kt::Value{}, "None"},
      {kt::Value{std::nullopt}, "None"},
      {kt::Value{true}, "True"},
      {kt::Value{false}, "False"},
      {kt::Value{3}, "3"},
      {kt::Value{-42L}, "-42"},
      {kt::Value{1.5}, "1.5"},
      {kt::Value{3.0}, "3.0"},
      {kt::Value{1e-17}, "1e-17"},
      {kt::Value{"text"}, "'text'"},
      {kt::Value{""}, "''"},
      {kt::Value{"it's a \\ path"}, R"('it\'s a \\ path')"},
      {kt::Value{"line\nbreak"}, R"('line\nbreak')"},
      {kt::Value{make(2024, 3, 1, 9, 30)}, "'2024-03-01 09:30:00'"},
      {kt::Value{make(2024, 3, 1, 9, 30, 0, 5)}, "'2024-03-01 09:30:00.000005'"},
      {kt::Value{kt::Sessions{{make(2024, 3, 1, 9, 30), make(2024, 3, 1, 12)},
                              {make(2024, 3, 1, 13), make(2024, 3, 1, 16)}}},
       "[['2024-03-01 09:30:00', '2024-03-01 12:00:00'], "
       "['2024-03-01 13:00:00', '2024-03-01 16:00:00']]"},
      {kt::Value{kt::Sessions{}}, "[]"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.repr(), text) << v.kind_name();
  // str() drops the quotes that repr() puts around text and times.
  EXPECT_EQ(kt::Value{"text"}.str(), "text");
  EXPECT_EQ(kt::Value{make(2024, 3, 1)}.str(), "2024-03-01 00:00:00");
  EXPECT_EQ(kt::Value{7}.str(), "7");
}

TEST(ValueReads, KindsAreCheckedAndNamed) {
  EXPECT_EQ(kt::Value{3}.as_double("volume"), 3.0);  // an integer cell may fill a float field
  EXPECT_EQ(kt::Value{2.5}.as_double("volume"), 2.5);
  EXPECT_EQ(kt::Value{7}.as_int("count"), 7);
  EXPECT_EQ(kt::Value{"x"}.as_text("code"), "x");
  EXPECT_TRUE(kt::Value{true}.as_bool("suspension"));

  struct Bad {
    // Held as a callable so that the throw happens inside the loop's try, not while the table is
    // built.
    std::function<void()> read;
    const char* message;
  };
  // A plain name is quoted in the message, a label that already contains quotes is used as it is,
  // and a read without a name says "value". Only int widens to float: bool does not, and 2.0 is
  // refused as an int although it is whole.
  const Bad cases[] = {
      {[] { (void)kt::Value{"1.5"}.as_double("volume"); }, "'volume': expected float, got str"},
      {[] { (void)kt::Value{"1.5"}.as_double("column 'volume'"); },
       "column 'volume': expected float, got str"},
      {[] { (void)kt::Value{}.as_double("last_price"); }, "'last_price': expected float, got None"},
      {[] { (void)kt::Value{true}.as_double("volume"); }, "'volume': expected float, got bool"},
      {[] { (void)kt::Value{2.0}.as_int("count"); }, "'count': expected int, got float"},
      {[] { (void)kt::Value{3}.as_text("code"); }, "'code': expected str, got int"},
      {[] { (void)kt::Value{}.as_text(); }, "value: expected str, got None"},
      {[] { (void)kt::Value{1}.as_bool("suspension"); }, "'suspension': expected bool, got int"},
      {[] { (void)kt::Value{make(2024, 1, 2)}.as_text("t"); }, "'t': expected str, got datetime"},
      {[] { (void)kt::Value{1}.as_sessions("trading_sessions"); },
       "'trading_sessions': expected sessions, got int"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const kt::TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ValueEquality, ByKindAndContent) {
  EXPECT_EQ(kt::Value{3}, kt::Value{3L});
  EXPECT_NE(kt::Value{3}, kt::Value{3.0});  // different kinds
  // Unlike Python, where 1 == True, the kinds keep these apart.
  EXPECT_NE(kt::Value{1}, kt::Value{true});
  EXPECT_EQ(kt::Value{"a"}, kt::Value{std::string("a")});
  const kt::Sessions s{{make(2024, 3, 1, 9, 30), make(2024, 3, 1, 12)}};
  EXPECT_EQ(kt::Value{s}, kt::Value{s});  // distinct shared copies, same content
  // Same kind, different content.
  EXPECT_NE(kt::Value{s}, kt::Value{kt::Sessions{}});
}

TEST(Options, KeepInsertionOrderAndRenderLikeKwargs) {
  EXPECT_EQ(kt::Options{}.repr(), "{}");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((kt::Options{{"count", 3}}).repr(), "{'count': 3}");
  kt::Options o{{"dfield", "kline"}, {"count", 3}};
  EXPECT_EQ(o.repr(), "{'dfield': 'kline', 'count': 3}");
  o.set("dfield", "capdist");  // replaced in place, position kept
  o.set("flag", true);
  o.set("none", kt::Value{});
  EXPECT_EQ(o.repr(), "{'dfield': 'capdist', 'count': 3, 'flag': True, 'none': None}");
  // Asserted, because at() on the next line throws for a name that is not there, while find()
  // answers null.
  ASSERT_NE(o.find("count"), nullptr);
  EXPECT_EQ(o.at("count").as_int("count"), 3);
  EXPECT_EQ(o.find("absent"), nullptr);
  try {
    (void)o.at("host");
    ADD_FAILURE();
  } catch (const kt::KeyError& e) {
    EXPECT_STREQ(e.what(), "'host'");
  }
  // The first call removes the entry and the second finds nothing to remove; neither throws.
  EXPECT_TRUE(o.erase("count"));
  EXPECT_FALSE(o.erase("count"));
  EXPECT_EQ(o.repr(), "{'dfield': 'capdist', 'flag': True, 'none': None}");
  EXPECT_EQ(o.size(), 3U);
  // Duplicate names in a braced list: the later value wins, at the first position.
  EXPECT_EQ((kt::Options{{"a", 1}, {"b", 2}, {"a", 3}}).repr(), "{'a': 3, 'b': 2}");
}

}  // namespace
