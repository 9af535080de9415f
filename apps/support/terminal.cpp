/*
 * A stream counts as a terminal when its descriptor is a tty and TERM is not "dumb"; an unset TERM
 * still counts.
 */
#include "support/terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace korvel_cli {
namespace {
bool is_tty(int fd) noexcept {
  if (isatty(fd) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}
}  // namespace

bool stdout_is_terminal() noexcept {
  return is_tty(STDOUT_FILENO);
}
bool stderr_is_terminal() noexcept {
  return is_tty(STDERR_FILENO);
}

}  // namespace korvel_cli
