// Frames of the daemon protocol: a 44-byte little-endian header, then the body (a protobuf
// Request or Response). One writer and one reader serve the client and the daemon alike.
//
//   offset size  field
//        0    2  flag "FT"
//        2    4  protocol ID (u32)
//        6    1  body format (0: protobuf, the only one this system speaks)
//        7    1  protocol version (written as 0, any accepted)
//        8    4  serial number (u32): a request's, echoed by its answer; kPushSerialNo on pushes
//       12    4  body length (u32)
//       16   20  SHA1 of the body
//       36    8  reserved (written as zeros, not read)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "futu/opend/protocol.hpp"

namespace futu::opend {

inline constexpr std::size_t kHeaderSize = 44;
inline constexpr char kHeaderFlag[2] = {'F', 'T'};
// Offsets of the header fields.
inline constexpr std::size_t kOffProtoId = 2;
inline constexpr std::size_t kOffFormat = 6;
inline constexpr std::size_t kOffVersion = 7;
inline constexpr std::size_t kOffSerial = 8;
inline constexpr std::size_t kOffBodyLen = 12;
inline constexpr std::size_t kOffSha1 = 16;
inline constexpr std::size_t kOffReserved = 36;

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA1 of the bytes: by the processor's SHA instructions where it has them, else OpenSSL EVP.
Sha1Digest sha1(std::string_view bytes);
// SHA1 of the bytes by OpenSSL EVP always (tests hold sha() to it).
Sha1Digest sha1_openssl(std::string_view bytes);
// MD5 of the bytes as 32 lowercase hex digits (OpenSSL EVP); the trade password travels so.
std::string md5_hex(std::string_view bytes);

// Appends one frame (header with the body's SHA1, then the body) to `out`. The caller keeps the
// body within the peer's limit (kMaxBodyBytes); a body above 4 GiB - 1 is a logic error
// (std::length_error), `out` is then unchanged.
void append_frame(std::string& out, std::uint32_t proto_id, std::uint32_t serial,
                  std::string_view body);
inline void append_frame(std::string& out, ProtoId proto_id, std::uint32_t serial,
                         std::string_view body) {
  append_frame(out, to_u32(proto_id), serial, body);
}

// Writes the SHA1 of a whole frame's body into its header: `frame` points at a frame whose
// header holds its body length, the body following it (a frame written without its SHA1 and
// sealed later, off the thread that wrote it).
void seal_frame(char* frame);

// One frame as read: views into the reader's input or buffer, valid during the callback only.
// `unchecked_sha1`: the header's SHA1 of a push whose check the reader left to the receiver
// (FrameReader::defer_push_sha1), else none.
struct FrameView {
  std::uint32_t proto_id = 0;
  std::uint32_t serial = 0;
  std::string_view body;
  const Sha1Digest* unchecked_sha1 = nullptr;
};

// The fault of a frame whose body's SHA1 does not match its header, as FrameReader::error() names
// it (for a receiver that checks a frame after the reader).
std::string sha1_mismatch_error(std::uint32_t proto_id, std::uint32_t serial,
                                std::size_t body_size);

// The header's fields, read from kHeaderSize bytes (no checks).
struct FrameHeader {
  char flag[2] = {0, 0};
  std::uint32_t proto_id = 0;
  std::uint8_t format = 0;
  std::uint8_t version = 0;
  std::uint32_t serial = 0;
  std::uint32_t body_len = 0;
  Sha1Digest sha1{};
};
FrameHeader read_header(const std::uint8_t* header) noexcept;

// Cuts a byte stream into frames. Bytes may be fed in pieces of any size (one byte at a time reads
// exactly as whole frames do). The reader holds at most one incomplete frame and checks a header
// (flag, format, body length against its limit) before it allocates anything for the body. After
// the first fault (wrong flag, unsupported format, body above the limit, SHA1 mismatch) it stays
// failed: error() names the fault once, further input is ignored, and the connection must be
// closed. Not synchronised: one reader feeds it.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_body = kMaxBodyBytes, bool check_sha1 = true) noexcept
      : max_body_(max_body), check_sha1_(check_sha1) {}

  // Feeds bytes and calls on_frame with each complete frame, in order (the views are valid during
  // the call only). Returns false once the stream is faulty. If on_frame throws, the reader fails
  // and the exception propagates.
  bool feed(std::string_view bytes, const std::function<void(const FrameView&)>& on_frame);

  // With SHA1 checks on: pushes (a push protocol, or the push serial number) are handed on
  // unchecked with their header's SHA1 (FrameView::unchecked_sha1), for the receiver to check on
  // another thread and refuse as this reader would (sha1_mismatch_error); other frames are checked
  // here as before.
  void defer_push_sha1(bool on) noexcept { defer_push_sha1_ = on; }

  bool failed() const noexcept { return !error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  std::size_t max_body() const noexcept { return max_body_; }
  bool checks_sha1() const noexcept { return check_sha1_; }
  // Bytes received of the incomplete frame (its header counted once read) and the capacity
  // reserved for its body (tests, limits).
  std::size_t buffered() const noexcept {
    return (have_header_ ? kHeaderSize : header_fill_) + body_.size();
  }
  std::size_t buffer_capacity() const noexcept { return body_.capacity(); }

 private:
  bool fail(std::string message);
  // Validates the header in `h` (kHeaderSize bytes) and takes it as the current frame's.
  bool take_header(const std::uint8_t* h);
  // Checks and hands over the current frame whose body is `body`.
  bool deliver(std::string_view body, const std::function<void(const FrameView&)>& on_frame);

  std::size_t max_body_;
  bool check_sha1_;
  bool defer_push_sha1_ = false;
  std::array<std::uint8_t, kHeaderSize> header_buf_{};
  std::size_t header_fill_ = 0;  // header bytes held of a header cut by the input
  bool have_header_ = false;
  FrameHeader current_;
  std::vector<char> body_;  // body bytes held of the current frame, when cut by the input
  std::string error_;
};

}  // namespace futu::opend
