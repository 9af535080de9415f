// Error kinds of the command line and the exit codes they end the program with.
#pragma once

#include <stdexcept>
#include <string>

namespace korvel_cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,       // a step failed at run time (daemon refused, no data, I/O error)
  kExitUsage = 2,         // bad arguments
  kExitConfig = 3,        // missing or malformed configuration
  kExitInterrupted = 130  // ended by Ctrl-C (SIGINT) or SIGTERM
};

// Bad command-line arguments (exit 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Missing or malformed configuration: file, entry or key (exit 3).
class CliConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an error was, as the "kind" of an error line in --json mode names it.
enum class ErrorKind {
  Failure,          // "failure": another step that failed at run time (exit 1)
  Usage,            // "usage": bad arguments (exit 2)
  Config,           // "config": missing or malformed configuration (exit 3)
  Refused,          // "refused": the daemon answered no (exit 1)
  Connection,       // "connection": the daemon cannot be reached, or the connection was lost
  Unlock,           // "unlock": the daemon refused the unlock password (exit 1)
  NoAnswer,         // "no_answer": the daemon did not answer in time (exit 1)
  UnknownOutcome,   // "unknown_outcome": an order sent without an answer (exit 1)
  UnknownSecurity,  // "unknown_security": a code the daemon does not serve (exit 1)
  NoData,           // "no_data": the daemon has none of what was asked (exit 1)
  File,             // "file": an output file that cannot be written (exit 1)
  Interrupted,      // "interrupted": Ctrl-C or SIGTERM (exit 130)
};

constexpr const char* kind_name(ErrorKind k) noexcept {
  switch (k) {
    case ErrorKind::Failure:
      return "failure";
    case ErrorKind::Usage:
      return "usage";
    case ErrorKind::Config:
      return "config";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::Connection:
      return "connection";
    case ErrorKind::Unlock:
      return "unlock";
    case ErrorKind::NoAnswer:
      return "no_answer";
    case ErrorKind::UnknownOutcome:
      return "unknown_outcome";
    case ErrorKind::UnknownSecurity:
      return "unknown_security";
    case ErrorKind::NoData:
      return "no_data";
    case ErrorKind::File:
      return "file";
    case ErrorKind::Interrupted:
      return "interrupted";
  }
  return "failure";
}

// A step that failed at run time (exit 1), and what it was.
class RuntimeFailure : public std::runtime_error {
 public:
  explicit RuntimeFailure(const std::string& what, ErrorKind kind = ErrorKind::Failure)
      : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace korvel_cli
