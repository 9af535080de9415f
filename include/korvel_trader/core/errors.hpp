// The host's error kinds. Each is an ordinary exception carrying its exact message; none of them
// ends a thread or the process. Invalid-argument errors are std::invalid_argument.
#pragma once

#include <stdexcept>
#include <string>

namespace korvel_trader {

// A violated expectation on request parameters or on the amount of data received.
class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An argument of the wrong kind, or an absent value where a value is needed.
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A lookup by a key that is not there; what() is the key's text form, e.g. 'host'.
class KeyError : public std::out_of_range {
 public:
  explicit KeyError(const std::string& key) : std::out_of_range("'" + key + "'"), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Text that cannot be read as a date-time (or other parse failure); names the text.
class ParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace korvel_trader
