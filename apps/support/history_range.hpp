// The explicit date range a history download asks for so that it holds at least N bars: Hong
// Kong sessions give 330 one-minute bars per weekday (one daily bar), so N bars need N/330 (or
// N) weekdays, that is 7/5 as many calendar days (the end date included), plus 10% for holidays.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_cli {

enum class BarFreq { Min1, Day1 };

inline constexpr std::int64_t kHkMinuteBarsPerDay = 330;

// "1Min" / "1Day"; absent for anything else.
std::optional<BarFreq> parse_freq(std::string_view text) noexcept;
std::string_view to_string(BarFreq f) noexcept;

struct DateRange {
  std::string start;  // "%Y-%m-%d"
  std::string end;    // "%Y-%m-%d"
  std::int64_t days = 0;
};

// Calendar days back from the end date for `bars` bars (times `widen`, for a retry): the range
// holds that many days and the end date.
std::int64_t history_days_back(std::int64_t bars, BarFreq freq, double widen = 1.0);
// The range ending `today` (the end date): from `days` days before it to it.
DateRange history_range(std::chrono::year_month_day today, std::int64_t bars, BarFreq freq,
                        double widen = 1.0);
// Today's local date.
std::chrono::year_month_day local_today();
std::string format_date(std::chrono::year_month_day d);

}  // namespace korvel_cli
