/*
 * Turns bar rows with text times into the candles of one chart interval. Each time is parsed to
 * whole seconds on the market's own clock, with no time zone applied; the bars are then sorted,
 * mapped to the start of their interval and merged into the candle for that start. Automatic
 * choice of an interval runs this same merging per candidate length and counts the candles. No
 * state is kept between calls, and the day arithmetic rests on floor_div, so times before 1970
 * fall on the right day.
 */
#include "support/candle_aggregation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace korvel_cli {
namespace {

namespace chr = std::chrono;

std::int64_t bucket_of(std::int64_t stamp, ChartInterval interval, BarKind kind) {
  // A day bar is stamped at its own midnight, so taking a second off, as for minute bars, would
  // move it to the day before.
  if (kind == BarKind::Day) return bar_day(stamp) * kSecondsPerDay;
  // A minute bar covers the minute before its stamp.
  const std::int64_t covered = stamp - 1;
  // Auto must not get here: its length is 0 and floor_div would divide by zero. With Min5, a bar
  // stamped 09:30:00 counts as 09:29:59 and goes to 09:25, while 09:31:00 goes to 09:30.
  const std::int64_t len =
      interval == ChartInterval::Day1 ? kSecondsPerDay : chart_interval_seconds(interval);
  return floor_div(covered, len) * len;
}

}  // namespace

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of mixed signs is one too high: -1
  // / 86400 gives 0, corrected to -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t bar_day(std::int64_t seconds) noexcept {
  return floor_div(seconds, kSecondsPerDay);
}

chr::year_month_day bar_date(std::int64_t seconds) noexcept {
  return chr::year_month_day{chr::sys_days{chr::days{bar_day(seconds)}}};
}

std::optional<ChartInterval> parse_chart_interval(std::string_view text) {
  for (ChartInterval i : {ChartInterval::Auto, ChartInterval::Min5, ChartInterval::Min15,
                          ChartInterval::Hour1, ChartInterval::Day1}) {
    if (text == chart_interval_name(i)) return i;
  }
  return std::nullopt;
}

const char* chart_interval_name(ChartInterval interval) noexcept {
  switch (interval) {
    case ChartInterval::Min5:
      return "5Min";
    case ChartInterval::Min15:
      return "15Min";
    case ChartInterval::Hour1:
      return "1H";
    case ChartInterval::Day1:
      return "1D";
    case ChartInterval::Auto:
      break;
  }
  return "auto";
}

std::int64_t chart_interval_seconds(ChartInterval interval) noexcept {
  switch (interval) {
    case ChartInterval::Min5:
      return 300;
    case ChartInterval::Min15:
      return 900;
    case ChartInterval::Hour1:
      return 3600;
    case ChartInterval::Day1:
      return kSecondsPerDay;
    case ChartInterval::Auto:
      break;
  }
  return 0;
}

std::optional<std::int64_t> parse_bar_time(std::string_view t) {
  // YYYY-MM-DD[ HH:MM[:SS]]
  const auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      // Digits only, so signs and spaces inside a field are rejected.
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // Only these three lengths pass, which keeps the fixed positions read below inside the text.
  if (t.size() != 10 && t.size() != 16 && t.size() != 19) return std::nullopt;
  if (t[4] != '-' || t[7] != '-') return std::nullopt;
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  if (!y || !mo || !d) return std::nullopt;
  const chr::year_month_day ymd{chr::year{*y}, chr::month{static_cast<unsigned>(*mo)},
                                chr::day{static_cast<unsigned>(*d)}};
  // Rejects dates such as 2023-02-29, which the conversion to sys_days would otherwise roll into
  // March.
  if (!ymd.ok()) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  if (t.size() >= 16) {
    if (t[10] != ' ' || t[13] != ':') return std::nullopt;
    const auto hh = num(11, 2), mm = num(14, 2);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    h = *hh;
    mi = *mm;
  }
  if (t.size() == 19) {
    const auto ss = num(17, 2);
    if (t[16] != ':' || !ss || *ss > 59) return std::nullopt;
    s = *ss;
  }
  return chr::sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay + h * 3600 + mi * 60 + s;
}

std::string format_bar_time(std::int64_t seconds) {
  const chr::year_month_day d = bar_date(seconds);
  // Stays within 0 to 86399 for negative times too: -1 is day -1 plus 86399, printed as 1969-12-31
  // 23:59:59.
  const std::int64_t in_day = seconds - bar_day(seconds) * kSecondsPerDay;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                     in_day / 3600, (in_day % 3600) / 60, in_day % 60);
}

Aggregation aggregate_candles(std::span<const Candle> bars, ChartInterval interval, BarKind kind) {
  Aggregation out;
  if (interval == ChartInterval::Auto) interval = ChartInterval::Day1;
  struct Stamped {
    std::int64_t time;
    const Candle* bar;
  };
  std::vector<Stamped> readable;
  readable.reserve(bars.size());
  for (const Candle& b : bars) {
    const auto t = parse_bar_time(b.time);
    const bool finite = std::isfinite(b.open) && std::isfinite(b.high) && std::isfinite(b.low) &&
                        std::isfinite(b.close) && std::isfinite(b.volume);
    if (!t || !finite) {
      ++out.unreadable;
      continue;
    }
    readable.push_back({*t, &b});
  }
  // Stable, because bars with equal stamps must keep their input order: it decides which gives the
  // open and which the close. Duplicates are not dropped, so their volumes add up.
  std::stable_sort(readable.begin(), readable.end(),
                   [](const Stamped& a, const Stamped& b) { return a.time < b.time; });
  out.bars = readable.size();
  if (!readable.empty()) {
    out.first_bar = readable.front().time;
    out.last_bar = readable.back().time;
  }
  for (const Stamped& s : readable) {
    const std::int64_t start = bucket_of(s.time, interval, kind);
    const Candle& b = *s.bar;
    // Sorted bars of one interval are adjacent, so comparing with the last candle is enough. An
    // interval without bars gets no candle.
    if (out.candles.empty() || out.candles.back().start != start) {
      // Volume and bar count start at 0 because the merge below also runs for this first bar and
      // would otherwise count it twice.
      out.candles.push_back(
          {start, {format_bar_time(start), b.open, b.high, b.low, b.close, 0}, 0});
    }
    ChartCandle& k = out.candles.back();
    k.candle.high = std::max(k.candle.high, b.high);
    k.candle.low = std::min(k.candle.low, b.low);
    k.candle.close = b.close;
    k.candle.volume += b.volume;
    ++k.bars;
  }
  return out;
}

ChartInterval resolve_interval(std::span<const Candle> bars, ChartInterval interval, BarKind kind,
                               std::size_t max_candles) {
  if (kind == BarKind::Day) return ChartInterval::Day1;
  if (interval != ChartInterval::Auto) return interval;
  // For 390 one-minute bars stamped 09:31 to 16:00 and a limit of 30, Min5 gives 78 candles and
  // Min15 gives 26, so Min15 is returned. Without bars the first candidate wins.
  for (ChartInterval i : {ChartInterval::Min5, ChartInterval::Min15, ChartInterval::Hour1}) {
    if (aggregate_candles(bars, i, kind).candles.size() <= max_candles) return i;
  }
  return ChartInterval::Day1;
}

}  // namespace korvel_cli
