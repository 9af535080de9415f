// Where results and the gateway's lines go. Results are written to standard output, errors to
// standard error. The gateway's own lines (status and failure reports, the ones the default log
// sink writes on standard output) reach the command line through its log sink
// (korvel_trader/log.hpp), line by line, letter for letter, and are sent on:
//  - a failure report ("[place_order](...) failed: <reason>", "[cancel_order](...) failed: ...",
//    "error: <reason>" of a history page) goes to standard error, and its reason is kept for the
//    command to report (take_gateway_failure);
//  - any other line goes to standard output, or to standard error once status lines are diverted
//    (with --json standard output must hold JSON only, and with CSV on standard output only CSV).
// The gateway's error lines and the client layer's lines go to standard error, as the default sink
// writes them.
// A closed standard output (a reader such as `head` that has gone) is remembered: streaming
// commands end on it. Thread-safe: each line is written whole.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_cli {

// A failure the gateway reported in one of its lines.
struct GatewayFailure {
  std::string operation;  // "place_order", "cancel_order", "get_broker_balanc", "history", ...
  std::string reason;     // the daemon's (or the gateway's) reason, as reported
};

// Splits a gateway line into a failure report, absent for a status line.
std::optional<GatewayFailure> parse_gateway_failure(std::string_view line);

// Thread-safe: the command's thread and the push threads (through the log sink) write to it at
// once, each line whole under one mutex.
class Output {
 public:
  static Output& instance();
  ~Output();  // puts the default log sink back
  // Installs the log sink that takes the gateway's lines (once, at start-up).
  void capture_gateway_lines();
  // From now on the gateway's status lines go to standard error.
  void divert_status_lines();
  // One result line (a newline is added).
  void line(std::string_view text);
  // Text as it is (no newline added).
  void raw(std::string_view text);
  // One line to standard error.
  void error_line(std::string_view text);

  // True once standard output is found closed: a write failed (EPIPE), or the pipe it is has lost
  // its reader (seen without writing, so a command with nothing to print notices too).
  bool closed() noexcept;

  // Forgets the failure reports seen so far / the last failure report since then.
  void clear_gateway_failure();
  std::optional<GatewayFailure> take_gateway_failure();

  // A complete gateway line (without its newline), from the log sink.
  void gateway_line(std::string_view text);

 private:
  Output() = default;
  void write_to(int fd, std::string_view text);  // mu_ held
  std::mutex mu_;
  bool diverted_ = false;
  std::atomic<bool> closed_{false};
  std::optional<GatewayFailure> failure_;
  bool capturing_ = false;
};

inline void out_line(std::string_view text) {
  Output::instance().line(text);
}

// One line to standard error, e.g. "korvel-futu: error: ...".
void err_line(std::string_view text);

}  // namespace korvel_cli
