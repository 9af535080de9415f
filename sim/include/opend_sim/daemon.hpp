// The simulated daemon's server: the broker engine behind a TCP listener speaking the wire
// protocol (docs/PROTOCOL.md). Embeddable in-process:
//
//   opend_sim::Daemon d(opend_sim::default_config());  // port 0: an ephemeral port
//   d.start();                                         // binds, then serves on its own thread
//   connect to 127.0.0.1:d.port() ...
//   d.stop();                                          // prompt, idempotent; the destructor stops
//
// One io thread serves every connection and runs the market clock (one market step per
// push_interval_ms), so the pushes of every state change leave in the order they happened. Each
// connection: handshake (Hello, answered HelloAck or refused), then requests answered with the
// same serial, and pushes. A malformed or oversized frame closes only that connection, with one
// line on standard error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"

namespace opend_sim {

class Daemon {
 public:
  // ConfigError for an inconsistent configuration.
  explicit Daemon(Config cfg, Clock clock = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds cfg.listen:cfg.port (port 0: an ephemeral one) and starts serving. std::system_error
  // (e.g. the port is taken) or std::invalid_argument (a bad listen address) when it cannot
  // listen. Calling it again while running does nothing; a stopped daemon does not start again.
  void start();
  // Closes the listener and every connection and joins the io thread. Idempotent, prompt.
  void stop();
  bool running() const noexcept;

  // The bound port and address (after start()).
  int port() const noexcept;
  const std::string& address() const noexcept;

  // Handshaken connections currently open (any thread).
  std::size_t connection_count() const noexcept;

  // Cuts every open connection at once, without a word to the peers (a lost network, for tests of
  // reconnection). The daemon goes on listening. Returns how many were cut; 0 when not running.
  std::size_t drop_connections();

  // The engine (for tests and tools embedding the daemon). Its pushes produced from another
  // thread go out with the next market step.
  Broker& broker() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace opend_sim
