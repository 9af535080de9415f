// What the commands (commands_*.cpp) share: the trade mode and gateway of an account, the
// gateways for a list of codes, how long a streaming command runs, and the wording of a request
// the daemon refused or did not answer. Used from the command's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "support/json.hpp"

namespace korvel_cli {

// Crypto has no paper trading: its gateway accepts only the live mode.
TradeMode mode_for(SecurityKind kind, bool live);

// The gateway of the account a trading or account command addresses (for a kind, not a code).
kgf::FutuGateway& account_gateway(CommandSession& s, const AccountChoice& a);

// Opens one gateway per kind for the codes (in their order) and returns the securities.
std::vector<std::pair<kgf::FutuGateway*, SecurityPtr>> open_for_codes(
    CommandSession& s, const std::vector<std::string>& codes);

// With --json, standard output holds JSON only: the gateway's status lines go to standard error.
void start_json(bool json);

// The items as one JSON array.
std::string json_array(const std::vector<Json>& items);

// The reason of the gateway's last failure report, or `fallback`.
std::string gateway_reason(std::string_view fallback);

// The end of a command that runs for `seconds` (forever when absent).
std::chrono::steady_clock::time_point end_after(std::optional<double> seconds);

// Whether a streaming command goes on: not interrupted, before `end`, and standard output still
// open (a closed one, a reader that has gone, ends the command).
bool still_streaming(const SignalWatcher& signals, std::chrono::steady_clock::time_point end);

}  // namespace korvel_cli
