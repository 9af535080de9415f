// The time zone of a security's market, and times written with it. The daemon reports times as
// the market's wall clock without a zone ("2026-12-24 10:00:03"); the command line names the zone
// on every time it shows:
//  - HK. (stocks and futures): Asia/Hong_Kong, +08:00 all year ("HKT");
//  - US.: America/New_York, -05:00 ("EST"), -04:00 from the second Sunday of March 02:00 to the
//    first Sunday of November 02:00 ("EDT"; the United States rule since 2007);
//  - SH./SZ.: Asia/Shanghai, +08:00 ("CST");
//  - CC. (crypto, traded around the clock) and any other code: UTC, +00:00 ("UTC").
// Text shows the abbreviation ("2026-12-24 10:00:03 HKT"), JSON and CSV ISO-8601 with the offset
// ("2026-12-24T10:00:03+08:00") and the zone's IANA name beside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_cli {

struct MarketZone {
  std::string_view market;      // "HK", "US", "CN", "CC"
  std::string_view name;        // the IANA name: "Asia/Hong_Kong"
  std::string_view standard;    // abbreviation outside daylight saving time: "HKT", "EST"
  std::string_view daylight;    // abbreviation in daylight saving time ("" without)
  int standard_offset_minutes;  // east of UTC: +480 for Hong Kong, -300 for New York
  bool us_daylight_saving;      // follows the United States daylight-saving rule

  // Whether daylight saving time is in force at a wall-clock time of the zone. A time the spring
  // change skips counts as daylight time, one the autumn change repeats as its first (daylight)
  // instance.
  bool is_daylight(std::chrono::local_seconds wall) const noexcept;
  // Minutes east of UTC at a wall-clock time of the zone.
  int offset_minutes(std::chrono::local_seconds wall) const noexcept;
  // "HKT", "EST" or "EDT" at a wall-clock time of the zone.
  std::string_view abbreviation(std::chrono::local_seconds wall) const noexcept;
  // The UTC instant of a wall-clock time of the zone.
  std::chrono::sys_seconds to_utc(std::chrono::local_seconds wall) const noexcept;
};

// The zone of the market a code belongs to, by its prefix ("HK.00700" -> Asia/Hong_Kong); UTC for
// crypto and for a code of no known market.
const MarketZone& market_zone_of(std::string_view code) noexcept;
const MarketZone& utc_zone() noexcept;

// Reads a wall-clock time "YYYY-MM-DD HH:MM:SS" (or with 'T', fractional seconds, or a bare date
// "YYYY-MM-DD" as midnight); the fractional digits are returned in `fraction` (".714", "" when
// none). Absent when the text is none of these.
std::optional<std::chrono::local_seconds> parse_wall_time(std::string_view text,
                                                          std::string* fraction = nullptr);

// "+08:00", "-04:00".
std::string format_offset(int minutes);
// A wall-clock time with the zone's abbreviation: "2026-12-24 10:00:03.714 HKT". Text that is not
// a time ("-", "") comes back unchanged.
std::string zoned_text(std::string_view wall_time, const MarketZone& zone);
// ISO-8601 with the offset: "2026-12-24T10:00:03.714+08:00" (a bare date stays a bare date). Text
// that is not a time comes back unchanged.
std::string zoned_iso8601(std::string_view wall_time, const MarketZone& zone);

}  // namespace korvel_cli
