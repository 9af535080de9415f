/*
 * Turns a number of bars into a start and end date. history_range asks history_days_back for the
 * distance and subtracts it from the end date; the local clock is read only in local_today, so the
 * rest depends on its arguments alone.
 */
#include "support/history_range.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace korvel_cli {

std::optional<BarFreq> parse_freq(std::string_view text) noexcept {
  if (text == "1Min") return BarFreq::Min1;
  if (text == "1Day") return BarFreq::Day1;
  return std::nullopt;
}

std::string_view to_string(BarFreq f) noexcept {
  return f == BarFreq::Min1 ? "1Min" : "1Day";
}

// For 660 one-minute bars, 2 weekdays give 2 * 1.4 * 1.10 = 3.08, rounded up to 4, less the end
// date: 3 days back. With `widen` 2 it is 6.16, so 7 - 1 = 6. A `widen` below 1 counts as 1.
std::int64_t history_days_back(std::int64_t bars, BarFreq freq, double widen) {
  if (bars < 1) bars = 1;
  const double per_day = freq == BarFreq::Min1 ? static_cast<double>(kHkMinuteBarsPerDay) : 1.0;
  // A started day counts whole: 331 minute bars need 2 weekdays.
  const double weekdays = std::ceil(static_cast<double>(bars) / per_day);
  // 7 calendar days per 5 weekdays and 10% for holidays, counting the end date itself (a download
  // that finds too few asks again for the days before, so no further slack is needed).
  const double days = std::ceil(weekdays * 7.0 / 5.0 * 1.10 * std::max(widen, 1.0)) - 1.0;
  return static_cast<std::int64_t>(std::max(days, 0.0));
}

std::string format_date(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

DateRange history_range(std::chrono::year_month_day today, std::int64_t bars, BarFreq freq,
                        double widen) {
  using namespace std::chrono;
  const std::int64_t back = history_days_back(bars, freq, widen);
  // Going through sys_days carries across months and years: 3 days before 2026-01-02 is
  // 2025-12-30.
  const year_month_day start{sys_days{today} - days{back}};
  return {format_date(start), format_date(today), back};
}

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0.
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace korvel_cli
