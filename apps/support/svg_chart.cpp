/*
 * Builds a candlestick chart with a volume panel as one SVG string, and can write it to a file.
 * The bars are first aggregated into candles; the axis ranges come from those candles, and the
 * drawing steps share a few lambdas that map prices, volumes and candle indexes to pixels. SVG
 * paints in document order, so the grid is written before the candles and the last-price line
 * after them. Without candles the document ends early with a notice instead of a plot.
 */
#include "support/svg_chart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "support/file_output.hpp"
#include "support/market_zone.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {
namespace {

namespace chr = std::chrono;

constexpr const char* kUpColour = "#1a9850";
constexpr const char* kDownColour = "#d73027";

// Coordinates with one decimal: enough for a screen, keeps the file small.
std::string c(double v) {
  return fmt::format("{:.1f}", v);
}

std::string date_text(std::int64_t seconds) {
  return format_bar_time(seconds).substr(0, 10);
}

std::string hhmm_text(std::int64_t seconds) {
  // Reads the five characters after a ten-character date and a separator. substr throws
  // std::out_of_range if the text has fewer than 11 characters.
  return format_bar_time(seconds).substr(11, 5);
}

// Volumes as axis labels: 0, 750, 12k, 1.5M.
std::string short_number(double v) {
  const double a = std::fabs(v);
  const auto trim = [](std::string s) {
    // Zeros are stripped only behind a decimal point: "750.00" shrinks to "750." and then to
    // "750", keeping its own zero.
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (a >= 1e9) return trim(fmt::format("{:.2f}", v / 1e9)) + "G";
  if (a >= 1e6) return trim(fmt::format("{:.2f}", v / 1e6)) + "M";
  if (a >= 1e3) return trim(fmt::format("{:.2f}", v / 1e3)) + "k";
  return trim(fmt::format("{:.2f}", v));
}

// The pixel distance between neighbouring positions, the smallest one (infinite for fewer than 2).
double min_gap(const std::vector<double>& xs) {
  // Positions must rise from left to right, or a negative difference would win. The infinite
  // result for fewer than two lets a lone tick pass the callers' spacing tests.
  double g = std::numeric_limits<double>::infinity();
  for (std::size_t i = 1; i < xs.size(); ++i) g = std::min(g, xs[i] - xs[i - 1]);
  return g;
}

}  // namespace

ChartZone chart_zone_for_code(std::string_view code) {
  const MarketZone& zone = market_zone_of(code);
  // The lambda holds a reference to zone, so the object that market_zone_of returns must outlive
  // the ChartZone. It takes local seconds, and the factor 60 turns minutes into the seconds that
  // utc_offset_text expects.
  return {std::string(zone.name), [&zone](std::int64_t local) {
            return zone.offset_minutes(std::chrono::local_seconds{std::chrono::seconds{local}}) *
                   60;
          }};
}

std::string utc_offset_text(int offset_seconds) {
  // The sign is printed apart from the digits, because dividing a negative offset would put a sign
  // in both parts: -12600 gives "UTC-03:30".
  const int a = std::abs(offset_seconds);
  return fmt::format("UTC{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', a / 3600,
                     (a % 3600) / 60);
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input means that the "&" of an entity just written is not escaped again.
  // Bytes from 0x80 up are copied as they are, which keeps UTF-8 text whole.
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters other than tab/newline are not allowed in XML 1.0.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
          out += '?';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::vector<double> nice_ticks(double lo, double hi, int target) {
  std::vector<double> ticks;
  if (!std::isfinite(lo) || !std::isfinite(hi) || target < 1) return ticks;
  if (hi < lo) std::swap(lo, hi);
  // A flat range is widened because a width of zero would make log10 below return minus infinity.
  // A single price of 100 becomes 99 to 101, and 0 becomes -1 to 1.
  if (hi == lo) {
    const double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.01;
    lo -= pad;
    hi += pad;
  }
  // The step is the first of 1, 2, 5 or 10 times a power of ten that is not below raw. For 97 to
  // 114 with target 8, raw is 2.125 and mag is 1, so step becomes 5 and the ticks are 100, 105 and
  // 110.
  const double raw = (hi - lo) / target;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * mag;
    if (step >= raw) break;
  }
  const double first = std::ceil(lo / step) * step;
  // Each tick is computed from first, so rounding errors do not add up, and the small margin on hi
  // keeps a last tick that rounding lifts just above it. The ticks stay inside the range; the
  // caller extends them where it needs more.
  for (int i = 0; i < 1000; ++i) {
    const double t = first + i * step;
    if (t > hi + step * 1e-9) break;
    // Snap away the floating residue (0.30000000000000004 -> 0.3).
    ticks.push_back(std::round(t / step) * step);
  }
  return ticks;
}

std::string render_candlestick_svg(std::span<const Candle> bars, const ChartOptions& options) {
  // The minimum of 400 by 300 keeps the plot positive once the margins are taken off: 224 pixels
  // wide and 138 high for both panels together.
  const double W = std::max(options.width, 400);
  const double H = std::max(options.height, 300);
  const double left = 90, right = 86, top = 64, bottom = 80, volume_gap = 18;
  const double plot_w = W - left - right;
  // The two panels share what the margins and the gap leave. With H at 500, avail is 338, the
  // price panel gets 256.88 and the volume panel 81.12, and base_y comes out at 420, which is H -
  // bottom.
  const double avail = H - top - bottom - volume_gap;
  const double price_top = top;
  const double price_h = avail * 0.76;
  const double vol_top = price_top + price_h + volume_gap;
  const double vol_h = avail - price_h;
  const double base_y = vol_top + vol_h;

  // A max_candles of 0 is passed on as 1. The steps after the aggregation work on its candles and
  // no longer read bars.
  const ChartInterval interval = resolve_interval(bars, options.interval, options.bars,
                                                  std::max<std::size_t>(options.max_candles, 1));
  const Aggregation agg = aggregate_candles(bars, interval, options.bars);
  const std::vector<ChartCandle>& cs = agg.candles;
  const ChartZone& zone = options.zone;
  const bool day_candles = interval == ChartInterval::Day1;

  // Kept unescaped, because both places that insert it call xml_escape; escaping it here as well
  // would show "&amp;" to the reader.
  std::string heading = options.title.empty() ? "" : options.title + " \u00b7 ";
  heading += fmt::format("{} candles \u00b7 {}", chart_interval_name(interval), zone.name);

  std::string s;
  s.reserve(8192 + cs.size() * 300);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n",
      c(W), c(H));
  s += fmt::format("<title>{}</title>\n", xml_escape(heading));
  s += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>\n", c(W),
                   c(H));
  s += fmt::format(
      "<text class=\"title\" x=\"{}\" y=\"26\" text-anchor=\"middle\" font-size=\"18\" "
      "font-weight=\"bold\">{}</text>\n",
      c(W / 2), xml_escape(heading));

  const std::string left_out =
      agg.unreadable == 0
          ? ""
          : fmt::format("; {} bars with an unreadable time or price left out", agg.unreadable);
  // The return also protects the code below, which divides by cs.size() and reads the first and
  // last candle without a test.
  if (cs.empty()) {
    s += fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"16\" fill=\"#666\">No "
        "data{}</text>\n</svg>\n",
        c(W / 2), c(H / 2), xml_escape(left_out));
    return s;
  }

  const std::string subtitle = fmt::format(
      "{}{} bars: {}, {} to {} ({}){}", options.title.empty() ? "" : options.title + " ",
      options.bars == BarKind::Day ? "1Day" : "1Min", agg.bars, format_bar_time(agg.first_bar),
      format_bar_time(agg.last_bar), zone.name, left_out);
  s += fmt::format(
      "<text class=\"subtitle\" x=\"{}\" y=\"46\" text-anchor=\"middle\" fill=\"#555\">{}</text>\n",
      c(W / 2), xml_escape(subtitle));

  // ---- Scales.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  double vmax = 0;
  for (const ChartCandle& k : cs) {
    lo = std::min(lo, k.candle.low);
    hi = std::max(hi, k.candle.high);
    vmax = std::max(vmax, k.candle.volume);
  }
  std::vector<double> ticks = nice_ticks(lo, hi, 8);
  if (!ticks.empty()) {
    // Let the axis end on round values that hold every price.
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : std::max(hi - lo, 1.0);
    // nice_ticks stays inside the data, so a step is added at each end where a price would stick
    // out: ticks 100, 105 and 110 for prices from 97 to 114 become 95 to 115.
    if (ticks.front() > lo) ticks.insert(ticks.begin(), ticks.front() - step);
    if (ticks.back() < hi) ticks.push_back(ticks.back() + step);
    lo = ticks.front();
    hi = ticks.back();
  }
  // py divides by hi - lo, so the range must not be empty.
  if (hi <= lo) hi = lo + 1;
  std::vector<double> vticks;
  for (double t : nice_ticks(0, vmax > 0 ? vmax : 1, 3)) {
    if (t >= 0) vticks.push_back(t);
  }
  // The next line takes its step from the first two entries, so there must be at least two. With a
  // largest volume of 7000 the ticks are 0 and 5000, and 10000 is added on top. Without volume the
  // axis runs to 1, which keeps vy from dividing by zero.
  if (vticks.size() < 2) vticks = {0, vmax > 0 ? vmax : 1};
  if (vticks.back() < vmax) vticks.push_back(vticks.back() + (vticks[1] - vticks[0]));
  const double vtop = vticks.back();

  // SVG's y grows downwards, so hi maps to price_top and lo to the bottom of the price panel.
  const auto py = [&](double p) { return price_top + (hi - p) / (hi - lo) * price_h; };
  const auto vy = [&](double v) { return base_y - v / vtop * vol_h; };
  const double slot = plot_w / static_cast<double>(cs.size());
  const auto edge = [&](std::size_t i) { return left + slot * static_cast<double>(i); };
  const auto cx = [&](std::size_t i) { return edge(i) + slot / 2; };
  // A body fills 70% of its slot, but never less than one pixel, so that candles stay visible when
  // there are very many.
  const double body_w = std::max(1.0, slot * 0.7);

  // ---- Price grid, labels and the panels' frames.
  int decimals = 2;
  if (ticks.size() > 1) {
    // Gives the labels enough decimals to tell neighbouring ticks apart: a step of 0.05 needs 2,
    // while a step of 5 yields a negative logarithm and 0 decimals.
    decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(ticks[1] - ticks[0]))), 0, 6);
  }
  s += "<g class=\"price-axis\" stroke=\"#e5e5e5\" stroke-width=\"1\">\n";
  for (double t : ticks) {
    s += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", c(left), c(py(t)),
                     c(left + plot_w), c(py(t)));
  }
  s += "</g>\n<g class=\"price-labels\" text-anchor=\"end\" fill=\"#333\">\n";
  for (double t : ticks) {
    s += fmt::format("<text x=\"{}\" y=\"{}\">{:.{}f}</text>\n", c(left - 8), c(py(t) + 4), t,
                     decimals);
  }
  s += "</g>\n<g class=\"volume-axis\" stroke=\"#eeeeee\" stroke-width=\"1\">\n";
  for (double t : vticks) {
    s += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", c(left), c(vy(t)),
                     c(left + plot_w), c(vy(t)));
  }
  s += "</g>\n<g class=\"volume-labels\" text-anchor=\"end\" fill=\"#333\" font-size=\"11\">\n";
  for (double t : vticks) {
    s += fmt::format("<text x=\"{}\" y=\"{}\" data-value=\"{}\">{}</text>\n", c(left - 8),
                     c(vy(t) + 4), t, short_number(t));
  }
  s += "</g>\n";
  for (const auto& [y0, h0] : {std::pair{price_top, price_h}, std::pair{vol_top, vol_h}}) {
    s += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n",
        c(left), c(y0), c(plot_w), c(h0));
  }

  // ---- Day separators: where one trading day's candles end and the next day's begin.
  std::vector<std::size_t> day_starts{0};
  if (!day_candles) {
    for (std::size_t i = 1; i < cs.size(); ++i) {
      // Entry 0 of day_starts is the first candle and stands for no change of day, so the
      // separators start from entry 1 while the date labels further down start from entry 0.
      if (bar_day(cs[i].start) != bar_day(cs[i - 1].start)) day_starts.push_back(i);
    }
    s += "<g class=\"day-separators\" stroke=\"#9e9e9e\" stroke-dasharray=\"4 3\">\n";
    for (std::size_t j = 1; j < day_starts.size(); ++j) {
      const std::size_t i = day_starts[j];
      s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" data-date=\"{3}\"/>\n",
                       c(edge(i)), c(price_top), c(base_y + 22), date_text(cs[i].start));
    }
    s += "</g>\n";
  }

  // ---- Candles and volume.
  s += "<g class=\"candles\">\n";
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const Candle& k = cs[i].candle;
    // A candle that closes where it opened takes the up colour, and the volume bars follow the
    // same rule.
    const char* col = k.close >= k.open ? kUpColour : kDownColour;
    const double body_top = py(std::max(k.open, k.close));
    // The lower price has the larger y, so the difference is not negative. The floor of one pixel
    // keeps a candle with equal open and close visible.
    const double h = std::max(1.0, py(std::min(k.open, k.close)) - body_top);
    const std::string when = day_candles ? date_text(cs[i].start)
                                         : date_text(cs[i].start) + " " + hhmm_text(cs[i].start);
    s += fmt::format(
        "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"{3}\"/>"
        "<rect class=\"candle\" data-time=\"{4}\" x=\"{5}\" y=\"{6}\" width=\"{7}\" "
        "height=\"{8}\" fill=\"{3}\"><title>{9} {10}: O {11} H {12} L {13} C {14} V {15} "
        "({16} bars)</title></rect>\n",
        c(cx(i)), c(py(k.high)), c(py(k.low)), col, k.time, c(cx(i) - body_w / 2), c(body_top),
        c(body_w), c(h), when, xml_escape(zone.name), format_price(k.open), format_price(k.high),
        format_price(k.low), format_price(k.close), format_quantity(k.volume), cs[i].bars);
  }
  s += "</g>\n<g class=\"volume\" fill-opacity=\"0.6\">\n";
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const Candle& k = cs[i].candle;
    const double y = vy(k.volume);
    // A rectangle is placed by its top edge, so the bar starts at y and its height reaches down to
    // base_y.
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>\n",
                     c(cx(i) - body_w / 2), c(y), c(body_w), c(base_y - y),
                     k.close >= k.open ? kUpColour : kDownColour);
  }
  s += "</g>\n";

  // ---- The last price, across the price panel and labelled at its right end.
  {
    const double last = cs.back().candle.close;
    const double y = py(last);
    // The label sits in the right margin: its box begins 2 pixels beyond the plot and is right - 6
    // = 80 wide, which fits in the 86 available.
    s += fmt::format(
        "<g class=\"last-price\" data-value=\"{5}\"><line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" "
        "y2=\"{2}\" stroke=\"#1f5fbf\" stroke-dasharray=\"6 3\"/>"
        "<rect x=\"{3}\" y=\"{4}\" width=\"{6}\" height=\"18\" rx=\"2\" fill=\"#1f5fbf\"/>"
        "<text x=\"{7}\" y=\"{8}\" fill=\"#ffffff\" font-size=\"11\">{9}</text></g>\n",
        c(left), c(left + plot_w), c(y), c(left + plot_w + 2), c(y - 9), last, c(right - 6),
        c(left + plot_w + 6), c(y + 4), format_price(last));
  }

  // ---- Time axis: round ticks, and the trading days' dates.
  const double label_min_gap = day_candles ? 80 : 44;
  if (!day_candles) {
    // Ticks on multiples of the step from midnight, at the start of the candle that begins there.
    const std::int64_t len = chart_interval_seconds(interval);
    std::int64_t chosen = 0;
    std::vector<std::size_t> at;
    // Steps are tried from the finest up, and the first whose ticks keep label_min_gap wins. If
    // none fits, chosen stays 0 and the group is written without ticks.
    for (std::int64_t minutes : {5, 10, 15, 30, 60, 120, 180, 240}) {
      const std::int64_t step = minutes * 60;
      // A step must be a whole multiple of the candle length, or some ticks would fall inside a
      // candle. With 15-minute candles 5 and 10 are skipped, and 15 is the first to be tried.
      if (step < len || step % len != 0) continue;
      std::vector<std::size_t> idx;
      std::vector<double> xs;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        // Subtracting the day's midnight leaves the seconds since midnight. A candle starting at
        // 10:30 is 37800 seconds in, which is a multiple of 1800 but not of 3600, so it gets a
        // tick at a step of 30 minutes and none at 60.
        if ((cs[i].start - bar_day(cs[i].start) * kSecondsPerDay) % step == 0) {
          idx.push_back(i);
          xs.push_back(edge(i));
        }
      }
      if (!idx.empty() && min_gap(xs) >= label_min_gap) {
        chosen = minutes;
        at = std::move(idx);
        break;
      }
    }
    s += fmt::format(
        "<g class=\"time-ticks\" data-step-minutes=\"{}\" text-anchor=\"middle\" "
        "fill=\"#333\">\n",
        chosen);
    for (std::size_t i : at) {
      s += fmt::format(
          "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#999\" data-time=\"{3}\"/>"
          "<text x=\"{0}\" y=\"{4}\">{5}</text>\n",
          c(edge(i)), c(base_y), c(base_y + 5), cs[i].candle.time, c(base_y + 17),
          hhmm_text(cs[i].start));
    }
    s += "</g>\n";
    // The date of each trading day (of every k-th one when they are too close for all).
    std::size_t every = 1;
    // With days 30 pixels apart, k = 1 and 2 give gaps of 30 and 60, and k = 3 gives 90, so every
    // third day is labelled. If no k fits, the last one tried stays in use.
    for (std::size_t k : {1, 2, 3, 5, 10, 20, 50, 100, 200, 500}) {
      every = k;
      std::vector<double> xs;
      for (std::size_t j = 0; j < day_starts.size(); j += k) xs.push_back(edge(day_starts[j]));
      if (min_gap(xs) >= 78) break;
    }
    s += "<g class=\"day-labels\" fill=\"#333\">\n";
    for (std::size_t j = 0; j < day_starts.size(); j += every) {
      const std::size_t i = day_starts[j];
      // A date that starts within 70 pixels of the right edge could run past the plot, so it is
      // anchored by its end at that edge instead.
      const bool near_end = edge(i) > left + plot_w - 70;
      s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"{}\">{}</text>\n",
                       c(near_end ? left + plot_w : edge(i) + 3), c(base_y + 33),
                       near_end ? "end" : "start", date_text(cs[i].start));
    }
    s += "</g>\n";
  } else {
    // Day candles: ticks on the first trading day of each week, month or year (or on every day
    // when they fit), at the candle's centre.
    enum Period { Day, Week, Month, Year };
    const auto key = [&](std::size_t i, Period p) -> std::int64_t {
      const auto d = bar_date(cs[i].start);
      switch (p) {
        case Day:
          return bar_day(cs[i].start);
        case Week:
          // Day 0, 1 January 1970, was a Thursday, so adding 3 makes the quotient change on
          // Mondays: Sunday, day 3, gives 0 and Monday, day 4, gives 1.
          return floor_div(bar_day(cs[i].start) + 3, 7);  // weeks from Monday
        case Month:
          // Including the year keeps equal months of different years apart: December 2026 gives
          // 24324 and January 2027 gives 24325.
          return static_cast<int>(d.year()) * 12 + static_cast<int>(unsigned(d.month()));
        case Year:
          break;
      }
      return static_cast<int>(d.year());
    };
    Period chosen = Year;
    std::vector<std::size_t> at;
    for (Period p : {Day, Week, Month, Year}) {
      std::vector<std::size_t> idx;
      std::vector<double> xs;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        // Except at the day step, the first candle gets no tick, since there is no earlier candle
        // to show that a new period starts with it.
        if (p == Day || (i > 0 && key(i, p) != key(i - 1, p))) {
          idx.push_back(i);
          xs.push_back(cx(i));
        }
      }
      // Stored before the spacing test, so that years, tried last, remain in use even when their
      // labels stand closer than wanted.
      chosen = p;
      at = std::move(idx);
      // Room for the label: a date, "2026-11" or "2026".
      if (min_gap(xs) >= (p == Year ? 36 : p == Month ? 54 : label_min_gap)) break;
    }
    // Indexed by chosen, so the order must match that of Period.
    static constexpr const char* kPeriodNames[] = {"day", "week", "month", "year"};
    s += fmt::format(
        "<g class=\"time-ticks\" data-step=\"{}\" text-anchor=\"middle\" fill=\"#333\">\n",
        kPeriodNames[chosen]);
    for (std::size_t i : at) {
      const std::string date = date_text(cs[i].start);
      const std::string label = chosen == Year    ? date.substr(0, 4)
                                : chosen == Month ? date.substr(0, 7)
                                                  : date;
      // The dashed line marks the boundary at the candle's left edge, while the tick and its label
      // sit at the centre. Daily ticks get no such line, as it would repeat for each candle.
      if (chosen != Day) {
        s += fmt::format(
            "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#dddddd\" "
            "stroke-dasharray=\"4 3\"/>",
            c(edge(i)), c(price_top), c(base_y));
      }
      s += fmt::format(
          "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#999\" data-time=\"{3}\"/>"
          "<text x=\"{0}\" y=\"{4}\">{5}</text>\n",
          c(cx(i)), c(base_y), c(base_y + 5), cs[i].candle.time, c(base_y + 18), label);
    }
    s += "</g>\n";
  }

  // ---- Axis titles, and the zone the times are in.
  s += fmt::format(
      "<text class=\"axis-label\" x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 {0} {1})\">Price</text>\n",
      c(22), c(price_top + price_h / 2));
  s += fmt::format(
      "<text class=\"axis-label\" x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 {0} {1})\">Volume</text>\n",
      c(22), c(vol_top + vol_h / 2));
  s += fmt::format(
      "<text class=\"axis-label\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">Time</text>\n",
      c(left + plot_w / 2), c(H - 10));
  // The offset is taken at both ends because a clock change may lie between them. Offsets of
  // -18000 and -14400 print as "UTC-05:00/-04:00", with substr(3) dropping the second "UTC".
  const int first_offset = zone.offset_at(cs.front().start);
  const int last_offset = zone.offset_at(cs.back().start);
  std::string offsets = utc_offset_text(first_offset);
  if (last_offset != first_offset) offsets += "/" + utc_offset_text(last_offset).substr(3);
  s += fmt::format(
      "<text class=\"time-zone\" x=\"{}\" y=\"{}\" text-anchor=\"end\" fill=\"#555\">times in {} "
      "({})</text>\n",
      c(left + plot_w), c(H - 10), xml_escape(zone.name), offsets);
  s += "</svg>\n";
  return s;
}

void write_candlestick_svg_file(const std::filesystem::path& path, std::span<const Candle> bars,
                                const ChartOptions& options) {
  // The document is complete before any writing starts, so an exception while rendering leaves an
  // existing file at path as it was.
  const std::string doc = render_candlestick_svg(bars, options);
  write_file_atomically(path, [&](std::ostream& out) { out << doc; });
}

}  // namespace korvel_cli
