// Framing of the wire protocol: every frame is a 4-byte big-endian payload length followed by
// that many bytes of one encoded futu.wire.Frame. A length of zero or above the frame-size limit
// is a protocol error after which the connection must be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "futu/wire/result.hpp"
#include "futu_wire.pb.h"

namespace futu::wire {

inline constexpr std::size_t kFrameHeaderSize = 4;
// Largest payload a peer may send (the length prefix not counted).
inline constexpr std::size_t kMaxFrameSize = std::size_t{8} * 1024 * 1024;

// Appends one frame (length prefix and payload) to `out`, for batching several frames into one
// write. Fails, leaving `out` unchanged, when the encoded frame is empty or above kMaxFrameSize.
Status append_frame(std::string& out, const Frame& frame);
// One frame as bytes to write. std::length_error when the frame is above kMaxFrameSize.
std::string encode_frame(const Frame& frame);

// Parses one frame payload (without its length prefix).
Decoded<Frame> parse_frame(std::string_view payload);

// A frame payload read for dispatch without copying: a push's body and an answer's texts and
// table stay views into the payload (valid as long as it is); any other body is parsed into a
// Frame. read_frame accepts and refuses exactly the payloads parse_frame does, with its messages,
// but reads a push or an answer without protobuf messages and without copying its body: the
// body goes to a handler base (decode_push_table, decode_order_book) and the table to
// decode_table_bytes (through EncodedResponse for a caller on another thread).
class FrameView {
 public:
  struct PushView {
    PushKind kind = PUSH_KIND_UNSPECIFIED;
    std::uint64_t seq = 0;
    std::string_view body;
  };
  struct ResponseView {
    std::uint64_t serial = 0;
    std::int32_t ret = 0;
    std::string_view msg;
    std::string_view table;  // the encoded Table (empty: an empty table)
    std::optional<std::string_view> page_req_key;
  };

  FrameView() = default;

  Frame::BodyCase body_case() const noexcept { return case_; }
  // When body_case() is kPush.
  const PushView& push() const noexcept { return push_; }
  // When body_case() is kResponse.
  const ResponseView& response() const noexcept { return response_; }
  // Any other body (hello, hello_ack, request, error), parsed.
  const Frame& frame() const;

 private:
  friend Decoded<FrameView> read_frame(std::string_view payload);
  struct Parsed;  // a frame protobuf parsed, with the bytes the views point into

  // A push read as a view, the most frequent frame, made with its push in place (rather than over
  // a whole view cleared first and then moved).
  explicit FrameView(const PushView& push) : case_(Frame::kPush), push_(push) {}

  Frame::BodyCase case_ = Frame::BODY_NOT_SET;
  PushView push_;
  ResponseView response_;
  std::shared_ptr<const Parsed> parsed_;  // set unless the fast path read the frame
};

Decoded<FrameView> read_frame(std::string_view payload);

// Whether every length the encoding claims (of a text, a packed list, a nested message of `type`)
// fits inside its enclosing message. Checked before parsing, so that the parser never reserves
// memory by a length a peer claims but did not send.
bool lengths_fit(std::string_view bytes, const google::protobuf::Descriptor* type) noexcept;
// Parses a message of our schema from a peer's bytes: at most kMaxFrameSize bytes whose lengths
// fit (lengths_fit), then the protobuf parser. False when the bytes are not such a message.
bool parse_checked(std::string_view bytes, google::protobuf::Message& message);

// Cuts a byte stream into frame payloads. Bytes may be fed in chunks of any size (one byte at a
// time decodes exactly as whole frames do). The decoder buffers at most one incomplete frame and
// never reserves more than kFrameHeaderSize + its limit for it; a length is checked before any
// allocation. After the first error (zero length, length above the limit, unparsable payload) the
// decoder stays failed: error() tells why, further input is ignored, and the connection must be
// closed. Not synchronised: one reader feeds it.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_frame_size = kMaxFrameSize) noexcept
      : max_(max_frame_size) {}

  // Feeds bytes and calls on_payload with each complete payload, in order, without queueing (the
  // view is valid during the call only). Returns false once the stream is invalid. If on_payload
  // throws, the decoder fails and the exception propagates.
  bool feed(std::string_view bytes, const std::function<void(std::string_view)>& on_payload);

  // Feeds bytes, queueing the complete payloads for next_payload()/next(). Returns false once the
  // stream is invalid (payloads completed before the error stay queued).
  bool feed(std::string_view bytes);
  // The next queued payload, or none.
  std::optional<std::string> next_payload();
  // Parses the next queued payload into `frame` (payloads queued before an error still come out
  // first). NEED_MORE when none is queued and the stream is sound; ERROR when the payload does not
  // parse (the decoder then fails and drops the rest of the queue), or when none is queued and the
  // decoder has failed.
  enum class Next { FRAME, NEED_MORE, ERROR };
  Next next(Frame& frame);

  bool failed() const noexcept { return !error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  std::size_t max_frame_size() const noexcept { return max_; }
  // Bytes held of the incomplete frame, and the capacity reserved for them (tests, limits).
  std::size_t buffered() const noexcept { return partial_.size(); }
  std::size_t buffer_capacity() const noexcept { return partial_.capacity(); }
  std::size_t queued() const noexcept { return queue_.size(); }

 private:
  bool fail(std::string message);
  // Validates the header in `header` (4 bytes); sets expected_.
  bool take_header(const unsigned char* header);

  std::size_t max_;
  std::vector<char> partial_;  // header bytes, then payload bytes, of the incomplete frame
  std::size_t expected_ = 0;   // payload length of the incomplete frame once its header is in
  bool have_header_ = false;
  std::deque<std::string> queue_;
  std::string error_;
};

}  // namespace futu::wire
