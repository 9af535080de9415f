/*
 * Declares the whole korvel-futu command line as a CLI11 App tree. define_cli binds options to
 * fields of the caller's CliValues, which CLI11 fills during the parse, and returns pointers to
 * the subcommands so the caller can tell which one was given. Commands share fields such as code,
 * json, seconds and account, which works because exactly one command is accepted per run. Defaults
 * shown in the help are read from CliValues while the options are being added, so its fields must
 * hold their defaults before define_cli is called.
 */
#include "cli_definition.hpp"

#include <cstdint>
#include <string>

#include "opend_sim/version.hpp"
#include "support/config_location.hpp"

namespace korvel_cli {
namespace {

#ifndef KORVEL_VERSION
// Fallback for a build that does not define the macro; both --version and the man page then show
// "unknown".
#define KORVEL_VERSION "unknown"
#endif
// Built during static initialisation, so define_cli must not be called from another file's static
// initialiser, where this string may not exist yet.
const std::string kVersion = opend_sim::version_text("korvel-futu", KORVEL_VERSION, false);

// Has no closing period because define_cli appends one, followed by the search order. The line
// breaks serve --help; the documentation generators fold them into spaces.
constexpr const char* kConfigHelp =
    "TOML file naming the daemon: TIME_STEP = 60000, [DATA_PATH], [GATEWAYS.Futu] /\n"
    "[GATEWAYS.Futufutures] / [GATEWAYS.Futucrypto] with host, port and pwd_unlock (or\n"
    "pwd_unlock_env = \"VAR\" to read the password from an environment variable), and an optional\n"
    "[SECURITIES.\"CODE\"] table per security with lot_size, expiry_date (YYYYMMDD), name";

// CLI11 keeps references to the fields of `a`, so it must outlive the parse. The parser itself
// accepts --futures together with --crypto; the clash is reported later by AccountChoice::kind().
// Without with_live, --live is unknown to the command and a.live keeps its initial value.
void add_account_flags(CLI::App* c, AccountChoice& a, bool with_live) {
  c->add_flag("--futures", a.futures, "the futures account (Futufutures)");
  c->add_flag("--crypto", a.crypto, "the crypto account (Futucrypto, live only)");
  if (with_live) c->add_flag("--live", a.live, "the real environment (default: paper trading)");
}

}  // namespace

// A const pointer at namespace scope would be local to this file; the extern declaration in the
// header is what lets other files link to it.
const char* const kExitCodesHelp =
    "Exit codes: 0 ok, 1 a step failed at run time, 2 usage error, 3 configuration error,\n"
    "130 interrupted (Ctrl-C). Results go to standard output, errors to standard error.";

// The exit codes are worded separately here, with more detail than kExitCodesHelp, so a changed
// code must be edited in both places. The designated initialisers have to follow the member order
// of ManPageInfo.
docs::ManPageInfo man_page_info() {
  return {.version = std::string("korvel-futu ") + KORVEL_VERSION,
          .exit_status =
              "0 ok, 1 a step failed at run time (the daemon refused or cannot be "
              "reached, no data, a file could not be written), 2 usage error, 3 "
              "configuration error, 130 interrupted (Ctrl-C). Results go to standard "
              "output, errors to standard error.",
          .extra_sections = {{"SEE ALSO",
                              "opend-sim, the simulated daemon; README.md and "
                              "docs/PROTOCOL.md of korvel_trader."}}};
}

// The returned pointers are owned by `app` and are valid only as long as it lives.
CliCommands define_cli(CLI::App& app, CliValues& values) {
  CliValues& o = values;
  app.name("korvel-futu");
  app.description("korvel-futu: the Futu broker gateway of korvel_trader from the command line.");
  // Exactly one: a run without a command ends in a parse error.
  app.require_subcommand(1);
  // Subcommands copy this setting when they are created, so it must come before the first
  // add_subcommand. It lets global options follow the command, as in "bar HK.00700 --config
  // my.toml", and makes describe() list them as inherited.
  app.fallthrough();
  app.footer(kExitCodesHelp);
  app.set_version_flag("--version", kVersion, "the version of korvel-futu and what it speaks");
  app.add_option("--config", o.global.config_path,
                 std::string(kConfigHelp) + ".\n" + config_search_order_text())
      ->type_name("FILE");
  app.add_flag("--embedded", o.global.embedded,
               "run against a simulated daemon started in this process instead of --config");

  CliCommands cmd;
  auto* demo = app.add_subcommand(
      "demo",
      "everything against the simulated daemon: quote board, orders to their fills, "
      "account, 20,000 one-minute bars as CSV and SVG chart");
  demo->add_option("--out", o.demo.out_dir, "output directory")->capture_default_str();
  // capture_default_str copies the field's present value into the help text. Range includes both
  // ends, so 0 and 3600 are accepted and 3601 is a usage error.
  demo->add_option("--board-seconds", o.demo.board_seconds, "how long the quote board runs")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  demo->add_option("--bars", o.demo.history_bars, "one-minute bars of HK.00700 to download")
      ->capture_default_str()
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{200000}));
  demo->add_option("--fill-timeout", o.demo.fill_timeout_seconds,
                   "seconds to wait for the orders' fills")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));

  auto* serve = app.add_subcommand("serve", "run the simulated daemon in the foreground");
  serve->add_option("--port", o.serve.port, "port to listen on (0: a free one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve->add_option("--listen", o.serve.listen, "address to listen on")->capture_default_str();
  serve
      ->add_option("--sim-config", o.serve.sim_config,
                   "the daemon's own TOML configuration (universe, accounts, seed)")
      ->type_name("FILE");
  serve->add_flag(
      "--quiet", o.serve.quiet,
      "no activity lines (connections, subscriptions, orders, fills) on standard error");

  auto* quotes = app.add_subcommand("quotes", "stream quotes of the codes until Ctrl-C");
  // -1 means one or more words without an upper limit, which the man page shows as "CODE...".
  quotes->add_option("CODE", o.codes, "security codes, e.g. HK.00700 HK.HSImain CC.BTCUSD")
      ->required()
      ->expected(-1);
  // No default is captured here: the field starts at -1, a marker for "not given" that the range
  // keeps users from typing and that would only confuse in the help.
  quotes->add_option("--seconds", o.seconds, "stop after this many seconds")
      ->check(CLI::Range(0.0, 1e9));
  quotes->add_flag("--json", o.json, "one JSON object per quote");

  auto* book = app.add_subcommand("book", "the order book of a code");
  book->add_option("CODE", o.code, "security code")->required();
  book->add_option("--levels", o.levels, "levels to show")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100}));
  book->add_flag("--json", o.json, "JSON output");

  auto* bar = app.add_subcommand("bar", "the most recent bar of a code (TIME_STEP interval)");
  bar->add_option("CODE", o.code, "security code")->required();
  bar->add_flag("--json", o.json, "JSON output");

  auto* capdist = app.add_subcommand("capdist", "the capital distribution of a code");
  capdist->add_option("CODE", o.code, "security code")->required();
  capdist->add_flag("--json", o.json, "JSON output");

  auto* history = app.add_subcommand(
      "history", "the last N bars of a code (CSV on standard output unless --csv/--chart)");
  history->add_option("CODE", o.history.code, "security code")->required();
  // The IsMember choices appear in the option's type name, from which the completions and the man
  // page take their lists. Matching is case-sensitive, so "1min" is refused.
  history->add_option("--freq", o.history.freq, "bar length")
      ->capture_default_str()
      ->check(CLI::IsMember({"1Min", "1Day"}));
  history->add_option("--periods", o.history.periods, "number of bars")
      ->required()
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1000000}));
  history->add_option("--csv", o.history.csv_path, "write the bars as CSV")->type_name("FILE");
  history->add_option("--chart", o.history.chart_path, "write an SVG candlestick chart")
      ->type_name("FILE");
  history
      ->add_option("--interval", o.history.interval,
                   "the chart's candle length, aligned to its boundaries in the market's time "
                   "(auto: the shortest giving at most 300 candles)")
      ->capture_default_str()
      ->check(CLI::IsMember({"5Min", "15Min", "1H", "1D", "auto"}));
  history->add_flag("--json", o.history.json, "the bars as a JSON array");

  CLI::App* buy =
      app.add_subcommand("buy", "buy QTY of CODE (lots for HK stocks) and follow the order");
  CLI::App* sell =
      app.add_subcommand("sell", "sell QTY of CODE (lots for HK stocks) and follow the order");
  // Both commands write to the same fields and nothing in CliValues records the side; only cmd.buy
  // or cmd.sell tells which was given.
  for (CLI::App* c : {buy, sell}) {
    c->add_option("CODE", o.order.code, "security code")->required();
    c->add_option("QTY", o.order.quantity, "quantity: lots (HK stocks), contracts, coins")
        ->required();
    // Lands in o.limit, outside o.order, and starts at -1. The help states the default in words
    // instead of showing that number.
    c->add_option("--limit", o.limit, "limit price (default: a market order)")->type_name("PRICE");
    add_account_flags(c, o.order.account, true);
    c->add_flag("--allow-rounding", o.order.allow_rounding,
                "let a live order send the quantity the gateway rounds the typed one to");
    c->add_option("--wait", o.order.wait_seconds, "seconds to wait for the fill")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 3600.0));
    c->add_flag("--json", o.order.json, "JSON output");
  }

  auto* cancel = app.add_subcommand("cancel", "cancel an order by its id");
  cancel->add_option("ORDER_ID", o.order_id, "the broker's order id")->required();
  // Uses the general account field, whereas buy and sell fill the one inside o.order.
  add_account_flags(cancel, o.account, true);

  auto* orders = app.add_subcommand(
      "orders",
      "list the account's open orders, then follow its order and deal pushes until Ctrl-C");
  add_account_flags(orders, o.account, true);
  orders->add_option("--seconds", o.seconds, "stop after this many seconds")
      ->check(CLI::Range(0.0, 1e9));
  orders->add_flag("--json", o.json, "one JSON object per open order and per push");

  auto* deals = app.add_subcommand("deals", "the account's fills of the day (live trading)");
  // No --live flag here: typing it after deals is a parse error.
  add_account_flags(deals, o.account, false);
  deals->add_flag("--json", o.json, "JSON output");

  auto* account = app.add_subcommand("account", "the account's balance");
  add_account_flags(account, o.account, true);
  account->add_flag("--json", o.json, "JSON output");

  auto* positions = app.add_subcommand("positions", "the account's positions");
  add_account_flags(positions, o.account, true);
  positions->add_flag("--json", o.json, "JSON output");

  // The empty filter selects every subcommand, while get_subcommands() without an argument gives
  // only the parsed ones. Commands added below this loop would be passed over.
  for (CLI::App* c : app.get_subcommands({})) c->footer(kExitCodesHelp);
  // A new command needs a field in CliCommands and a line here, or its pointer stays null.
  cmd.demo = demo;
  cmd.serve = serve;
  cmd.quotes = quotes;
  cmd.book = book;
  cmd.bar = bar;
  cmd.capdist = capdist;
  cmd.history = history;
  cmd.buy = buy;
  cmd.sell = sell;
  cmd.cancel = cancel;
  cmd.orders = orders;
  cmd.deals = deals;
  cmd.account = account;
  cmd.positions = positions;
  return cmd;
}

}  // namespace korvel_cli
