// CSV of bars: header "time_key,open,high,low,close,volume,time_zone", one row per bar in the
// given order. time_key is ISO-8601 with the market's offset ("2026-12-24T10:00:00+08:00"; a bare
// date stays a date), time_zone the zone's IANA name ("Asia/Hong_Kong").
#pragma once

#include <filesystem>
#include <ostream>
#include <span>

#include "support/candles.hpp"
#include "support/market_zone.hpp"

namespace korvel_cli {

inline constexpr std::string_view kBarsCsvHeader = "time_key,open,high,low,close,volume,time_zone";

void write_bars_csv(std::ostream& out, std::span<const Candle> bars, const MarketZone& zone);
// Writes the file (see write_file_atomically: a regular file only, in an existing directory);
// std::runtime_error naming the path when it cannot be written.
void write_bars_csv_file(const std::filesystem::path& path, std::span<const Candle> bars,
                         const MarketZone& zone);

}  // namespace korvel_cli
