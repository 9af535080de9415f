/*
 * Turns numbers into trimmed decimal text and pads strings into columns; fractional quantities and
 * present optional prices go through format_price and share its trimming.
 */
#include "support/text_format.hpp"

#include <fmt/format.h>

#include <cmath>

namespace korvel_cli {

std::string format_price(double v, int min_decimals, int max_decimals) {
  if (!std::isfinite(v)) return "-";
  std::string s = fmt::format("{:.{}f}", v, max_decimals);
  const auto dot = s.find('.');
  if (dot == std::string::npos) return s;
  // The length trimming stops at: 350.2 becomes "350.200000", the point is at 3, keep is 6,
  // leaving "350.20".
  std::size_t keep = dot + 1 + static_cast<std::size_t>(min_decimals);
  while (s.size() > keep && s.back() == '0') s.pop_back();
  // With min_decimals 0 the zeros can all go, leaving "5." for 5.0.
  if (s.back() == '.') s.pop_back();
  // A negative value that rounds to zero prints without its sign.
  if (s.front() == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string format_quantity(double v) {
  if (!std::isfinite(v)) return "-";
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return format_price(v, 0, 8);
}

std::string format_opt_price(const std::optional<double>& v) {
  return v ? format_price(*v) : std::string("-");
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  // Without this check the unsigned subtraction would wrap for text longer than width.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  std::string out;
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out.append(s);
  return out;
}

}  // namespace korvel_cli
