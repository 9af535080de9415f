#include "support/quote_board.hpp"

#include <fmt/format.h>

#include "support/text_format.hpp"

namespace korvel_cli {
namespace {

constexpr std::size_t kW[] = {12, 13, 12, 12, 12, 14, 19};

std::string line(const std::string& gw, const std::string& code, const std::string& last,
                 const std::string& bid, const std::string& ask, const std::string& vol,
                 const std::string& time) {
  return pad_right(gw, kW[0]) + pad_right(code, kW[1]) + pad_left(last, kW[2]) +
         pad_left(bid, kW[3]) + pad_left(ask, kW[4]) + pad_left(vol, kW[5]) + "  " + time;
}

}  // namespace

std::vector<std::string> render_board(const std::vector<BoardRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size() + 1);
  out.push_back(line("GATEWAY", "CODE", "LAST", "BID", "ASK", "VOLUME", "TIME"));
  for (const BoardRow& r : rows) {
    out.push_back(line(r.gateway, r.code, format_opt_price(r.last), format_opt_price(r.bid),
                       format_opt_price(r.ask), r.volume ? format_quantity(*r.volume) : "-",
                       r.time.empty() ? "-" : r.time));
  }
  return out;
}

void QuoteBoard::draw(const std::vector<BoardRow>& rows) {
  const std::vector<std::string> lines = render_board(rows);
  std::string buf;
  if (terminal_ && drawn_lines_ > 0) buf += fmt::format("\x1b[{}A", drawn_lines_);
  for (const std::string& l : lines) {
    if (terminal_) buf += "\r\x1b[2K";
    buf += l;
    buf += '\n';
  }
  if (!terminal_) buf += '\n';
  out_ << buf << std::flush;
  drawn_lines_ = lines.size();
}

}  // namespace korvel_cli
