// A candlestick chart as a standalone SVG document (opens in any browser): title, price panel
// with a price axis and grid, volume panel, time axis with date/time labels. Long series are
// grouped so that at most `max_candles` candles are drawn (each candle then covers several
// consecutive bars: first open, highest high, lowest low, last close, summed volume).
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/candles.hpp"

namespace korvel_cli {

struct ChartOptions {
  std::string title;
  int width = 1280;
  int height = 720;
  std::size_t max_candles = 320;
};

// Groups consecutive bars by `group` (>= 1); the last group may be shorter.
std::vector<Candle> group_candles(std::span<const Candle> bars, std::size_t group);

// About `target` round tick values covering [lo, hi] (steps of 1, 2 or 5 times a power of ten).
std::vector<double> nice_ticks(double lo, double hi, int target = 8);

std::string render_candlestick_svg(std::span<const Candle> bars, const ChartOptions& options);
void write_candlestick_svg_file(const std::filesystem::path& path, std::span<const Candle> bars,
                                const ChartOptions& options);

// Text escaped for XML character data and attribute values.
std::string xml_escape(std::string_view s);

}  // namespace korvel_cli
