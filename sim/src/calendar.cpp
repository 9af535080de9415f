#include "opend_sim/calendar.hpp"

#include <fmt/format.h>

#include <ctime>

namespace opend_sim {

namespace {

using namespace std::chrono;

constexpr int kMorningOpen = BarCalendar::kMorningOpen;
constexpr int kMorningLen = BarCalendar::kMorningLen;
constexpr int kAfternoonOpen = BarCalendar::kAfternoonOpen;
constexpr int kAfternoonLen = BarCalendar::kAfternoonLen;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Parts {
  int y;
  unsigned mo, d;
  long long h, mi, s, us;
};

Parts split(DateTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  long long us = duration_cast<microseconds>(tod).count();
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          us / 3'600'000'000LL,
          (us / 60'000'000LL) % 60,
          (us / 1'000'000LL) % 60,
          us % 1'000'000LL};
}

}  // namespace

DateTime local_now() {
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1'000'000;
  if (us < 0) us += 1'000'000;
  local_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  return DateTime{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
         microseconds{us};
}

std::string format_date(DateTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02}", p.y, p.mo, p.d);
}

std::string format_time(DateTime t) {
  auto p = split(t);
  return fmt::format("{:02}:{:02}:{:02}", p.h, p.mi, p.s);
}

std::string format_datetime(DateTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.y, p.mo, p.d, p.h, p.mi, p.s);
}

std::string format_datetime_ms(DateTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.y, p.mo, p.d, p.h, p.mi, p.s,
                     p.us / 1000);
}

std::string format_day(Days d) {
  return format_date(DateTime{d});
}

std::optional<Days> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd};
}

Days years_before(Days d, int n) {
  year_month_day ymd{d};
  year_month_day back{ymd.year() - years{n}, ymd.month(), ymd.day()};
  if (!back.ok()) back = year_month_day{back.year() / back.month() / last};
  return local_days{back};
}

BarCalendar::BarCalendar(int m) : minutes_(m) {
  if (m <= 0) {
    minutes_ = 0;
    per_day_ = 1;
    morning_ = 1;
  } else {
    morning_ = (kMorningLen + m - 1) / m;
    per_day_ = morning_ + (kAfternoonLen + m - 1) / m;
  }
}

std::int64_t BarCalendar::weekday_on_or_after(Days d) noexcept {
  std::int64_t e = d.time_since_epoch().count() - 4;
  std::int64_t week = floor_div(e, 7);
  std::int64_t dow = e - week * 7;
  return week * 5 + std::min<std::int64_t>(dow, 5);
}

std::int64_t BarCalendar::weekday_on_or_before(Days d) noexcept {
  std::int64_t e = d.time_since_epoch().count() - 4;
  std::int64_t week = floor_div(e, 7);
  std::int64_t dow = e - week * 7;
  return week * 5 + std::min<std::int64_t>(dow, 4);
}

Days BarCalendar::day_of_weekday(std::int64_t w) noexcept {
  std::int64_t week = floor_div(w, 5);
  std::int64_t r = w - week * 5;
  return Days{days{4 + week * 7 + r}};
}

std::int64_t BarCalendar::first_index_from(Days d) const noexcept {
  return weekday_on_or_after(d) * per_day_;
}

std::int64_t BarCalendar::last_index_until(Days d) const noexcept {
  return weekday_on_or_before(d) * per_day_ + per_day_ - 1;
}

std::int64_t BarCalendar::last_available(DateTime now) const noexcept {
  auto day = floor<days>(now);
  auto minute_of_day = duration_cast<std::chrono::minutes>(now - day).count();
  std::int64_t e = day.time_since_epoch().count() - 4;
  std::int64_t dow = e - floor_div(e, 7) * 7;
  if (dow < 5) {
    int count = 0;
    if (is_day()) {
      count = minute_of_day >= kMorningOpen ? 1 : 0;
    } else {
      while (count < per_day_ && end_of_day_bar(count) <= minute_of_day) ++count;
    }
    if (count > 0) return weekday_on_or_after(day) * per_day_ + count - 1;
    return weekday_on_or_before(day - days{1}) * per_day_ + per_day_ - 1;
  }
  return last_index_until(day);
}

std::int64_t BarCalendar::current(DateTime now) const noexcept {
  std::int64_t last = last_available(now);
  if (is_day()) return last;
  auto day = floor<days>(now);
  auto minute_of_day = duration_cast<std::chrono::minutes>(now - day).count();
  auto secs = duration_cast<seconds>(now - day).count();
  std::int64_t e = day.time_since_epoch().count() - 4;
  std::int64_t dow = e - floor_div(e, 7) * 7;
  if (dow >= 5) return last;
  bool in_session =
      (secs > kMorningOpen * 60LL && minute_of_day < kMorningOpen + kMorningLen) ||
      (secs > kAfternoonOpen * 60LL && minute_of_day < kAfternoonOpen + kAfternoonLen);
  // The bar in progress is the one after the last finished bar of today.
  if (in_session && stamp(last) < now && day_of(last + 1) == day) return last + 1;
  return last;
}

Days BarCalendar::day_of(std::int64_t index) const noexcept {
  return day_of_weekday(floor_div(index, per_day_));
}

DateTime BarCalendar::stamp(std::int64_t index) const noexcept {
  std::int64_t w = floor_div(index, per_day_);
  int i = static_cast<int>(index - w * per_day_);
  DateTime day{day_of_weekday(w)};
  if (is_day()) return day;
  return day + std::chrono::minutes{end_of_day_bar(i)};
}

std::int64_t BarCalendar::begin_minute(std::int64_t index) const noexcept {
  std::int64_t w = floor_div(index, per_day_);
  int i = static_cast<int>(index - w * per_day_);
  return day_of_weekday(w).time_since_epoch().count() * 1440 + begin_of_day_bar(i);
}

std::int64_t BarCalendar::end_minute(std::int64_t index) const noexcept {
  std::int64_t w = floor_div(index, per_day_);
  int i = static_cast<int>(index - w * per_day_);
  return day_of_weekday(w).time_since_epoch().count() * 1440 + end_of_day_bar(i);
}

}  // namespace opend_sim
