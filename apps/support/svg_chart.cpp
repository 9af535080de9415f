#include "support/svg_chart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/file_output.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {
namespace {

constexpr const char* kUpColour = "#1a9850";
constexpr const char* kDownColour = "#d73027";

// Coordinates with one decimal: enough for a screen, keeps the file small.
std::string c(double v) {
  return fmt::format("{:.1f}", v);
}

struct Layout {
  double left = 90, right = 30, top = 64, bottom = 86;
  double volume_gap = 18;
  double plot_w = 0, price_top = 0, price_h = 0, vol_top = 0, vol_h = 0;
};

// The date and the time of a "YYYY-MM-DD HH:MM:SS" text, for a two-line axis label.
std::pair<std::string, std::string> split_time(const std::string& t) {
  const auto sp = t.find(' ');
  if (sp == std::string::npos) return {t, ""};
  std::string time = t.substr(sp + 1);
  if (time.size() > 5) time.resize(5);  // HH:MM
  return {t.substr(0, sp), time};
}

}  // namespace

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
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

std::vector<Candle> group_candles(std::span<const Candle> bars, std::size_t group) {
  std::vector<Candle> out;
  if (group == 0) group = 1;
  out.reserve(bars.size() / group + 1);
  for (std::size_t i = 0; i < bars.size(); i += group) {
    const std::size_t end = std::min(bars.size(), i + group);
    Candle g = bars[i];
    g.volume = 0;
    for (std::size_t j = i; j < end; ++j) {
      g.high = std::max(g.high, bars[j].high);
      g.low = std::min(g.low, bars[j].low);
      g.volume += bars[j].volume;
    }
    g.close = bars[end - 1].close;
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<double> nice_ticks(double lo, double hi, int target) {
  std::vector<double> ticks;
  if (!std::isfinite(lo) || !std::isfinite(hi) || target < 1) return ticks;
  if (hi < lo) std::swap(lo, hi);
  if (hi == lo) {
    const double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.01;
    lo -= pad;
    hi += pad;
  }
  const double raw = (hi - lo) / target;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * mag;
    if (step >= raw) break;
  }
  const double first = std::ceil(lo / step) * step;
  for (int i = 0; i < 1000; ++i) {
    const double t = first + i * step;
    if (t > hi + step * 1e-9) break;
    // Snap away the floating residue (0.30000000000000004 -> 0.3).
    ticks.push_back(std::round(t / step) * step);
  }
  return ticks;
}

std::string render_candlestick_svg(std::span<const Candle> bars, const ChartOptions& options) {
  const double W = std::max(options.width, 320);
  const double H = std::max(options.height, 240);
  Layout L;
  L.plot_w = W - L.left - L.right;
  const double avail = H - L.top - L.bottom - L.volume_gap;
  L.price_top = L.top;
  L.price_h = avail * 0.78;
  L.vol_top = L.price_top + L.price_h + L.volume_gap;
  L.vol_h = avail - L.price_h;

  const std::size_t max_c = std::max<std::size_t>(options.max_candles, 1);
  const std::size_t group = bars.empty() ? 1 : (bars.size() + max_c - 1) / max_c;
  const std::vector<Candle> cs = group_candles(bars, group);

  std::string s;
  s.reserve(4096 + cs.size() * 260);
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n",
      c(W), c(H));
  s += fmt::format("<title>{}</title>\n", xml_escape(options.title));
  s += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>\n", c(W),
                   c(H));
  s += fmt::format(
      "<text class=\"title\" x=\"{}\" y=\"26\" text-anchor=\"middle\" font-size=\"18\" "
      "font-weight=\"bold\">{}</text>\n",
      c(W / 2), xml_escape(options.title));

  if (cs.empty()) {
    s += fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"16\" fill=\"#666\">No "
        "data</text>\n</svg>\n",
        c(W / 2), c(H / 2));
    return s;
  }

  std::string subtitle = fmt::format("{} bars, {} to {}", bars.size(),
                                     xml_escape(bars.front().time), xml_escape(bars.back().time));
  if (group > 1) subtitle += fmt::format(" (each candle: {} bars)", group);
  s += fmt::format(
      "<text class=\"subtitle\" x=\"{}\" y=\"46\" text-anchor=\"middle\" fill=\"#555\">{}</text>\n",
      c(W / 2), subtitle);

  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  double vmax = 0;
  for (const Candle& k : cs) {
    lo = std::min(lo, k.low);
    hi = std::max(hi, k.high);
    vmax = std::max(vmax, k.volume);
  }
  std::vector<double> ticks = nice_ticks(lo, hi, 8);
  if (!ticks.empty()) {
    // Let the axis end on round values that hold every price.
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : std::max(hi - lo, 1.0);
    if (ticks.front() > lo) ticks.insert(ticks.begin(), ticks.front() - step);
    if (ticks.back() < hi) ticks.push_back(ticks.back() + step);
    lo = ticks.front();
    hi = ticks.back();
  }
  if (hi <= lo) hi = lo + 1;
  const auto py = [&](double p) { return L.price_top + (hi - p) / (hi - lo) * L.price_h; };
  const auto vy = [&](double v) {
    return L.vol_top + L.vol_h - (vmax > 0 ? v / vmax * L.vol_h : 0.0);
  };
  const double slot = L.plot_w / static_cast<double>(cs.size());
  const auto cx = [&](std::size_t i) { return L.left + slot * (static_cast<double>(i) + 0.5); };
  const double body_w = std::max(1.0, slot * 0.7);

  // Price grid and labels.
  int decimals = 2;
  if (ticks.size() > 1) {
    const double step = ticks[1] - ticks[0];
    decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 0, 6);
  }
  s += "<g class=\"price-axis\" stroke=\"#e5e5e5\" stroke-width=\"1\">\n";
  for (double t : ticks) {
    s += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", c(L.left), c(py(t)),
                     c(L.left + L.plot_w), c(py(t)));
  }
  s += "</g>\n<g class=\"price-labels\" text-anchor=\"end\" fill=\"#333\">\n";
  for (double t : ticks) {
    s += fmt::format("<text x=\"{}\" y=\"{}\">{:.{}f}</text>\n", c(L.left - 8), c(py(t) + 4), t,
                     decimals);
  }
  s += "</g>\n";

  // Frames of both panels.
  s += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n",
      c(L.left), c(L.price_top), c(L.plot_w), c(L.price_h));
  s += fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n",
      c(L.left), c(L.vol_top), c(L.plot_w), c(L.vol_h));

  // Candles and volume.
  s += "<g class=\"candles\">\n";
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const Candle& k = cs[i];
    const bool up = k.close >= k.open;
    const char* col = up ? kUpColour : kDownColour;
    const double top = py(std::max(k.open, k.close));
    const double h = std::max(1.0, py(std::min(k.open, k.close)) - top);
    s += fmt::format(
        "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"{3}\"/>"
        "<rect x=\"{4}\" y=\"{5}\" width=\"{6}\" height=\"{7}\" fill=\"{3}\">"
        "<title>{8} O {9} H {10} L {11} C {12} V {13}</title></rect>\n",
        c(cx(i)), c(py(k.high)), c(py(k.low)), col, c(cx(i) - body_w / 2), c(top), c(body_w), c(h),
        xml_escape(k.time), format_price(k.open), format_price(k.high), format_price(k.low),
        format_price(k.close), format_quantity(k.volume));
  }
  s += "</g>\n<g class=\"volume\" fill-opacity=\"0.6\">\n";
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const Candle& k = cs[i];
    const double y = vy(k.volume);
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>\n",
                     c(cx(i) - body_w / 2), c(y), c(body_w), c(L.vol_top + L.vol_h - y),
                     cs[i].close >= cs[i].open ? kUpColour : kDownColour);
  }
  s += "</g>\n";

  // Time axis: about eight labels, at candle centres.
  const std::size_t nlabels = std::min<std::size_t>(cs.size(), 8);
  s += "<g class=\"time-labels\" text-anchor=\"middle\" fill=\"#333\">\n";
  const double base_y = L.vol_top + L.vol_h;
  // Day bars all carry 00:00: their labels show the date alone.
  const bool intraday = std::any_of(cs.begin(), cs.end(), [](const Candle& k) {
    return !split_time(k.time).second.empty() && split_time(k.time).second != "00:00";
  });
  for (std::size_t j = 0; j < nlabels; ++j) {
    const std::size_t i = nlabels == 1 ? 0 : j * (cs.size() - 1) / (nlabels - 1);
    const auto [date, time] = split_time(cs[i].time);
    s += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#999\"/>",
                     c(cx(i)), c(base_y), c(base_y + 5));
    // The outermost labels are anchored inwards so they stay inside the picture.
    const char* anchor = "middle";
    if (nlabels > 1 && j == 0) anchor = "start";
    if (nlabels > 1 && j + 1 == nlabels) anchor = "end";
    const double lx = nlabels > 1 && j == 0             ? cx(i) - 4
                      : nlabels > 1 && j + 1 == nlabels ? cx(i) + 4
                                                        : cx(i);
    s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"{}\">{}", c(lx), c(base_y + 18), anchor,
                     xml_escape(date));
    if (intraday && !time.empty()) {
      s += fmt::format("<tspan x=\"{}\" dy=\"14\">{}</tspan>", c(lx), xml_escape(time));
    }
    s += "</text>\n";
  }
  s += "</g>\n";

  // Axis titles.
  s += fmt::format(
      "<text class=\"axis-label\" x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 {0} {1})\">Price</text>\n",
      c(22), c(L.price_top + L.price_h / 2));
  s += fmt::format(
      "<text class=\"axis-label\" x=\"{0}\" y=\"{1}\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 {0} {1})\">Volume</text>\n",
      c(22), c(L.vol_top + L.vol_h / 2));
  s += fmt::format(
      "<text class=\"axis-label\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">Time</text>\n",
      c(L.left + L.plot_w / 2), c(H - 12));
  s += "</svg>\n";
  return s;
}

void write_candlestick_svg_file(const std::filesystem::path& path, std::span<const Candle> bars,
                                const ChartOptions& options) {
  const std::string doc = render_candlestick_svg(bars, options);
  write_file_atomically(path, [&](std::ostream& out) { out << doc; });
}

}  // namespace korvel_cli
