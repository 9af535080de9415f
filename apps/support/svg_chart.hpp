// A candlestick chart as a standalone SVG document (opens in any browser). The downloaded bars are
// aggregated into candles of one interval (support/candle_aggregation.hpp); the chart has a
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

#include "support/candle_aggregation.hpp"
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
