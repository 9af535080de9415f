/*
 * Runs an opend_sim daemon inside the process and describes it from the configuration it was
 * started with. The constructor loads that configuration, lays the caller's address and port over
 * it, then builds and starts the daemon. The universe and expiry lookups read only the stored
 * configuration, while the port comes from the daemon itself, since the requested one may be 0.
 */
#include "embedded_daemon.hpp"

#include <algorithm>
#include <cmath>

#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "support/errors.hpp"

namespace korvel_cli {

// Members are destroyed in reverse order, so the daemon goes before the configuration it was built
// from.
struct EmbeddedDaemon::Impl {
  opend_sim::Config cfg;
  std::unique_ptr<opend_sim::Daemon> daemon;
};

EmbeddedDaemon::EmbeddedDaemon(const DaemonSettings& settings) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->cfg = settings.sim_config_path.empty()
                     ? opend_sim::default_config()
                     : opend_sim::load_config(settings.sim_config_path);
  } catch (const opend_sim::DaemonConfigError& e) {
    throw CliConfigError(e.what());
  }
  // These win over the TOML file and must be set before the daemon is built.
  impl_->cfg.listen = settings.listen;
  impl_->cfg.port = settings.port;
  impl_->daemon = std::make_unique<opend_sim::Daemon>(impl_->cfg);
  if (settings.activity_log) impl_->daemon->set_activity_log(settings.activity_log);
  impl_->daemon->start();
}

EmbeddedDaemon::~EmbeddedDaemon() {
  stop();
}

void EmbeddedDaemon::stop() {
  // The daemon object is kept, so port() can still ask it afterwards.
  if (impl_ && impl_->daemon) impl_->daemon->stop();
}

std::string EmbeddedDaemon::host() const {
  return impl_->cfg.listen;
}
int EmbeddedDaemon::port() const {
  return static_cast<int>(impl_->daemon->port());
}
const std::string& EmbeddedDaemon::unlock_password() const {
  return impl_->cfg.unlock_password;
}

std::vector<SecuritySpec> EmbeddedDaemon::universe() const {
  std::vector<SecuritySpec> out;
  for (const opend_sim::SecurityConfig& s : impl_->cfg.securities) {
    switch (s.kind) {
      case opend_sim::SecurityKind::STOCK:
        // Stocks with other prefixes are left out. Lot sizes become whole numbers of at least 1:
        // 0.4 rounds to 0 and is raised to 1.
        if (s.code.starts_with("HK.") || s.code.starts_with("US.")) {
          out.push_back({s.code, SecurityKind::Stock, s.name,
                         std::max(1L, static_cast<long>(std::lround(s.lot_size))), true,
                         std::nullopt, s.code.starts_with("US.") ? "US" : "SEHK"});
        }
        break;
      case opend_sim::SecurityKind::FUTURE:
        if (!s.main_code.empty()) {
          out.push_back({s.main_code, SecurityKind::Futures, s.name, 1, true, s.expiry, "HKFE"});
        }
        break;
      case opend_sim::SecurityKind::CRYPTO:
        out.push_back({s.code, SecurityKind::Crypto, s.name, 1, true, std::nullopt, "CRYPTO"});
        break;
    }
  }
  return out;
}

std::optional<std::string> EmbeddedDaemon::main_contract_expiry(
    const std::string& main_code) const {
  // The first future with this main code decides.
  for (const opend_sim::SecurityConfig& s : impl_->cfg.securities) {
    if (s.kind == opend_sim::SecurityKind::FUTURE && s.main_code == main_code) return s.expiry;
  }
  return std::nullopt;
}

}  // namespace korvel_cli
