// The downloaded bars as candles of one chart interval (5Min, 15Min, 1H or 1D, or the one giving
// a readable number of candles), aligned to the interval's boundaries in the market's time, and
// the bar times they are read from ("YYYY-MM-DD HH:MM:SS" of the market's clock, as seconds).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/candles.hpp"

namespace korvel_cli {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// a / b rounded toward minus infinity (b > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept;
// The day of a bar time (seconds since 1970-01-01 00:00): days since 1970-01-01, and its date.
std::int64_t bar_day(std::int64_t seconds) noexcept;
std::chrono::year_month_day bar_date(std::int64_t seconds) noexcept;

enum class ChartInterval { Auto, Min5, Min15, Hour1, Day1 };

// "5Min", "15Min", "1H", "1D", "auto"; nullopt for anything else.
std::optional<ChartInterval> parse_chart_interval(std::string_view text);
const char* chart_interval_name(ChartInterval interval) noexcept;
// The interval's length in seconds (0 for Auto).
std::int64_t chart_interval_seconds(ChartInterval interval) noexcept;

// How the bars are stamped: minute bars with the end of the minute they cover (a bar stamped
// 09:31:00 covers 09:30 to 09:31), day bars with the day's date (00:00:00).
enum class BarKind { Minute, Day };

// "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD HH:MM", or "YYYY-MM-DD") as seconds since 1970-01-01
// 00:00 of the same clock; nullopt when it is not a valid date and time.
std::optional<std::int64_t> parse_bar_time(std::string_view text);
// Seconds since 1970-01-01 00:00 as "YYYY-MM-DD HH:MM:SS".
std::string format_bar_time(std::int64_t seconds);

// One candle of the chart.
struct ChartCandle {
  std::int64_t start = 0;  // the interval's start, seconds since 1970-01-01 00:00 market time
  Candle candle;           // its time: the start, "YYYY-MM-DD HH:MM:SS"
  std::size_t bars = 0;    // how many bars it aggregates
};

struct Aggregation {
  std::vector<ChartCandle> candles;  // in time order
  std::size_t bars = 0;              // bars aggregated
  std::int64_t first_bar = 0;        // the earliest and the latest bar's stamp
  std::int64_t last_bar = 0;
  std::size_t unreadable = 0;  // bars left out: a time that does not parse, a price not finite
};

// The bars aggregated into candles of `interval` (not Auto): each candle holds the bars whose
// covered time lies in one interval [start, start + length), aligned to the interval's boundaries
// (multiples of its length from midnight); 1D candles are one per trading day. Day bars make day
// candles whatever the interval. A candle: the first bar's open, the highest high, the lowest
// low, the last bar's close and the summed volume, bars taken in time order.
Aggregation aggregate_candles(std::span<const Candle> bars, ChartInterval interval, BarKind kind);

// Auto: the shortest of 5Min, 15Min, 1H whose candles number at most `max_candles`, else 1D
// (always 1D for day bars). Any other interval is returned as it is, but day bars give 1D.
ChartInterval resolve_interval(std::span<const Candle> bars, ChartInterval interval, BarKind kind,
                               std::size_t max_candles);

}  // namespace korvel_cli
