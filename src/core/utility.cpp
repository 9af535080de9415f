/*
 * Converts between text and DateTime, a count of microseconds from 1970-01-01, and also names
 * K-line intervals and reads the local clock. The text readers fill a Fields and hand it to build,
 * which checks the ranges and computes the count; try_parsing_date_and_time first tries a direct
 * route with the same checks. Writing goes the other way, from break_down to the put helpers. Text
 * that does not fit raises ParseError, while an unusable format or interval raises
 * std::invalid_argument.
 */
#include "korvel_trader/core/utility.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

#include "korvel_trader/core/errors.hpp"

namespace korvel_trader {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Fields of a date-time as read from text, before validation.
struct Fields {
  // Year, month and day start at 0, which build refuses, so a date part that was never read cannot
  // pass as a real one. The time parts start at a valid midnight.
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int micro = 0;
};

constexpr bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Reads exactly n digits at text[pos]; false when any of them is not a digit or the text is short.
bool read_digits(std::string_view text, std::size_t pos, std::size_t n, int& out) noexcept {
  // Checked before any indexing, so callers may pass a position at or past the end of the text.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // Written only once all n digits are good; on failure out keeps its old value.
  out = v;
  return true;
}

// Reads 1 to 6 fraction digits as microseconds; returns the number of characters used (0: none).
std::size_t read_fraction(std::string_view text, std::size_t pos, int& micro) noexcept {
  std::size_t n = 0;
  int v = 0;
  // Stopping at 6 digits keeps v at or below 999999. A seventh digit stays unread, and the caller
  // then fails on the leftover text.
  while (pos + n < text.size() && n < 6 && is_digit(text[pos + n])) {
    v = v * 10 + (text[pos + n] - '0');
    ++n;
  }
  if (n == 0) return 0;
  // Scales a short fraction up to microseconds: ".25" reads as 25 with n = 2, and four more
  // factors of 10 make 250000.
  for (std::size_t i = n; i < 6; ++i) v *= 10;
  micro = v;
  return n;
}

// Days from 1970-01-01 to a valid proleptic Gregorian date (year 1 or later), as
// std::chrono::local_days makes them, without its general checks.
constexpr std::int64_t days_from_civil(int year, unsigned month, unsigned day) noexcept {
  // Counts years from March, so that January and February belong to the year before and the leap
  // day falls at the very end.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;  // y >= 0
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, from 0. The integer division reproduces the uneven month
  // lengths: March gives 2 / 5 = 0, April 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each 400-year era has 146097 days, and 719468 moves the origin from 0000-03-01 to 1970-01-01.
  // For 2000-03-01 era is 5 and doe is 0, so 730485 - 719468 = 11017.
  return std::int64_t{era} * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
// The earliest date build accepts; y is 0 here, the lowest value for which the era division holds.
static_assert(days_from_civil(1, 1, 1) == -719162);

constexpr bool is_leap(int year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Month must be 1 to 12, as it indexes the table; both callers test it earlier in the same
// condition and rely on short-circuiting.
constexpr unsigned days_in_month(int year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// The single gate from Fields to DateTime. It tests no lower bound on the time parts and no range
// on micro, so whoever fills f must keep those non-negative and micro below 1,000,000. On false,
// out is untouched.
inline bool build(const Fields& f, DateTime& out) noexcept {
  if (f.year < 1 || f.hour > 23 || f.minute > 59 || f.second > 59) return false;
  // (year_month_day::ok(): years up to 32767, months 1 to 12, days 1 to the month's last.)
  if (f.year > 32767 || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > days_in_month(f.year, f.month)) {
    return false;
  }
  // Seconds from 1970-01-01: 1970-01-02 00:01:01 gives ((1 * 24 + 0) * 60 + 1) * 60 + 1 = 86461.
  // The 64-bit day count carries the whole expression, and even year 32767 in microseconds fits.
  const std::int64_t us =
      ((days_from_civil(f.year, f.month, f.day) * 24 + f.hour) * 60 + f.minute) * 60 + f.second;
  out = DateTime{microseconds{us * 1'000'000 + f.micro}};
  return true;
}

// Needs at least 10 characters, because t[4] and t[7] are read without a length check of their
// own; parse_any tests the size first.
bool read_date_dashed(std::string_view t, Fields& f) noexcept {
  int mo = 0;
  int d = 0;
  if (!read_digits(t, 0, 4, f.year) || t[4] != '-' || !read_digits(t, 5, 2, mo) || t[7] != '-' ||
      !read_digits(t, 8, 2, d)) {
    return false;
  }
  f.month = static_cast<unsigned>(mo);
  f.day = static_cast<unsigned>(d);
  return true;
}

bool read_date_compact(std::string_view t, Fields& f) noexcept {
  int mo = 0;
  int d = 0;
  if (!read_digits(t, 0, 4, f.year) || !read_digits(t, 4, 2, mo) || !read_digits(t, 6, 2, d)) {
    return false;
  }
  f.month = static_cast<unsigned>(mo);
  f.day = static_cast<unsigned>(d);
  return true;
}

// Picks the form by a dash at index 4, then by length alone. Every index is covered by a size test
// made before it, so the order of the checks matters.
bool parse_any(std::string_view t, DateTime& out) noexcept {
  Fields f;
  if (t.size() >= 10 && t[4] == '-') {
    // YYYY-MM-DD[( |T)HH:MM[:SS[.f{1,6}]]]
    if (!read_date_dashed(t, f)) return false;
    if (t.size() == 10) return build(f, out);
    if (t[10] != ' ' && t[10] != 'T') return false;
    if (t.size() < 16 || !read_digits(t, 11, 2, f.hour) || t[13] != ':' ||
        !read_digits(t, 14, 2, f.minute)) {
      return false;
    }
    if (t.size() == 16) return build(f, out);
    if (t.size() < 19 || t[16] != ':' || !read_digits(t, 17, 2, f.second)) return false;
    if (t.size() == 19) return build(f, out);
    if (t[19] != '.') return false;
    const std::size_t n = read_fraction(t, 20, f.micro);
    // The fraction must run to the end of the text, so "10:15:00.1234567" and "10:15:00.5Z" are
    // both refused.
    if (n == 0 || 20 + n != t.size()) return false;
    return build(f, out);
  }
  // YYYYMMDD, YYYYMMDD HHMMSS, YYYYMMDDHHMMSS
  if (t.size() != 8 && t.size() != 14 && t.size() != 15) return false;
  if (!read_date_compact(t, f)) return false;
  if (t.size() == 8) return build(f, out);
  // The time digits start at 8 in the 14-character form and at 9 in the 15-character one, where a
  // space must separate them from the date.
  std::size_t pos = 8;
  if (t.size() == 15) {
    if (t[8] != ' ') return false;
    pos = 9;
  }
  if (!read_digits(t, pos, 2, f.hour) || !read_digits(t, pos + 2, 2, f.minute) ||
      !read_digits(t, pos + 4, 2, f.second)) {
    return false;
  }
  return build(f, out);
}

// The text as a message shows it: whole when short, else its start (a peer may send anything).
void append_shown(std::string& msg, std::string_view text) {
  constexpr std::size_t kShown = 100;
  if (text.size() <= kShown) {
    msg += text;
  } else {
    msg += text.substr(0, kShown);
    msg += "...";
  }
}

[[noreturn]] void cannot_read(std::string_view text) {
  std::string msg = "cannot read a date-time from '";
  append_shown(msg, text);
  msg += "'";
  throw ParseError(msg);
}

// Shortens the text to its first 100 characters but shows the format whole.
[[noreturn]] void cannot_read_in(std::string_view text, std::string_view format) {
  std::string msg = "cannot read a date-time from '";
  append_shown(msg, text);
  msg += "' in the form '";
  msg += format;
  msg += "'";
  throw ParseError(msg);
}

// Walks the format and the text together, pos marking the next unread character. False means the
// text does not fit; a bad format throws, though only when the walk reaches the bad directive, so
// an earlier mismatch returns false first.
bool parse_format(std::string_view t, std::string_view fmt, DateTime& out) {
  Fields f;
  // A format without month or day means the first: "202403" with "%Y%m" is 2024-03-01 00:00:00.
  // The year has no such default and stays 0, so a format without %Y is refused by build.
  f.month = 1;
  f.day = 1;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      if (pos >= t.size() || t[pos] != c) return false;
      ++pos;
      continue;
    }
    if (++i >= fmt.size()) throw std::invalid_argument("date-time format ends in '%'");
    int v = 0;
    switch (fmt[i]) {
      case 'Y':
        if (!read_digits(t, pos, 4, f.year)) return false;
        pos += 4;
        break;
      case 'm':
        if (!read_digits(t, pos, 2, v)) return false;
        f.month = static_cast<unsigned>(v);
        pos += 2;
        break;
      case 'd':
        if (!read_digits(t, pos, 2, v)) return false;
        f.day = static_cast<unsigned>(v);
        pos += 2;
        break;
      case 'H':
        if (!read_digits(t, pos, 2, f.hour)) return false;
        pos += 2;
        break;
      case 'M':
        if (!read_digits(t, pos, 2, f.minute)) return false;
        pos += 2;
        break;
      case 'S':
        if (!read_digits(t, pos, 2, f.second)) return false;
        pos += 2;
        break;
      case 'f': {
        // Takes as many digits as it can, up to 6, so digits that follow %f in the format may
        // already have been used up.
        const std::size_t n = read_fraction(t, pos, f.micro);
        if (n == 0) return false;
        pos += n;
        break;
      }
      case '%':
        if (pos >= t.size() || t[pos] != '%') return false;
        ++pos;
        break;
      default:
        throw std::invalid_argument("unsupported date-time format directive '%" +
                                    std::string(1, fmt[i]) + "' in '" + std::string(fmt) + "'");
    }
  }
  // Text left over after the format ends is a mismatch.
  if (pos != t.size()) return false;
  return build(f, out);
}

// Writes the last two decimal digits with a leading zero; the callers pass values below 100.
void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

// Pads to four digits, so year 33 becomes "0033", and writes years from 10000 on in full.
void put_year(std::string& out, int y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  const auto u = static_cast<unsigned>(y);
  if (u >= 10000) {
    out += std::to_string(u);
    return;
  }
  out += static_cast<char>('0' + u / 1000);
  out += static_cast<char>('0' + (u / 100) % 10);
  out += static_cast<char>('0' + (u / 10) % 10);
  out += static_cast<char>('0' + u % 10);
}

struct Broken {
  int year;
  unsigned month, day, hour, minute, second, micro;
};

Broken break_down(DateTime t) {
  // Rounds down rather than towards zero, so times before 1970 work too: one microsecond before
  // the epoch falls on 1969-12-31 with 86,399,999,999 left over, which reads as 23:59:59.999999.
  const auto dp = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{dp};
  auto rest = t - dp;  // microseconds within the day, in [0, 1 day)
  const auto us = rest.count();
  Broken b{};
  b.year = static_cast<int>(ymd.year());
  b.month = static_cast<unsigned>(ymd.month());
  b.day = static_cast<unsigned>(ymd.day());
  // Needs no remainder by 24, since us is less than one day.
  b.hour = static_cast<unsigned>(us / 3'600'000'000LL);
  b.minute = static_cast<unsigned>((us / 60'000'000LL) % 60);
  b.second = static_cast<unsigned>((us / 1'000'000LL) % 60);
  b.micro = static_cast<unsigned>(us % 1'000'000LL);
  return b;
}

// Fills six digits from the right, so 500 becomes "000500".
void put_micro(std::string& out, unsigned micro) {
  char buf[6];
  for (int i = 5; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + micro % 10);
    micro /= 10;
  }
  // The buffer has no terminating zero, hence the explicit length.
  out.append(buf, 6);
}

}  // namespace

DateTime try_parsing_datetime(std::string_view text) {
  DateTime out{};
  if (!parse_any(text, out)) cannot_read(text);
  return out;
}

DateTime try_parsing_date_and_time(std::string_view date, std::string_view time) {
  // The usual forms, "YYYY-MM-DD" and "HH:MM:SS[.f{1,6}]", read where they are, in straight-line
  // code: a digit is a character whose distance from '0' is below 10.
  const std::size_t n = time.size();
  // A time is 8 characters, or 10 to 15 with a fraction. Length 9 would be a dot with no digit
  // after it, so it goes to the general reader, which refuses it.
  if (date.size() == 10 && n >= 8 && n <= 15 && n != 9) {
    const char* d = date.data();
    const char* t = time.data();
    // Characters below '0' wrap round to a huge unsigned value, so the one comparison with 10
    // rejects both sides of the digit range.
    const auto dg = [](char c) {
      return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    };
    const unsigned y0 = dg(d[0]), y1 = dg(d[1]), y2 = dg(d[2]), y3 = dg(d[3]);
    const unsigned mo0 = dg(d[5]), mo1 = dg(d[6]), d0 = dg(d[8]), d1 = dg(d[9]);
    const unsigned h0 = dg(t[0]), h1 = dg(t[1]), mi0 = dg(t[3]), mi1 = dg(t[4]);
    const unsigned s0 = dg(t[6]), s1 = dg(t[7]);
    // Plain & evaluates every test without branching; the length check above has already made all
    // these indexes valid.
    bool ok = (y0 < 10) & (y1 < 10) & (y2 < 10) & (y3 < 10) & (mo0 < 10) & (mo1 < 10) & (d0 < 10) &
              (d1 < 10) & (h0 < 10) & (h1 < 10) & (mi0 < 10) & (mi1 < 10) & (s0 < 10) & (s1 < 10) &
              (d[4] == '-') & (d[7] == '-') & (t[2] == ':') & (t[5] == ':');
    unsigned micro = 0;
    if (n > 8) {
      ok &= t[8] == '.';
      // Positions past the end count as 0, which scales the fraction on the way: ".5" becomes
      // 500000.
      for (std::size_t i = 9; i < 15; ++i) {
        const unsigned v = i < n ? dg(t[i]) : 0;
        ok &= v < 10;
        micro = micro * 10 + v;
      }
    }
    const int year = static_cast<int>(((y0 * 10 + y1) * 10 + y2) * 10 + y3);
    const unsigned month = mo0 * 10 + mo1, day = d0 * 10 + d1;
    const unsigned hour = h0 * 10 + h1, minute = mi0 * 10 + mi1, second = s0 * 10 + s1;
    // The numbers above mean nothing unless ok holds, so it is tested first, and month is bounded
    // before days_in_month indexes with it.
    if (ok && year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
        day <= days_in_month(year, month) && hour <= 23 && minute <= 59 && second <= 59) {
      const std::int64_t secs =
          ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
      return DateTime{microseconds{secs * 1'000'000 + micro}};
    }
  }
  // Anything else as its joined text reads (or the error naming it).
  std::string joined;
  // Joining also admits other pairs the general reader knows, such as "2024-03-01" with "10:15",
  // or "20240301" with "101500". Values out of range come this way too and end in its ParseError.
  joined.reserve(date.size() + 1 + time.size());
  joined.append(date).append(" ").append(time);
  return try_parsing_datetime(joined);
}

DateTime parse_datetime_exact(std::string_view text, std::string_view format) {
  DateTime out{};
  if (!parse_format(text, format, out)) cannot_read_in(text, format);
  return out;
}

std::string format_datetime(DateTime t) {
  const Broken b = break_down(t);
  std::string out;
  // 26 is the length of "YYYY-MM-DD HH:MM:SS.ffffff".
  out.reserve(26);
  put_year(out, b.year);
  out += '-';
  put2(out, b.month);
  out += '-';
  put2(out, b.day);
  out += ' ';
  put2(out, b.hour);
  out += ':';
  put2(out, b.minute);
  out += ':';
  put2(out, b.second);
  // The fraction is left out when zero and is otherwise a full six digits, so no microseconds are
  // lost in the text.
  if (b.micro != 0) {
    out += '.';
    put_micro(out, b.micro);
  }
  return out;
}

std::string format_datetime(DateTime t, std::string_view format) {
  const Broken b = break_down(t);
  std::string out;
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A '%' that ends the format is copied as it stands, where parse_format throws.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    switch (format[++i]) {
      case 'Y':
        put_year(out, b.year);
        break;
      case 'm':
        put2(out, b.month);
        break;
      case 'd':
        put2(out, b.day);
        break;
      case 'H':
        put2(out, b.hour);
        break;
      case 'M':
        put2(out, b.minute);
        break;
      case 'S':
        put2(out, b.second);
        break;
      case 'f':
        put_micro(out, b.micro);
        break;
      case '%':
        out += '%';
        break;
      default:
        // An unknown directive is copied through with its '%', so "%q" stays "%q".
        out += '%';
        out += format[i];
    }
  }
  return out;
}

// Matches exact lengths only, so 120 throws; a month counts as 30 days, 2592000 seconds.
std::string get_kline_dfield_from_seconds(std::int64_t secs) {
  switch (secs) {
    case 60:
      return "K_1M";
    case 180:
      return "K_3M";
    case 300:
      return "K_5M";
    case 900:
      return "K_15M";
    case 1800:
      return "K_30M";
    case 3600:
      return "K_60M";
    case 86400:
      return "K_DAY";
    case 604800:
      return "K_WEEK";
    case 2592000:
      return "K_MON";
    default:
      throw std::invalid_argument("no K-line interval of " + std::to_string(secs) + " seconds");
  }
}

DateTime local_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Rounding down keeps the remainder within 0 to 999999 microseconds, the range build relies on.
  const auto secs = std::chrono::floor<seconds>(since);
  const auto micro = std::chrono::duration_cast<microseconds>(since - secs);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    // No local-time conversion available: fall back to the UTC wall clock.
    return DateTime{std::chrono::floor<microseconds>(since)};
  }
  Fields f;
  // std::tm counts years from 1900 and months from 0: 124 and 2 stand for March 2024.
  f.year = tm.tm_year + 1900;
  f.month = static_cast<unsigned>(tm.tm_mon + 1);
  f.day = static_cast<unsigned>(tm.tm_mday);
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  // A leap second (tm_sec 60) is read as the last second of the minute.
  f.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  f.micro = static_cast<int>(micro.count());
  DateTime out{};
  // If build refuses the fields, the result is the UTC clock, as when the conversion fails.
  if (!build(f, out)) return DateTime{std::chrono::floor<microseconds>(since)};
  return out;
}

}  // namespace korvel_trader
