/*
 * Turns account flags and security codes into gateways of the session, and holds helpers for JSON
 * output, failure texts and timed streaming. An account command goes from AccountChoice::kind to a
 * placeholder security and a trade mode, then to the session's gateway; open_for_codes does the
 * same for market data with real codes. end_after gives the deadline that still_streaming tests.
 */
#include "command_support.hpp"

#include <fmt/format.h>

#include <map>

#include "output.hpp"
#include "support/errors.hpp"

namespace korvel_cli {

namespace {

// A security of the kind for commands that need a gateway but name no code (the gateway
// subscribes its securities, and the daemon refuses an empty subscription). Whatever the config
// says of the code, its lot size is a usable one (1 when not given).
SecurityPtr placeholder_security(const CommandSession& s, SecurityKind kind) {
  switch (kind) {
    case SecurityKind::Stock:
      return make_security(s.catalog().resolve("HK.00700"));
    case SecurityKind::Futures:
      return make_security(s.catalog().resolve("HK.HSImain"));
    case SecurityKind::Crypto:
      return make_security(s.catalog().resolve("CC.BTCUSD"));
  }
  // Reached only for a value outside the three kinds.
  return nullptr;
}

}  // namespace

SecurityKind AccountChoice::kind() const {
  // Tested first, since otherwise --futures would silently win.
  if (futures && crypto) throw UsageError("--futures and --crypto exclude each other");
  if (futures) return SecurityKind::Futures;
  if (crypto) return SecurityKind::Crypto;
  return SecurityKind::Stock;
}

void require_live_for(SecurityKind kind, bool live) {
  if (kind == SecurityKind::Crypto && !live) {
    throw UsageError(
        "crypto trades live only (the broker has no paper trading for crypto): add --live");
  }
}

// Crypto yields LIVETRADE even when `live` is false, so this does not replace require_live_for,
// which demands the flag.
TradeMode mode_for(SecurityKind kind, bool live) {
  return kind == SecurityKind::Crypto || live ? TradeMode::LIVETRADE : TradeMode::SIMULATE;
}

kgf::FutuGateway& account_gateway(CommandSession& s, const AccountChoice& a) {
  const SecurityKind kind = a.kind();
  return s.gateway(kind, {placeholder_security(s, kind)}, mode_for(kind, a.live));
}

std::vector<std::pair<kgf::FutuGateway*, SecurityPtr>> open_for_codes(
    CommandSession& s, const std::vector<std::string>& codes) {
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
  // Checks every kind before the first gateway is requested, so a missing entry stops the command
  // early.
  for (const auto& [kind, secs] : by_kind) s.require_entry(kind);
  std::vector<std::pair<kgf::FutuGateway*, SecurityPtr>> out;
  for (const auto& [kind, sec] : order) {
    // Passes the kind's full list each time, which is why grouping has to finish first.
    out.emplace_back(&s.gateway(kind, by_kind[kind], mode_for(kind, false)), sec);
  }
  return out;
}

void start_json(bool json) {
  if (json) Output::instance().divert_status_lines();
}

std::string json_array(const std::vector<Json>& items) {
  Json a = Json::array();
  for (const Json& j : items) a.push(j);
  return a.dump();
}

// Taking the failure removes it, so a second call falls back unless a new one arrived.
std::string gateway_reason(std::string_view fallback) {
  if (auto f = Output::instance().take_gateway_failure()) return f->reason;
  return std::string(fallback);
}

// 1.5 becomes 1500 ms; without a value the deadline is never reached.
std::chrono::steady_clock::time_point end_after(std::optional<double> seconds) {
  return seconds ? std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(*seconds * 1000))
                 : std::chrono::steady_clock::time_point::max();
}

bool still_streaming(const SignalWatcher& signals, std::chrono::steady_clock::time_point end) {
  return !signals.interrupted() && std::chrono::steady_clock::now() < end &&
         !Output::instance().closed();
}

}  // namespace korvel_cli
