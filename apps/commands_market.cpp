// The market-data commands: quotes (followed), book, bar and capdist (asked once).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>

#include "command_support.hpp"
#include "commands.hpp"
#include "market_view.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "support/errors.hpp"
#include "support/failures.hpp"
#include "support/terminal.hpp"

namespace korvel_cli {

using namespace std::chrono_literals;

// Runs in one of two modes: on a terminal without --json it redraws a board about every 250 ms,
// otherwise it polls each code about every 100 ms and prints a line only when the figures changed.
// Both end on a signal or once the time given by seconds is over.
int cmd_quotes(const GlobalOptions& g, const std::vector<std::string>& codes, bool json,
               std::optional<double> seconds, const SignalWatcher& signals) {
  start_json(json);
  CommandSession s(g);
  const auto opened = open_for_codes(s, codes);
  std::vector<kgf::FutuGateway*> gateways;
  // Several codes can share one gateway; each gateway must be listed once or the board would be
  // handed its securities twice.
  for (const auto& [gw, sec] : opened) {
    if (std::find(gateways.begin(), gateways.end(), gw) == gateways.end()) gateways.push_back(gw);
  }
  const bool board = !json && stdout_is_terminal();
  const auto end = end_after(seconds);
  // Each frame is drawn into this buffer first, then goes out in a single raw call instead of
  // piece by piece.
  std::ostringstream buf;
  QuoteBoard qb(buf, true, colour_allowed(board));
  std::size_t code_width = 0;
  // The longest code sets the column width: codes of 8 and 10 characters give 10, so the figures
  // line up.
  for (const auto& [gw, sec] : opened) code_width = std::max(code_width, sec->code.size());
  // What was last printed of each code: a quote whose figures have not changed is not repeated.
  std::map<std::string, std::string> last_seen;
  while (still_streaming(signals, end)) {
    if (board) {
      buf.str({});
      qb.draw(board_rows(gateways));
      Output::instance().raw(buf.str());
    } else {
      for (const auto& [gw, sec] : opened) {
        const auto q = gw->get_quote(sec);
        // No quote has arrived for this code yet; the next pass asks again.
        if (!q) continue;
        const auto book = gw->get_orderbook(sec);
        // The figures are the line after its time: prices, sizes, spread, volume.
        const std::string line = quote_line(*q, book.get(), code_width);
        // When the marker is missing, find returns npos, and substr would throw on it. Taking the
        // smaller of that and the line's size gives an empty string instead.
        const std::string figures = line.substr(std::min(line.size(), line.find("  last ")));
        // The time is left out of the comparison, so a quote that differs only in its time is not
        // printed again. JSON output is filtered by the same text figures.
        if (last_seen[sec->code] == figures) continue;
        last_seen[sec->code] = figures;
        out_line(json ? quote_json(*q, book.get()).dump() : line);
      }
    }
    signals.wait_for(board ? 250ms : 100ms);
  }
  // The gateways are closed before the signal check, so an interrupted run still shuts its
  // connections in order.
  s.close_all();
  signals.check();
  return kExitOk;
}

int cmd_book(const GlobalOptions& g, const std::string& code, std::size_t levels, bool json,
             const SignalWatcher& signals) {
  start_json(json);
  CommandSession s(g);
  const auto opened = open_for_codes(s, {code});
  auto [gw, sec] = opened.front();
  std::shared_ptr<const korvel_trader::OrderBook> book;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Asks at least once, then every 50 ms until a book arrives or 10 seconds have passed. The
  // shared pointer keeps the book alive, so it can be printed after the gateways are closed.
  while (!(book = gw->get_orderbook(sec)) && std::chrono::steady_clock::now() < deadline) {
    signals.wait_for(50ms);
    signals.check();
  }
  s.close_all();
  if (!book)
    throw RuntimeFailure("no order book of " + code + " arrived within 10 seconds",
                         ErrorKind::NoData);
  if (json) {
    out_line(book_json(*book, levels).dump());
  } else {
    for (const auto& l : book_lines(*book, levels)) out_line(l);
  }
  return kExitOk;
}

namespace {

// A one-shot query on the gateway of one code: `fetch` asks the gateway, the gateways are closed,
// then the answer is printed as JSON or as text lines (RuntimeFailure naming `what` when absent).
template <class Fetch, class ToJson, class ToLines>
int query_one(const GlobalOptions& g, const std::string& code, bool json, std::string_view what,
              Fetch fetch, ToJson to_json, ToLines to_lines) {
  start_json(json);
  CommandSession s(g);
  const auto opened = open_for_codes(s, {code});
  // Clears a failure recorded earlier, such as while connecting, so that the reason read below
  // belongs to this query.
  Output::instance().clear_gateway_failure();
  const auto result = fetch(*opened.front().first, opened.front().second);
  s.close_all();
  if (!result) {
    const std::string reason = gateway_reason("no reason given");
    throw_request_failure(fmt::format("the {} query of {}", what, code), reason,
                          fmt::format("the daemon gave no {} of {}: {}", what, code, reason));
  }
  if (json) {
    out_line(to_json(*result).dump());
  } else {
    for (const auto& l : to_lines(*result)) out_line(l);
  }
  return kExitOk;
}

}  // namespace

int cmd_bar(const GlobalOptions& g, const std::string& code, bool json) {
  // bar_line gives a single string; it is wrapped in a vector because query_one prints a range of
  // lines.
  return query_one(
      g, code, json, "recent bar",
      [](kgf::FutuGateway& gw, const SecurityPtr& sec) { return gw.get_recent_bar(sec); }, bar_json,
      [](const korvel_trader::Bar& b) { return std::vector<std::string>{bar_line(b)}; });
}

int cmd_capdist(const GlobalOptions& g, const std::string& code, bool json) {
  return query_one(
      g, code, json, "capital distribution",
      [](kgf::FutuGateway& gw, const SecurityPtr& sec) {
        return gw.get_recent_capital_distribution(sec);
      },
      capdist_json, capdist_lines);
}

}  // namespace korvel_cli
