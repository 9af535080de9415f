// Local time, its text forms, and the Hong Kong trading calendar the daemon's bars follow:
// weekdays, sessions 09:30-12:00 and 13:00-16:00, bars stamped at their end (a one-minute bar
// 09:31 covers 09:30-09:31), the last bar of a session clipped to the session's end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_trader/core/value.hpp"

namespace opend_sim {

using DateTime = korvel_trader::DateTime;  // naive local time, microseconds
using Clock = std::function<DateTime()>;
using Days = std::chrono::local_days;

// The machine's local time now.
DateTime local_now();

std::string format_date(DateTime t);         // "2026-01-14"
std::string format_time(DateTime t);         // "10:15:30"
std::string format_datetime(DateTime t);     // "2026-01-14 10:15:30"
std::string format_datetime_ms(DateTime t);  // "2026-01-14 10:15:30.123"
std::string format_day(Days d);              // "2026-01-14"

// A calendar date in exactly the form "YYYY-MM-DD"; absent for anything else (also 2026-02-30).
std::optional<Days> parse_date(std::string_view text);

// `d` moved back by whole years (Feb 29 becomes Feb 28).
Days years_before(Days d, int years);

// Bars over the trading calendar, numbered by a global index: weekday number times bars per day
// plus the bar's place in its day. Consecutive indexes are consecutive bars.
class BarCalendar {
 public:
  // minutes: 1, 3, 5, 15, 30 or 60 for minute bars; 0 for day bars.
  explicit BarCalendar(int minutes);

  bool is_day() const noexcept { return minutes_ == 0; }
  int minutes() const noexcept { return minutes_; }
  int bars_per_day() const noexcept { return per_day_; }

  // The first bar of the first weekday on or after d; the last bar of the last weekday on or
  // before d.
  std::int64_t first_index_from(Days d) const noexcept;
  std::int64_t last_index_until(Days d) const noexcept;
  // The last bar available at `now`: a minute bar once its end has passed, a day bar once its day's
  // trading has begun.
  std::int64_t last_available(DateTime now) const noexcept;
  // The bar of the interval holding `now` while a session runs, else the last available one.
  std::int64_t current(DateTime now) const noexcept;

  // End time of a bar (day bars: 00:00:00 of the day).
  DateTime stamp(std::int64_t index) const noexcept;
  // Minute of the local epoch at which the bar's interval begins and ends (day bars: the day's
  // 09:30 and 16:00).
  std::int64_t begin_minute(std::int64_t index) const noexcept;
  std::int64_t end_minute(std::int64_t index) const noexcept;
  Days day_of(std::int64_t index) const noexcept;

  // Weekday numbering (Monday 1970-01-05 is weekday 0).
  static std::int64_t weekday_on_or_after(Days d) noexcept;
  static std::int64_t weekday_on_or_before(Days d) noexcept;
  static Days day_of_weekday(std::int64_t w) noexcept;

  // The sessions, in minutes of the day.
  static constexpr int kMorningOpen = 9 * 60 + 30;
  static constexpr int kMorningLen = 150;
  static constexpr int kAfternoonOpen = 13 * 60;
  static constexpr int kAfternoonLen = 180;

  // Minute of the day at which bar `i` (0 .. bars_per_day() - 1) of a day begins / ends: with
  // day_of() of a day's first bar, the minutes of all its bars without a division each.
  int begin_of_day_bar(int i) const noexcept {
    if (is_day()) return kMorningOpen;
    if (i < morning_) return kMorningOpen + i * minutes_;
    return kAfternoonOpen + (i - morning_) * minutes_;
  }
  int end_of_day_bar(int i) const noexcept {
    if (is_day()) return kAfternoonOpen + kAfternoonLen;
    if (i < morning_) return kMorningOpen + std::min((i + 1) * minutes_, kMorningLen);
    return kAfternoonOpen + std::min((i - morning_ + 1) * minutes_, kAfternoonLen);
  }

 private:
  int minutes_;
  int per_day_;
  int morning_;  // bars in the morning session
};

}  // namespace opend_sim
