// CSV of bars: header "time_key,open,high,low,close,volume", one row per bar in the given order.
#pragma once

#include <filesystem>
#include <ostream>
#include <span>

#include "support/candles.hpp"

namespace korvel_cli {

inline constexpr std::string_view kBarsCsvHeader = "time_key,open,high,low,close,volume";

void write_bars_csv(std::ostream& out, std::span<const Candle> bars);
// Writes the file (see write_file_atomically: a regular file only, in an existing directory);
// std::runtime_error naming the path when it cannot be written.
void write_bars_csv_file(const std::filesystem::path& path, std::span<const Candle> bars);

}  // namespace korvel_cli
