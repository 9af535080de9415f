#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel_trader/core/value.hpp"

namespace korvel_trader {

// Reads a date-time in the broker's usual forms: "2024-03-01 10:15:30", with fractional seconds
// ("2024-03-01 10:15:30.123"), "2024-03-01T10:15:30", "2024-03-01 10:15", a bare date
// "2024-03-01", and the compact forms "20240301", "20240301 101530", "20240301101530".
// ParseError (an invalid-argument error) naming the text otherwise.
DateTime try_parsing_datetime(std::string_view text);
// try_parsing_datetime of `date`, one blank and `time` joined (the two texts of a quote's date
// and time), the usual "YYYY-MM-DD" and "HH:MM:SS[.f]" read without joining them.
DateTime try_parsing_date_and_time(std::string_view date, std::string_view time);

// Reads text in exactly the given strftime-like format ("%Y-%m-%d %H:%M:%S"); ParseError naming
// the text and the format otherwise.
DateTime parse_datetime_exact(std::string_view text, std::string_view format);

// "2024-03-01 10:15:30" (microseconds appended as ".123456" when non-zero).
std::string format_datetime(DateTime t);
// Formats with a strftime-like format ("%Y-%m-%d").
std::string format_datetime(DateTime t, std::string_view format);

// K-line sub-type name of a bar interval in seconds: 60 -> "K_1M", 180 -> "K_3M", 300 -> "K_5M",
// 900 -> "K_15M", 1800 -> "K_30M", 3600 -> "K_60M", 86400 -> "K_DAY", 604800 -> "K_WEEK",
// 2592000 -> "K_MON". std::invalid_argument naming the number for any other.
std::string get_kline_dfield_from_seconds(std::int64_t seconds);

// The local wall-clock date-time now.
DateTime local_now();

}  // namespace korvel_trader
