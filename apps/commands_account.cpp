// The account commands: account (the balance) and positions, each one query on the account's
// gateway.
#include <fmt/format.h>

#include "command_support.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "support/failures.hpp"

namespace korvel_cli {

namespace {

// A query on the gateway of an account: `fetch` asks the gateway, the gateways are closed, then
// `print` prints the answer (RuntimeFailure naming `what` and the gateway when absent).
template <class Fetch, class Print>
int query_account(const GlobalOptions& g, const AccountChoice& a, bool json, std::string_view what,
                  Fetch fetch, Print print) {
  require_live_for(a.kind(), a.live);
  start_json(json);
  CommandSession s(g);
  kgf::FutuGateway& gw = account_gateway(s, a);
  Output::instance().clear_gateway_failure();
  const auto result = fetch(gw);
  s.close_all();
  if (!result) {
    throw_request_failure(fmt::format("the {} query of {}", what, gw.name()),
                          gateway_reason("no reason given"));
  }
  print(std::string(gw.name()), *result);
  return kExitOk;
}

}  // namespace

int cmd_account(const GlobalOptions& g, const AccountChoice& a, bool json) {
  return query_account(
      g, a, json, "balance", [](kgf::FutuGateway& gw) { return gw.get_broker_balance(); },
      [json](const std::string& name, const korvel_trader::AccountBalance& b) {
        if (json) {
          out_line(balance_json(name, b).dump());
        } else {
          for (const auto& l : balance_lines(name, b)) out_line(l);
        }
      });
}

int cmd_positions(const GlobalOptions& g, const AccountChoice& a, bool json) {
  return query_account(
      g, a, json, "position", [](kgf::FutuGateway& gw) { return gw.get_all_broker_positions(); },
      [json](const std::string& name, const auto& ps) {
        if (json) {
          std::vector<Json> items;
          for (const auto& p : ps) items.push_back(position_json(p));
          out_line(json_array(items));
        } else if (ps.empty()) {
          out_line(fmt::format("{}: no positions", name));
        } else {
          for (const auto& p : ps) out_line(position_line(p));
        }
      });
}

}  // namespace korvel_cli
