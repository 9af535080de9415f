// The command line's definition: every command, option and flag of korvel-futu with its help
// text, in one place. main.cpp parses with it; the completion scripts and the man page are
// generated from the same App (see cli_docs/), so they follow every change made here.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "cli_docs/cli_docs.hpp"
#include "commands.hpp"
#include "demo.hpp"

namespace korvel_cli {

// Where the parsed values land.
struct CliValues {
  GlobalOptions global;
  DemoOptions demo;
  std::vector<std::string> codes;
  std::string code;
  bool json = false;
  double seconds = -1;
  std::size_t levels = 10;
  HistoryOptions history;
  OrderOptions order;
  double limit = -1;
  AccountChoice account;
  std::string order_id;
  ServeOptions serve;
};

// The subcommands, to tell which one was given.
struct CliCommands {
  CLI::App* demo = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* quotes = nullptr;
  CLI::App* book = nullptr;
  CLI::App* bar = nullptr;
  CLI::App* capdist = nullptr;
  CLI::App* history = nullptr;
  CLI::App* buy = nullptr;
  CLI::App* sell = nullptr;
  CLI::App* cancel = nullptr;
  CLI::App* orders = nullptr;
  CLI::App* deals = nullptr;
  CLI::App* account = nullptr;
  CLI::App* positions = nullptr;
};

// The exit codes as the help text and the man page state them.
extern const char* const kExitCodesHelp;

// Names and describes `app` as korvel-futu and adds its options and subcommands, bound to `values`
// (which must outlive the parse).
CliCommands define_cli(CLI::App& app, CliValues& values);

// What the man page says beyond the definition: the version, the exit status, see also.
docs::ManPageInfo man_page_info();

}  // namespace korvel_cli
