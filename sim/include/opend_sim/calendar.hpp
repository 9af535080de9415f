// Local time, its text forms, and the trading calendars the daemon's bars follow, each in its
// market's time: Hong Kong (weekdays, sessions 09:30-12:00 and 13:00-16:00), the US (weekdays but
// the NYSE holidays, 09:30-16:00 New York time) and crypto (every day, around the clock). Bars are
// stamped at their end (a one-minute bar 09:31 covers 09:30-09:31), the last bar of a session
// clipped to the session's end.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_trader/core/value.hpp"
#include "opend_sim/config.hpp"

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

// The trading schedule of a security. The daemon's clock is read as Hong Kong time (UTC+8, no
// daylight saving); a US security's times are New York's, converted from it with the US daylight
// saving rules (from the second Sunday of March 02:00 to the first Sunday of November 02:00).
enum class Schedule {
  HK,      // weekdays; 09:30-12:00 and 13:00-16:00 (HK stocks and futures)
  US,      // weekdays but the NYSE holidays (kNyseHolidays); 09:30-16:00 New York time
  ALWAYS,  // every day, 00:00-24:00 (crypto)
};
std::string_view to_string(Schedule s) noexcept;
// Crypto pairs trade always, "US." stocks on the US schedule, everything else on Hong Kong's.
Schedule schedule_of(const SecurityConfig& sec) noexcept;

// The daemon's clock `t` (Hong Kong time) in the schedule's market time.
DateTime market_time(Schedule s, DateTime t) noexcept;

// The days the NYSE is closed on a weekday, for the years the daemon's history covers (2015 to
// 2027; early closes are not kept: those days trade the whole session). Outside these years every
// weekday trades.
struct CalendarDay {
  int year;
  unsigned month, day;
};
inline constexpr CalendarDay kNyseHolidays[] = {
    {2015, 1, 1},   {2015, 1, 19},  {2015, 2, 16},  {2015, 4, 3},   {2015, 5, 25},  {2015, 7, 3},
    {2015, 9, 7},   {2015, 11, 26}, {2015, 12, 25}, {2016, 1, 1},   {2016, 1, 18},  {2016, 2, 15},
    {2016, 3, 25},  {2016, 5, 30},  {2016, 7, 4},   {2016, 9, 5},   {2016, 11, 24}, {2016, 12, 26},
    {2017, 1, 2},   {2017, 1, 16},  {2017, 2, 20},  {2017, 4, 14},  {2017, 5, 29},  {2017, 7, 4},
    {2017, 9, 4},   {2017, 11, 23}, {2017, 12, 25}, {2018, 1, 1},   {2018, 1, 15},  {2018, 2, 19},
    {2018, 3, 30},  {2018, 5, 28},  {2018, 7, 4},   {2018, 9, 3},   {2018, 11, 22}, {2018, 12, 5},
    {2018, 12, 25}, {2019, 1, 1},   {2019, 1, 21},  {2019, 2, 18},  {2019, 4, 19},  {2019, 5, 27},
    {2019, 7, 4},   {2019, 9, 2},   {2019, 11, 28}, {2019, 12, 25}, {2020, 1, 1},   {2020, 1, 20},
    {2020, 2, 17},  {2020, 4, 10},  {2020, 5, 25},  {2020, 7, 3},   {2020, 9, 7},   {2020, 11, 26},
    {2020, 12, 25}, {2021, 1, 1},   {2021, 1, 18},  {2021, 2, 15},  {2021, 4, 2},   {2021, 5, 31},
    {2021, 7, 5},   {2021, 9, 6},   {2021, 11, 25}, {2021, 12, 24}, {2022, 1, 17},  {2022, 2, 21},
    {2022, 4, 15},  {2022, 5, 30},  {2022, 6, 20},  {2022, 7, 4},   {2022, 9, 5},   {2022, 11, 24},
    {2022, 12, 26}, {2023, 1, 2},   {2023, 1, 16},  {2023, 2, 20},  {2023, 4, 7},   {2023, 5, 29},
    {2023, 6, 19},  {2023, 7, 4},   {2023, 9, 4},   {2023, 11, 23}, {2023, 12, 25}, {2024, 1, 1},
    {2024, 1, 15},  {2024, 2, 19},  {2024, 3, 29},  {2024, 5, 27},  {2024, 6, 19},  {2024, 7, 4},
    {2024, 9, 2},   {2024, 11, 28}, {2024, 12, 25}, {2025, 1, 1},   {2025, 1, 9},   {2025, 1, 20},
    {2025, 2, 17},  {2025, 4, 18},  {2025, 5, 26},  {2025, 6, 19},  {2025, 7, 4},   {2025, 9, 1},
    {2025, 11, 27}, {2025, 12, 25}, {2026, 1, 1},   {2026, 1, 19},  {2026, 2, 16},  {2026, 4, 3},
    {2026, 5, 25},  {2026, 6, 19},  {2026, 7, 3},   {2026, 9, 7},   {2026, 11, 26}, {2026, 12, 25},
    {2027, 1, 1},   {2027, 1, 18},  {2027, 2, 15},  {2027, 3, 26},  {2027, 5, 31},  {2027, 6, 18},
    {2027, 7, 5},   {2027, 9, 6},   {2027, 11, 25}, {2027, 12, 24},
};
bool is_nyse_holiday(Days d) noexcept;

// Whether the schedule's market is in a session at the daemon's clock `t` (a trading day, inside
// one of its sessions).
bool trades_at(Schedule s, DateTime t) noexcept;

// Bars over a trading calendar, numbered by a global index: trading-day number times bars per
// day plus the bar's place in its day. Consecutive indexes are consecutive bars. Times (`now`
// included) are the schedule's market time; the daemon's clock goes through market_time() first.
// Thread-safe: immutable after construction.
class BarCalendar {
 public:
  // minutes: 1, 3, 5, 15, 30 or 60 for minute bars; 0 for day bars.
  explicit BarCalendar(int minutes, Schedule schedule = Schedule::HK);

  bool is_day() const noexcept { return minutes_ == 0; }
  int minutes() const noexcept { return minutes_; }
  int bars_per_day() const noexcept { return per_day_; }
  Schedule schedule() const noexcept { return schedule_; }

  // The first bar of the first trading day on or after d; the last bar of the last trading day on
  // or before d.
  std::int64_t first_index_from(Days d) const noexcept;
  std::int64_t last_index_until(Days d) const noexcept;
  // The last bar available at `now`: a minute bar once its end has passed, a day bar once its day's
  // trading has begun.
  std::int64_t last_available(DateTime now) const noexcept;
  // The bar of the interval holding `now` while a session runs, else the last available one.
  std::int64_t current(DateTime now) const noexcept;

  // End time of a bar (day bars: 00:00:00 of the day).
  DateTime stamp(std::int64_t index) const noexcept;
  // Minute of the market's epoch at which the bar's interval begins and ends (day bars: the day's
  // first open and last close).
  std::int64_t begin_minute(std::int64_t index) const noexcept;
  std::int64_t end_minute(std::int64_t index) const noexcept;
  Days day_of(std::int64_t index) const noexcept;
  bool is_trading_day(Days d) const noexcept;

  // Trading-day numbering of the schedule (HK: Monday 1970-01-05 is day 0; ALWAYS: 1970-01-01).
  std::int64_t trading_day_on_or_after(Days d) const noexcept;
  std::int64_t trading_day_on_or_before(Days d) const noexcept;
  Days day_of_trading_day(std::int64_t n) const noexcept;

  // Weekday numbering (Monday 1970-01-05 is weekday 0).
  static std::int64_t weekday_on_or_after(Days d) noexcept;
  static std::int64_t weekday_on_or_before(Days d) noexcept;
  static Days day_of_weekday(std::int64_t w) noexcept;

  // The Hong Kong sessions, in minutes of the day.
  static constexpr int kMorningOpen = 9 * 60 + 30;
  static constexpr int kMorningLen = 150;
  static constexpr int kAfternoonOpen = 13 * 60;
  static constexpr int kAfternoonLen = 180;
  // The US session (New York time).
  static constexpr int kUsOpen = 9 * 60 + 30;
  static constexpr int kUsLen = 390;

  // The sessions of a trading day, in minutes of the day: [open, close); the second may be empty
  // (close == open).
  struct Session {
    int open, close;
  };
  std::array<Session, 2> sessions() const noexcept {
    return {{{open1_, open1_ + len1_}, {open2_, open2_ + len2_}}};
  }

  // Minute of the day at which bar `i` (0 .. bars_per_day() - 1) of a day begins / ends: with
  // day_of() of a day's first bar, the minutes of all its bars without a division each.
  int begin_of_day_bar(int i) const noexcept {
    if (is_day()) return open1_;
    if (i < morning_) return open1_ + i * minutes_;
    return open2_ + (i - morning_) * minutes_;
  }
  int end_of_day_bar(int i) const noexcept {
    if (is_day()) return len2_ > 0 ? open2_ + len2_ : open1_ + len1_;
    if (i < morning_) return open1_ + std::min((i + 1) * minutes_, len1_);
    return open2_ + std::min((i - morning_ + 1) * minutes_, len2_);
  }

 private:
  // Whether minute `m` of a trading day lies inside a session (m in [open, open + len)), and
  // whether second `s` of it is past a session's open.
  bool in_session(std::int64_t second_of_day) const noexcept;
  // Minute bars (not day bars) of a trading day that ended by minute `m` of the day.
  int bars_ended_by(int m) const noexcept;

  int minutes_;
  Schedule schedule_;
  int open1_, len1_, open2_, len2_;  // the sessions (a second of length 0: none)
  int per_day_;
  int morning_;  // bars in the first session
};

}  // namespace opend_sim
