#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace korvel_cli {
namespace {
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe: the reader is gone, nothing more to do
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

Output& Output::instance() {
  static Output o;
  return o;
}

void Output::divert_status_lines() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return;
  std::cout.flush();
  std::fflush(stdout);
  fd_ = ::dup(STDOUT_FILENO);
  if (fd_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

void Output::raw(std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    write_all(fd_, text);
  } else {
    std::cout << text << std::flush;
  }
}

void Output::line(std::string_view text) {
  std::string s(text);
  s += '\n';
  raw(s);
}

void err_line(std::string_view text) {
  std::string s(text);
  s += '\n';
  std::cout.flush();
  std::cerr << s << std::flush;
}

}  // namespace korvel_cli
