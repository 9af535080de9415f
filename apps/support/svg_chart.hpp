// A candlestick chart as a standalone SVG document (opens in any browser). The downloaded bars are
// aggregated into candles of one interval (5Min, 15Min, 1H or 1D, or the one giving a readable
// number of candles), aligned to the interval's boundaries in the market's time; the chart has a
// price panel with a price axis and a last-price line, a volume panel with its own scale, a time
// axis with round ticks labelled in the market's time zone, and separators between trading days.
//
// Candles are placed in trading-time order, one slot each, not by wall clock: the lunch break,
// nights and weekends hold no trading, and a wall-clock axis would spend most of the picture on
// them (a week of Hong Kong minutes is 5.5 trading hours a day out of 168 hours). Where the time
// jumps from one trading day to the next, a day separator marks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/candles.hpp"

namespace korvel_cli {

// The market's time zone, in which bar times are given. The chart names it and shows its UTC
// offset; the times themselves are read as they are (they already are the market's time).
struct ChartZone {
  std::string name = "UTC";
  // Offset from UTC in seconds at a local time (seconds since 1970-01-01 00:00 local); empty: 0.
  std::function<int(std::int64_t local_seconds)> utc_offset_seconds;

  int offset_at(std::int64_t local_seconds) const {
    return utc_offset_seconds ? utc_offset_seconds(local_seconds) : 0;
  }
};

// The zone of a security code's market, as support/market_zone.hpp names it.
ChartZone chart_zone_for_code(std::string_view code);

// "UTC+08:00", "UTC-04:00".
std::string utc_offset_text(int offset_seconds);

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

struct ChartOptions {
  std::string title;  // what is charted, e.g. "HK.00700": the heading adds the interval and zone
  ChartInterval interval = ChartInterval::Auto;
  BarKind bars = BarKind::Minute;
  ChartZone zone{};
  int width = 1280;
  int height = 720;
  std::size_t max_candles = 300;  // for Auto
};

// About `target` round tick values covering [lo, hi] (steps of 1, 2 or 5 times a power of ten).
std::vector<double> nice_ticks(double lo, double hi, int target = 8);

std::string render_candlestick_svg(std::span<const Candle> bars, const ChartOptions& options);
void write_candlestick_svg_file(const std::filesystem::path& path, std::span<const Candle> bars,
                                const ChartOptions& options);

// Text escaped for XML character data and attribute values.
std::string xml_escape(std::string_view s);

}  // namespace korvel_cli
