/*
 * Checks the conversions between date-time text and kt::DateTime in both directions, the names of
 * K-line intervals, and the local clock. Expected times are mostly built from calendar fields by a
 * small helper, so parser results are compared with values that did not come from a parser.
 * Rejected input must raise an error whose message quotes it. The two-century loop and the
 * round-trip checks tie formatter and parser together, so a change to either one's text form shows
 * up there. The clock test changes the process's time zone for a moment and puts it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"

namespace kt = korvel_trader;
using namespace std::chrono;
using ::testing::HasSubstr;

namespace {

// Adds the time of day to local midnight of the given date. Nothing is range-checked: an hour of
// 24 would roll into the next day, so callers pass real dates and times.
kt::DateTime make(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return kt::DateTime{local_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} +
         seconds{s} + microseconds{us};
}

struct Accepted {
  const char* text;
  kt::DateTime expected;
};

TEST(TryParsingDatetime, AcceptsTheBrokersForms) {
  // Fraction digits count from the left, as if padded with zeros to six places: .5 is 500000
  // microseconds, .25 is 250000 and .000001 is 1. The years 1600 and 2000 are divisible by 400 and
  // so have a February 29. The rows for years 1 and 9999 mark the ends of the tested range.
  const Accepted cases[] = {
      {"2024-03-01 10:15:30", make(2024, 3, 1, 10, 15, 30)},
      {"2024-03-01 10:15:30.123", make(2024, 3, 1, 10, 15, 30, 123000)},
      {"2024-03-01 10:15:30.5", make(2024, 3, 1, 10, 15, 30, 500000)},
      {"2024-03-01 10:15:30.000001", make(2024, 3, 1, 10, 15, 30, 1)},
      {"2024-03-01 10:15:30.999999", make(2024, 3, 1, 10, 15, 30, 999999)},
      {"2024-03-01T10:15:30", make(2024, 3, 1, 10, 15, 30)},
      {"2024-03-01T10:15:30.25", make(2024, 3, 1, 10, 15, 30, 250000)},
      {"2024-03-01 10:15", make(2024, 3, 1, 10, 15)},
      {"2024-03-01T10:15", make(2024, 3, 1, 10, 15)},
      {"2024-03-01", make(2024, 3, 1)},
      {"20240301", make(2024, 3, 1)},
      {"20240301 101530", make(2024, 3, 1, 10, 15, 30)},
      {"20240301101530", make(2024, 3, 1, 10, 15, 30)},
      {"2024-02-29 23:59:59", make(2024, 2, 29, 23, 59, 59)},
      {"2000-02-29", make(2000, 2, 29)},
      {"1999-12-31 00:00:00", make(1999, 12, 31)},
      {"2024-04-30", make(2024, 4, 30)},
      {"0001-01-01", make(1, 1, 1)},
      {"9999-12-31 23:59:59.999999", make(9999, 12, 31, 23, 59, 59, 999999)},
      {"2100-02-28", make(2100, 2, 28)},
      {"1600-02-29", make(1600, 2, 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kt::try_parsing_datetime(c.text), c.expected);
  }
}

TEST(TryParsingDatetime, RejectsOtherTextNamingIt) {
  // The rows cover impossible dates, times out of range, fractions with no digit or with seven,
  // missing zero padding, foreign separators, and stray characters before or after the text. The
  // years 1900 and 2100 divide by 100 but not by 400, so they have no February 29. Some rows sit
  // close to an accepted form: 20240301T101530 differs from one only by its T.
  const char* rejected[] = {
      "",
      "2024-13-01",
      "2024-00-10",
      "2024-02-30",
      "2023-02-29",
      "1900-02-29",
      "2100-02-29",
      "2024-04-31",
      "2024-03-00",
      "0000-01-01",
      "2024-03-01 24:00:00",
      "2024-03-01 10:60:00",
      "2024-03-01 10:15:60",
      "2024-03-01 10:15:30.",
      "2024-03-01 10:15:30.1234567",
      "2024-03-01 10:15:30Z",
      "2024-03-01 10:15:30 ",
      " 2024-03-01",
      "2024-03-01x",
      "2024-03-01 10",
      "2024-03-01 10:15:3",
      "2024-3-1",
      "2024/03/01",
      "2024-03-01_10:15:30",
      "20240301 1015",
      "2024030110153",
      "20241301",
      "20240301T101530",
      "2024030a",
      "+024-03-01",
      "hello",
      "2024-03-01 10:15:30\n",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    try {
      kt::try_parsing_datetime(text);
      ADD_FAILURE() << "accepted";
    } catch (const kt::ParseError& e) {
      // The whole message is compared, so the text must be quoted unchanged, including blanks and
      // the final line break.
      EXPECT_EQ(std::string(e.what()), std::string("cannot read a date-time from '") + text + "'");
    }
  }
  // A long text is named by its start.
  const std::string long_text(5000, '7');
  // Of the 5000 characters the message keeps the first 100 followed by three dots, so oversized
  // input cannot swell it.
  try {
    kt::try_parsing_datetime(long_text);
    ADD_FAILURE() << "accepted";
  } catch (const kt::ParseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot read a date-time from '" + long_text.substr(0, 100) + "...'");
  }
  // A ParseError is an invalid-argument error.
  EXPECT_THROW(kt::try_parsing_datetime("2024-13-01"), std::invalid_argument);
}

// A quote's date and time texts read as their joined text reads: the same time, or the same error.
TEST(TryParsingDateAndTime, ReadsAsTheJoinedText) {
  // Good and bad pairs are mixed without saying which is which; the parser of joined text decides
  // that for each row.
  const struct {
    const char* date;
    const char* time;
  } cases[] = {
      {"2024-03-01", "10:15:30"},
      {"2024-03-01", "10:15:30.250"},
      {"2024-03-01", "00:00:00.5"},
      {"2024-02-29", "23:59:59.999999"},
      {"0001-01-01", "00:00:00"},
      {"2024-03-01", "10:15"},
      {"20240301", "101530"},
      {"2024-03-01", ""},
      {"", "10:15:30"},
      {"2023-02-29", "10:15:30"},
      {"2024-13-01", "10:15:30"},
      {"2024-03-01", "24:00:00"},
      {"2024-03-01", "10:60:00"},
      {"2024-03-01", "10:15:60"},
      {"2024-03-01", "10:15:30."},
      {"2024-03-01", "10:15:30.1234567"},
      {"2024-03-01", "10:15:30x"},
      {"2024-03-01", "1a:15:30"},
      {"2024-03-0x", "10:15:30"},
      {"2024/03/01", "10:15:30"},
      {"2024-03-01", "10-15-30"},
  };
  for (const auto& c : cases) {
    // An empty part still gets the joining space, so the pair with no time becomes a date followed
    // by a blank.
    const std::string joined = std::string(c.date) + " " + c.time;
    SCOPED_TRACE(joined);
    std::string expected_error, error;
    // Both values start equal and both error texts start empty. When both calls throw, the times
    // still match and the messages are compared; when only one throws, its message is set against
    // an empty text and the check fails.
    kt::DateTime expected{}, got{};
    try {
      expected = kt::try_parsing_datetime(joined);
    } catch (const kt::ParseError& e) {
      expected_error = e.what();
    }
    try {
      got = kt::try_parsing_date_and_time(c.date, c.time);
    } catch (const kt::ParseError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, expected_error);
    EXPECT_EQ(got, expected);
  }
}

// Every day of two centuries reads back from each written form, at a time of day that moves
// through all hours, minutes and seconds.
TEST(TryParsingDatetime, EveryDayRoundTripsThroughEachForm) {
  const auto first = local_days{year{1950} / 1 / 1};
  const auto last = local_days{year{2150} / 12 / 31};
  int i = 0;
  // The counter i picks the time of day. Since 7 and 13 share no factor with 60, minutes and
  // seconds each pass through all 60 values. For i = 25 the time is 01:55:25, from 25 % 24, 175 %
  // 60 and 325 % 60.
  for (auto d = first; d <= last; d += days{1}, ++i) {
    const kt::DateTime t =
        kt::DateTime{d} + hours{i % 24} + minutes{(i * 7) % 60} + seconds{(i * 13) % 60};
    const std::string dashed = kt::format_datetime(t);
    const std::string compact = kt::format_datetime(t, "%Y%m%d%H%M%S");
    // ASSERT stops at the first bad day; the loop covers over 73,000 days, and one fault could
    // otherwise repeat for each of them.
    ASSERT_EQ(kt::try_parsing_datetime(dashed), t) << dashed;
    ASSERT_EQ(kt::try_parsing_datetime(compact), t) << compact;
    ASSERT_EQ(kt::try_parsing_datetime(kt::format_datetime(t, "%Y%m%d %H%M%S")), t);
    ASSERT_EQ(kt::try_parsing_datetime(kt::format_datetime(t, "%Y-%m-%dT%H:%M:%S")), t);
    // The date-only form drops the time of day, so the value read back is midnight of d, not t.
    ASSERT_EQ(kt::try_parsing_datetime(kt::format_datetime(t, "%Y-%m-%d")), kt::DateTime{d});
    ASSERT_EQ(kt::parse_datetime_exact(dashed, "%Y-%m-%d %H:%M:%S"), t);
  }
}

TEST(ParseDatetimeExact, AcceptsOnlyTheGivenForm) {
  constexpr std::string_view fmt = "%Y-%m-%d %H:%M:%S";
  EXPECT_EQ(kt::parse_datetime_exact("2024-03-01 10:15:00", fmt), make(2024, 3, 1, 10, 15));
  EXPECT_EQ(kt::parse_datetime_exact("2024-03-01", "%Y-%m-%d"), make(2024, 3, 1));
  // Characters outside the % fields, here the slashes and the h, have to appear in the text as
  // written. Fields the format leaves out, such as minutes, come back as zero.
  EXPECT_EQ(kt::parse_datetime_exact("01/03/2024 10h", "%d/%m/%Y %Hh"), make(2024, 3, 1, 10));
  EXPECT_EQ(kt::parse_datetime_exact("2024-03-01 10:15:00.25", "%Y-%m-%d %H:%M:%S.%f"),
            make(2024, 3, 1, 10, 15, 0, 250000));
  // The first four texts have forms that try_parsing_datetime accepts; they fail here because they
  // do not match the given format in full.
  for (const char* bad :
       {"2024-03-01", "2024-03-01 10:15", "2024-03-01T10:15:00", "2024-03-01 10:15:00.5",
        "2024-03-01 10:15:00 ", "2024-02-30 10:15:00", "2024-03-01 25:15:00"}) {
    SCOPED_TRACE(bad);
    try {
      kt::parse_datetime_exact(bad, fmt);
      ADD_FAILURE() << "accepted";
    } catch (const kt::ParseError& e) {
      // The message has to quote both the text and the format, since either one may be the
      // mistaken side.
      EXPECT_THAT(e.what(), HasSubstr(std::string("'") + bad + "'"));
      EXPECT_THAT(e.what(), HasSubstr("'%Y-%m-%d %H:%M:%S'"));
    }
  }
}

// By default a fraction appears only when it is not zero, and then with six digits: 120
// microseconds print as .000120. The 1969 time lies one microsecond before the epoch, a negative
// count, where rounding toward zero instead of down would give the first day of 1970.
TEST(FormatDatetime, DefaultFormAndGivenFormat) {
  EXPECT_EQ(kt::format_datetime(make(2024, 3, 1, 9, 5, 7)), "2024-03-01 09:05:07");
  EXPECT_EQ(kt::format_datetime(make(2024, 3, 1, 9, 5, 7, 120)), "2024-03-01 09:05:07.000120");
  EXPECT_EQ(kt::format_datetime(make(2024, 3, 1, 9, 5, 7), "%Y-%m-%d"), "2024-03-01");
  // A doubled percent sign prints one, and other plain characters are copied through.
  EXPECT_EQ(kt::format_datetime(make(2024, 12, 31, 23, 59, 59), "%Y%m%d %H%M%S 100%%"),
            "20241231 235959 100%");
  // Round trip through the parser, microseconds included.
  const auto t = make(2031, 7, 4, 13, 2, 1, 654321);
  EXPECT_EQ(kt::try_parsing_datetime(kt::format_datetime(t)), t);
  // Dates before the clock's epoch break down correctly as well.
  EXPECT_EQ(kt::format_datetime(make(1969, 12, 31, 23, 59, 59, 999999)),
            "1969-12-31 23:59:59.999999");
}

TEST(KlineDfield, MapsTheKnownIntervals) {
  // Keys are exact lengths in seconds; the month counts as 30 days, 30 * 86400 = 2592000.
  const std::pair<std::int64_t, const char*> cases[] = {
      {60, "K_1M"},    {180, "K_3M"},    {300, "K_5M"},      {900, "K_15M"},     {1800, "K_30M"},
      {3600, "K_60M"}, {86400, "K_DAY"}, {604800, "K_WEEK"}, {2592000, "K_MON"},
  };
  for (const auto& [secs, name] : cases) {
    EXPECT_EQ(kt::get_kline_dfield_from_seconds(secs), name) << secs;
  }
  // Lengths one second off a known interval, such as 59, 61 and 86399, show that nothing is
  // rounded to the nearest one. Zero and negative lengths raise the same error.
  for (std::int64_t secs : {0LL, 59LL, 61LL, -60LL, 120LL, 86399LL, 60000LL}) {
    try {
      kt::get_kline_dfield_from_seconds(secs);
      ADD_FAILURE() << "accepted " << secs;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "no K-line interval of " + std::to_string(secs) + " seconds");
    }
  }
}

// local_now gives the local wall clock, not UTC: under a zone far from UTC it must agree with the
// C library's local time of the same instant.
TEST(LocalNow, FollowsTheLocalTimeZone) {
  const char* old_tz = std::getenv("TZ");
  // Copies the text because setenv may invalidate the pointer from getenv. Afterwards old_tz
  // serves only to tell whether TZ was set at all.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "HKT-8", 1);  // POSIX form: needs no zone database
  // Makes the C library take up the new TZ. In the POSIX form the sign counts westward, so HKT-8
  // is eight hours ahead of UTC.
  tzset();
  const std::time_t before = std::time(nullptr);
  const kt::DateTime now = kt::local_now();
  std::tm tm{};
  localtime_r(&before, &tm);
  // std::tm counts years from 1900 and months from 0: March 2024 is held as 124 and 2, hence the
  // two additions.
  const kt::DateTime expected =
      make(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
           static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec);
  // An unset TZ and an empty one are different states, so a variable that was absent is removed,
  // not set to an empty text.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // The restored zone takes effect in the C library only after this call. Both readings are
  // already taken, so the comparison below does not depend on it.
  tzset();
  // Generous: the two readings are taken moments apart; a UTC reading would be 8 hours off.
  EXPECT_LT(abs(now - expected), std::chrono::minutes(10))
      << kt::format_datetime(now) << " vs " << kt::format_datetime(expected);
}

}  // namespace
