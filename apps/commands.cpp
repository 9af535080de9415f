/*
 * Carries out the command-line client's work: quotes, order books, bar history, orders, account
 * queries and a simulated daemon. The usual path is to check the arguments, divert status lines if
 * standard output must stay machine-readable, open a Session, ask a gateway obtained from it,
 * close the gateways and print the answer. Gateway failures are read back from the shared Output
 * instance, so a stale report has to be cleared before a request and the new one taken after it.
 * The order-push and fill-list commands use their own trade context instead of a gateway. Bad
 * arguments raise UsageError, failed requests RuntimeFailure.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "history_download.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader_config.hpp"
#include "market_view.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "support/csv_writer.hpp"
#include "support/errors.hpp"
#include "support/failures.hpp"
#include "support/file_output.hpp"
#include "support/market_zone.hpp"
#include "support/svg_chart.hpp"
#include "support/terminal.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {

using namespace std::chrono_literals;
using korvel_trader::Direction;
using korvel_trader::Order;
using korvel_trader::OrderType;
using korvel_trader::SecurityPtr;

namespace {

// Crypto has no paper trading: its gateway accepts only the live mode.
TradeMode mode_for(SecurityKind kind, bool live) {
  // The || binds tighter than the ?:, so this reads as (crypto or live) ? live : simulated. Crypto
  // therefore gets the live mode even when the caller passes false, as open_for_codes does.
  return kind == SecurityKind::Crypto || live ? TradeMode::LIVETRADE : TradeMode::SIMULATE;
}

// A security of the kind for commands that need a gateway but name no code (the gateway
// subscribes its securities, and the daemon refuses an empty subscription). Whatever the config
// says of the code, its lot size is a usable one (1 when not given).
SecurityPtr placeholder_security(const Session& s, SecurityKind kind) {
  // The codes only give the gateway something to subscribe to; account and cancel commands print
  // nothing about them. They go through the session's catalog, so each must resolve there.
  switch (kind) {
    case SecurityKind::Stock:
      return make_security(s.catalog().resolve("HK.00700"));
    case SecurityKind::Futures:
      return make_security(s.catalog().resolve("HK.HSImain"));
    case SecurityKind::Crypto:
      return make_security(s.catalog().resolve("CC.BTCUSD"));
  }
  return nullptr;
}

// Deals of paper trading are made up by the gateway from order updates: each carries the order's
// cumulative fill, not one execution.
bool cumulative_deals(const kgf::FutuGateway& gw) {
  // The cast yields null for a gateway that is not a crypto one. The flag decides how cmd_order
  // words each deal: two fills of 100 and 200 shares show up as 100 and then 300 when it is true,
  // so such rows must not be added up.
  return gw.trade_mode() == TradeMode::SIMULATE &&
         dynamic_cast<const kgf::FutuCryptoGateway*>(&gw) == nullptr;
}

// The reason of the gateway's last failure report, or `fallback`.
std::string gateway_reason(std::string_view fallback) {
  // The report is whichever one Output holds at this moment. Callers clear it just before their
  // request, otherwise a message left over from opening the gateway could be given as the reason.
  if (auto f = Output::instance().take_gateway_failure()) return f->reason;
  return std::string(fallback);
}

// The kind comes from the account flags, and AccountChoice::kind throws when they conflict, before
// any gateway is asked for. Callers that must not turn a paper crypto request into a live one call
// require_live_for first, because mode_for would choose live silently.
kgf::FutuGateway& account_gateway(Session& s, const AccountChoice& a) {
  const SecurityKind kind = a.kind();
  return s.gateway(kind, {placeholder_security(s, kind)}, mode_for(kind, a.live));
}

// Opens one gateway per kind for the codes (in their order) and returns the securities.
std::vector<std::pair<kgf::FutuGateway*, SecurityPtr>> open_for_codes(
    Session& s, const std::vector<std::string>& codes) {
  // Securities are grouped first because a gateway is given the whole list of its kind when it is
  // requested. For a stock A, a future B and a stock C, by_kind holds {A, C} and {B}, while order
  // keeps A, B, C for the result.
  std::map<SecurityKind, std::vector<SecurityPtr>> by_kind;
  std::vector<std::pair<SecurityKind, SecurityPtr>> order;
  // Market data needs no lot size; the daemon tells which stocks exist.
  s.learn_stocks(codes, false);
  for (const std::string& code : codes) {
    const SecuritySpec info = s.resolve(code);
    const SecurityPtr sec = make_security(info);
    by_kind[info.kind].push_back(sec);
    order.emplace_back(info.kind, sec);
  }
  // The entries of all kinds involved are checked before the first gateway is requested, so a
  // mixed list does not get halfway through opening before a missing entry is noticed.
  for (const auto& [kind, secs] : by_kind) s.require_entry(kind);
  std::vector<std::pair<kgf::FutuGateway*, SecurityPtr>> out;
  // The result follows the typed order, and a code typed twice gives two pairs. The session is
  // asked for the gateway once per code, with the same full list of its kind each time. Passing
  // false for live means stocks and futures use the simulated mode here, which is enough for
  // market data.
  for (const auto& [kind, sec] : order) {
    out.emplace_back(&s.gateway(kind, by_kind[kind], mode_for(kind, false)), sec);
  }
  return out;
}

// Despite the name, the result is a single JSON array and not one line per item. An empty list
// gives an empty array, so a reader of --json output still gets a valid document.
std::string join_json_lines(const std::vector<Json>& items) {
  Json a = Json::array();
  for (const Json& j : items) a.push(j);
  return a.dump();
}

// Has to run before the Session is created, since status lines written while gateways open would
// otherwise land among the JSON. Without the flag nothing changes.
void start_json(bool json) {
  if (json) Output::instance().divert_status_lines();
}

}  // namespace

// With neither flag the account is the stock one. The conflict is tested first, so giving both
// flags is an error and not a quiet choice of futures.
SecurityKind AccountChoice::kind() const {
  if (futures && crypto) throw UsageError("--futures and --crypto exclude each other");
  if (futures) return SecurityKind::Futures;
  if (crypto) return SecurityKind::Crypto;
  return SecurityKind::Stock;
}

// Makes the user say --live for crypto explicitly. Without this check a crypto command lacking the
// flag would still run live, because mode_for maps crypto to the live mode regardless.
void require_live_for(SecurityKind kind, bool live) {
  if (kind == SecurityKind::Crypto && !live) {
    throw UsageError(
        "crypto trades live only (the broker has no paper trading for crypto): add --live");
  }
}

// Predicts what the gateway will send for a typed quantity, without sending anything. It must
// follow the gateway's own rounding, because cmd_order shows and checks this figure but hands the
// gateway the typed quantity. The result can be zero, which the caller has to refuse.
QuantityPlan plan_quantity(const korvel_trader::Security& security, SecurityKind kind,
                           double typed) {
  QuantityPlan p;
  p.typed = typed;
  if (kind == SecurityKind::Crypto) {
    // Crypto is the one kind rounded up, so the quantity sent can be larger than the one typed;
    // the other branches cut towards zero.
    p.sent = kgf::FutuCryptoGateway::round_quantity_to_tick(typed);
    p.unit = "coins";
    p.rule = fmt::format("rounded up to a whole step of {}",
                         format_quantity(kgf::FutuCryptoGateway::TICK));
  } else if (const auto* stock = korvel_trader::as_hk_stock(security)) {
    // The gateway sends whole shares: the lots times the lot size, cut to a whole number.
    const double lot = static_cast<double>(stock->lot_size);
    // With a lot size of 100, typing 0.125 lots is 12.5 shares, cut to 12, so sent becomes 0.12
    // lots and differs is true. Typing 1.5 lots is 150 shares, already whole, so the half lot is
    // kept and nothing differs.
    const double shares = std::trunc(typed * lot);
    p.sent = shares / lot;
    // The comparison is made in shares, before dividing back into lots. This branch returns early
    // so that the general comparison of sent with typed at the end does not overwrite the result
    // with one affected by that division.
    p.differs = shares != typed * lot;
    p.unit = "lots";
    p.rule = fmt::format("{} lots of {} shares are {} shares, cut to {} whole shares",
                         format_quantity(typed), stock->lot_size, format_quantity(typed * lot),
                         format_quantity(shares));
    return p;
  } else {
    // Covers futures and also any security that as_hk_stock does not recognise. 1.9 becomes 1 and
    // differs; 0.9 becomes 0, which cmd_order rejects.
    p.sent = std::trunc(typed);
    p.unit = kind == SecurityKind::Futures ? "contracts" : "shares";
    p.rule = "cut to a whole number";
  }
  p.differs = p.sent != typed;
  return p;
}

// ---- Market data ------------------------------------------------------------------------------

int cmd_quotes(const GlobalOptions& g, const std::vector<std::string>& codes, bool json,
               std::optional<double> seconds, const SignalWatcher& signals) {
  // Polls the gateways until the time is up, a signal arrives or the reader goes away. On a
  // terminal without --json it redraws a board; otherwise it prints a line only for a quote whose
  // figures changed. Because it polls, values that come and go between two rounds are not seen.
  start_json(json);
  Session s(g);
  const auto opened = open_for_codes(s, codes);
  std::vector<kgf::FutuGateway*> gateways;
  // Several codes can share one gateway, so duplicates are dropped while the order of first
  // appearance is kept. The board would otherwise show the rows of a shared gateway more than
  // once.
  for (const auto& [gw, sec] : opened) {
    if (std::find(gateways.begin(), gateways.end(), gw) == gateways.end()) gateways.push_back(gw);
  }
  const bool board = !json && stdout_is_terminal();
  // Fractions of a second are kept down to the millisecond: 0.25 becomes 250 ms. Without a limit
  // the end is the largest time point, so the time test in the loop stays true. The clock starts
  // after the gateways have been opened.
  const auto end = seconds ? std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(static_cast<long>(*seconds * 1000))
                           : std::chrono::steady_clock::time_point::max();
  std::ostringstream buf;
  QuoteBoard qb(buf, true, colour_allowed(board));
  std::size_t code_width = 0;
  // The widest code is measured up front so that the text lines of different codes align in
  // columns.
  for (const auto& [gw, sec] : opened) code_width = std::max(code_width, sec->code.size());
  // What was last printed of each code: a quote whose figures have not changed is not repeated.
  std::map<std::string, std::string> last_seen;
  // A closed standard output (the reader has gone) ends the command.
  while (!signals.interrupted() && std::chrono::steady_clock::now() < end &&
         !Output::instance().closed()) {
    if (board) {
      // The board draws into this buffer, which is emptied before each frame, and the frame then
      // goes out in one raw call. Leaving out the reset would send all earlier frames again.
      buf.str({});
      qb.draw(board_rows(gateways));
      Output::instance().raw(buf.str());
    } else {
      for (const auto& [gw, sec] : opened) {
        // A code without a quote yet is skipped and tried again in the next round. The order book
        // may also be absent, in which case a null pointer is passed on to the formatter.
        const auto q = gw->get_quote(sec);
        if (!q) continue;
        const auto book = gw->get_orderbook(sec);
        // The figures are the line after its time: prices, sizes, spread, volume.
        const std::string line = quote_line(*q, book.get(), code_width);
        // find returns npos when the marker is missing; taking the smaller of that and the length
        // keeps substr within range, where it would otherwise throw. The marker must match the
        // text quote_line produces, so the two have to be changed together.
        const std::string figures = line.substr(std::min(line.size(), line.find("  last ")));
        // The time is left out of the comparison, so a quote with a newer time but the same
        // figures is not printed again. JSON output is filtered by the same text figures, so a
        // change visible only in the JSON fields does not produce a new line.
        if (last_seen[sec->code] == figures) continue;
        last_seen[sec->code] = figures;
        out_line(json ? quote_json(*q, book.get()).dump() : line);
      }
    }
    signals.wait_for(board ? 250ms : 100ms);
  }
  s.close_all();
  signals.check();
  return kExitOk;
}

int cmd_book(const GlobalOptions& g, const std::string& code, std::size_t levels, bool json,
             const SignalWatcher& signals) {
  // Prints one snapshot of the book. Opening the gateway does not mean a book has arrived, hence
  // the polling before anything is printed.
  start_json(json);
  Session s(g);
  const auto opened = open_for_codes(s, {code});
  auto [gw, sec] = opened.front();
  std::shared_ptr<const korvel_trader::OrderBook> book;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The book is fetched before the clock is looked at, so one last attempt is made even when the
  // deadline passes during a wait. The loop leaves with either a book or an expired deadline,
  // which the null test below tells apart.
  while (!(book = gw->get_orderbook(sec)) && std::chrono::steady_clock::now() < deadline) {
    signals.wait_for(50ms);
    signals.check();
  }
  // The shared pointer keeps the book alive after the gateways are closed, so closing first is
  // fine for the printing that follows.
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
  Session s(g);
  const auto opened = open_for_codes(s, {code});
  // Cleared only after the gateway is open, so that a report made during opening is not taken for
  // the failure of this query.
  Output::instance().clear_gateway_failure();
  const auto result = fetch(*opened.front().first, opened.front().second);
  s.close_all();
  if (!result) {
    const auto failure = Output::instance().take_gateway_failure();
    // A report that is not a refusal, such as a broken connection, gets the wording and error kind
    // of its class. A refusal, or an empty answer with no report at all, falls through to the
    // message below and counts as refused.
    if (failure && classify(failure->reason) != Failure::Refused) {
      throw RuntimeFailure(
          failure_text(fmt::format("the {} query of {}", what, code), failure->reason),
          error_kind(failure->reason));
    }
    throw RuntimeFailure(fmt::format("the daemon gave no {} of {}: {}", what, code,
                                     failure ? failure->reason : "no reason given"),
                         ErrorKind::Refused);
  }
  if (json) {
    out_line(to_json(*result).dump());
  } else {
    for (const auto& l : to_lines(*result)) out_line(l);
  }
  return kExitOk;
}

}  // namespace

// The bar formatter returns one string while query_one expects a list of lines, so the lambda
// wraps it in a one-element vector.
int cmd_bar(const GlobalOptions& g, const std::string& code, bool json) {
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

// Downloads bars and sends them to files, standard output or both. All option checks come before
// the session opens, so a typing mistake costs no download.
int cmd_history(const GlobalOptions& g, const HistoryOptions& o, const SignalWatcher& signals) {
  const auto freq = parse_freq(o.freq);
  if (!freq) throw UsageError("--freq must be 1Min or 1Day, not '" + o.freq + "'");
  if (o.periods < 1) throw UsageError("--periods must be at least 1");
  const auto interval = parse_chart_interval(o.interval);
  if (!interval) throw UsageError("--interval must be 5Min, 15Min, 1H, 1D or auto");
  // Day bars cannot be split into shorter ones, so they accept only Auto or Day1 as chart
  // interval. Minute bars accept every interval that parses.
  if (*freq == BarFreq::Day1 && *interval != ChartInterval::Auto &&
      *interval != ChartInterval::Day1) {
    throw UsageError(fmt::format("--interval {} is shorter than the 1Day bars", o.interval));
  }
  const bool csv_stdout = o.csv_path == "-";
  const bool chart_stdout = o.chart_path == "-";
  // Standard output can carry one format only. The three requests for it, --json, --csv - and
  // --chart -, are excluded pairwise by this test and the next.
  if ((csv_stdout || chart_stdout) && o.json) {
    throw UsageError("--json writes the bars to standard output: --csv - / --chart - cannot too");
  }
  if (csv_stdout && chart_stdout) {
    throw UsageError("--csv - and --chart - cannot both write to standard output");
  }
  // The output paths are checked before anything is downloaded.
  for (const std::string* p : {&o.csv_path, &o.chart_path}) {
    if (p->empty() || *p == "-") continue;
    if (const std::string why = output_path_problem(*p); !why.empty()) {
      throw RuntimeFailure(fmt::format("cannot write {}: {}", *p, why), ErrorKind::File);
    }
  }
  const bool files =
      (!o.csv_path.empty() && !csv_stdout) || (!o.chart_path.empty() && !chart_stdout);
  // Without any option the bars themselves go to standard output as CSV. With only --csv out.csv,
  // files is true and this is false, so standard output gets just the summary line. With --csv
  // out.csv --chart - both are true: the file is written and the chart goes to standard output.
  const bool to_stdout = o.json || csv_stdout || chart_stdout || !files;
  // Bars on standard output: the gateway's status lines go to standard error.
  start_json(to_stdout);
  Session s(g);
  const auto opened = open_for_codes(s, {o.code});
  auto [gw, sec] = opened.front();
  const HistoryResult h =
      download_history(*gw, {o.code, *freq, o.periods}, signals, stderr_is_terminal());
  // Everything needed is in h by now; the files and the output are produced after the gateways are
  // closed.
  s.close_all();
  const MarketZone& zone = market_zone_of(o.code);
  // A shorter history is not an error. The note goes to standard error so that it cannot mix with
  // bars written to standard output.
  if (!h.complete) {
    err_line(
        fmt::format("korvel-futu: note: the daemon has {} {} bars of {} (from {} to {}), "
                    "fewer than the {} asked for; writing those",
                    h.bars.size(), o.freq, o.code, zoned_text(h.bars.front().time, zone),
                    zoned_text(h.bars.back().time, zone), o.periods));
  }
  const ChartOptions chart{.title = o.code,
                           .interval = *interval,
                           .bars = *freq == BarFreq::Day1 ? BarKind::Day : BarKind::Minute,
                           .zone = chart_zone_for_code(o.code)};
  // Files are written first and independently of the choice below, so a file and a standard output
  // format can come from the same run.
  if (!o.csv_path.empty() && !csv_stdout) {
    write_bars_csv_file(o.csv_path, h.bars, zone);
    err_line(fmt::format("wrote {} bars to {}", h.bars.size(), o.csv_path));
  }
  if (!o.chart_path.empty() && !chart_stdout) {
    write_candlestick_svg_file(o.chart_path, h.bars, chart);
    err_line(fmt::format("wrote the chart to {}", o.chart_path));
  }
  // Exactly one branch runs. The CSV branch also serves the case with no output option, and the
  // last one is reached only when every requested output went to a file.
  if (o.json) {
    Json a = Json::array();
    for (const Candle& c : h.bars) {
      a.push(Json::object({{"time_key", zoned_iso8601(c.time, zone)},
                           {"time_zone", zone.name},
                           {"open", c.open},
                           {"high", c.high},
                           {"low", c.low},
                           {"close", c.close},
                           {"volume", c.volume}}));
    }
    out_line(a.dump());
  } else if (chart_stdout) {
    Output::instance().raw(render_candlestick_svg(h.bars, chart));
  } else if (csv_stdout || !files) {
    std::ostringstream csv;
    write_bars_csv(csv, h.bars, zone);
    Output::instance().raw(csv.str());
  } else {
    out_line(fmt::format("{}: {} {} bars from {} to {}", o.code, h.bars.size(), o.freq,
                         zoned_text(h.bars.front().time, zone),
                         zoned_text(h.bars.back().time, zone)));
  }
  return kExitOk;
}

// ---- Trading ---------------------------------------------------------------------------------

int cmd_order(const GlobalOptions& g, const OrderOptions& o, const SignalWatcher& signals) {
  // Written as !(x > 0) so that NaN, for which every comparison is false, is refused too. Infinity
  // passes that test and needs the separate isfinite check.
  if (!(o.quantity > 0) || !std::isfinite(o.quantity)) {
    throw UsageError("QTY must be a positive number");
  }
  if (o.limit && (!(*o.limit > 0) || !std::isfinite(*o.limit))) {
    throw UsageError("--limit must be a positive price");
  }
  const auto kind = kind_of_code(o.code);
  const SecurityKind chosen = o.account.kind();
  // A mismatch matters only when an account flag was given. A futures code typed without --futures
  // is accepted, and the kind then comes from the code.
  if (kind && (o.account.futures || o.account.crypto) && *kind != chosen) {
    throw UsageError(fmt::format("{} is a {} code, not one for the {} account", o.code,
                                 to_string(*kind), to_string(chosen)));
  }
  // Checked before the session opens. A code whose kind cannot be told yet skips this test here.
  if (kind) require_live_for(*kind, o.account.live);
  start_json(o.json);
  Session s(g);
  const SecuritySpec info = s.resolve_for_order(o.code);
  const SecurityPtr sec = make_security(info);
  // What the gateway will send, shown and checked before anything is sent.
  const QuantityPlan plan = plan_quantity(*sec, info.kind, o.quantity);
  const bool live = info.kind == SecurityKind::Crypto || o.account.live;
  // For example 0.005 lots of 100 shares is half a share and is cut to zero.
  if (!(plan.sent > 0)) {
    throw UsageError(fmt::format("QTY {} of {} would send nothing ({})",
                                 format_quantity(o.quantity), o.code, plan.rule));
  }
  if (plan.differs) {
    // A changed quantity stops a live order unless --allow-rounding was given, while a paper order
    // goes ahead with a note. With 0.125 lots of 100 shares, live asks for 0.12 to be typed
    // instead, and paper sends 0.12 and says so.
    if (live && !o.allow_rounding) {
      throw UsageError(
          fmt::format("the live order would send {} {}, not the {} typed ({}): type {}, or add "
                      "--allow-rounding to send the rounded quantity",
                      format_quantity(plan.sent), plan.unit, format_quantity(o.quantity), plan.rule,
                      format_quantity(plan.sent)));
    }
    err_line(fmt::format("korvel-futu: note: sending {} {} of {}, not the {} typed ({})",
                         format_quantity(plan.sent), plan.unit, o.code, format_quantity(o.quantity),
                         plan.rule));
  }
  kgf::FutuGateway& gw = s.gateway(info.kind, {sec}, mode_for(info.kind, o.account.live));
  // The order carries the typed quantity, not plan.sent; the gateway does the actual rounding. A
  // market order has no price, so 0.0 fills that place and the order type tells the two apart.
  auto order = std::make_shared<Order>(sec, o.limit.value_or(0.0), o.quantity,
                                       o.sell ? Direction::SHORT : Direction::LONG,
                                       o.limit ? OrderType::LIMIT : OrderType::MARKET,
                                       korvel_trader::Offset::NONE, gw.market_datetime());
  Output::instance().clear_gateway_failure();
  const std::string id = gw.place_order(order);
  // An empty id is the sign of failure. The error text includes the orders command with the
  // matching account flags, so that the user can look up whether anything reached the account.
  if (id.empty()) {
    s.close_all();
    const std::string what =
        fmt::format("{} {} {} {}", o.sell ? "SELL" : "BUY", format_quantity(plan.sent), o.code,
                    o.limit ? "@ " + format_price(*o.limit) : std::string("MARKET"));
    const std::string reason = gateway_reason("no reason given");
    throw RuntimeFailure(
        order_failure_text(
            what, reason,
            fmt::format("korvel-futu orders{}{}",
                        o.account.live || info.kind == SecurityKind::Crypto ? " --live" : "",
                        info.kind == SecurityKind::Futures  ? " --futures"
                        : info.kind == SecurityKind::Crypto ? " --crypto"
                                                            : "")),
        error_kind(reason, true));
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(o.wait_seconds * 1000));
  // Polls the order object that was handed to the gateway, until its status is final, the wait is
  // over or a signal comes. Running out of time is no error: the order stays placed and its
  // current state is printed.
  while (!is_final(order->status()) && std::chrono::steady_clock::now() < deadline &&
         !signals.interrupted()) {
    signals.wait_for(50ms);
  }
  // Deals can arrive after the status that announces them. The limit is at least 2 seconds from
  // now: if the wait has just expired, the old deadline would leave no time, while an order filled
  // early keeps the rest of its longer deadline.
  wait_for_deals(gw, id, order->filled_quantity(),
                 std::max(deadline, std::chrono::steady_clock::now() + 2s), signals);
  std::vector<std::shared_ptr<const korvel_trader::Deal>> deals;
  // The gateway's deals are not limited to this order, so they are filtered by order id and then
  // sorted by time for printing.
  for (const auto& [did, d] : gw.deals.items()) {
    if (d->orderid == id) deals.push_back(d);
  }
  std::sort(deals.begin(), deals.end(),
            [](const auto& a, const auto& b) { return a->updated_time < b->updated_time; });
  const bool cumulative = cumulative_deals(gw);
  if (o.json) {
    Json j = order_json(id, *order, plan.sent);
    Json ds = Json::array();
    for (const auto& d : deals) ds.push(deal_json(*d, cumulative));
    j.set("deals", std::move(ds));
    out_line(j.dump());
  } else {
    out_line(order_line(id, *order, plan.sent));
    for (const auto& d : deals) out_line(deal_line(*d, cumulative));
  }
  // The result is printed before the signal check, so an interrupted wait still shows the order
  // id, which is needed to follow or cancel the order.
  s.close_all();
  signals.check();
  return kExitOk;
}

// Cancels one order. The gateway call gives no result that is used here; success is inferred from
// the absence of a failure report, which is why the report must be cleared directly before the
// call. Success means the request was accepted, not that the order has reached a cancelled state.
int cmd_cancel(const GlobalOptions& g, const std::string& order_id, const AccountChoice& a) {
  if (order_id.empty()) throw UsageError("ORDER_ID must not be empty");
  require_live_for(a.kind(), a.live);
  Session s(g);
  kgf::FutuGateway& gw = account_gateway(s, a);
  Output::instance().clear_gateway_failure();
  gw.cancel_order(order_id);
  const auto failure = Output::instance().take_gateway_failure();
  s.close_all();
  // Crypto counts as live here as well, matching the mode that account_gateway picked.
  const char* env = a.live || a.crypto ? "live" : "paper";
  if (failure) {
    // Only a refusal is worded as the daemon's decision. Other failures leave open what happened
    // to the request, so they get the wording of their own class.
    if (classify(failure->reason) != Failure::Refused) {
      throw RuntimeFailure(
          failure_text(fmt::format("the cancel of order {} ({}, {})", order_id, gw.name(), env),
                       failure->reason),
          error_kind(failure->reason));
    }
    throw RuntimeFailure(fmt::format("the daemon refused to cancel order {} ({}, {}): {}", order_id,
                                     gw.name(), env, failure->reason),
                         ErrorKind::Refused);
  }
  out_line(fmt::format("cancel of order {} accepted by {} ({})", order_id, gw.name(), env));
  return kExitOk;
}

namespace {

// One row of an order or deal table: a JSON object {key: what, column: value, ...}, or a text
// line "what  column=value ...".
// A time column ("create_time", "updated_time", ...) is the wall clock of the row's market (its
// "code"): shown with the zone, ISO-8601 with the offset in JSON.
bool is_time_column(std::string_view col) {
  return col.ends_with("_time");
}
// A table without a code column names no market, so its times are shown in UTC.
const MarketZone& row_zone(const futu::ResultTable& t, std::size_t row) {
  const auto& names = t.column_names();
  if (std::find(names.begin(), names.end(), "code") == names.end()) return utc_zone();
  return market_zone_of(t.at(row, "code").str());
}

Json row_json(std::string_view key, std::string_view what, const futu::ResultTable& t,
              std::size_t row) {
  Json j = Json::object({{std::string(key), Json(what)}});
  const MarketZone& zone = row_zone(t, row);
  bool timed = false;
  for (const std::string& col : t.column_names()) {
    const auto& v = t.at(row, col);
    // Only textual times are converted; a numeric value in such a column is passed on as a number.
    // The zone name is added once per row, and only if at least one time was converted.
    if (is_time_column(col) && !v.is_number()) {
      j.set(col, Json(zoned_iso8601(v.str(), zone)));
      timed = true;
      continue;
    }
    j.set(col, v.is_number() ? Json(v.as_double()) : Json(v.str()));
  }
  if (timed) j.set("time_zone", Json(zone.name));
  return j;
}
// Keeps the table's column order and puts two spaces before each column, as in "open order
// code=HK.00700". Unlike in row_json, every value is taken as text.
std::string row_line(std::string_view what, const futu::ResultTable& t, std::size_t row) {
  std::string line(what);
  const MarketZone& zone = row_zone(t, row);
  for (const std::string& col : t.column_names()) {
    const std::string v = t.at(row, col).str();
    line += fmt::format("  {}={}", col, is_time_column(col) ? zoned_text(v, zone) : v);
  }
  return line;
}

// Prints every order and deal push of a trade connection.
void print_push(std::string_view what, const futu::PushResult& r, bool json) {
  // The payload is a variant that need not hold a table, so get_if gives null for other contents.
  // Such pushes, and those with a failing return code, print nothing.
  const auto* t = std::get_if<futu::ResultTable>(&r.second);
  if (r.first != futu::RET_OK || !t) return;
  for (std::size_t row = 0; row < t->rows(); ++row)
    out_line(json ? row_json("push", what, *t, row).dump() : row_line(what, *t, row));
}

// Whether an order status (the broker's name) is one an order leaves no more.
bool final_status(std::string_view status) {
  // An unknown status counts as not final, so cmd_orders lists such an order as open and does not
  // hide it.
  for (const char* s : {"FILLED_ALL", "CANCELLED_PART", "CANCELLED_ALL", "FAILED", "DISABLED",
                        "DELETED", "FILL_CANCELLED", "SUBMIT_FAILED", "TIMEOUT"})
    if (status == s) return true;
  return false;
}

// The trade connection of an account kind to the daemon of its GATEWAYS entry, not started,
// after the daemon was checked (Session::check_daemon); `where` receives "host:port".
std::shared_ptr<futu::TradeContext> open_trade_context(Session& s, SecurityKind kind,
                                                       std::string& where) {
  // The entry must be confirmed first, because it is dereferenced below without a test. where is
  // filled before the context is created, so callers can name the address in their errors. The
  // caller owns the returned context and has to close it.
  s.require_entry(kind);
  s.check_daemon(kind);
  const auto entry = *korvel_trader_config::gateway_entry(entry_name(kind));
  const std::string host = entry.at("host").as_text("host");
  const int port = static_cast<int>(entry.at("port").as_int("port"));
  where = fmt::format("{}:{}", host, port);
  auto connector = futu::tcp_connector();
  switch (kind) {
    case SecurityKind::Stock:
      return connector->OpenSecTradeContext(host, port);
    case SecurityKind::Futures:
      return connector->OpenFutureTradeContext(host, port);
    case SecurityKind::Crypto:
      return connector->OpenCryptoTradeContext(host, port);
  }
  return nullptr;
}

// The environment an account command addresses: crypto trades live only.
futu::TrdEnv trd_env_for(SecurityKind kind, bool live) {
  // Derived from mode_for, so the trade connection and the gateways agree on which environment an
  // account means.
  return mode_for(kind, live) == TradeMode::LIVETRADE ? futu::TrdEnv::REAL : futu::TrdEnv::SIMULATE;
}

// Prints order pushes as they come in. The base class decodes the message, and its result is
// returned unchanged, so the printing does not alter what the connection sees.
class OrderPrinter : public futu::TradeOrderHandlerBase {
 public:
  explicit OrderPrinter(bool json) : json_(json) {}
  futu::PushResult on_recv_rsp(std::string_view rsp) override {
    auto r = futu::TradeOrderHandlerBase::on_recv_rsp(rsp);
    print_push("order", r, json_);
    return r;
  }

 private:
  bool json_;
};

// The counterpart of OrderPrinter for fills; both go through print_push and differ only in the
// label and the base class that decodes.
class DealPrinter : public futu::TradeDealHandlerBase {
 public:
  explicit DealPrinter(bool json) : json_(json) {}
  futu::PushResult on_recv_rsp(std::string_view rsp) override {
    auto r = futu::TradeDealHandlerBase::on_recv_rsp(rsp);
    print_push("deal", r, json_);
    return r;
  }

 private:
  bool json_;
};

}  // namespace

int cmd_orders(const GlobalOptions& g, const AccountChoice& a, bool json,
               std::optional<double> seconds, const SignalWatcher& signals) {
  const SecurityKind kind = a.kind();
  require_live_for(kind, a.live);
  start_json(json);
  Session s(g);
  const futu::TrdEnv env = trd_env_for(kind, a.live);
  std::string where;
  const auto ctx = open_trade_context(s, kind, where);
  // Both handlers are installed before start, so that no push can be dispatched without a printer
  // in place.
  ctx->set_handler(std::make_shared<OrderPrinter>(json));
  ctx->set_handler(std::make_shared<DealPrinter>(json));
  // The orders still open first (the pushes wait until the dispatch starts).
  const futu::RetTable listed = ctx->order_list_query(env);
  if (!listed.ok()) {
    ctx->close();
    if (classify(listed.msg) != Failure::Refused) {
      throw RuntimeFailure(
          failure_text(fmt::format("the {} account's order list at {}", to_string(kind), where),
                       listed.msg),
          error_kind(listed.msg));
    }
    throw RuntimeFailure(fmt::format("the {} account's order list at {} was refused: {}",
                                     to_string(kind), where, listed.msg),
                         ErrorKind::Refused);
  }
  std::size_t open = 0;
  for (std::size_t row = 0; row < listed.data.rows(); ++row) {
    // Finished orders in the list are skipped and not counted, so the total below covers only
    // orders that can still change.
    if (final_status(listed.data.at(row, "order_status").as_text("order_status"))) continue;
    ++open;
    out_line(json ? row_json("list", "order", listed.data, row).dump()
                  : row_line("open order", listed.data, row));
  }
  // Counts and progress notes go to standard error; standard output carries only order and deal
  // rows, one JSON object per line with --json.
  err_line(fmt::format("{} open {} of the {} account ({}) at {}", open,
                       open == 1 ? "order" : "orders", to_string(kind),
                       env == futu::TrdEnv::REAL ? "live" : "paper", where));
  // Starting only now keeps the listed orders ahead of the pushes in the output.
  if (ctx->start() != futu::RET_OK) {
    throw RuntimeFailure(
        fmt::format("cannot follow the {} account's pushes at {}", to_string(kind), where),
        ErrorKind::Connection);
  }
  err_line(fmt::format(
      "following order and deal pushes of the {} account at {}{}", to_string(kind), where,
      seconds ? fmt::format(" for {} s", *seconds) : std::string(" (Ctrl-C ends)")));
  // The time is counted from here, after the list and the start, so a slow query does not shorten
  // the following.
  const auto end = seconds ? std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(static_cast<long>(*seconds * 1000))
                           : std::chrono::steady_clock::time_point::max();
  // A closed standard output (the reader has gone) ends the command.
  while (!signals.interrupted() && std::chrono::steady_clock::now() < end &&
         !Output::instance().closed()) {
    // The printing is done by the handlers; this loop only waits and checks the end conditions
    // about ten times a second.
    signals.wait_for(100ms);
  }
  ctx->close();
  s.close_all();
  signals.check();
  return kExitOk;
}

int cmd_deals(const GlobalOptions& g, const AccountChoice& a, bool json) {
  start_json(json);
  Session s(g);
  const SecurityKind kind = a.kind();
  std::string where;
  const auto ctx = open_trade_context(s, kind, where);
  // The broker lists the fills of the real environment only.
  const futu::RetTable fills = ctx->deal_list_query(futu::TrdEnv::REAL);
  ctx->close();
  if (!fills.ok()) {
    if (classify(fills.msg) != Failure::Refused) {
      throw RuntimeFailure(
          failure_text(fmt::format("the {} account's fill list at {}", to_string(kind), where),
                       fills.msg),
          error_kind(fills.msg));
    }
    throw RuntimeFailure(fmt::format("the {} account's fill list at {} was refused: {}",
                                     to_string(kind), where, fills.msg),
                         ErrorKind::Refused);
  }
  const futu::ResultTable& t = fills.data;
  // The whole list is known here, so it is printed as one array, unlike the line-by-line objects
  // of cmd_orders. An account without fills gives an empty array in JSON and a sentence in text.
  if (json) {
    std::vector<Json> items;
    for (std::size_t row = 0; row < t.rows(); ++row)
      items.push_back(row_json("list", "deal", t, row));
    out_line(join_json_lines(items));
  } else if (t.rows() == 0) {
    out_line(fmt::format("{} account: no fills today", to_string(kind)));
  } else {
    for (std::size_t row = 0; row < t.rows(); ++row) out_line(row_line("deal", t, row));
  }
  return kExitOk;
}

int cmd_account(const GlobalOptions& g, const AccountChoice& a, bool json) {
  // Both account queries refuse crypto without --live before a session is opened, because
  // account_gateway would otherwise go live unasked.
  require_live_for(a.kind(), a.live);
  start_json(json);
  Session s(g);
  kgf::FutuGateway& gw = account_gateway(s, a);
  Output::instance().clear_gateway_failure();
  const auto b = gw.get_broker_balance();
  s.close_all();
  // An absent balance is a failure. The reason comes from the gateway's report, or is a fixed text
  // when there was none.
  if (!b) {
    const std::string reason = gateway_reason("no reason given");
    throw RuntimeFailure(failure_text(fmt::format("the balance query of {}", gw.name()), reason),
                         error_kind(reason));
  }
  if (json) {
    out_line(balance_json(std::string(gw.name()), *b).dump());
  } else {
    for (const auto& l : balance_lines(std::string(gw.name()), *b)) out_line(l);
  }
  return kExitOk;
}

int cmd_positions(const GlobalOptions& g, const AccountChoice& a, bool json) {
  require_live_for(a.kind(), a.live);
  start_json(json);
  Session s(g);
  kgf::FutuGateway& gw = account_gateway(s, a);
  Output::instance().clear_gateway_failure();
  const auto ps = gw.get_all_broker_positions();
  s.close_all();
  // An absent list is a failed query, while a present but empty one means the account holds
  // nothing; the two must stay apart.
  if (!ps) {
    const std::string reason = gateway_reason("no reason given");
    throw RuntimeFailure(failure_text(fmt::format("the position query of {}", gw.name()), reason),
                         error_kind(reason));
  }
  if (json) {
    std::vector<Json> items;
    for (const auto& p : *ps) items.push_back(position_json(p));
    out_line(join_json_lines(items));
  } else if (ps->empty()) {
    out_line(fmt::format("{}: no positions", gw.name()));
  } else {
    for (const auto& p : *ps) out_line(position_line(p));
  }
  return kExitOk;
}

// ---- serve -----------------------------------------------------------------------------------

int cmd_serve(const ServeOptions& o, const SignalWatcher& signals) {
  // Port 0 is allowed. The line printed after the start uses the daemon's own host and port, not
  // the options.
  if (o.port < 0 || o.port > 65535) throw UsageError("--port must be from 0 to 65535");
  DaemonSettings ds;
  ds.listen = o.listen;
  ds.port = o.port;
  ds.sim_config_path = o.sim_config;
  // One line on standard error per connection, subscription, order and fill.
  if (!o.quiet) {
    // Has to be set before the daemon is constructed from these settings. With --quiet the
    // callback stays empty.
    ds.activity_log = [](std::string_view line) { err_line(fmt::format("serve: {}", line)); };
  }
  EmbeddedDaemon daemon(ds);
  out_line(fmt::format("Simulated OpenD daemon listening on {}:{} (Ctrl-C stops it)", daemon.host(),
                       daemon.port()));
  // The wait itself is the loop condition: it comes back once a second and ends the loop when it
  // returns true. The daemon is stopped before the signal check, so it is shut down in order
  // whatever that check does.
  while (!signals.wait_for(1000ms)) {
  }
  daemon.stop();
  err_line("daemon stopped");
  signals.check();
  return kExitOk;
}

}  // namespace korvel_cli
