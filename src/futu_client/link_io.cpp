// The helpers the parts of a daemon link share (see link_io.hpp).
#include "link_io.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace futu::detail {

namespace {

// Longest text of the daemon's put into one line of ours.
constexpr std::size_t kMaxQuoted = 300;

}  // namespace

std::string lower_first(std::string text) {
  // Only a capital followed by a small letter is lowered, so a text opening with an acronym keeps
  // its case. The casts matter because the cctype functions are undefined for negative char
  // values.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void report_line(korvel_trader::log::Level level, const std::string& text) {
  korvel_trader::log::write(level, korvel_trader::log::Source::client, "futu client: " + text);
}

std::string errno_text(int err) {
  return lower_first(std::system_category().message(err));
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxQuoted));
  for (const char c : text) {
    // Tested before each append: a text of exactly 300 bytes stays whole, while one of 301 gives
    // its first 300 and "...", 303 in all.
    if (out.size() >= kMaxQuoted) {
      out += "...";
      break;
    }
    out += std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
  }
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a sub-millisecond remainder still waits.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000'000));
}

// Sends first and polls only when the socket takes no more, so the deadline is looked at only
// then. After a failure, `written` may be anywhere from 0 to just short of the full size.
std::string send_all(int fd, std::string_view bytes, Clock::time_point deadline,
                     std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process; MSG_DONTWAIT keeps a blocking socket from outlasting the deadline.
    const ssize_t n =
        ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = remaining_ms(deadline);
      if (wait == 0) return "timed out writing to the daemon";
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return errno_text(errno);
      // Timeout, readiness and socket error all go back to send(), which finds out which it was.
      continue;
    }
    return n < 0 ? errno_text(errno) : "the connection is closed";
  }
  return {};
}

void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

std::string_view env_name(TrdEnv env) {
  return env == TrdEnv::REAL ? "REAL" : "SIMULATE";
}

std::string_view kind_words(TradeKind k) {
  switch (k) {
    case TradeKind::SECURITIES:
      return "securities";
    case TradeKind::FUTURES:
      return "futures";
    case TradeKind::CRYPTO:
      return "crypto";
  }
  // Reached only by a value outside the listed kinds.
  return "trade";
}

}  // namespace futu::detail
