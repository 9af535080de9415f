// The live quote board: one row per security with last price, best bid/ask and volume. On a
// terminal each draw replaces the previous one in place (ANSI cursor movement); otherwise each
// draw is written as plain lines below the previous one. Not thread-safe: draw from one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace korvel_cli {

struct BoardRow {
  std::string gateway;  // "FUTU", "FUTUFUTURES", ...
  std::string code;
  std::optional<double> last;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> volume;
  std::string time;  // time of the last quote, "" when none yet
};

// The board's lines: a header, then one line per row (absent values print as "-").
std::vector<std::string> render_board(const std::vector<BoardRow>& rows);

class QuoteBoard {
 public:
  QuoteBoard(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  void draw(const std::vector<BoardRow>& rows);

 private:
  std::ostream& out_;
  bool terminal_;
  std::size_t drawn_lines_ = 0;
};

}  // namespace korvel_cli
