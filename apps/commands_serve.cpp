// The serve command: the simulated daemon in this process, until Ctrl-C.
#include <fmt/format.h>

#include <chrono>

#include "commands.hpp"
#include "embedded_daemon.hpp"
#include "output.hpp"
#include "support/errors.hpp"

namespace korvel_cli {

using namespace std::chrono_literals;

int cmd_serve(const ServeOptions& o, const SignalWatcher& signals) {
  if (o.port < 0 || o.port > 65535) throw UsageError("--port must be from 0 to 65535");
  DaemonSettings ds;
  ds.listen = o.listen;
  ds.port = o.port;
  ds.sim_config_path = o.sim_config;
  // One line on standard error per connection, subscription, order and fill.
  if (!o.quiet) {
    ds.activity_log = [](std::string_view line) { err_line(fmt::format("serve: {}", line)); };
  }
  EmbeddedDaemon daemon(ds);
  out_line(fmt::format("Simulated OpenD daemon listening on {}:{} (Ctrl-C stops it)", daemon.host(),
                       daemon.port()));
  while (!signals.wait_for(1000ms)) {
  }
  daemon.stop();
  err_line("daemon stopped");
  signals.check();
  return kExitOk;
}

}  // namespace korvel_cli
