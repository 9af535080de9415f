// The live quote board: one row per security with last price, change and % change against the
// previous close, best bid and ask with their sizes, the spread, volume and the time of the last
// quote. On a terminal each draw replaces the previous one in place (ANSI cursor movement), with
// a rising price in green and a falling one in red unless colour is off (NO_COLOR, or not a
// terminal); otherwise each draw is written as plain lines below the previous one. A quote with
// no update for kStaleAfter is marked "STALE" with its age. Not thread-safe: draw from one thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace korvel_cli {

// A quote without any update (new price, size, volume or time) for this long is stale.
inline constexpr std::chrono::seconds kStaleAfter{10};

struct BoardRow {
  std::string gateway;  // "FUTU", "FUTUFUTURES", ...
  std::string code;
  std::optional<double> last;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> volume;
  std::string time;  // time of the last quote with its zone, "" when none yet
  std::optional<double> prev_close;
  std::optional<double> bid_size;
  std::optional<double> ask_size;
  // Set by QuoteBoard::draw: how long the quote has gone without an update, when stale.
  std::optional<std::chrono::seconds> stale_for;
};

// Change and % change of the last price against the previous close (absent without either, or
// with a previous close that is not positive); spread = ask - bid (absent without both).
std::optional<double> change_of(const BoardRow& r);
std::optional<double> change_pct_of(const BoardRow& r);
std::optional<double> spread_of(const BoardRow& r);
// "+1.20", "-0.35", "0.00"; "+0.33%".
std::string format_change(double v);
std::string format_change_pct(double v);

// The board's lines: a header, then one line per row (absent values print as "-"). With
// `colour`, ANSI colours: green for a rise, red for a fall, dim for a stale row.
std::vector<std::string> render_board(const std::vector<BoardRow>& rows, bool colour = false);

// Whether colour may be used on a stream that is (or is not) a terminal: never when not one, nor
// when NO_COLOR is set to a non-empty value (no-color.org).
bool colour_allowed(bool terminal) noexcept;

// Not thread-safe: drawn from one thread (the market view's).
class QuoteBoard {
 public:
  QuoteBoard(std::ostream& out, bool terminal, bool colour = false)
      : out_(out), terminal_(terminal), colour_(colour && terminal) {}
  // Draws the rows; `now` tells which quotes have gone stale.
  void draw(std::vector<BoardRow> rows,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Seen {
    std::string figures;
    std::chrono::steady_clock::time_point changed;
  };
  std::ostream& out_;
  bool terminal_;
  bool colour_;
  std::size_t drawn_lines_ = 0;
  std::map<std::string, Seen> seen_;  // by gateway and code
};

}  // namespace korvel_cli
