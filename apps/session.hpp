// What every command against a daemon shares: the configuration (from --config, or the embedded
// daemon with --embedded), the security catalog, and the gateways the command opens (one per
// account kind, constructed on first use, closed at the end). Used from the command's thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "embedded_daemon.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "support/securities.hpp"

namespace korvel_cli {

namespace kgf = korvel_trader::gateways::futu;
using korvel_trader::SecurityPtr;
using korvel_trader::TradeMode;

struct GlobalOptions {
  std::string config_path;  // --config FILE ("" when not given)
  bool embedded = false;    // --embedded: run against an in-process simulated daemon
};

// The GATEWAYS entry name of an account kind: "Futu", "Futufutures", "Futucrypto".
const char* entry_name(SecurityKind kind) noexcept;

// Loads a config file into the host configuration and the catalog. CliConfigError naming the file
// (and the entry or key) for anything missing or malformed.
void load_config(const std::string& path, SecurityCatalog& catalog);

// Installs GATEWAYS entries "Futu", "Futufutures", "Futucrypto" for a daemon at host:port with
// that password, TIME_STEP 60000, and recaptures the gateway's settings.
// Makes the process non-dumpable (no core dump, no same-user debugger or /proc/PID/mem reader)
// until it exits; called before a password is read. RuntimeFailure when the system refuses.
void protect_secrets();

void configure_for_daemon(const std::string& host, int port, const std::string& password);

// A security record for a catalog description.
SecurityPtr make_security(const SecuritySpec& info);

// Not thread-safe: used from the command's thread only (the gateways it opens have threads of
// their own).
class CommandSession {
 public:
  // UsageError when neither --config nor --embedded is given (or both); CliConfigError for a bad
  // config; std::runtime_error when the embedded daemon cannot start.
  explicit CommandSession(const GlobalOptions& options);
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  const SecurityCatalog& catalog() const noexcept { return catalog_; }
  // The full description of a code (SecurityCatalog::resolve), after the daemon was asked about
  // it (learn_stocks): RuntimeFailure "unknown security" for a stock the daemon does not list.
  SecuritySpec resolve(const std::string& code);
  // The same for an order, which needs the lot size of a stock: CliConfigError naming what to add
  // when neither the config nor the daemon gives a lot size (or a future's expiry date).
  SecuritySpec resolve_for_order(const std::string& code);
  // Asks the daemon of the "Futu" entry, in one Qot_GetStaticInfo request, about the stocks among
  // `codes` it was not asked about yet (with --embedded, the daemon's universe is known from the
  // start). A stock it does not list (or lists as delisted): RuntimeFailure "unknown security".
  // The lot sizes it gives are added to the catalog where the config's [SECURITIES] tables give
  // none (those keep the last word). A daemon that cannot be reached: RuntimeFailure naming it
  // (with `lots_needed` and a lot size missing, also the codes and the config's remedy); one that
  // refuses the request: the same with `lots_needed`, else nothing is learnt (market data needs
  // no lot size; the daemon's answer to the subscription tells whether the codes exist).
  void learn_stocks(const std::vector<std::string>& codes, bool lots_needed);

  // Checks that the config has the entry of this kind with "host", "port" and "pwd_unlock"
  // (CliConfigError naming the file, the entry and the key otherwise).
  void require_entry(SecurityKind kind) const;

  // The gateway of an account kind with these securities, constructed on first use (later calls
  // return the same gateway; its securities are those of the first call), trade mode set. Before
  // the gateway starts, the daemon of the entry must accept a connection and the entry's unlock
  // password; RuntimeFailure with one clear reason otherwise, and also when the gateway cannot
  // start (e.g. the daemon refuses to subscribe a code it does not serve).
  kgf::FutuGateway& gateway(SecurityKind kind, const std::vector<SecurityPtr>& securities,
                            TradeMode mode);
  kgf::FutuGateway* find_gateway(SecurityKind kind) const;
  // The in-process daemon with --embedded, else nullptr.
  const EmbeddedDaemon* daemon() const noexcept { return daemon_.get(); }

  void close_all();

  // Checks that the daemon of the kind's entry accepts a connection and the entry's unlock
  // password (RuntimeFailure with the reason otherwise).
  void check_daemon(SecurityKind kind) const;

  // A trade connection of an account kind to the daemon of its GATEWAYS entry, not started, after
  // the entry and the daemon were checked (require_entry, check_daemon); `where` receives
  // "host:port".
  std::shared_ptr<futu::TradeContext> open_trade_context(SecurityKind kind, std::string& where);

 private:
  std::string start_failure(SecurityKind kind, const std::vector<SecurityPtr>& securities,
                            std::string_view what) const;
  // "" when the daemon of the kind's entry accepts a TCP connection, else the reason naming it.
  std::string connect_problem(SecurityKind kind) const;

  GlobalOptions options_;
  SecurityCatalog catalog_;
  std::unique_ptr<EmbeddedDaemon> daemon_;
  std::set<std::string> listed_;  // codes the daemon is known to serve
  std::map<SecurityKind, std::unique_ptr<kgf::FutuGateway>> gateways_;
  std::set<SecurityKind> closed_;
};

}  // namespace korvel_cli
