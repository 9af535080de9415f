#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "korvel_trader/log.hpp"

namespace korvel_cli {

std::optional<GatewayFailure> parse_gateway_failure(std::string_view line) {
  if (line.starts_with("error: ")) return GatewayFailure{"history", std::string(line.substr(7))};
  if (!line.starts_with("[")) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view op = line.substr(1, close - 1);
  // "[op] failed: reason", or "[op](arguments) failed: reason" (the arguments may hold
  // parentheses, never the marker).
  std::size_t at = std::string_view::npos;
  if (line.substr(close).starts_with("] failed: ")) {
    at = close + 10;
  } else if (line.substr(close).starts_with("](")) {
    const auto marker = line.find(") failed: ", close);
    if (marker != std::string_view::npos) at = marker + 10;
  }
  if (at == std::string_view::npos) return std::nullopt;
  return GatewayFailure{std::string(op), std::string(line.substr(at))};
}

Output& Output::instance() {
  static Output o;
  return o;
}

void Output::capture_gateway_lines() {
  {
    std::lock_guard lock(mu_);
    if (capturing_) return;
    capturing_ = true;
  }
  // The lines the default sink writes on standard output are the gateway's status and failure
  // lines; the others (the gateway's errors, the client's lines) go to standard error as ever.
  korvel_trader::log::set_sink([this](const korvel_trader::log::Record& r) {
    if (korvel_trader::log::default_stream(r) == korvel_trader::log::Stream::standard_output)
      gateway_line(r.text);
    else
      error_line(r.text);
  });
}

Output::~Output() {
  bool capturing = false;
  {
    std::lock_guard lock(mu_);
    capturing = capturing_;
  }
  if (capturing) korvel_trader::log::reset_sink();
}

void Output::divert_status_lines() {
  std::lock_guard lock(mu_);
  diverted_ = true;
}

void Output::write_to(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A closed pipe: the reader is gone. Other errors end the output the same way.
      if (fd == STDOUT_FILENO) closed_ = true;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Output::closed() noexcept {
  if (closed_) return true;
  // With no events asked for, poll reports only errors: POLLERR on a pipe whose reader has gone.
  pollfd p{STDOUT_FILENO, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) closed_ = true;
  return closed_;
}

void Output::raw(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  write_to(STDOUT_FILENO, text);
}

void Output::line(std::string_view text) {
  std::string s(text);
  s += '\n';
  raw(s);
}

void Output::error_line(std::string_view text) {
  std::string s(text);
  s += '\n';
  std::lock_guard lock(mu_);
  write_to(STDERR_FILENO, s);
}

void Output::gateway_line(std::string_view text) {
  std::string s(text);
  s += '\n';
  auto failure = parse_gateway_failure(text);
  std::lock_guard lock(mu_);
  if (failure) {
    failure_ = std::move(failure);
    write_to(STDERR_FILENO, s);
  } else if (diverted_) {
    write_to(STDERR_FILENO, s);
  } else if (!closed_) {
    write_to(STDOUT_FILENO, s);
  }
}

void Output::clear_gateway_failure() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

std::optional<GatewayFailure> Output::take_gateway_failure() {
  std::lock_guard lock(mu_);
  return std::exchange(failure_, std::nullopt);
}

void err_line(std::string_view text) {
  Output::instance().error_line(text);
}

}  // namespace korvel_cli
