// Number and text formatting shared by the command's outputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel_cli {

// A price with at least `min_decimals` and at most `max_decimals` decimals, trailing zeros
// trimmed: 350.2 -> "350.20", 0.00042 -> "0.00042". Non-finite values print as "-".
std::string format_price(double v, int min_decimals = 2, int max_decimals = 6);
// A quantity: whole numbers without decimals ("200"), fractions trimmed ("0.00042").
std::string format_quantity(double v);
// An optional price, "-" when absent.
std::string format_opt_price(const std::optional<double>& v);
// Left/right aligned in a field of `width` columns (longer text is kept whole).
std::string pad_right(std::string_view s, std::size_t width);
std::string pad_left(std::string_view s, std::size_t width);

}  // namespace korvel_cli
