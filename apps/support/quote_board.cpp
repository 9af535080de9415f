/*
 * Turns quote rows into aligned text lines and draws them on a stream. draw compares each row's
 * figures with those remembered from earlier calls to set stale_for, lets render_board lay out the
 * columns, and sends the result as one buffer. The remembered figures and the height of the last
 * drawing live in the QuoteBoard, so ageing and redrawing in place work only when the same object
 * is used throughout.
 */
#include "support/quote_board.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "support/text_format.hpp"

namespace korvel_cli {
namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// GATEWAY CODE LAST CHANGE CHG% BID BID_SIZE ASK ASK_SIZE SPREAD VOLUME, then TIME.
constexpr std::size_t kW[] = {12, 11, 12, 10, 9, 12, 10, 12, 10, 9, 14};

std::string opt_quantity(const std::optional<double>& v) {
  return v ? format_quantity(*v) : std::string("-");
}

// A field in a colour (after padding, so that columns stay aligned).
std::string paint(std::string field, const char* colour) {
  return colour ? colour + field + kReset : field;
}

}  // namespace

std::optional<double> change_of(const BoardRow& r) {
  // Written as !(x > 0), the test also rejects a NaN previous close. change_pct_of relies on this
  // check and divides without a test of its own.
  if (!r.last || !r.prev_close || !(*r.prev_close > 0) || !std::isfinite(*r.last)) {
    return std::nullopt;
  }
  return *r.last - *r.prev_close;
}

std::optional<double> change_pct_of(const BoardRow& r) {
  const auto c = change_of(r);
  if (!c) return std::nullopt;
  return *c / *r.prev_close * 100.0;
}

std::optional<double> spread_of(const BoardRow& r) {
  if (!r.bid || !r.ask) return std::nullopt;
  return *r.ask - *r.bid;
}

std::string format_change(double v) {
  const std::string s = format_price(v);
  // Judges the formatted text, not the value, so a change that rounds to nothing but zeros gets no
  // plus sign.
  return s.starts_with('-') || s.find_first_not_of("0.") == std::string::npos ? s : "+" + s;
}

std::string format_change_pct(double v) {
  const std::string s = fmt::format("{:.2f}", v);
  // A small fall such as -0.004 formats as "-0.00", so both spellings of zero are returned without
  // a sign.
  if (s == "-0.00" || s == "0.00") return "0.00%";
  return (s.starts_with('-') ? s : "+" + s) + "%";
}

std::vector<std::string> render_board(const std::vector<BoardRow>& rows, bool colour) {
  std::vector<std::string> out;
  out.reserve(rows.size() + 1);
  out.push_back(pad_right("GATEWAY", kW[0]) + pad_right("CODE", kW[1]) + pad_left("LAST", kW[2]) +
                pad_left("CHANGE", kW[3]) + pad_left("CHG%", kW[4]) + pad_left("BID", kW[5]) +
                pad_left("BID SIZE", kW[6]) + pad_left("ASK", kW[7]) + pad_left("ASK SIZE", kW[8]) +
                pad_left("SPREAD", kW[9]) + pad_left("VOLUME", kW[10]) + "  TIME");
  for (const BoardRow& r : rows) {
    const auto change = change_of(r);
    const auto pct = change_pct_of(r);
    const auto spread = spread_of(r);
    const char* trend = nullptr;
    // trend stays null when the change is zero or unknown, and paint then adds no codes.
    if (colour && change && *change > 0) trend = kGreen;
    if (colour && change && *change < 0) trend = kRed;
    std::string line =
        pad_right(r.gateway, kW[0]) + pad_right(r.code, kW[1]) +
        paint(pad_left(format_opt_price(r.last), kW[2]), trend) +
        paint(pad_left(change ? format_change(*change) : "-", kW[3]), trend) +
        paint(pad_left(pct ? format_change_pct(*pct) : "-", kW[4]), trend) +
        pad_left(format_opt_price(r.bid), kW[5]) + pad_left(opt_quantity(r.bid_size), kW[6]) +
        pad_left(format_opt_price(r.ask), kW[7]) + pad_left(opt_quantity(r.ask_size), kW[8]) +
        pad_left(spread ? format_price(*spread) : "-", kW[9]) +
        pad_left(opt_quantity(r.volume), kW[10]) + "  " + (r.time.empty() ? "-" : r.time);
    if (r.stale_for) {
      const std::string mark = fmt::format("  STALE {}s", r.stale_for->count());
      line += colour ? paint(mark, kDim) : mark;
    }
    out.push_back(std::move(line));
  }
  return out;
}

bool colour_allowed(bool terminal) noexcept {
  if (!terminal) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

void QuoteBoard::draw(std::vector<BoardRow> rows, std::chrono::steady_clock::time_point now) {
  for (BoardRow& r : rows) {
    if (r.time.empty()) continue;  // no quote yet: nothing to go stale
    // An absent value enters this text as -1, so a bid that goes from 100 to nothing counts as an
    // update.
    const std::string figures = fmt::format(
        "{} {} {} {} {} {} {}", r.time, r.last.value_or(-1), r.bid.value_or(-1), r.ask.value_or(-1),
        r.bid_size.value_or(-1), r.ask_size.value_or(-1), r.volume.value_or(-1));
    // try_emplace leaves an existing entry alone, so its time still marks the last difference. If
    // the figures last changed at 0 s, a draw at 9 s leaves the row unmarked and one at 10 s sets
    // stale_for to 10.
    auto [it, fresh] = seen_.try_emplace(r.gateway + " " + r.code, Seen{figures, now});
    if (!fresh && it->second.figures != figures) it->second = Seen{figures, now};
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.changed);
    if (age >= kStaleAfter) r.stale_for = age;
  }
  const std::vector<std::string> lines = render_board(rows, colour_);
  std::string buf;
  // Climbs by the height of the previous drawing, which requires that nothing else moved the
  // cursor in between.
  if (terminal_ && drawn_lines_ > 0) buf += fmt::format("\x1b[{}A", drawn_lines_);
  for (const std::string& l : lines) {
    // Clearing the line first keeps the tail of a longer earlier row from showing.
    if (terminal_) buf += "\r\x1b[2K";
    buf += l;
    buf += '\n';
  }
  if (!terminal_) buf += '\n';
  out_ << buf << std::flush;
  drawn_lines_ = lines.size();
}

}  // namespace korvel_cli
