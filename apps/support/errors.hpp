// Error kinds of the command line and the exit codes they end the program with.
#pragma once

#include <stdexcept>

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
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A step that failed at run time (exit 1).
class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvel_cli
