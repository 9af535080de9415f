// The market's time zone of a code, and times written with it: the offset across the United
// States' daylight-saving changes, the text and ISO-8601 forms, and text that is not a time.
#include "support/market_zone.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel_cli {
namespace {

// Checks the market-zone helpers by table and by example: the text before a code's dot picks a
// zone, and wall-clock text is then written with that zone's offset or label, or handed back as it
// came when it does not parse. The tests go from the lookup, through New York's changing offset
// and zones whose offset is fixed, to rejected text. A code whose prefix is not a known market,
// such as "XX.FOO" or the empty one, expects UTC rather than an error.
TEST(MarketZone, EachMarketPrefixNamesItsZone) {
  struct Case {
    const char* code;
    const char* name;
  };
  for (const Case& c : {Case{"HK.00700", "Asia/Hong_Kong"}, Case{"HK.HSImain", "Asia/Hong_Kong"},
                        Case{"US.AAPL", "America/New_York"}, Case{"SH.600519", "Asia/Shanghai"},
                        Case{"CC.BTCUSD", "UTC"}, Case{"XX.FOO", "UTC"}, Case{"", "UTC"}}) {
    EXPECT_EQ(market_zone_of(c.code).name, c.name) << c.code;
  }
}

TEST(MarketZone, NewYorkOffsetFollowsTheDaylightSavingChanges) {
  // 2026: daylight time from Sunday 8 March 02:00 to Sunday 1 November 02:00.
  struct Case {
    const char* wall;
    const char* iso;
    const char* text;
  };
  const MarketZone& ny = market_zone_of("US.AAPL");
  // The rows sit on both sides of each change. 01:59:59 is still -05:00, and 03:00:00, the next
  // wall time that exists, is -04:00. 01:30 on 1 November occurs twice, and the row expects the
  // first, daylight reading. The 2027 pair, 13 and 14 March, shows that the day of the change
  // moves with the year.
  for (const Case& c : {
           Case{"2026-01-15 09:30:00", "2026-01-15T09:30:00-05:00", "2026-01-15 09:30:00 EST"},
           Case{"2026-03-08 01:59:59", "2026-03-08T01:59:59-05:00", "2026-03-08 01:59:59 EST"},
           Case{"2026-03-08 03:00:00", "2026-03-08T03:00:00-04:00", "2026-03-08 03:00:00 EDT"},
           Case{"2026-07-04 12:00:00", "2026-07-04T12:00:00-04:00", "2026-07-04 12:00:00 EDT"},
           Case{"2026-11-01 01:30:00", "2026-11-01T01:30:00-04:00", "2026-11-01 01:30:00 EDT"},
           Case{"2026-11-01 02:00:00", "2026-11-01T02:00:00-05:00", "2026-11-01 02:00:00 EST"},
           Case{"2027-03-14 10:00:00", "2027-03-14T10:00:00-04:00", "2027-03-14 10:00:00 EDT"},
           Case{"2027-03-13 10:00:00", "2027-03-13T10:00:00-05:00", "2027-03-13 10:00:00 EST"},
       }) {
    EXPECT_EQ(zoned_iso8601(c.wall, ny), c.iso) << c.wall;
    EXPECT_EQ(zoned_text(c.wall, ny), c.text) << c.wall;
  }
  // The UTC instant: 09:30 EDT is 13:30 UTC.
  const auto t = parse_wall_time("2026-07-06 09:30:00");
  ASSERT_TRUE(t);
  // The remainder by 86400 leaves the second of the day, 48600 here, so the date need not be
  // worked out.
  EXPECT_EQ(ny.to_utc(*t).time_since_epoch().count() % 86400, 13 * 3600 + 30 * 60);
}

TEST(MarketZone, HongKongAndCryptoHaveOneOffsetAllYearAndKeepFractions) {
  const MarketZone& hk = market_zone_of("HK.00700");
  EXPECT_EQ(zoned_iso8601("2026-12-24 10:00:03", hk), "2026-12-24T10:00:03+08:00");
  EXPECT_EQ(zoned_iso8601("2026-07-24 10:00:03.714", hk), "2026-07-24T10:00:03.714+08:00");
  EXPECT_EQ(zoned_text("2026-12-24 10:00:03.714", hk), "2026-12-24 10:00:03.714 HKT");
  EXPECT_EQ(zoned_iso8601("2026-12-24T23:59:59", utc_zone()), "2026-12-24T23:59:59+00:00");
  EXPECT_EQ(zoned_text("2026-12-24 23:59:59", market_zone_of("CC.BTCUSD")),
            "2026-12-24 23:59:59 UTC");
  // A bare date is a date in every zone.
  EXPECT_EQ(zoned_iso8601("2026-12-24", hk), "2026-12-24");
  // The sign is kept apart from the division: -270 minutes gives 4 hours and 30 minutes behind one
  // minus sign.
  EXPECT_EQ(format_offset(-270), "-04:30");
  EXPECT_EQ(format_offset(0), "+00:00");
}

TEST(MarketZone, TextThatIsNoTimeComesBackUnchanged) {
  const MarketZone& hk = market_zone_of("HK.00700");
  // The dated rows fail for different reasons: month 13, 30 February, hour 25, missing seconds, a
  // trailing letter, and a dot with no digits after it.
  for (const char* s :
       {"", "-", "n/a", "2026-13-01 10:00:00", "2026-02-30 10:00:00", "2026-12-24 25:00:00",
        "2026-12-24 10:00", "2026-12-24 10:00:00x", "2026-12-24 10:00:00.", "abcd-ef-gh"}) {
    EXPECT_EQ(zoned_iso8601(s, hk), s) << '"' << s << '"';
    EXPECT_EQ(zoned_text(s, hk), s) << '"' << s << '"';
    EXPECT_FALSE(parse_wall_time(s)) << '"' << s << '"';
  }
}

}  // namespace
}  // namespace korvel_cli
