/*
 * Converts times to text, dates and market clocks, and numbers K-line bars so that bar arithmetic
 * becomes integer arithmetic. A bar's index is its trading day's number times the bars per day,
 * plus its place in the day. Dates become trading-day numbers through weekday numbers, less the
 * NYSE holidays on the US schedule, and day_of_trading_day goes back. BarCalendar reads the times
 * it is given as the market's own wall clock, so a Hong Kong time must pass through market_time
 * first; trades_at does that itself. The holiday index is built once, on first use, and shared.
 */
#include "opend_sim/calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace opend_sim {

namespace {

using namespace std::chrono;

// C++ division truncates towards zero; this rounds down, so days before the epoch fall in the
// right week: floor_div(-1, 5) is -1, not 0. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Parts {
  int y;
  unsigned mo, d;
  long long h, mi, s, us;
};

Parts split(DateTime t) {
  // floor picks the earlier midnight even before 1970, so the time of day below is not negative.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  long long us = duration_cast<microseconds>(tod).count();
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          us / 3'600'000'000LL,
          (us / 60'000'000LL) % 60,
          (us / 1'000'000LL) % 60,
          us % 1'000'000LL};
}

}  // namespace

// The machine's local wall clock. tm holds whole seconds, so the microseconds are taken from the
// system clock and added at the end.
DateTime local_now() {
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  if (us < 0) us += 1'000'000;
  local_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  return DateTime{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
         microseconds{us};
}

std::string format_date(DateTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02}", p.y, p.mo, p.d);
}

std::string format_time(DateTime t) {
  auto p = split(t);
  return fmt::format("{:02}:{:02}:{:02}", p.h, p.mi, p.s);
}

std::string format_datetime(DateTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.y, p.mo, p.d, p.h, p.mi, p.s);
}

// Milliseconds are cut, not rounded: 999'999 us prints as .999 and cannot spill into the next
// second.
std::string format_datetime_ms(DateTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.y, p.mo, p.d, p.h, p.mi, p.s,
                     p.us / 1000);
}

std::string format_day(Days d) {
  return format_date(DateTime{d});
}

// Accepts exactly YYYY-MM-DD. Signs, blanks and impossible dates such as 2026-02-30 give nullopt.
std::optional<Days> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // -1 marks a character that is not a digit; a valid field cannot be negative.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd};
}

Days years_before(Days d, int n) {
  year_month_day ymd{d};
  year_month_day back{ymd.year() - years{n}, ymd.month(), ymd.day()};
  // 29 February has no counterpart in a common year: one year before 2024-02-29 is 2023-02-28.
  if (!back.ok()) back = year_month_day{back.year() / back.month() / last};
  return local_days{back};
}

std::string_view to_string(Schedule s) noexcept {
  switch (s) {
    case Schedule::HK:
      return "HK";
    case Schedule::US:
      return "US";
    case Schedule::ALWAYS:
      return "ALWAYS";
  }
  return "HK";
}

// The kind is tested before the prefix, so crypto trades round the clock whatever its code. Codes
// without the US. prefix, futures included, get the HK schedule.
Schedule schedule_of(const SecurityConfig& sec) noexcept {
  if (sec.kind == SecurityKind::CRYPTO) return Schedule::ALWAYS;
  if (sec.code.starts_with("US.")) return Schedule::US;
  return Schedule::HK;
}

// `t` is Hong Kong time. In July, 21:30 there is 13:30 UTC and so 09:30 in New York; other
// schedules get `t` back unchanged.
DateTime market_time(Schedule s, DateTime t) noexcept {
  if (s != Schedule::US) return t;
  // Hong Kong time is UTC+8 all year. New York keeps daylight saving time (UTC-4) from 02:00 local
  // standard time on the second Sunday of March (07:00 UTC) to 02:00 local daylight time on the
  // first Sunday of November (06:00 UTC), and UTC-5 otherwise.
  const DateTime utc = t - hours{8};
  const year y = year_month_day{floor<days>(utc)}.year();
  const DateTime begins = DateTime{local_days{y / March / Sunday[2]}} + hours{7};
  const DateTime ends = DateTime{local_days{y / November / Sunday[1]}} + hours{6};
  return utc - (utc >= begins && utc < ends ? hours{4} : hours{5});
}

namespace {

// The weekday numbers of kNyseHolidays, ascending, and for each the number of trading days
// before it (its weekday number less the holidays before it).
struct HolidayIndex {
  std::vector<std::int64_t> weekday;
  std::vector<std::int64_t> trading_before;
};

// For holidays with weekday numbers 10 and 15, trading_before is 10 and 14. The table's dates must
// be distinct weekdays: a Saturday would take the number of the Monday after it and close that
// day.
const HolidayIndex& nyse_index() {
  static const HolidayIndex index = [] {
    HolidayIndex h;
    for (const CalendarDay& c : kNyseHolidays) {
      const Days d{year{c.year} / month{c.month} / day{c.day}};
      h.weekday.push_back(BarCalendar::weekday_on_or_after(d));
    }
    std::sort(h.weekday.begin(), h.weekday.end());
    for (std::size_t i = 0; i < h.weekday.size(); ++i)
      h.trading_before.push_back(h.weekday[i] - static_cast<std::int64_t>(i));
    return h;
  }();
  return index;
}

bool is_weekend(Days d) noexcept {
  const weekday wd{d};
  return wd == Saturday || wd == Sunday;
}

}  // namespace

bool is_nyse_holiday(Days d) noexcept {
  // Needed because weekday_on_or_after gives a weekend the number of the next Monday; without this
  // test the weekend before a holiday Monday would count as a holiday.
  if (is_weekend(d)) return false;
  const auto& w = nyse_index().weekday;
  return std::binary_search(w.begin(), w.end(), BarCalendar::weekday_on_or_after(d));
}

// `m` is the bar length in minutes; 0 or less means one bar a day. A schedule with a single
// session gets an empty second one placed at the end of the first.
BarCalendar::BarCalendar(int m, Schedule schedule) : minutes_(m), schedule_(schedule) {
  switch (schedule) {
    case Schedule::HK:
      open1_ = kMorningOpen, len1_ = kMorningLen, open2_ = kAfternoonOpen, len2_ = kAfternoonLen;
      break;
    case Schedule::US:
      open1_ = kUsOpen, len1_ = kUsLen, open2_ = kUsOpen + kUsLen, len2_ = 0;
      break;
    case Schedule::ALWAYS:
      open1_ = 0, len1_ = 1440, open2_ = 1440, len2_ = 0;
      break;
  }
  if (m <= 0) {
    minutes_ = 0;
    per_day_ = 1;
    morning_ = 1;
  } else {
    // Rounds up, so a session's last bar may be short: 150 minutes in 60-minute bars give 3, the
    // last of 30 minutes. Sessions are rounded apart, so no bar spans the break.
    morning_ = (len1_ + m - 1) / m;
    per_day_ = morning_ + (len2_ + m - 1) / m;
  }
}

// Weekday 0 is Monday 1970-01-05, day 4 of the epoch. Capping at 5 gives a weekend the next
// Monday's number: Saturday 1970-01-10 has e = 5 and gets 5, as Monday the 12th does.
std::int64_t BarCalendar::weekday_on_or_after(Days d) noexcept {
  std::int64_t e = d.time_since_epoch().count() - 4;
  std::int64_t week = floor_div(e, 7);
  std::int64_t dow = e - week * 7;
  return week * 5 + std::min<std::int64_t>(dow, 5);
}

std::int64_t BarCalendar::weekday_on_or_before(Days d) noexcept {
  std::int64_t e = d.time_since_epoch().count() - 4;
  std::int64_t week = floor_div(e, 7);
  std::int64_t dow = e - week * 7;
  // Capped at 4, so a weekend takes the number of the Friday before.
  return week * 5 + std::min<std::int64_t>(dow, 4);
}

// Inverse of the two above for weekdays: 5 is week 1, day 0, hence epoch day 11, Monday
// 1970-01-12.
Days BarCalendar::day_of_weekday(std::int64_t w) noexcept {
  std::int64_t week = floor_div(w, 5);
  std::int64_t r = w - week * 5;
  return Days{days{4 + week * 7 + r}};
}

bool BarCalendar::is_trading_day(Days d) const noexcept {
  switch (schedule_) {
    case Schedule::ALWAYS:
      return true;
    case Schedule::US:
      return !is_weekend(d) && !is_nyse_holiday(d);
    case Schedule::HK:
      break;
  }
  return !is_weekend(d);
}

std::int64_t BarCalendar::trading_day_on_or_after(Days d) const noexcept {
  switch (schedule_) {
    case Schedule::ALWAYS:
      return d.time_since_epoch().count();
    case Schedule::US: {
      // A holiday's number is that of the trading day after it.
      const std::int64_t w = weekday_on_or_after(d);
      const auto& h = nyse_index().weekday;
      // lower_bound counts the holidays strictly before w. With a holiday at 10, both 10 and 11
      // become trading day 10.
      return w - (std::lower_bound(h.begin(), h.end(), w) - h.begin());
    }
    case Schedule::HK:
      break;
  }
  return weekday_on_or_after(d);
}

std::int64_t BarCalendar::trading_day_on_or_before(Days d) const noexcept {
  switch (schedule_) {
    case Schedule::ALWAYS:
      return d.time_since_epoch().count();
    case Schedule::US: {
      const std::int64_t w = weekday_on_or_before(d);
      const auto& h = nyse_index().weekday;
      // upper_bound counts the holiday itself as well, so with a holiday at 10 both 9 and 10
      // become trading day 9.
      return w - (std::upper_bound(h.begin(), h.end(), w) - h.begin());
    }
    case Schedule::HK:
      break;
  }
  return weekday_on_or_before(d);
}

Days BarCalendar::day_of_trading_day(std::int64_t n) const noexcept {
  switch (schedule_) {
    case Schedule::ALWAYS:
      return Days{days{n}};
    case Schedule::US: {
      // Every holiday with at most n trading days before it lies before the n-th trading day.
      const auto& before = nyse_index().trading_before;
      // With holidays at weekdays 10 and 11, trading_before is 10 and 10: n = 9 skips none, n = 10
      // skips both and lands on weekday 12.
      const auto k = std::upper_bound(before.begin(), before.end(), n) - before.begin();
      return day_of_weekday(n + k);
    }
    case Schedule::HK:
      break;
  }
  return day_of_weekday(n);
}

std::int64_t BarCalendar::first_index_from(Days d) const noexcept {
  return trading_day_on_or_after(d) * per_day_;
}

std::int64_t BarCalendar::last_index_until(Days d) const noexcept {
  return trading_day_on_or_before(d) * per_day_ + per_day_ - 1;
}

// Index of the last finished bar, except that a daily bar counts from the first session's open.
// Before today's first bar it is the last bar of the trading day before.
std::int64_t BarCalendar::last_available(DateTime now) const noexcept {
  auto day = floor<days>(now);
  auto minute_of_day = duration_cast<std::chrono::minutes>(now - day).count();
  if (is_trading_day(day)) {
    int count = 0;
    if (is_day()) {
      count = minute_of_day >= open1_ ? 1 : 0;
    } else {
      count = bars_ended_by(static_cast<int>(minute_of_day));
    }
    if (count > 0) return trading_day_on_or_after(day) * per_day_ + count - 1;
    return last_index_until(day - days{1});
  }
  return last_index_until(day);
}

// The bars of a trading day ending at or before minute `m` of the day: those of the first session
// (its bar i ends at open1 + min((i + 1) * minutes, len1)), then those of the second, which all end
// after the first session's. (The bars' ends grow with i, so this is the count of the prefix of
// the day's bars that ended by then.)
int BarCalendar::bars_ended_by(int m) const noexcept {
  auto ended = [&](int open, int len, int bars) {
    if (m >= open + len) return bars;
    if (m < open) return 0;
    // With an open at minute 570 and 5-minute bars, minute 582 gives 12 / 5 = 2 finished bars.
    return (m - open) / minutes_;  // bar i ends at open + (i + 1) * minutes < open + len
  };
  const int morning = ended(open1_, len1_, morning_);
  if (morning < morning_) return morning;
  return morning + ended(open2_, len2_, per_day_ - morning_);
}

bool BarCalendar::in_session(std::int64_t second_of_day) const noexcept {
  const std::int64_t minute = second_of_day / 60;
  // The opening second itself is outside: with an open at minute 570, second 34'200 is not in
  // session and 34'201 is. The closing minute is outside too.
  return (second_of_day > open1_ * 60LL && minute < open1_ + len1_) ||
         (len2_ > 0 && second_of_day > open2_ * 60LL && minute < open2_ + len2_);
}

bool trades_at(Schedule s, DateTime t) noexcept {
  // A daily calendar is enough, since just its trading days and sessions are used. Unlike
  // in_session, the opening minute counts from its first second.
  const BarCalendar cal(0, s);
  const DateTime now = market_time(s, t);
  const auto day = floor<days>(now);
  if (!cal.is_trading_day(day)) return false;
  const auto minute = duration_cast<std::chrono::minutes>(now - day).count();
  for (const auto& session : cal.sessions())
    if (minute >= session.open && minute < session.close) return true;
  return false;
}

std::int64_t BarCalendar::current(DateTime now) const noexcept {
  std::int64_t last = last_available(now);
  if (is_day()) return last;
  auto day = floor<days>(now);
  auto secs = duration_cast<seconds>(now - day).count();
  if (!is_trading_day(day)) return last;
  // The bar in progress is the one after the last finished bar of today.
  if (in_session(secs) && stamp(last) < now && day_of(last + 1) == day) return last + 1;
  return last;
}

Days BarCalendar::day_of(std::int64_t index) const noexcept {
  return day_of_trading_day(floor_div(index, per_day_));
}

// A daily bar is stamped with midnight of its day, an intraday bar with its end.
DateTime BarCalendar::stamp(std::int64_t index) const noexcept {
  std::int64_t n = floor_div(index, per_day_);
  // floor_div keeps i within 0 .. per_day_ - 1 for negative indexes too.
  int i = static_cast<int>(index - n * per_day_);
  DateTime day{day_of_trading_day(n)};
  if (is_day()) return day;
  return day + std::chrono::minutes{end_of_day_bar(i)};
}

// Minutes since 1970-01-01 00:00 on the market's wall clock, not UTC.
std::int64_t BarCalendar::begin_minute(std::int64_t index) const noexcept {
  std::int64_t n = floor_div(index, per_day_);
  int i = static_cast<int>(index - n * per_day_);
  return day_of_trading_day(n).time_since_epoch().count() * 1440 + begin_of_day_bar(i);
}

std::int64_t BarCalendar::end_minute(std::int64_t index) const noexcept {
  std::int64_t n = floor_div(index, per_day_);
  int i = static_cast<int>(index - n * per_day_);
  return day_of_trading_day(n).time_since_epoch().count() * 1440 + end_of_day_bar(i);
}

}  // namespace opend_sim
