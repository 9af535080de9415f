// The subcommands that talk to a daemon given by --config FILE (or --embedded), and `serve`.
// Each returns the exit code; errors leave as the exceptions of support/errors.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.hpp"
#include "signals.hpp"

namespace korvel_cli {

// Which account a trading or account command addresses.
struct AccountChoice {
  bool futures = false;       // --futures
  bool crypto = false;        // --crypto
  bool live = false;          // --live: the real environment (default: paper trading)
  SecurityKind kind() const;  // UsageError for --futures with --crypto
};

// The one rule for every command that addresses an account: crypto has no paper trading, so the
// crypto account needs --live (UsageError otherwise).
void require_live_for(SecurityKind kind, bool live);

// The quantity the gateway will send for a typed one, in the unit typed (lots for Hong Kong
// stocks, contracts for futures, coins for crypto): the gateway rounds crypto quantities up to
// its step and cuts the others to whole shares or contracts.
struct QuantityPlan {
  double typed = 0;
  double sent = 0;
  bool differs = false;
  std::string unit;
  std::string rule;  // how the sent quantity comes from the typed one
};
QuantityPlan plan_quantity(const korvel_trader::Security& security, SecurityKind kind,
                           double typed);

int cmd_quotes(const GlobalOptions& g, const std::vector<std::string>& codes, bool json,
               std::optional<double> seconds, const SignalWatcher& signals);
int cmd_book(const GlobalOptions& g, const std::string& code, std::size_t levels, bool json,
             const SignalWatcher& signals);
int cmd_bar(const GlobalOptions& g, const std::string& code, bool json);
int cmd_capdist(const GlobalOptions& g, const std::string& code, bool json);

struct HistoryOptions {
  std::string code;
  std::string freq = "1Min";
  std::int64_t periods = 0;
  std::string csv_path;
  std::string chart_path;
  std::string interval = "auto";  // the chart's candles: 5Min, 15Min, 1H, 1D or auto
  bool json = false;
};
int cmd_history(const GlobalOptions& g, const HistoryOptions& o, const SignalWatcher& signals);

struct OrderOptions {
  std::string code;
  double quantity = 0;  // lots for Hong Kong stocks, contracts for futures, coins for crypto
  std::optional<double> limit;
  bool sell = false;
  AccountChoice account;
  double wait_seconds = 10;
  bool json = false;
  bool allow_rounding = false;  // --allow-rounding: a live order may send a rounded quantity
};
int cmd_order(const GlobalOptions& g, const OrderOptions& o, const SignalWatcher& signals);

int cmd_cancel(const GlobalOptions& g, const std::string& order_id, const AccountChoice& a);
// Lists the account's open orders of the environment, then follows its order and deal pushes.
int cmd_orders(const GlobalOptions& g, const AccountChoice& a, bool json,
               std::optional<double> seconds, const SignalWatcher& signals);
// Lists the account's fills of the day (the real environment: the broker lists no paper fills).
int cmd_deals(const GlobalOptions& g, const AccountChoice& a, bool json);
int cmd_account(const GlobalOptions& g, const AccountChoice& a, bool json);
int cmd_positions(const GlobalOptions& g, const AccountChoice& a, bool json);

struct ServeOptions {
  std::string listen = "127.0.0.1";
  int port = 11111;
  std::string sim_config;  // opend_sim TOML over the built-in configuration
  bool quiet = false;      // --quiet: no activity lines on standard error
};
int cmd_serve(const ServeOptions& o, const SignalWatcher& signals);

}  // namespace korvel_cli
