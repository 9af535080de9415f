// Shared fixture pieces of the end-to-end gateway tests (tests/gateway/e2e_*.cpp): the embedded
// simulated daemon on a loopback port, the GATEWAYS entries that point the gateways at it, and
// generous waits for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "korvel_trader/core/value.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "support/gateway_waits.hpp"

namespace e2e_support {

// The waits for a condition (support/gateway_waits.hpp).
using test_support::eventually;
using test_support::updated;

// The daemon's default configuration with quick quote pushes.
inline opend_sim::Config fast_push_config() {
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.push_interval_ms = 20;
  return cfg;
}

// An embedded daemon, started on a loopback port.
inline std::unique_ptr<opend_sim::Daemon> start_daemon(const opend_sim::Config& cfg) {
  auto daemon = std::make_unique<opend_sim::Daemon>(cfg);
  daemon->start();
  return daemon;
}

// Points the named gateways (GATEWAYS entries) at the daemon with the given unlock password and
// makes the gateway module capture the new settings.
inline void use_daemon(const opend_sim::Daemon& daemon, const std::string& password,
                       std::initializer_list<std::string> names = {"Futu"}) {
  const korvel_trader_config::SettingsEntry entry{{"host", korvel_trader::Value("127.0.0.1")},
                                                  {"port", korvel_trader::Value(daemon.port())},
                                                  {"pwd_unlock", korvel_trader::Value(password)}};
  korvel_trader_config::Gateways gateways;
  for (const auto& name : names) gateways.emplace(name, entry);
  korvel_trader_config::set_GATEWAYS(std::move(gateways));
  korvel_trader::gateways::futu::recapture_settings();
}

}  // namespace e2e_support
