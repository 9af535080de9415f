/*
 * Picks a market's zone from a code's prefix and writes wall-clock texts with that zone's
 * abbreviation or UTC offset. The formatting functions first run parse_wall_time, then ask the
 * zone about the parsed time; offset, abbreviation and UTC conversion all rest on is_daylight. The
 * daylight rule is computed here from the calendar, without a time zone database.
 */
#include "support/market_zone.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace korvel_cli {

using namespace std::chrono;

namespace {

constexpr MarketZone kHongKong{"HK", "Asia/Hong_Kong", "HKT", "", 8 * 60, false};
constexpr MarketZone kNewYork{"US", "America/New_York", "EST", "EDT", -5 * 60, true};
constexpr MarketZone kShanghai{"CN", "Asia/Shanghai", "CST", "", 8 * 60, false};
constexpr MarketZone kUtc{"CC", "UTC", "UTC", "", 0, false};

// The n-th (1-based) Sunday of a month.
local_days nth_sunday(year y, month m, unsigned n) {
  // In 2026 the second Sunday of March is the 8th and the first of November is the 1st.
  return local_days{year_month_weekday{y / m / weekday_indexed{Sunday, n}}};
}

bool digits(std::string_view s) {
  // Empty text is no number, which also makes a fraction of a lone "." invalid.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that digits has accepted; the callers pass at most four characters, so the int
// cannot overflow.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

bool MarketZone::is_daylight(local_seconds wall) const noexcept {
  if (!us_daylight_saving) return false;
  const year_month_day ymd{floor<days>(wall)};
  // From 02:00 of the second Sunday of March to 02:00 (daylight time) of the first Sunday of
  // November.
  const local_seconds begin = nth_sunday(ymd.year(), March, 2) + hours(2);
  const local_seconds end = nth_sunday(ymd.year(), November, 1) + hours(2);
  // The end is exclusive: on 2026-11-01, 01:30 is daylight time and 02:00 is standard time.
  return wall >= begin && wall < end;
}

int MarketZone::offset_minutes(local_seconds wall) const noexcept {
  return standard_offset_minutes + (is_daylight(wall) ? 60 : 0);
}

std::string_view MarketZone::abbreviation(local_seconds wall) const noexcept {
  return is_daylight(wall) ? daylight : standard;
}

sys_seconds MarketZone::to_utc(local_seconds wall) const noexcept {
  // Wall time is UTC plus the offset, so the offset is subtracted: 10:00 in Hong Kong is 02:00
  // UTC, and 10:00 EST is 15:00 UTC.
  return sys_seconds{wall.time_since_epoch() - minutes(offset_minutes(wall))};
}

const MarketZone& market_zone_of(std::string_view code) noexcept {
  // The dot is part of the prefix and case matters, so "hk.00700" falls through to UTC.
  if (code.starts_with("HK.")) return kHongKong;
  if (code.starts_with("US.")) return kNewYork;
  if (code.starts_with("SH.") || code.starts_with("SZ.")) return kShanghai;
  return kUtc;
}

const MarketZone& utc_zone() noexcept {
  return kUtc;
}

std::optional<local_seconds> parse_wall_time(std::string_view text, std::string* fraction) {
  // YYYY-MM-DD
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), mo = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(mo) || !digits(d)) return std::nullopt;
  const year_month_day ymd{year{number(y)}, month{static_cast<unsigned>(number(mo))},
                           day{static_cast<unsigned>(number(d))}};
  // Rejects dates that have the right shape but do not exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  local_seconds t{local_days{ymd}};
  // Cleared before the bare-date return, so an old value does not survive there. A date rejected
  // above leaves the string untouched.
  if (fraction) fraction->clear();
  if (text.size() == 10) return t;
  // [ T]HH:MM:SS[.fff...]
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const std::string_view h = text.substr(11, 2), mi = text.substr(14, 2), s = text.substr(17, 2);
  if (!digits(h) || !digits(mi) || !digits(s)) return std::nullopt;
  // Second 60 is accepted for a leap second and carries over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (number(h) > 23 || number(mi) > 59 || number(s) > 60) return std::nullopt;
  const std::string_view rest = text.substr(19);
  if (!rest.empty() && (rest[0] != '.' || !digits(rest.substr(1)))) return std::nullopt;
  if (fraction) *fraction = std::string(rest);
  return t + hours(number(h)) + minutes(number(mi)) + seconds(number(s));
}

std::string format_offset(int minutes_east) {
  // The sign is written separately, so both parts must be positive: -300 gives 300, then "-05:00".
  const int a = std::abs(minutes_east);
  return fmt::format("{}{:02}:{:02}", minutes_east < 0 ? '-' : '+', a / 60, a % 60);
}

std::string zoned_text(std::string_view wall_time, const MarketZone& zone) {
  std::string fraction;
  const auto t = parse_wall_time(wall_time, &fraction);
  if (!t) return std::string(wall_time);
  // The parsed time only selects the abbreviation; the text itself, fraction included, is kept as
  // given.
  return fmt::format("{} {}", wall_time, zone.abbreviation(*t));
}

std::string zoned_iso8601(std::string_view wall_time, const MarketZone& zone) {
  std::string fraction;
  const auto t = parse_wall_time(wall_time, &fraction);
  if (!t) return std::string(wall_time);
  if (wall_time.size() == 10) return std::string(wall_time);
  // Position 10 is skipped, so a space or a 'T' there both come out as 'T'.
  return fmt::format("{}T{}{}{}", wall_time.substr(0, 10), wall_time.substr(11, 8), fraction,
                     format_offset(zone.offset_minutes(*t)));
}

}  // namespace korvel_cli
