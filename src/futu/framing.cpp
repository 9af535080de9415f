/*
 * Packs messages into frames, each a four-byte big-endian length followed by the payload, and cuts
 * a byte stream back into payloads. FrameDecoder alternates between awaiting a header and awaiting
 * a payload, tracked by have_header_, expected_ and partial_, so input may be split at any byte.
 * Payloads go to a callback or into queue_, which next_payload and next drain. A framing error is
 * final for feed, but payloads queued before it can still be read.
 */
#include "futu/wire/framing.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace futu::wire {

namespace {

std::string too_large_message(std::size_t size, std::size_t limit) {
  return "frame of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(limit) + " bytes";
}

// Writes the highest byte first: 300 becomes 00 00 01 2c. The narrowing to 32 bits relies on
// append_frame having checked the size.
void put_header(char* out, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  out[0] = static_cast<char>((n >> 24) & 0xff);
  out[1] = static_cast<char>((n >> 16) & 0xff);
  out[2] = static_cast<char>((n >> 8) & 0xff);
  out[3] = static_cast<char>(n & 0xff);
}

}  // namespace

// Both size checks come before the resize, so a refused frame leaves out unchanged and existing
// frames in it are kept.
Status append_frame(std::string& out, const Frame& frame) {
  // This call also caches the nested sizes that SerializeWithCachedSizesToArray uses below, so the
  // frame must not change in between.
  const std::size_t size = frame.ByteSizeLong();
  // A zero length is refused here because take_header treats it as an error on the receiving side.
  if (size == 0) return Failure{"frame without a body"};
  if (size > kMaxFrameSize) return Failure{too_large_message(size, kMaxFrameSize)};
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize + size);
  put_header(out.data() + start, size);
  auto* payload = reinterpret_cast<std::uint8_t*>(out.data() + start + kFrameHeaderSize);
  frame.SerializeWithCachedSizesToArray(payload);
  return {};
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  Status st = append_frame(out, frame);
  if (!st.ok()) throw std::length_error(st.error());
  return out;
}

// Fails on bytes that do not parse and also on a message that parses without setting a body known
// to this schema.
Decoded<Frame> parse_frame(std::string_view payload) {
  Frame frame;
  if (!parse_checked(payload, frame)) {
    return Failure{"unparsable frame of " + std::to_string(payload.size()) + " bytes"};
  }
  if (frame.body_case() == Frame::BODY_NOT_SET) {
    return Failure{"frame of " + std::to_string(payload.size()) + " bytes without a known body"};
  }
  return frame;
}

// Keeps the first message when called again. Returning false lets callers write "return
// fail(...)".
bool FrameDecoder::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  // Swapping with a temporary releases the buffer, which clear() would not. queue_ is left as it
  // is.
  std::vector<char>().swap(partial_);
  have_header_ = false;
  expected_ = 0;
  return false;
}

bool FrameDecoder::take_header(const unsigned char* h) {
  // The bytes are unsigned, so one of 0x80 or more cannot spread its sign bit into the others.
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                          (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (n == 0) return fail("frame of zero length");
  // The limit is checked before any payload is buffered, so an excessive length never leads to a
  // large reservation.
  if (n > max_) return fail(too_large_message(n, max_));
  expected_ = n;
  have_header_ = true;
  return true;
}

bool FrameDecoder::feed(std::string_view bytes,
                        const std::function<void(std::string_view)>& on_payload) {
  if (failed()) return false;
  try {
    while (!bytes.empty()) {
      if (!have_header_) {
        if (partial_.empty() && bytes.size() >= kFrameHeaderSize) {
          // Header straight from the input.
          if (!take_header(reinterpret_cast<const unsigned char*>(bytes.data()))) return false;
          bytes.remove_prefix(kFrameHeaderSize);
        } else {
          // partial_ collects the header here and the payload further down, so it has to be empty
          // at each change of state.
          const std::size_t take = std::min(kFrameHeaderSize - partial_.size(), bytes.size());
          partial_.insert(partial_.end(), bytes.data(), bytes.data() + take);
          bytes.remove_prefix(take);
          if (partial_.size() < kFrameHeaderSize) continue;
          const bool ok = take_header(reinterpret_cast<const unsigned char*>(partial_.data()));
          partial_.clear();
          if (!ok) return false;
        }
        continue;
      }
      // Payload of expected_ bytes; partial_ holds the part received so far.
      if (partial_.empty() && bytes.size() >= expected_) {
        const std::string_view payload = bytes.substr(0, expected_);
        bytes.remove_prefix(expected_);
        have_header_ = false;
        expected_ = 0;
        on_payload(payload);
        continue;
      }
      // With expected_ 1000, 300 bytes held and 900 arriving, 700 are taken and the other 200
      // begin the next frame.
      const std::size_t take = std::min(expected_ - partial_.size(), bytes.size());
      const std::size_t need = partial_.size() + take;
      if (need > partial_.capacity()) {
        // Grow geometrically, but never past this frame's length (itself within the limit).
        partial_.reserve(std::min(std::max(need, partial_.capacity() * 2), expected_));
      }
      partial_.insert(partial_.end(), bytes.data(), bytes.data() + take);
      bytes.remove_prefix(take);
      if (partial_.size() == expected_) {
        std::vector<char> payload;
        // Moving the bytes out leaves the decoder ready for a new header before the callback runs.
        payload.swap(partial_);
        have_header_ = false;
        expected_ = 0;
        on_payload(std::string_view(payload.data(), payload.size()));
      }
    }
  } catch (const std::exception& e) {
    // The decoder is marked failed before the exception goes on, so later calls do not resume in
    // mid-stream.
    fail(std::string("frame handling failed: ") + e.what());
    throw;
  } catch (...) {
    fail("frame handling failed");
    throw;
  }
  return true;
}

bool FrameDecoder::feed(std::string_view bytes) {
  // The queue needs its own copy because the view ends with the callback.
  return feed(bytes, [this](std::string_view payload) { queue_.emplace_back(payload); });
}

// An empty result means only that nothing is queued; it does not tell waiting from failure.
std::optional<std::string> FrameDecoder::next_payload() {
  if (queue_.empty()) return std::nullopt;
  std::string out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

FrameDecoder::Next FrameDecoder::next(Frame& frame) {
  // Queued payloads are handed out before an earlier feed error is reported.
  if (queue_.empty()) return failed() ? Next::ERROR : Next::NEED_MORE;
  std::string payload = std::move(queue_.front());
  queue_.pop_front();
  if (payload.size() > max_ || !parse_checked(payload, frame)) {
    // Later payloads are dropped so that the following call reports ERROR instead of skipping past
    // the bad frame.
    queue_.clear();
    fail("unparsable frame of " + std::to_string(payload.size()) + " bytes");
    return Next::ERROR;
  }
  if (frame.body_case() == Frame::BODY_NOT_SET) {
    queue_.clear();
    fail("frame of " + std::to_string(payload.size()) + " bytes without a known body");
    return Next::ERROR;
  }
  return Next::FRAME;
}

}  // namespace futu::wire
