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
#include "opend_sim/version.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "support/config_location.hpp"
#include "support/error_report.hpp"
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
  // --help also says which config file the search finds now; the generated man page and
  // completions keep the definition's text, the same on every machine.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      CLI::Option* config = app.get_option("--config");
      config->description(config->get_description() + "; " + config_found_now_text());
      break;
    }
  }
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
    err_line(error_report(ErrorKind::Usage, what, wants_json(argc, argv),
                          "Run 'korvel-futu --help' (or 'korvel-futu COMMAND --help') for the "
                          "usage."));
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
  // With --json every error line is a JSON object (support/error_report.hpp).
  const bool json = wants_json(argc, argv);
  const auto report = [&](ErrorKind kind, std::string_view message) {
    err_line(error_report(kind, message, json));
    return exit_code_of(kind);
  };
  try {
    return run(argc, argv, signals);
  } catch (const UsageError& e) {
    return report(ErrorKind::Usage, e.what());
  } catch (const CliConfigError& e) {
    return report(ErrorKind::Config, e.what());
  } catch (const Interrupted&) {
    return report(ErrorKind::Interrupted, "interrupted");
  } catch (const RuntimeFailure& e) {
    return report(e.kind(), e.what());
  } catch (const std::exception& e) {
    return report(ErrorKind::Failure, e.what());
  } catch (...) {
    return report(ErrorKind::Failure, "unexpected failure");
  }
}
