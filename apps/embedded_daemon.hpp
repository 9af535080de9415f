// The simulated OpenD daemon run inside this process on a free loopback port (the demo, the
// --embedded option and `serve`). Thread-safe to read; start and stop from one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/securities.hpp"

namespace korvel_cli {

struct DaemonSettings {
  std::string listen = "127.0.0.1";
  int port = 0;                 // 0: a free port
  std::string sim_config_path;  // opend_sim TOML over the built-in configuration; "" for none
  // The daemon's activity lines (connections, subscriptions, orders, fills), on its io thread;
  // none by default.
  std::function<void(std::string_view)> activity_log;
};

// Thread-safe to read (host, port, universe); construct and stop from one thread. The activity
// log is called on the daemon's io thread.
class EmbeddedDaemon {
 public:
  // Starts the daemon (std::runtime_error with the reason when it cannot listen).
  explicit EmbeddedDaemon(const DaemonSettings& settings = {});
  ~EmbeddedDaemon();
  EmbeddedDaemon(const EmbeddedDaemon&) = delete;
  EmbeddedDaemon& operator=(const EmbeddedDaemon&) = delete;

  std::string host() const;
  int port() const;
  // The daemon's unlock password: only ever handed to the gateways' settings, never printed.
  const std::string& unlock_password() const;
  // What the daemon knows of its universe: stock lot sizes, main-contract expiry dates.
  std::vector<SecuritySpec> universe() const;
  // The expiry date of the contract the daemon trades under a main-contract code.
  std::optional<std::string> main_contract_expiry(const std::string& main_code) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel_cli
