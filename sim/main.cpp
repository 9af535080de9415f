// opend-sim: the simulated OpenD daemon as a program.
//
//   opend-sim [--port N] [--listen ADDR] [--config FILE] [--seed N] [--push-interval-ms N]
//             [--state-file FILE] [--control-port N] [--quiet] [--version]
//
// Listens on 127.0.0.1:11111 unless told otherwise (--port 0 picks a free port); prints the address
// it listens on as one line on standard output and serves until SIGINT or SIGTERM, with one line on
// standard error per connection, subscription, order and fill unless --quiet.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "opend_sim/version.hpp"
#include "src/stderr_line.hpp"

#ifndef KORVEL_VERSION
#define KORVEL_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "usage: opend-sim [--port N] [--listen ADDR] [--config FILE] [--seed N] "
    "[--push-interval-ms N] [--state-file FILE] [--control-port N] [--quiet] [--version]\n"
    "  --port N              port to listen on (default 11111; 0 picks a free one)\n"
    "  --listen ADDR         address to listen on (default 127.0.0.1)\n"
    "  --config FILE         TOML configuration (universe, accounts, password, rates, seed)\n"
    "  --seed N              random seed (overrides the configuration)\n"
    "  --push-interval-ms N  market step and push interval (overrides the configuration)\n"
    "  --state-file FILE     keep accounts, orders, remarks and fills in FILE across restarts\n"
    "  --control-port N      fault-injection commands on 127.0.0.1:N (0 picks a free one);\n"
    "                        each starts with the token (config control_token, or the\n"
    "                        environment's OPEND_SIM_CONTROL_TOKEN)\n"
    "  --quiet               no activity lines (connections, subscriptions, orders, fills)\n"
    "                        on standard error\n"
    "  --version             the version and the protocol it speaks\n";

struct Usage {
  std::string msg;
};

long long number(std::string_view opt, const std::string& text, long long lo, long long hi) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || v < lo || v > hi)
    throw Usage{
        fmt::format("{} expects a whole number from {} to {}, got '{}'", opt, lo, hi, text)};
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> port;
  std::optional<std::string> listen, config_file, state_file;
  std::optional<unsigned long long> seed;
  std::optional<int> interval;
  std::optional<int> control_port;
  bool quiet = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      if (a == "--version") {
        std::puts(opend_sim::version_text("opend-sim", KORVEL_VERSION, true).c_str());
        return 0;
      }
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw Usage{fmt::format("{} needs a value", a)};
        return argv[++i];
      };
      if (a == "--port") {
        port = static_cast<int>(number(a, value(), 0, 65535));
      } else if (a == "--listen") {
        listen = value();
      } else if (a == "--config") {
        config_file = value();
      } else if (a == "--control-port") {
        control_port = static_cast<int>(number(a, value(), 0, 65535));
      } else if (a == "--quiet") {
        quiet = true;
      } else if (a == "--state-file") {
        state_file = value();
      } else if (a == "--seed") {
        seed = static_cast<unsigned long long>(number(a, value(), 0, INT64_MAX));
      } else if (a == "--push-interval-ms") {
        interval = static_cast<int>(number(a, value(), 1, 3'600'000));
      } else {
        throw Usage{fmt::format("unknown option '{}'", a)};
      }
    }
  } catch (const Usage& u) {
    std::fprintf(stderr, "opend-sim: %s\n%s", u.msg.c_str(), kUsage);
    return 2;
  }

  try {
    opend_sim::Config base = opend_sim::default_config();
    base.port = 11111;
    opend_sim::Config cfg = config_file ? opend_sim::load_config(*config_file, base) : base;
    if (port) cfg.port = *port;
    if (listen) cfg.listen = *listen;
    if (seed) cfg.seed = *seed;
    if (interval) cfg.push_interval_ms = *interval;
    if (state_file) cfg.state_file = *state_file;
    if (control_port) cfg.control_port = *control_port;
    opend_sim::validate(cfg);

    // The signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    opend_sim::Daemon daemon(cfg);
    // One line on standard error per connection, subscription, order and fill, written whole.
    if (!quiet) {
      daemon.set_activity_log([](std::string_view line) { opend_sim::report(line); });
    }
    daemon.start();
    std::printf("opend-sim listening on %s:%d\n", daemon.address().c_str(), daemon.port());
    if (daemon.control_port() >= 0)
      std::printf("opend-sim control on 127.0.0.1:%d\n", daemon.control_port());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    daemon.stop();
    std::fprintf(stderr, "opend-sim: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
  } catch (const opend_sim::DaemonConfigError& e) {
    // A configuration that cannot be used: exit 3, as `korvel-futu serve` gives for it.
    std::fprintf(stderr, "opend-sim: configuration error: %s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "opend-sim: error: %s\n", e.what());
    return 1;
  }
}
