// The daemon protocol's frames byte for byte. The golden frames below were written by hand from
// the broker's field numbers and the wire format (tags, varints, little-endian doubles, the 44-byte
// header); the SHA1 digests were taken of those hand-written bodies. Our writer must produce
// exactly these bytes, and our reader and codecs must read them back to the values they encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using futu::ResultTable;
using futu::Value;

// The size is passed explicitly, so zero bytes inside a frame are kept; building the string from
// the pointer alone would stop at the first 0x00.
std::string bytes_of(const std::vector<std::uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
// Two lowercase digits and a space for each byte, the last one included, so an expected literal
// must end in a space. The loop variable is unsigned because a byte of 0x80 or more held in a
// signed char would shift to a negative index into kHex.
std::string hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
    out += ' ';
  }
  return out;
}

// clang-format off
// init_connect: proto 1001, serial 1, body 23 bytes
const std::vector<std::uint8_t> k_init_connect_header{
      0x46, 0x54, 0xe9, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x17, 0x00, 0x00, 0x00,
      // SHA1
      0x3e, 0x9c, 0x14, 0x5c, 0x60, 0x99, 0x98, 0xf8, 0xcd, 0x1e, 0x8a, 0x8e,
      0x2b, 0x91, 0x4e, 0x66, 0xbe, 0x98, 0x7a, 0xef,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// 0a 15 opens field 1 with 21 bytes. Inside, 08 64 is the client version 100, 12 02 the text "t1",
// and 18 01 the notify flag. The -1 in field 4 takes ten varint bytes (nine ff, then 01), because
// a negative int32 is sign-extended to 64 bits before encoding. 28 00 shows that a zero which was
// set is still written.
const std::vector<std::uint8_t> k_init_connect_body{
      0x0a, 0x15, 0x08, 0x64, 0x12, 0x02, 0x74, 0x31, 0x18, 0x01, 0x20, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x28, 0x00};
// keep_alive: proto 1004, serial 2, body 8 bytes
const std::vector<std::uint8_t> k_keep_alive_header{
      0x46, 0x54, 0xec, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x08, 0x00, 0x00, 0x00,
      // SHA1
      0xa5, 0x74, 0x90, 0x4e, 0x7c, 0x77, 0x8a, 0xf7, 0xb8, 0x4d, 0x66, 0xbe,
      0xbd, 0xfd, 0xa3, 0xc5, 0x55, 0x3a, 0x55, 0x58,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The varint 80 e2 cf aa 06 gives seven bits a byte, lowest first: 0 + 98·2^7 + 79·2^14 + 42·2^21
// + 6·2^28 = 1700000000.
const std::vector<std::uint8_t> k_keep_alive_body{
      0x0a, 0x06, 0x08, 0x80, 0xe2, 0xcf, 0xaa, 0x06};
// qot_sub: proto 3001, serial 3, body 23 bytes
const std::vector<std::uint8_t> k_qot_sub_header{
      0x46, 0x54, 0xb9, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
      0x17, 0x00, 0x00, 0x00,
      // SHA1
      0x90, 0x07, 0xc0, 0xcd, 0x75, 0x21, 0x09, 0xfa, 0xfc, 0xb5, 0xe3, 0x8e,
      0xfa, 0x33, 0x27, 0x6c, 0x36, 0xc5, 0xef, 0x5a,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// HK.00700 is split on the wire: 08 01 carries the market as number 1, and 12 05 the five
// characters "00700" without the prefix. The subtype is written as 10 01, a plain varint under its
// own tag, so the repeated field is not packed.
const std::vector<std::uint8_t> k_qot_sub_body{
      0x0a, 0x15, 0x0a, 0x09, 0x08, 0x01, 0x12, 0x05, 0x30, 0x30, 0x37, 0x30,
      0x30, 0x10, 0x01, 0x18, 0x01, 0x20, 0x01, 0x30, 0x01, 0x40, 0x00};
// update_basic_qot: proto 3005, serial 0, body 136 bytes
const std::vector<std::uint8_t> k_update_basic_qot_header{
      0x46, 0x54, 0xbd, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x88, 0x00, 0x00, 0x00,
      // SHA1
      0x56, 0x47, 0x17, 0x05, 0xa3, 0xde, 0x35, 0x15, 0x31, 0x73, 0x1b, 0x03,
      0x51, 0x3b, 0x80, 0x62, 0x07, 0xe8, 0xbd, 0xbb,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// 08 00 is the leading zero field, 22 83 01 opens field 4 with 131 bytes, and 0a 80 01 opens the
// quote with 128. Date and time travel as one 23-character string. The prices stand in another
// order than in quote_table: 352, 348, 347.5, 350.5, 349. The volume is the varint 87 ad 4b: 7 +
// 45·2^7 + 75·2^14 = 1234567. The empty string in field 3 has no column in the table.
const std::vector<std::uint8_t> k_update_basic_qot_body{
      0x08, 0x00, 0x22, 0x83, 0x01, 0x0a, 0x80, 0x01, 0x0a, 0x09, 0x08, 0x01,
      0x12, 0x05, 0x30, 0x30, 0x37, 0x30, 0x30, 0x10, 0x00, 0x1a, 0x00, 0x21,
      0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xc9, 0x3f, 0x2a, 0x17, 0x32, 0x30,
      0x32, 0x34, 0x2d, 0x30, 0x35, 0x2d, 0x30, 0x32, 0x20, 0x31, 0x30, 0x3a,
      0x30, 0x30, 0x3a, 0x30, 0x31, 0x2e, 0x35, 0x30, 0x30, 0x31, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x76, 0x40, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xc0, 0x75, 0x40, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb8, 0x75, 0x40,
      0x49, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe8, 0x75, 0x40, 0x51, 0x00, 0x00,
      0x00, 0x00, 0x00, 0xd0, 0x75, 0x40, 0x58, 0x87, 0xad, 0x4b, 0x61, 0x00,
      0x00, 0x00, 0x80, 0x74, 0xd2, 0xba, 0x41, 0x69, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xd0, 0x3f, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf4,
      0x3f, 0xa8, 0x01, 0x01};
// unlock_trade: proto 2005, serial 4, body 38 bytes
const std::vector<std::uint8_t> k_unlock_trade_header{
      0x46, 0x54, 0xd5, 0x07, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
      0x26, 0x00, 0x00, 0x00,
      // SHA1
      0x78, 0xcf, 0x61, 0x55, 0x92, 0xfc, 0xd2, 0xe1, 0xcb, 0xd9, 0xb3, 0x9e,
      0xe0, 0xe8, 0x0f, 0x42, 0x3a, 0xfa, 0xb7, 0x05,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The digest travels as 32 characters of hex text (length byte 0x20), not as 16 raw bytes, which
// is why the body has 38 bytes.
const std::vector<std::uint8_t> k_unlock_trade_body{
      0x0a, 0x24, 0x08, 0x01, 0x12, 0x20, 0x65, 0x31, 0x30, 0x61, 0x64, 0x63,
      0x33, 0x39, 0x34, 0x39, 0x62, 0x61, 0x35, 0x39, 0x61, 0x62, 0x62, 0x65,
      0x35, 0x36, 0x65, 0x30, 0x35, 0x37, 0x66, 0x32, 0x30, 0x66, 0x38, 0x38,
      0x33, 0x65};
// place_order: proto 2202, serial 5, body 53 bytes
const std::vector<std::uint8_t> k_place_order_header{
      0x46, 0x54, 0x9a, 0x08, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
      0x35, 0x00, 0x00, 0x00,
      // SHA1
      0xe6, 0xd7, 0x37, 0x76, 0x27, 0xc2, 0xe1, 0xc8, 0x4e, 0x3b, 0x4e, 0x59,
      0xbb, 0xc4, 0x9b, 0x14, 0x1f, 0xd1, 0x60, 0x83,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The nested message 08 07 10 05 is the packet ID, connection 7 and serial 5. The next one is the
// trade header, whose account e9 07 reads 105 + 7·128 = 1001. The quantity 100.0 (tag 31) comes
// before the price 350.5 (tag 39), and the remark closes the body.
const std::vector<std::uint8_t> k_place_order_body{
      0x0a, 0x33, 0x0a, 0x04, 0x08, 0x07, 0x10, 0x05, 0x12, 0x07, 0x08, 0x01,
      0x10, 0xe9, 0x07, 0x18, 0x01, 0x18, 0x01, 0x20, 0x01, 0x2a, 0x05, 0x30,
      0x30, 0x37, 0x30, 0x30, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59,
      0x40, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe8, 0x75, 0x40, 0x50, 0x01,
      0x5a, 0x03, 0x6b, 0x2d, 0x31};
// update_order: proto 2208, serial 0, body 136 bytes
const std::vector<std::uint8_t> k_update_order_header{
      0x46, 0x54, 0xa0, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x88, 0x00, 0x00, 0x00,
      // SHA1
      0xac, 0xd2, 0x30, 0xd7, 0xd2, 0x92, 0x69, 0xa7, 0x5c, 0x6e, 0x98, 0x19,
      0x96, 0x6f, 0xb2, 0x77, 0x2b, 0xd7, 0x3c, 0x6e,
      // reserved
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The push holds the trade header (0a 07) and then the order (12 78, 120 bytes). The order ID
// appears twice: as the varint b9 60, 57 + 96·128 = 12345, and as the text "12345". The remark is
// field 18, so its tag needs two bytes, 92 01.
const std::vector<std::uint8_t> k_update_order_body{
      0x08, 0x00, 0x22, 0x83, 0x01, 0x0a, 0x07, 0x08, 0x01, 0x10, 0xe9, 0x07,
      0x18, 0x01, 0x12, 0x78, 0x08, 0x01, 0x10, 0x01, 0x18, 0x05, 0x20, 0xb9,
      0x60, 0x2a, 0x05, 0x31, 0x32, 0x33, 0x34, 0x35, 0x32, 0x05, 0x30, 0x30,
      0x37, 0x30, 0x30, 0x3a, 0x07, 0x54, 0x65, 0x6e, 0x63, 0x65, 0x6e, 0x74,
      0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40, 0x49, 0x00, 0x00,
      0x00, 0x00, 0x00, 0xe8, 0x75, 0x40, 0x52, 0x13, 0x32, 0x30, 0x32, 0x34,
      0x2d, 0x30, 0x35, 0x2d, 0x30, 0x32, 0x20, 0x31, 0x30, 0x3a, 0x30, 0x30,
      0x3a, 0x30, 0x30, 0x5a, 0x13, 0x32, 0x30, 0x32, 0x34, 0x2d, 0x30, 0x35,
      0x2d, 0x30, 0x32, 0x20, 0x31, 0x30, 0x3a, 0x30, 0x30, 0x3a, 0x30, 0x31,
      0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x72, 0x00, 0x78, 0x01, 0x92, 0x01,
      0x03, 0x6b, 0x2d, 0x31};
// clang-format on

struct Golden {
  // Both numbers repeat what the header bytes say, little-endian: the ID in bytes 2 to 5 (e9 03 00
  // 00 is 1001) and the serial in bytes 8 to 11. They are handed to our writer and compared with
  // what our reader finds, so they must agree with the header array.
  std::uint32_t proto_id;
  std::uint32_t serial;
  std::string frame;  // header + body
  std::string body;
};

// Only joins the two arrays; the length and SHA1 in the header are taken as they stand. Whoever
// changes a body array must also change these two in its header by hand.
Golden golden(std::uint32_t proto_id, std::uint32_t serial, const std::vector<std::uint8_t>& header,
              const std::vector<std::uint8_t>& body) {
  return {proto_id, serial, bytes_of(header) + bytes_of(body), bytes_of(body)};
}

// Our frame of this body, and a check that it is the golden frame byte for byte.
void expect_written(const Golden& g, const std::string& body) {
  // append_frame adds to the end of its string, so this one starts empty. The comparison goes
  // through hex to make a failure show readable bytes.
  std::string out;
  opend::append_frame(out, g.proto_id, g.serial, body);
  EXPECT_EQ(hex(out), hex(g.frame));
}

// The golden frame read back: one frame with its ID, serial and body.
opend::FrameView read_one(const Golden& g, std::string& body_copy) {
  // A reader built without arguments checks the SHA1, so reading a golden frame also tests the
  // digest in its header.
  opend::FrameReader reader;
  int frames = 0;
  opend::FrameView got;
  EXPECT_TRUE(reader.feed(g.frame, [&](const opend::FrameView& f) {
    ++frames;
    got = f;
    // The body is copied inside the callback because the reader is local to this function: a view
    // into its buffer would not outlive the return. Callers should use body_copy, not the body of
    // the returned view.
    body_copy = std::string(f.body);
  })) << reader.error();
  // The result of feed alone is not enough, since it is also true when the input ends in the
  // middle of a frame.
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(got.proto_id, g.proto_id);
  EXPECT_EQ(got.serial, g.serial);
  EXPECT_EQ(hex(body_copy), hex(g.body));
  return got;
}

// Serves both as the input of the encoder and as the expected result of the decoder.
ResultTable quote_table() {
  ResultTable t;
  for (const auto& c : futu::kQuoteColumns) t.add_column(std::string(c.name), {});
  // Values are matched to columns by position, so they must follow the order of kQuoteColumns. A
  // column added there needs a value here, and a look at the golden body.
  t.add_row({Value("HK.00700"), Value("2024-05-02"), Value("10:00:01.500"), Value(350.5),
             Value(348.0), Value(352.0), Value(347.5), Value(349.0), Value(1234567), Value(4.5e8),
             Value(0.25), Value(1.25), Value(false), Value(0.2), Value("NORMAL")});
  return t;
}

// The remark is not among kOrderColumns and is added as a last column, so its value must stay last
// in the row. As with the quotes, the same table is encoded and then expected back.
ResultTable order_table() {
  std::vector<std::string> names;
  for (const auto& c : futu::kOrderColumns) names.emplace_back(c.name);
  names.emplace_back("remark");
  ResultTable t(names);
  t.add_row({Value("BUY"), Value("NORMAL"), Value("SUBMITTED"), Value("12345"), Value("HK.00700"),
             Value("Tencent"), Value(100.0), Value(350.5), Value("2024-05-02 10:00:00"),
             Value("2024-05-02 10:00:01"), Value(0.0), Value(0.0), Value(""), Value("REAL"),
             Value("k-1")});
  return t;
}

TEST(GoldenFrames, InitConnectRequest) {
  // The ID and serial given here must be those of the header array, as in the tests that follow.
  const Golden g = golden(1001, 1, k_init_connect_header, k_init_connect_body);
  expect_written(
      g, opend::encode_request<pb::init_connect::Request>(opend::make_init_connect("t1", true)));
  std::string body;
  read_one(g, body);
  auto c2s = opend::decode_request<pb::init_connect::Request>(body, "InitConnect");
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  EXPECT_EQ(c2s->clientver(), opend::kClientVersion);
  EXPECT_EQ(c2s->clientid(), "t1");
  EXPECT_TRUE(c2s->recvnotify());
  // Checks that the ten-byte varint comes back as a negative number and not as a large positive
  // one.
  EXPECT_EQ(c2s->packetencalgo(), -1);
  EXPECT_EQ(c2s->pushprotofmt(), 0);
}

TEST(GoldenFrames, KeepAliveRequest) {
  const Golden g = golden(1004, 2, k_keep_alive_header, k_keep_alive_body);
  expect_written(
      g, opend::encode_request<pb::keep_alive::Request>(opend::make_keep_alive(1700000000)));
  std::string body;
  read_one(g, body);
  auto c2s = opend::decode_request<pb::keep_alive::Request>(body, "KeepAlive");
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  EXPECT_EQ(c2s->time(), 1700000000);
}

TEST(GoldenFrames, QotSubRequest) {
  const Golden g = golden(3001, 3, k_qot_sub_header, k_qot_sub_body);
  // Just the codes and subtypes are set. The flags that follow them in the golden body come from
  // defaults, so changing such a default changes the bytes and breaks this test.
  opend::SubscribeRequest req;
  req.codes = {"HK.00700"};
  req.subtypes = {futu::SubType::QUOTE};
  auto c2s = opend::to_wire(req);
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  expect_written(g, opend::encode_request<pb::qot_sub::Request>(*c2s));
  std::string body;
  read_one(g, body);
  auto back = opend::decode_request<pb::qot_sub::Request>(body, "Qot_Sub");
  ASSERT_TRUE(back.ok()) << back.error();
  auto decoded = opend::from_wire(*back);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // Compares the whole request, so the fields left at their defaults must survive the way to the
  // wire and back too.
  EXPECT_EQ(*decoded, req);
}

TEST(GoldenFrames, BasicQuotePush) {
  // The header array holds serial 0, so this test also pins kPushSerialNo to 0.
  const Golden g =
      golden(3005, opend::kPushSerialNo, k_update_basic_qot_header, k_update_basic_qot_body);
  // The push encoder returns the complete body, outer message included, so it goes into the frame
  // without encode_request.
  auto body = opend::encode_quote_push(quote_table());
  ASSERT_TRUE(body.ok()) << body.error();
  expect_written(g, *body);
  std::string read;
  read_one(g, read);
  auto t = opend::decode_quote_push(read);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, quote_table());
}

TEST(GoldenFrames, UnlockTradeRequest) {
  const Golden g = golden(2005, 4, k_unlock_trade_header, k_unlock_trade_body);
  // Pins the digest on its own first, so that a fault in MD5 can be told from one in the message
  // built around it.
  EXPECT_EQ(opend::md5_hex("123456"), "e10adc3949ba59abbe56e057f20f883e");
  expect_written(g, opend::encode_request<pb::trd_unlock_trade::Request>(
                        opend::make_unlock_request("123456")));
  std::string body;
  read_one(g, body);
  auto c2s = opend::decode_request<pb::trd_unlock_trade::Request>(body, "Trd_UnlockTrade");
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  EXPECT_TRUE(c2s->unlock());
  EXPECT_EQ(c2s->pwdmd5(), "e10adc3949ba59abbe56e057f20f883e");
}

TEST(GoldenFrames, PlaceOrderRequestWithPacketIdAndHeader) {
  const Golden g = golden(2202, 5, k_place_order_header, k_place_order_body);
  opend::PlaceOrderRequest req;
  // The values go by position, price first and then quantity. Both are doubles, so swapping them
  // would still compile; the golden bytes would show it.
  req.args = {
      350.5, 100.0, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::REAL};
  req.remark = "k-1";
  const auto header = opend::make_trd_header(futu::TrdEnv::REAL, 1001, 1);
  // 7 is the connection ID and 5 the serial of the packet ID. The frame carries the same serial 5
  // in its header.
  auto c2s = opend::to_wire(req, header, 7, 5);
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  expect_written(g, opend::encode_request<pb::trd_place_order::Request>(*c2s));
  std::string body;
  read_one(g, body);
  auto back = opend::decode_request<pb::trd_place_order::Request>(body, "Trd_PlaceOrder");
  ASSERT_TRUE(back.ok()) << back.error();
  // The packet ID and trade header are checked here because the request that from_wire returns is
  // compared with req, which holds neither.
  EXPECT_EQ(back->packetid().connid(), 7u);
  EXPECT_EQ(back->packetid().serialno(), 5u);
  EXPECT_EQ(back->header().accid(), 1001u);
  auto decoded = opend::from_wire(*back);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, req);
}

TEST(GoldenFrames, OrderPush) {
  const Golden g = golden(2208, opend::kPushSerialNo, k_update_order_header, k_update_order_body);
  // The account 1001 goes into the push through this header. The decoded table has no column for
  // it, so the comparison of the bytes is what covers it.
  const auto header = opend::make_trd_header(futu::TrdEnv::REAL, 1001, 1);
  auto body = opend::encode_order_push(header, order_table());
  ASSERT_TRUE(body.ok()) << body.error();
  expect_written(g, *body);
  std::string read;
  read_one(g, read);
  auto t = opend::decode_order_push(read);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, order_table());
}

// ---- Digests -----------------------------------------------------------------------------------

TEST(Digests, KnownVectors) {
  // sha1 returns raw bytes and md5_hex returns text, hence the conversion here and not below.
  // These fixed values do not depend on any other implementation being right.
  const auto d = opend::sha1("abc");
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(d.data()), d.size())),
            "a9 99 3e 36 47 06 81 6a ba 3e 25 71 78 50 c2 6c 9c d0 d8 9d ");
  // Empty input is a valid message: the padding alone fills the one block that is hashed.
  EXPECT_EQ(opend::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(opend::md5_hex("123456"), "e10adc3949ba59abbe56e057f20f883e");
}

// The digest of every length around the block and padding boundaries (55/56 and 63/64 bytes
// change how the length is padded), and of long messages, equals OpenSSL's; where the processor
// has SHA instructions this holds the instructions' path to it.
TEST(Digests, EqualOpenSslAtEveryLength) {
  std::string bytes(70'000, '\0');
  // A xorshift generator with a fixed seed gives the same bytes on each run, so a failing length
  // can be repeated. The seed must not be zero, because shifts and XORs would keep the state at
  // zero and the text would be constant.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  // Padding takes one marker byte and eight length bytes: 55 + 1 + 8 = 64 still fits one block,
  // while 56 needs a second. Going up to 1100 repeats these boundaries after up to 16 whole
  // blocks.
  for (std::size_t n = 0; n <= 1100; ++n) {
    // At offsets 0 and 3: the blocks are read where they lie, aligned or not.
    for (std::size_t at : {std::size_t{0}, std::size_t{3}}) {
      const std::string_view m(bytes.data() + at, n);
      // ASSERT stops at the first mismatch; otherwise a broken digest could report up to 2202
      // failures.
      ASSERT_EQ(opend::sha1(m), opend::sha1_openssl(m)) << n << " bytes at offset " << at;
    }
  }
  // 4095 leaves 63 bytes after the last whole block and 4096 leaves none; the other two end inside
  // a block. 69'999 must stay within the 70'000 bytes made above.
  for (std::size_t n : {4'095, 4'096, 55'000, 69'999}) {
    const std::string_view m(bytes.data(), n);
    ASSERT_EQ(opend::sha1(m), opend::sha1_openssl(m)) << n << " bytes";
  }
}

// A frame sealed later has the bytes of one written with its SHA1, and only the SHA1 is missing
// before: the reader refuses it unsealed, with the mismatch named.
TEST(Digests, SealedFrameEqualsFrameWrittenWithItsSha1) {
  // The empty body is included because its frame carries a digest too, and the reader must check
  // it rather than skip it.
  for (std::string_view body : {std::string_view{}, std::string_view("x"),
                                std::string_view("a body of a push frame, some bytes long")}) {
    SCOPED_TRACE(std::string(body));
    std::string whole;
    opend::append_frame(whole, 3005, opend::kPushSerialNo, body);
    std::string later = whole;
    // Clears exactly the 20 digest bytes, which end where the reserved bytes begin; the length in
    // the header stays in place.
    std::fill(later.begin() + opend::kOffSha1, later.begin() + opend::kOffReserved, '\0');
    // A new reader for each body, since one that has failed refuses later input.
    opend::FrameReader reader;
    EXPECT_FALSE(reader.feed(later, [](const opend::FrameView&) {}));
    EXPECT_NE(reader.error().find("SHA1 does not match"), std::string::npos) << reader.error();
    // seal_frame gets just a pointer, so it has to take the body's length from the header. The
    // header and the whole body must therefore be in place before the call.
    opend::seal_frame(later.data());
    EXPECT_EQ(later, whole);
  }
}

// ---- Reader faults and cuts --------------------------------------------------------------------

std::string frame_of(std::uint32_t id, std::uint32_t serial, std::string_view body) {
  // These frames come from our own writer, so the reader tests below lean on the golden tests to
  // show that the writer is right.
  std::string out;
  opend::append_frame(out, id, serial, body);
  return out;
}

// Keeps what a reader delivers, in order of arrival. Bodies are stored as copies, so they can be
// compared after feed has returned.
struct Collected {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> serials;
  std::vector<std::string> bodies;
  auto sink() {
    // The callback captures this, so the object must stay alive and in place for as long as a
    // reader may call it.
    return [this](const opend::FrameView& f) {
      ids.push_back(f.proto_id);
      serials.push_back(f.serial);
      bodies.emplace_back(f.body);
    };
  }
};

TEST(FrameReader, FramesFedOneByteAtATimeOrTogetherReadTheSame) {
  // The empty body in the middle matters when bytes come singly: that frame is complete with the
  // last header byte, with no body byte to trigger its delivery. The length 300 (2c 01) needs more
  // than one byte of the length field.
  const std::string stream = frame_of(3005, 0, "first body") + frame_of(1004, 9, "") +
                             frame_of(2208, 0, std::string(300, 'x'));
  Collected whole, bytes;
  opend::FrameReader a, b;
  ASSERT_TRUE(a.feed(stream, whole.sink())) << a.error();
  // The view points at the loop's own copy of the byte, which is gone in the next round, so the
  // reader must have copied what it still needs.
  for (char c : stream) ASSERT_TRUE(b.feed(std::string_view(&c, 1), bytes.sink())) << b.error();
  EXPECT_EQ(whole.ids, (std::vector<std::uint32_t>{3005, 1004, 2208}));
  EXPECT_EQ(whole.serials, (std::vector<std::uint32_t>{0, 9, 0}));
  EXPECT_EQ(whole.bodies, (std::vector<std::string>{"first body", "", std::string(300, 'x')}));
  EXPECT_EQ(bytes.ids, whole.ids);
  EXPECT_EQ(bytes.bodies, whole.bodies);
  EXPECT_EQ(b.buffered(), 0u);
}

TEST(FrameReader, TwoFramesInOneReadAndAPartialThird) {
  const std::string third = frame_of(3007, 0, "tail of the stream");
  // 50 bytes of the third frame are its 44-byte header and the first 6 of 18 body bytes. They
  // count as buffered, header included, until the remaining 12 arrive.
  const std::string stream = frame_of(1, 1, "a") + frame_of(2, 2, "b") + third.substr(0, 50);
  Collected got;
  opend::FrameReader r;
  ASSERT_TRUE(r.feed(stream, got.sink()));
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.buffered(), 50u);
  ASSERT_TRUE(r.feed(third.substr(50), got.sink()));
  EXPECT_EQ(got.bodies.back(), "tail of the stream");
}

TEST(FrameReader, HeaderFaultsFailOnceWithAClearMessage) {
  const std::string good = frame_of(3005, 0, "body bytes");
  struct Case {
    std::string name;
    std::string stream;
    std::string message_start;
  };
  std::string bad_flag = good;
  bad_flag[0] = 'X';
  std::string json = good;
  // The SHA1 covers the body and not the header, so it still matches here and the format byte is
  // the sole fault.
  json[opend::kOffFormat] = 1;
  std::string bad_sha = good;
  bad_sha[opend::kOffSha1] ^= 0x01;
  std::string bad_body = good;
  // Turns the final 's' into 'S'. The length stays the same, so nothing but the digest can reveal
  // the change.
  bad_body.back() ^= 0x20;
  const std::vector<Case> cases{
      {"wrong flag", bad_flag, "frame header: start flag \"XT\" is not \"FT\""},
      {"JSON format", json,
       "frame header of Qot_UpdateBasicQot (3005), serial 0: body format 1 (JSON) is not "
       "supported"},
      {"digest changed", bad_sha,
       "frame of Qot_UpdateBasicQot (3005), serial 0: the body's SHA1 does not match the header"},
      {"body changed", bad_body,
       "frame of Qot_UpdateBasicQot (3005), serial 0: the body's SHA1 does not match the header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opend::FrameReader r;
    int frames = 0;
    // A good frame follows the faulty one to show that the reader does not skip ahead and resume:
    // no frame is delivered.
    EXPECT_FALSE(r.feed(c.stream + good, [&](const opend::FrameView&) { ++frames; }));
    EXPECT_EQ(frames, 0);
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
    // Failed for good: later input is ignored and the message stays the first one.
    const std::string first = r.error();
    EXPECT_FALSE(r.feed(good, [&](const opend::FrameView&) { ++frames; }));
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(r.error(), first);
  }
}

TEST(FrameReader, OversizedBodyIsRefusedFromTheHeaderBeforeAllocating) {
  std::string header = frame_of(3005, 0, "").substr(0, opend::kHeaderSize);
  const std::uint32_t huge = 0xfffffff0u;
  // Writes the length little-endian, lowest byte first: f0 ff ff ff, which reads back as
  // 4294967280.
  for (int i = 0; i < 4; ++i) {
    header[opend::kOffBodyLen + static_cast<std::size_t>(i)] =
        static_cast<char>((huge >> (8 * i)) & 0xff);
  }
  // The first argument is the largest body accepted, the second turns the SHA1 check on.
  opend::FrameReader r(1024, true);
  EXPECT_FALSE(r.feed(header + "some body bytes", [](const opend::FrameView&) {}));
  EXPECT_EQ(r.error(),
            "frame header of Qot_UpdateBasicQot (3005), serial 0: body of 4294967280 bytes exceeds "
            "the limit of 1024 bytes");
  // Zero capacity shows that neither the announced length nor the body bytes that came along led
  // to an allocation.
  EXPECT_EQ(r.buffer_capacity(), 0u);

  // At the limit exactly: accepted.
  opend::FrameReader at_limit(16, true);
  int frames = 0;
  EXPECT_TRUE(at_limit.feed(frame_of(1, 1, std::string(16, 'a')),
                            [&](const opend::FrameView&) { ++frames; }));
  EXPECT_EQ(frames, 1);
  // A body cut by the input reserves no more than its own length.
  opend::FrameReader cut(1 << 20, true);
  // The frame has 1044 bytes and 100 are fed: the header and 56 body bytes. The capacity must stay
  // within this body's 1000 bytes, far below the reader's limit of 1048576.
  const std::string f = frame_of(1, 1, std::string(1000, 'b'));
  ASSERT_TRUE(cut.feed(f.substr(0, 100), [](const opend::FrameView&) {}));
  EXPECT_LE(cut.buffer_capacity(), 1000u);
}

TEST(FrameReader, Sha1CheckOffAcceptsAWrongDigest) {
  std::string f = frame_of(3005, 0, "body");
  f[opend::kOffSha1] ^= 0x55;
  // The limit is passed just to reach the second argument, which turns the digest check off.
  opend::FrameReader r(opend::kMaxBodyBytes, false);
  Collected got;
  EXPECT_TRUE(r.feed(f, got.sink())) << r.error();
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"body"}));
}

TEST(FrameReader, AnyProtocolVersionByteIsRead) {
  std::string f = frame_of(1004, 3, "x");
  // The version byte lies outside the digested body, so the frame needs no new SHA1 after this
  // change.
  f[opend::kOffVersion] = 7;
  opend::FrameReader r;
  Collected got;
  EXPECT_TRUE(r.feed(f, got.sink())) << r.error();
  EXPECT_EQ(got.ids, (std::vector<std::uint32_t>{1004}));
}

TEST(FrameReader, AThrowingCallbackFailsTheReader) {
  opend::FrameReader r;
  // The exception must reach the caller of feed and also leave the reader failed, with the
  // exception's text kept in its error.
  EXPECT_THROW(r.feed(frame_of(1, 1, "a"),
                      [](const opend::FrameView&) { throw std::runtime_error("handler broke"); }),
               std::runtime_error);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error(), "frame handling failed: handler broke");
}

TEST(Protocol, NamesAndPushes) {
  // Names can be looked up by plain number or by ProtoId. An unknown number gives a text that
  // contains it, so messages can still say which one arrived.
  EXPECT_EQ(opend::proto_name(3001), "Qot_Sub");
  EXPECT_EQ(opend::proto_name(opend::ProtoId::Trd_UpdateOrderFill), "Trd_UpdateOrderFill");
  EXPECT_EQ(opend::proto_name(9999), "unknown protocol 9999");
  for (std::uint32_t id : {1003u, 3005u, 3007u, 3013u, 2208u, 2218u})
    EXPECT_TRUE(opend::is_push(id)) << id;
  // Requests, and the unknown 9999, must not count as pushes.
  for (std::uint32_t id : {1001u, 1004u, 3001u, 2202u, 9999u})
    EXPECT_FALSE(opend::is_push(id)) << id;
}

}  // namespace
