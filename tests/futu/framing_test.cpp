/*
 * Checks the length-prefixed framing of messages from both ends. Frames are built, encoded behind
 * a four-byte length, fed to a decoder in pieces of chosen sizes, and what comes out is compared
 * with what went in. Feeding only cuts the byte stream by its lengths; payloads are parsed when a
 * frame is taken out, so a bad length fails in the feed and a bad payload fails later. A decoder
 * keeps its state between calls and stays failed after its first error, which is why the tests
 * start from a fresh one for each case.
 */
#include "futu/wire/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"

namespace {

namespace wire = futu::wire;

// The size is that of the push's body alone; kind and sequence number come on top, so the encoded
// frame is longer than body_size.
wire::Frame push_frame(std::uint64_t seq, std::size_t body_size) {
  return wire::frame_of(wire::make_push(futu::PushKind::ORDER, seq, std::string(body_size, 'b')));
}

// Writes the length by hand, apart from the encoder under test, so that tests can also claim
// lengths the encoder refuses. The casts keep the low eight bits: 300 is 0x012c and gives 00 00 01
// 2c.
std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

// A stream of frames of assorted sizes (one crossing 64 KiB) and its frames.
struct Stream {
  std::string bytes;
  std::vector<wire::Frame> frames;
};

// Pushes get sequence numbers 1 to 6, so a lost or swapped frame shows even between similar
// bodies.
Stream make_stream() {
  Stream s;
  const std::vector<std::size_t> sizes{0, 1, 10, 300, 70000, 5};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    s.frames.push_back(push_frame(i + 1, sizes[i]));
    EXPECT_TRUE(wire::append_frame(s.bytes, s.frames.back()).ok());
  }
  // A last frame with another kind of body, written by encode_frame where the others used
  // append_frame, so both ways of encoding feed one stream.
  s.frames.push_back(wire::make_hello(wire::QUOTE, "test"));
  s.bytes += wire::encode_frame(s.frames.back());
  return s;
}

// Stops at the first result other than FRAME. An error and an empty queue look alike from here, so
// callers that care must ask failed() or error() as well.
std::vector<wire::Frame> drain(wire::FrameDecoder& d) {
  std::vector<wire::Frame> out;
  wire::Frame f;
  while (d.next(f) == wire::FrameDecoder::Next::FRAME) out.push_back(f);
  return out;
}

void expect_frames(const std::vector<wire::Frame>& got, const std::vector<wire::Frame>& want) {
  // Must be fatal: the loop indexes both vectors by got's size. It leaves only this helper, and
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Protobuf messages have no operator==, so their serialized bytes stand for them.
    EXPECT_EQ(got[i].SerializeAsString(), want[i].SerializeAsString()) << "frame " << i;
  }
}

TEST(Framing, HeaderIsBigEndianLength) {
  // A body of 300 bytes makes the length need two bytes, so a wrong byte order cannot pass
  // unnoticed.
  const wire::Frame f = push_frame(1, 300);
  const std::string bytes = wire::encode_frame(f);
  ASSERT_EQ(bytes.size(), 4 + f.ByteSizeLong());
  EXPECT_EQ(bytes.substr(0, 4), header(static_cast<std::uint32_t>(f.ByteSizeLong())));
  auto back = wire::parse_frame(std::string_view(bytes).substr(4));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().push().seq(), 1u);
}

TEST(Framing, EncodingRefusesFramesAboveTheLimitAndEmptyFrames) {
  // The body alone fills the limit, and the fields around it push the frame over.
  const wire::Frame big = push_frame(1, wire::kMaxFrameSize);
  std::string out = "kept";
  const wire::Status st = wire::append_frame(out, big);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("exceeds the limit of 8388608 bytes"), std::string::npos) << st.error();
  // A refused append leaves the output as it was, so frames already collected in the string stay
  // usable.
  EXPECT_EQ(out, "kept");
  // encode_frame returns the bytes themselves and has no status to hand back, so it throws.
  EXPECT_THROW((void)wire::encode_frame(big), std::length_error);
  EXPECT_FALSE(wire::append_frame(out, wire::Frame{}).ok());
}

TEST(FrameDecoder, ChunkingDoesNotChangeWhatIsDecoded) {
  const Stream s = make_stream();
  // Chunks of 1, 2 and 3 bytes cut through the four-byte headers, and the first size delivers the
  // whole stream in one call.
  for (const std::size_t chunk : {s.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{3},
                                  std::size_t{5}, std::size_t{4096}, std::size_t{70003}}) {
    SCOPED_TRACE(chunk);
    wire::FrameDecoder d;
    for (std::size_t pos = 0; pos < s.bytes.size(); pos += chunk) {
      ASSERT_TRUE(d.feed(std::string_view(s.bytes).substr(pos, chunk))) << d.error();
      EXPECT_LE(d.buffer_capacity(), wire::kFrameHeaderSize + wire::kMaxFrameSize);
    }
    // Zero before anything was drained: complete frames have left the buffer for the queue, and
    // buffered() counts only an unfinished one.
    EXPECT_EQ(d.buffered(), 0u);
    expect_frames(drain(d), s.frames);
    EXPECT_FALSE(d.failed());
  }
}

TEST(FrameDecoder, CallbackFeedSeesPayloadsInOrder) {
  const Stream s = make_stream();
  wire::FrameDecoder d;
  std::vector<wire::Frame> got;
  // Receives the payload without its header. The assertion returns from the lambda only, so a bad
  // frame shows again as a missing one in the final comparison.
  const auto on_payload = [&](std::string_view p) {
    auto f = wire::parse_frame(p);
    ASSERT_TRUE(f.ok()) << f.error();
    got.push_back(f.value());
  };
  // Split inside the big frame and inside a header.
  ASSERT_TRUE(d.feed(std::string_view(s.bytes).substr(0, 40000), on_payload));
  ASSERT_TRUE(
      d.feed(std::string_view(s.bytes).substr(40000, s.bytes.size() - 40000 - 2), on_payload));
  ASSERT_TRUE(d.feed(std::string_view(s.bytes).substr(s.bytes.size() - 2), on_payload));
  expect_frames(got, s.frames);
  // Payloads handed to a callback are not queued as well.
  EXPECT_EQ(d.queued(), 0u);
}

TEST(FrameDecoder, OversizedLengthIsRejectedBeforeAllocating) {
  // One past the limit, and the largest length the header can hold, where adding the header's 4
  // bytes in 32 bits would wrap round to 3.
  for (const std::uint32_t n :
       {std::uint32_t{wire::kMaxFrameSize + 1}, std::uint32_t{0xffffffff}}) {
    wire::FrameDecoder d;
    // Header byte by byte, then a little payload.
    const std::string h = header(n);
    for (char c : h) d.feed(std::string_view(&c, 1));
    EXPECT_TRUE(d.failed());
    EXPECT_NE(d.error().find("exceeds the limit"), std::string::npos) << d.error();
    // The bound shows that the claimed length was not used to reserve memory.
    EXPECT_LE(d.buffer_capacity(), 64u);
    EXPECT_FALSE(d.feed(std::string(1000, 'x')));
    EXPECT_EQ(d.buffered(), 0u);
    wire::Frame f;
    EXPECT_EQ(d.next(f), wire::FrameDecoder::Next::ERROR);
  }
}

TEST(FrameDecoder, PartialFrameNeverReservesMoreThanItsLength) {
  wire::FrameDecoder d(1000);
  ASSERT_TRUE(d.feed(header(1000)));
  // Byte by byte is the hard case for growth: plain doubling from 512 would reach 1024, above the
  // 1004 allowed here.
  for (int i = 0; i < 999; ++i) {
    ASSERT_TRUE(d.feed("x"));
    ASSERT_LE(d.buffer_capacity(), 1000u + wire::kFrameHeaderSize);
  }
  EXPECT_EQ(d.buffered(), 999u);
  EXPECT_FALSE(d.feed("x" + header(1001)));  // last payload byte, then an oversized header
  EXPECT_EQ(d.queued(), 1u);                 // the complete frame before the error stays
  EXPECT_TRUE(d.failed());
  // Payloads completed before the error can still be taken, raw and unparsed.
  EXPECT_EQ(d.next_payload().value(), std::string(1000, 'x'));
}

TEST(FrameDecoder, ConfiguredLimitApplies) {
  wire::FrameDecoder d(16);
  // The limit is inclusive and counts the payload without its header.
  EXPECT_TRUE(d.feed(header(16) + std::string(16, 'a')));
  EXPECT_FALSE(d.feed(header(17)));
  EXPECT_EQ(d.error(), "frame of 17 bytes exceeds the limit of 16 bytes");
}

TEST(FrameDecoder, ZeroLengthIsAnError) {
  wire::FrameDecoder d;
  const std::string good = wire::encode_frame(push_frame(1, 3));
  EXPECT_FALSE(d.feed(good + header(0) + good));
  EXPECT_EQ(d.error(), "frame of zero length");
  // The frame before the error is delivered, nothing after it.
  EXPECT_EQ(drain(d).size(), 1u);
}

TEST(FrameDecoder, GarbagePayloadFailsTheDecoder) {
  wire::FrameDecoder d;
  const std::string good = wire::encode_frame(push_frame(1, 3));
  // The feed succeeds because the length is fine; the three bytes are looked at only when next()
  // reaches them.
  ASSERT_TRUE(d.feed(good + header(3) + "\xff\xff\xff" + good));
  wire::Frame f;
  EXPECT_EQ(d.next(f), wire::FrameDecoder::Next::FRAME);
  EXPECT_EQ(d.next(f), wire::FrameDecoder::Next::ERROR);
  EXPECT_TRUE(d.failed());
  EXPECT_NE(d.error().find("unparsable frame of 3 bytes"), std::string::npos) << d.error();
  // The error is final: the good frame behind the garbage is not delivered.
  EXPECT_EQ(d.next(f), wire::FrameDecoder::Next::ERROR);
  EXPECT_FALSE(d.feed(good));
}

TEST(FrameDecoder, PayloadWithoutABodyIsAnError) {
  // A valid message of an unknown field only: parses, but carries no known body.
  const std::string unknown_field = "\xf8\x07\x01";  // field 127, varint 1
  auto p = wire::parse_frame(unknown_field);
  EXPECT_FALSE(p.ok());
  wire::FrameDecoder d;
  ASSERT_TRUE(d.feed(header(3) + unknown_field));
  wire::Frame f;
  EXPECT_EQ(d.next(f), wire::FrameDecoder::Next::ERROR);
  EXPECT_NE(d.error().find("without a known body"), std::string::npos) << d.error();
}

TEST(FrameDecoder, ThrowingCallbackFailsTheDecoder) {
  wire::FrameDecoder d;
  const std::string good = wire::encode_frame(push_frame(1, 3));
  // The exception passes through feed() to the caller, and the decoder keeps its text as the
  // error.
  EXPECT_THROW(d.feed(good + good, [](std::string_view) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(d.failed());
  EXPECT_NE(d.error().find("boom"), std::string::npos);
}

}  // namespace

namespace {

// Protobuf's parser reserves by a text's claimed length when the enclosing message claims enough
// room; the pre-check refuses such claims before the parser sees them.
TEST(LengthsFit, ClaimsBeyondTheEnclosingMessageAreRefused) {
  const wire::Frame good = wire::frame_of(wire::make_push(futu::PushKind::ORDER, 1, "body"));
  const std::string bytes = good.SerializeAsString();
  EXPECT_TRUE(wire::lengths_fit(bytes, wire::Frame::descriptor()));
  EXPECT_TRUE(wire::parse_frame(bytes).ok());

  // Table{columns: Column{s: StringList{values: <claims 50 MB>}}}, each container claiming more
  // than it holds.
  const std::string bomb = std::string("\x12\xff\xff\xff\x7f", 5) +  // Table.columns, ~268 MB
                           std::string("\x22\xff\xff\xff\x7f", 5) +  // Column.s
                           std::string("\x0a\x80\xe1\xeb\x17", 5) +  // values, 50000000 bytes
                           "abc";
  // After the first tag and length only 13 bytes remain against a claim of 268435455. The inner
  // 50000000 would fit that false claim, so lengths have to be measured against the bytes really
  // there.
  EXPECT_FALSE(wire::lengths_fit(bomb, wire::Table::descriptor()));
  wire::Table t;
  EXPECT_FALSE(wire::parse_checked(bomb, t));
  futu::StockQuoteHandlerBase h;
  const auto r = h.on_recv_rsp(bomb);
  EXPECT_EQ(r.first, futu::RET_ERROR);

  // Truncated fields of every wire type.
  for (const std::string& cut :
       {std::string("\x08", 1), std::string("\x09\x01\x02", 3), std::string("\x0d\x01", 2),
        std::string("\x0a\x05\x01", 3), std::string("\x0b", 1), std::string("\x00", 1)}) {
    // In turn: a varint without its value, 2 of 8 fixed bytes, 1 of 4, 1 of 5 claimed bytes, a
    // group never closed, and field number 0.
    EXPECT_FALSE(wire::lengths_fit(cut, wire::Table::descriptor()));
  }
  // Unknown fields that fit are the parser's business.
  EXPECT_TRUE(wire::lengths_fit(std::string("\xfa\x07\x02zz", 5), wire::Table::descriptor()));
}

}  // namespace
