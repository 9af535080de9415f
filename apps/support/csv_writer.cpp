#include "support/csv_writer.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/file_output.hpp"

namespace korvel_cli {
namespace {

// A field as CSV: quoted when it holds a separator, a quote or a line break.
std::string csv_field(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double.
std::string number(double v) {
  return fmt::format("{}", v);
}

}  // namespace

void write_bars_csv(std::ostream& out, std::span<const Candle> bars, const MarketZone& zone) {
  out << kBarsCsvHeader << '\n';
  const std::string zone_name = csv_field(zone.name);
  for (const Candle& b : bars) {
    out << csv_field(zoned_iso8601(b.time, zone)) << ',' << number(b.open) << ',' << number(b.high)
        << ',' << number(b.low) << ',' << number(b.close) << ',' << number(b.volume) << ','
        << zone_name << '\n';
  }
}

void write_bars_csv_file(const std::filesystem::path& path, std::span<const Candle> bars,
                         const MarketZone& zone) {
  write_file_atomically(path, [&](std::ostream& out) { write_bars_csv(out, bars, zone); });
}

}  // namespace korvel_cli
