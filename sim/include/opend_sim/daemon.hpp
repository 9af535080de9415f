// The simulated daemon's server: the broker engine behind a TCP listener speaking the broker's
// OpenD protocol (44-byte headers, protobuf bodies; docs/PROTOCOL.md). Embeddable in-process:
//
//   opend_sim::Daemon d(opend_sim::default_config());  // port 0: an ephemeral port
//   d.start();                                         // binds, then serves on its own thread
//   connect to 127.0.0.1:d.port() ...
//   d.stop();                                          // prompt, idempotent; the destructor stops
//
// One io thread serves every connection and runs the market clock (one market step per
// push_interval_ms), so the pushes of every state change leave in the order they happened. After
// each event it stays awake polling for Config::io_busy_poll_us before it sleeps, so that a request
// following soon after is served at once. Each connection: InitConnect first (anything before it
// is refused), then requests dispatched by protocol ID and answered with their serial numbers, and
// pushes (serial number kPushSerialNo). A frame that cannot be read (a wrong flag, a body above the
// limit, a SHA1 mismatch) closes only that connection, with one line on standard error; so does
// silence for Config::idle_close_ms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"

namespace opend_sim {

// What a one-shot fault puts on the wire in place of a frame.
enum class FrameFault {
  MALFORMED,    // a frame with a sound header whose body is not the protocol's message; the
                // connection stays
  BAD_SHA1,     // the answer with a wrong SHA1 in its header; the connection stays
  OVERSIZED,    // a header announcing a body above the protocol's limit (and nothing after it);
                // then the close
  HALF_FRAME,   // the first half of the frame's bytes, then the close (cut mid-frame)
  LOST_ANSWER,  // the request is served (a placement is placed) but the connection is cut before
                // its answer leaves
};

// The daemon's fault switches, thread-safe (tests set them from any thread). The standing plan
// starts as Config::faults.
class Faults {
 public:
  void set(const FaultPlan& plan);
  FaultPlan plan() const;
  void delay_answers(int ms);
  void hang(bool on);
  void stop_pushes(bool on);
  void drop_after_frames(std::uint64_t frames);  // 0: never
  // The next answer to a request of the protocol named `request` ("Trd_PlaceOrder", "KeepAlive",
  // ...; empty: any request) on any connection is replaced by `fault`. Several armed faults are
  // used in turn.
  void arm(FrameFault fault, std::string request = {});
  // One-shot faults armed and not used yet.
  std::size_t armed() const;
  // Times an armed fault was used.
  std::uint64_t fired() const;
  // Back to no fault at all (standing plan and armed ones).
  void clear();

  // For the daemon: the armed fault for an answer to `request`, taken (used up) when present.
  std::optional<FrameFault> take(std::string_view request);
  void on_change(std::function<void()> f);

 private:
  void changed();
  void refresh_quiet();  // under mu_
  mutable std::mutex mu_;
  std::atomic<bool> quiet_{true};  // no fault at all: the daemon's hot path skips the lock
  FaultPlan plan_;
  std::vector<std::pair<FrameFault, std::string>> armed_;
  std::uint64_t fired_ = 0;
  std::function<void()> on_change_;
};

// The daemon's activity, one line per event, for a program that logs it (opend-sim, `korvel-futu
// serve`): a connection opened (past InitConnect) or closed, a subscription or unsubscription, an
// order's new state, a fill. Lines carry codes, ids, quantities, prices and peers, never a
// password, its MD5 or a token. Called on the daemon's io thread, one call per line; it must not
// call back into the daemon.
using ActivityLog = std::function<void(std::string_view line)>;

// Thread-safe: every member may be called from any thread (start, stop, inject, drop_connections
// and set_activity_log take one lifecycle lock); the activity log runs on the io thread.
class Daemon {
 public:
  // DaemonConfigError for an inconsistent configuration.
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
  // The control port bound on 127.0.0.1 (after start()); -1 without Config::control_port.
  int control_port() const noexcept;
  const std::string& address() const noexcept;

  // Connections past InitConnect currently open (any thread).
  std::size_t connection_count() const noexcept;
  // Bytes waiting in the connections' outgoing queues, not yet handed to the kernel (any thread).
  std::size_t queued_out_bytes() const noexcept;
  // Push frames written whole to the connections so far, of every kind or of one: counted when
  // the write that holds them completes (any thread; exact once the writes have completed).
  std::uint64_t push_frames_written() const noexcept;
  std::uint64_t push_frames_written(futu::PushKind kind) const noexcept;

  // Cuts every open connection at once, without a word to the peers (a lost network, for tests of
  // reconnection). The daemon goes on listening. Returns how many were cut; 0 when not running.
  std::size_t drop_connections();

  // Sends `fault` now on every connection past InitConnect (MALFORMED, OVERSIZED, HALF_FRAME of a
  // push frame; LOST_ANSWER: the cut alone). Returns how many connections got it.
  std::size_t inject(FrameFault fault);

  // Sets the activity log (none by default: an embedded daemon stays quiet). Before start() only
  // (std::logic_error afterwards).
  void set_activity_log(ActivityLog log);

  // The fault switches (see Faults). Usable before start().
  Faults& faults() noexcept;

  // Writes the state file now (no-op without Config::state_file). Throws std::runtime_error when
  // it cannot be written.
  void save_state();

  // The engine (for tests and tools embedding the daemon). Its pushes produced from another
  // thread go out with the next market step.
  Broker& broker() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace opend_sim
