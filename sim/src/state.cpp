/*
 * Packs the state into a checksummed envelope and moves it to and from disk. Saving goes through
 * wrap and then write_atomically; loading goes through read_if_present and then unwrap, which
 * tells damaged bytes from good ones. The functions share no state, and the disk functions do not
 * look at the envelope.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "opend_sim/config.hpp"
#include "state_file.hpp"

namespace opend_sim::state_file {

namespace {

constexpr std::string_view kMagic = "OPENDSIM-STATE 2\n";
// The magic line, then two 8-byte numbers, length and checksum: 17 + 16 = 33 bytes.
constexpr std::size_t kHeader = kMagic.size() + 16;
constexpr std::uint64_t kMaxFile = std::uint64_t{1} << 30;  // 1 GiB

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // the sum would depend on the platform.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// High byte first on any host, matching get_u64.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The caller must pass at least 8 bytes.
std::uint64_t get_u64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

std::string errno_text(int e) {
  return std::string(std::strerror(e));
}

}  // namespace

std::string wrap(std::string_view payload) {
  std::string out(kMagic);
  put_u64(out, payload.size());
  put_u64(out, fnv1a(payload));
  out.append(payload);
  return out;
}

// The result is a view into `file`, which must outlive it. The magic is tested first, so a foreign
// file is reported as such and not as truncated.
std::optional<std::string_view> unwrap(std::string_view file, std::string& why) {
  if (file.size() < kMagic.size() || file.substr(0, kMagic.size()) != kMagic) {
    why = "not an opend-sim state file (no OPENDSIM-STATE 2 header)";
    return std::nullopt;
  }
  if (file.size() < kHeader) {
    why = fmt::format("truncated: {} bytes, the header alone takes {}", file.size(), kHeader);
    return std::nullopt;
  }
  const std::uint64_t size = get_u64(file.substr(kMagic.size(), 8));
  const std::uint64_t sum = get_u64(file.substr(kMagic.size() + 8, 8));
  const std::string_view payload = file.substr(kHeader);
  if (size != payload.size()) {
    why = fmt::format(
        "truncated or padded: the header announces {} bytes of state, the file holds {}", size,
        payload.size());
    return std::nullopt;
  }
  if (fnv1a(payload) != sum) {
    why = "corrupt: the checksum does not match";
    return std::nullopt;
  }
  return payload;
}

void write_atomically(const std::string& path, std::string_view bytes) {
  // Lies in the same directory as the target, since rename cannot cross file systems. A leftover
  // from an interrupted run is emptied by O_TRUNC.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error(
        fmt::format("state file {}: cannot write {}: {}", path, tmp, errno_text(errno)));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error(
          fmt::format("state file {}: cannot write {}: {}", path, tmp, errno_text(e)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // close can report a late write error; the rename is then skipped and the old file stays.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(
        fmt::format("state file {}: cannot replace it: {}", path, errno_text(e)));
  }
}

std::optional<std::string> read_if_present(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; any other failure throws, so an unreadable state is
    // not mistaken for none.
    if (errno == ENOENT) return std::nullopt;
    throw DaemonConfigError(
        fmt::format("state file {}: cannot be read: {}", path, errno_text(errno)));
  }
  std::string out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      throw DaemonConfigError(
          fmt::format("state file {}: cannot be read: {}", path, errno_text(e)));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // Tested after each chunk, so the content goes at most 64 KiB past the limit. Exactly 1 GiB
    // still passes.
    if (out.size() > kMaxFile) {
      ::close(fd);
      throw DaemonConfigError(
          fmt::format("state file {}: larger than 1 GiB, not a state file", path));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace opend_sim::state_file
