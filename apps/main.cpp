// korvel-futu: the Futu gateway from the command line. `demo` runs everything against the
// simulated daemon started in-process; the other commands talk to the daemon a TOML config file
// names (--config FILE) or to an in-process one (--embedded).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli_definition.hpp"
#include "commands.hpp"
#include "demo.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "support/errors.hpp"

namespace {

using namespace korvel_cli;

std::optional<double> positive_or_none(double v) {
  return v >= 0 ? std::optional<double>(v) : std::nullopt;
}

int run(int argc, char** argv, const SignalWatcher& signals) {
  CliValues o;
  CLI::App app;
  const CliCommands cmd = define_cli(app, o);
  docs::add_documentation_options(app, man_page_info(),
                                  [](std::string_view text) { Output::instance().raw(text); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e);  // --help, --version, --print-completion, --print-man
    }
    std::string what = e.what();
    // A word where the command belongs that names none.
    if (app.get_subcommands().empty()) {
      for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--config") {
          ++i;
          continue;
        }
        if (a.starts_with("-")) continue;
        std::string names;
        for (const CLI::App* c : app.get_subcommands({})) {
          names += (names.empty() ? "" : ", ") + c->get_name();
        }
        what = fmt::format("unknown command '{}' (the commands: {})", a, names);
        break;
      }
    }
    err_line(fmt::format("korvel-futu: usage error: {}", what));
    err_line("Run 'korvel-futu --help' (or 'korvel-futu COMMAND --help') for the usage.");
    return kExitUsage;
  }

  if (app.got_subcommand(cmd.demo)) {
    if (!o.global.config_path.empty()) throw UsageError("demo runs its own daemon: drop --config");
    return run_demo(o.demo, signals);
  }
  if (app.got_subcommand(cmd.serve)) return cmd_serve(o.serve, signals);
  if (app.got_subcommand(cmd.quotes)) {
    return cmd_quotes(o.global, o.codes, o.json, positive_or_none(o.seconds), signals);
  }
  if (app.got_subcommand(cmd.book)) return cmd_book(o.global, o.code, o.levels, o.json, signals);
  if (app.got_subcommand(cmd.bar)) return cmd_bar(o.global, o.code, o.json);
  if (app.got_subcommand(cmd.capdist)) return cmd_capdist(o.global, o.code, o.json);
  if (app.got_subcommand(cmd.history)) return cmd_history(o.global, o.history, signals);
  if (app.got_subcommand(cmd.buy) || app.got_subcommand(cmd.sell)) {
    o.order.sell = app.got_subcommand(cmd.sell);
    if (o.limit != -1) o.order.limit = o.limit;
    return cmd_order(o.global, o.order, signals);
  }
  if (app.got_subcommand(cmd.cancel)) return cmd_cancel(o.global, o.order_id, o.account);
  if (app.got_subcommand(cmd.orders)) {
    return cmd_orders(o.global, o.account, o.json, positive_or_none(o.seconds), signals);
  }
  if (app.got_subcommand(cmd.deals)) return cmd_deals(o.global, o.account, o.json);
  if (app.got_subcommand(cmd.account)) return cmd_account(o.global, o.account, o.json);
  if (app.got_subcommand(cmd.positions)) return cmd_positions(o.global, o.account, o.json);
  throw UsageError("no command given");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked mask.
  block_termination_signals();
  // The gateway's own lines are taken in and sent on whole (see output.hpp).
  Output::instance().capture_gateway_lines();
  SignalWatcher signals;
  try {
    return run(argc, argv, signals);
  } catch (const UsageError& e) {
    err_line(fmt::format("korvel-futu: usage error: {}", e.what()));
    return kExitUsage;
  } catch (const ConfigError& e) {
    err_line(fmt::format("korvel-futu: configuration error: {}", e.what()));
    return kExitConfig;
  } catch (const Interrupted&) {
    err_line("korvel-futu: interrupted");
    return kExitInterrupted;
  } catch (const std::exception& e) {
    err_line(fmt::format("korvel-futu: error: {}", e.what()));
    return kExitFailure;
  } catch (...) {
    err_line("korvel-futu: error: unexpected failure");
    return kExitFailure;
  }
}
