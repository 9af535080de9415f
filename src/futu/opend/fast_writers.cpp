/*
 * Encodes protocol-buffer bodies by hand, straight into the caller's string: quote and order book
 * pushes, K-line history answers, trade pushes and order ID answers. Sizes are added up from the
 * innermost message outwards, because a length stands before the content it measures;
 * append_frame_of then grows the string once and a Writer fills the body from the outside in. A
 * size function and its write counterpart must agree on the fields, their values and the
 * conditions under which they appear, or the final position check throws. K-line entries can also
 * be encoded on their own and placed in a history frame afterwards.
 */
#include "futu/opend/fast_writers.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/qot_common.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_order_book.pb.h"
#include "opend/trd_common.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"

namespace futu::opend {

namespace {

namespace qc = pb::qot_common;
using QuotePush = pb::qot_update_basic_qot::Response;
using QuoteS2C = pb::qot_update_basic_qot::S2C;
using BookPush = pb::qot_update_order_book::Response;
using BookS2C = pb::qot_update_order_book::S2C;
using HistoryAnswer = pb::qot_request_history_kl::Response;
using HistoryS2C = pb::qot_request_history_kl::S2C;

// Protocol-buffer encoding: a field is a tag (number << 3 | wire type, a varint) and its value; a
// length-delimited value is its size, then its bytes. Every size is known before a byte is
// written, so a frame is sized first and then written in one pass into place.
constexpr std::uint8_t kVarint = 0, kFixed64 = 1, kLen = 2;

constexpr std::uint32_t tag(int field, std::uint8_t type) {
  // The shift binds tighter than the |, so the type lands in the three low bits: field 2,
  // length-delimited, gives 2 << 3 | 2 = 18.
  return static_cast<std::uint32_t>(field) << 3 | type;
}

constexpr std::size_t varint_size(std::uint64_t v) {
  // The | 1 gives zero a width of one bit, so it still takes one byte. 127 is 7 bits wide and (7 -
  // 1) / 7 adds nothing; 128 is 8 bits wide and takes two bytes; a value using bit 63 takes 1 + 63
  // / 7 = 10.
  return 1 + static_cast<std::size_t>(std::bit_width(v | 1) - 1) / 7;  // 7 bits a byte
}
// Any wire type gives the same size, since it fills only the three low bits. Fields 1 to 15 have
// one-byte tags; field 16 makes 128 and needs two.
constexpr std::size_t tag_size(int field) {
  return varint_size(tag(field, kVarint));
}
// Size of the whole field, not of its content alone: 300 bytes in field 2 take 1 for the tag, 2
// for the length and 300 for the content, 303 together. An empty value still costs its tag and one
// length byte.
constexpr std::size_t len_field_size(int field, std::size_t size) {
  return tag_size(field) + varint_size(size) + size;
}
constexpr std::size_t double_field_size(int field) {
  return tag_size(field) + 8;
}
// Depends on the value, so the very value that is written later must be passed here.
constexpr std::size_t varint_field_size(int field, std::uint64_t v) {
  return tag_size(field) + varint_size(v);
}
// int32, int64 and enum values travel as their 64-bit two's complement.
constexpr std::uint64_t as_varint(std::int64_t v) {
  // An int32 argument is sign-extended on its way into the parameter, so -1 becomes 64 one bits
  // and takes ten bytes, while 1 takes one.
  return static_cast<std::uint64_t>(v);
}

// Writes into memory sized beforehand. Each operation takes the position into a local pointer and
// stores it back once: bytes written through a char pointer could be the position itself as far
// as the compiler knows, so writing through the member would reload it after every byte.
class Writer {
 public:
  // Keeps a bare pointer and checks no bounds: the memory must already have its full size and must
  // not move while the Writer is in use.
  explicit Writer(char* at) noexcept : p_(at) {}
  void varint(std::uint64_t v) noexcept {
    char* p = p_;
    // Low seven bits first, with the top bit set while more follow; the cast to char drops the
    // higher bits. 300 is written as 0xAC (44 | 0x80), then 300 >> 7 = 2 as the last byte.
    for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
    *p++ = static_cast<char>(v);
    p_ = p;
  }
  void varint_field(int field, std::uint64_t v) noexcept {
    varint(tag(field, kVarint));
    varint(v);
  }
  void double_field(int field, double d) noexcept {
    varint(tag(field, kFixed64));
    char* p = p_;
    // The wire carries the IEEE bit pattern with its low byte first. 1.0 is 0x3FF0000000000000, so
    // six zero bytes come first, then 0xF0 and 0x3F.
    auto bits = std::bit_cast<std::uint64_t>(d);
    // Chosen at compile time: a little-endian host already holds the bytes in wire order and
    // copies them whole, another host shifts them out one at a time.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &bits, 8);
      p += 8;
    } else {
      for (int i = 0; i < 8; ++i, bits >>= 8) *p++ = static_cast<char>(bits);
    }
    p_ = p;
  }
  void bytes(std::string_view s) noexcept {
    char* p = p_;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p_ = p + s.size();
  }
  // Tag and length of a length-delimited field of `size` bytes (its bytes follow).
  void len_header(int field, std::size_t size) noexcept {
    varint(tag(field, kLen));
    varint(size);
  }
  // An empty text is still written, as a tag and a zero length. Callers that want the field absent
  // must skip the call and leave it out of the size too.
  void text_field(int field, std::string_view s) noexcept {
    len_header(field, s.size());
    bytes(s);
  }
  // Lets the caller compare where writing stopped with where the computed size said it would.
  char* position() const noexcept { return p_; }

 private:
  char* p_;
};

void put_u32(char* p, std::uint32_t v) noexcept {
  // Shifting rather than copying gives little-endian order on any host: 0x01020304 is stored as 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Appends the frame of a body that `write_body` writes in exactly `body_size` bytes: the 44-byte
// header (flag, protocol ID, format and version 0, serial, body length, the body's SHA1, zeros),
// then the body. Returns the frame's size. The caller has checked body_size against the limit.
// With Sha1Field::left_to_seal the SHA1's bytes stay zero.
template <class WriteBody>
std::size_t append_frame_of(std::string& out, ProtoId proto, std::uint32_t serial,
                            std::size_t body_size, WriteBody&& write_body,
                            Sha1Field sha1_field = Sha1Field::written) {
  const std::size_t total = kHeaderSize + body_size;
  // The frame goes behind whatever the string already holds, so several frames can be gathered in
  // one buffer; this offset is also the point to cut back to on failure.
  const std::size_t at = out.size();
  out.resize(at + total);
  // Pointers are taken only after the resize, which may move the string's buffer. For the same
  // reason the views that write_body reads must not point into `out`.
  char* header = out.data() + at;
  char* body = header + kHeaderSize;
  Writer w(body);
  write_body(w);
  // Catches a size function that has drifted from its write function, since a wrong length would
  // make the receiver misread the rest of the stream. The string is cut back first, so the caller
  // finds only its earlier content when the exception arrives.
  if (w.position() != body + body_size) {
    out.resize(at);
    throw std::logic_error("a frame body of the wrong size");
  }
  std::memset(header, 0, kHeaderSize);
  header[0] = kHeaderFlag[0];
  header[1] = kHeaderFlag[1];
  put_u32(header + kOffProtoId, to_u32(proto));
  header[kOffFormat] = static_cast<char>(kProtoFmtProtobuf);
  header[kOffVersion] = static_cast<char>(kProtoVer);
  put_u32(header + kOffSerial, serial);
  put_u32(header + kOffBodyLen, static_cast<std::uint32_t>(body_size));
  if (sha1_field == Sha1Field::written) {
    // The digest covers the body alone, so it can be taken only once the body is in place.
    const auto digest = sha1(std::string_view(body, body_size));
    std::memcpy(header + kOffSha1, digest.data(), digest.size());
  }
  return total;
}

// ---- Security { market, code } ------------------------------------------------------------------

struct SecurityBytes {
  std::int32_t market;
  // A view, not a copy: the characters must live until the frame has been written.
  std::string_view code;
  // Size of the content only. The parent adds the tag and length through len_field_size and writes
  // them with len_header before calling write.
  std::size_t size() const noexcept {
    return varint_field_size(qc::Security::kMarketFieldNumber, as_varint(market)) +
           len_field_size(qc::Security::kCodeFieldNumber, code.size());
  }
  void write(Writer& w) const noexcept {
    w.varint_field(qc::Security::kMarketFieldNumber, as_varint(market));
    w.text_field(qc::Security::kCodeFieldNumber, code);
  }
};

// Gives nullopt for a code that split_security does not accept, leaving it to the caller whether
// that becomes an exception, as for pushes, or a Failure, as for history answers.
std::optional<SecurityBytes> security_of(std::string_view prefixed) noexcept {
  const auto s = split_security(prefixed);
  if (!s) return std::nullopt;
  return SecurityBytes{s->market, s->code};
}

SecurityBytes security_or_throw(std::string_view prefixed) {
  auto s = security_of(prefixed);
  if (!s) {
    // At most 64 characters of the code are quoted, so a very long input cannot swell the message.
    throw std::invalid_argument("a push of code '" + std::string(prefixed.substr(0, 64)) +
                                "', which has no known market prefix");
  }
  return *s;
}

// Called before append_frame_of, so an oversized push throws while the output string is still
// untouched. It also keeps the size within the header's 32-bit length field.
void check_body(std::size_t body) {
  if (body > kMaxBodyBytes) throw std::length_error("a push body is above the protocol's limit");
}

// ---- BasicQot ---------------------------------------------------------------------------------

// updateTime: "date time", or the date alone when the time is empty (as table_to_quotes).
struct UpdateTime {
  // Date and time are each cut to 31 characters, so the longest text is 31 + 1 + 31 = 63 and fits
  // without a heap allocation.
  std::array<char, 64> text{};
  std::size_t size = 0;
  explicit UpdateTime(const QuoteView& r) noexcept {
    const std::size_t d = std::min(r.data_date.size(), std::size_t{31});
    const std::size_t t = std::min(r.data_time.size(), std::size_t{31});
    if (d) std::memcpy(text.data(), r.data_date.data(), d);
    // This is the result when there is no time. With "2024-01-02" and "09:30:00" the size starts
    // at 10 and becomes 10 + 1 + 8 = 19 below.
    size = d;
    if (t) {
      text[d] = ' ';
      std::memcpy(text.data() + d + 1, r.data_time.data(), t);
      size = d + 1 + t;
    }
  }
  // Points into this object, so the object must outlive the view.
  std::string_view view() const noexcept { return {text.data(), size}; }
};

// Counts the fields that append_quote_push_frame writes; a field added in one place must be added
// in the other. Doubles have a fixed size, so only the security, the update time's length, the
// volume and the status make the result vary. The suspended flag is counted as 1 because 0 and 1
// both take one byte.
std::size_t basic_qot_size(const QuoteView& r, const SecurityBytes& sec, std::size_t update_time,
                           std::int32_t status) noexcept {
  using B = qc::BasicQot;
  return len_field_size(B::kSecurityFieldNumber, sec.size()) +
         varint_field_size(B::kIsSuspendedFieldNumber, 1) +
         len_field_size(B::kListTimeFieldNumber, 0) +
         double_field_size(B::kPriceSpreadFieldNumber) +
         len_field_size(B::kUpdateTimeFieldNumber, update_time) +
         double_field_size(B::kHighPriceFieldNumber) + double_field_size(B::kOpenPriceFieldNumber) +
         double_field_size(B::kLowPriceFieldNumber) + double_field_size(B::kCurPriceFieldNumber) +
         double_field_size(B::kLastClosePriceFieldNumber) +
         varint_field_size(B::kVolumeFieldNumber, as_varint(r.volume)) +
         double_field_size(B::kTurnoverFieldNumber) +
         double_field_size(B::kTurnoverRateFieldNumber) +
         double_field_size(B::kAmplitudeFieldNumber) +
         varint_field_size(B::kSecStatusFieldNumber, as_varint(status));
}

// ---- Order book -------------------------------------------------------------------------------

std::size_t level_size(const OrderBookPush::Level& l) noexcept {
  using O = qc::OrderBook;
  // The order count is narrowed to int32 and then sign-extended, exactly as in write_level.
  // Dropping the cast in just one of the two could give different lengths, as a negative int32
  // takes ten bytes.
  return double_field_size(O::kPriceFieldNumber) +
         varint_field_size(O::kVolumeFieldNumber, as_varint(l.volume)) +
         varint_field_size(O::kOrederCountFieldNumber,
                           as_varint(static_cast<std::int32_t>(l.orders)));
}

void write_level(Writer& w, int field, const OrderBookPush::Level& l) noexcept {
  using O = qc::OrderBook;
  // The size is worked out again here rather than stored from levels_size; both calls see the same
  // level and so agree.
  w.len_header(field, level_size(l));
  w.double_field(O::kPriceFieldNumber, l.price);
  w.varint_field(O::kVolumeFieldNumber, as_varint(l.volume));
  w.varint_field(O::kOrederCountFieldNumber, as_varint(static_cast<std::int32_t>(l.orders)));
}

// Each level is a field of its own with its own tag and length, which is how a repeated message
// field is encoded. An empty side adds nothing and simply does not appear in the message.
std::size_t levels_size(int field, std::span<const OrderBookPush::Level> side) noexcept {
  std::size_t n = 0;
  for (const auto& l : side) n += len_field_size(field, level_size(l));
  return n;
}

// Zero for an empty text means the field is left out altogether, so the writer must skip it under
// the same test, as append_order_book_push_frame does.
std::size_t optional_text_size(int field, std::string_view s) noexcept {
  return s.empty() ? 0 : len_field_size(field, s.size());
}

// ---- KLine ------------------------------------------------------------------------------------

// time, isBlank, then ten numbers (nine doubles and the volume).
std::size_t kline_size(const KLineView& b) noexcept {
  using K = qc::KLine;
  // Only the time's length and the volume change the result. The change rate is a double of fixed
  // size, so it need not be computed until it is written.
  return len_field_size(K::kTimeFieldNumber, b.time.size()) +
         varint_field_size(K::kIsBlankFieldNumber, 0) +
         double_field_size(K::kHighPriceFieldNumber) + double_field_size(K::kOpenPriceFieldNumber) +
         double_field_size(K::kLowPriceFieldNumber) + double_field_size(K::kClosePriceFieldNumber) +
         double_field_size(K::kLastClosePriceFieldNumber) +
         varint_field_size(K::kVolumeFieldNumber, as_varint(b.volume)) +
         double_field_size(K::kTurnoverFieldNumber) +
         double_field_size(K::kTurnoverRateFieldNumber) + double_field_size(K::kPeFieldNumber) +
         double_field_size(K::kChangeRateFieldNumber);
}

void write_klines(Writer& w, std::span<const KLineView> bars) noexcept {
  using K = qc::KLine;
  for (const KLineView& b : bars) {
    // Every bar carries its own klList tag and length, so the output is a plain run of entries
    // that can be joined to other runs or copied whole into an answer.
    w.len_header(HistoryS2C::kKlListFieldNumber, kline_size(b));
    w.text_field(K::kTimeFieldNumber, b.time);
    w.varint_field(K::kIsBlankFieldNumber, 0);
    w.double_field(K::kHighPriceFieldNumber, b.high);
    w.double_field(K::kOpenPriceFieldNumber, b.open);
    w.double_field(K::kLowPriceFieldNumber, b.low);
    w.double_field(K::kClosePriceFieldNumber, b.close);
    w.double_field(K::kLastClosePriceFieldNumber, b.last_close);
    w.varint_field(K::kVolumeFieldNumber, as_varint(b.volume));
    w.double_field(K::kTurnoverFieldNumber, b.turnover);
    w.double_field(K::kTurnoverRateFieldNumber, b.turnover_rate);
    w.double_field(K::kPeFieldNumber, b.pe_ratio);
    // The one value not read directly from the view: it is derived from the close and the previous
    // close while writing.
    w.double_field(K::kChangeRateFieldNumber, kline_change_rate(b.close, b.last_close));
  }
}

// The history answer around klList entries of `klines` bytes that write_entries writes.
template <class WriteEntries>
Status append_history_frame(std::string& out, std::uint32_t serial, std::string_view code,
                            std::size_t klines, std::optional<std::string_view> next_req_key,
                            WriteEntries&& write_entries) {
  const auto sec = security_of(code);
  if (!sec) {
    // Called only on this failing path, to obtain a reason for the message. If it does accept the
    // code, a general text is used instead.
    auto why = to_wire_security(code);
    return Failure{"Qot_RequestHistoryKL: " +
                   (why ? std::string("no market for the code") : why.error())};
  }
  // `klines` already includes the tag and length of each entry, so it is added as it is, without
  // another len_field_size.
  std::size_t s2c = len_field_size(HistoryS2C::kSecurityFieldNumber, sec->size()) + klines;
  // Presence decides here, not content: a key that is present but empty is written with length
  // zero, while nullopt leaves the field out.
  if (next_req_key) s2c += len_field_size(HistoryS2C::kNextReqKeyFieldNumber, next_req_key->size());
  const std::size_t body = varint_field_size(HistoryAnswer::kRetTypeFieldNumber, 0) +
                           len_field_size(HistoryAnswer::kS2CFieldNumber, s2c);
  // Reported as a Failure, not thrown as check_body does, and before the string has been touched.
  if (body > kMaxBodyBytes) {
    return Failure{"Qot_RequestHistoryKL: a body of " + std::to_string(body) +
                   " bytes exceeds the limit of " + std::to_string(kMaxBodyBytes) + " bytes"};
  }
  // The frame size it returns is not passed on; the caller gets only a Status. The SHA1 is
  // written, as no other choice is given.
  append_frame_of(out, ProtoId::Qot_RequestHistoryKL, serial, body, [&](Writer& w) {
    w.varint_field(HistoryAnswer::kRetTypeFieldNumber, 0);
    w.len_header(HistoryAnswer::kS2CFieldNumber, s2c);
    w.len_header(HistoryS2C::kSecurityFieldNumber, sec->size());
    sec->write(w);
    write_entries(w);
    if (next_req_key) w.text_field(HistoryS2C::kNextReqKeyFieldNumber, *next_req_key);
  });
  return {};
}

}  // namespace

// Returns the size of the appended frame, header included. A code without a known market prefix
// throws invalid_argument and a body over the limit throws length_error, both before `out`
// changes.
std::size_t append_quote_push_frame(std::string& out, const QuoteView& r, Sha1Field sha1_field) {
  using B = qc::BasicQot;
  const SecurityBytes sec = security_or_throw(r.code);
  // Held in a local because the text is built here and read again, through view(), when the body
  // is written.
  const UpdateTime when(r);
  // Looked up once so that sizing and writing use the same number.
  const std::int32_t status = sec_status_from_name(r.sec_status);
  const std::size_t qot = basic_qot_size(r, sec, when.size, status);
  // The sizes nest: the BasicQot goes into s2c and s2c into the body, each step adding a tag and a
  // length. The lambda then writes the same lengths in the opposite order, outermost first.
  const std::size_t s2c = len_field_size(QuoteS2C::kBasicQotListFieldNumber, qot);
  const std::size_t body = varint_field_size(QuotePush::kRetTypeFieldNumber, 0) +
                           len_field_size(QuotePush::kS2CFieldNumber, s2c);
  check_body(body);
  return append_frame_of(
      out, ProtoId::Qot_UpdateBasicQot, kPushSerialNo, body,
      [&](Writer& w) {
        w.varint_field(QuotePush::kRetTypeFieldNumber, 0);
        w.len_header(QuotePush::kS2CFieldNumber, s2c);
        w.len_header(QuoteS2C::kBasicQotListFieldNumber, qot);
        w.len_header(B::kSecurityFieldNumber, sec.size());
        sec.write(w);
        w.varint_field(B::kIsSuspendedFieldNumber, r.suspension ? 1 : 0);
        // Written with no text rather than left out, matching the zero-length term in
        // basic_qot_size.
        w.text_field(B::kListTimeFieldNumber, {});
        w.double_field(B::kPriceSpreadFieldNumber, r.price_spread);
        w.text_field(B::kUpdateTimeFieldNumber, when.view());
        w.double_field(B::kHighPriceFieldNumber, r.high_price);
        w.double_field(B::kOpenPriceFieldNumber, r.open_price);
        w.double_field(B::kLowPriceFieldNumber, r.low_price);
        w.double_field(B::kCurPriceFieldNumber, r.last_price);
        w.double_field(B::kLastClosePriceFieldNumber, r.prev_close_price);
        w.varint_field(B::kVolumeFieldNumber, as_varint(r.volume));
        w.double_field(B::kTurnoverFieldNumber, r.turnover);
        w.double_field(B::kTurnoverRateFieldNumber, r.turnover_rate);
        w.double_field(B::kAmplitudeFieldNumber, r.amplitude);
        w.varint_field(B::kSecStatusFieldNumber, as_varint(status));
      },
      sha1_field);
}

std::size_t append_order_book_push_frame(std::string& out, const OrderBookView& b,
                                         Sha1Field sha1_field) {
  const SecurityBytes sec = security_or_throw(b.code);
  // Both sides of the book and the two receive times may be empty; each then adds zero, and the
  // message shrinks to the return type and the security.
  const std::size_t s2c =
      len_field_size(BookS2C::kSecurityFieldNumber, sec.size()) +
      levels_size(BookS2C::kOrderBookAskListFieldNumber, b.ask) +
      levels_size(BookS2C::kOrderBookBidListFieldNumber, b.bid) +
      optional_text_size(BookS2C::kSvrRecvTimeBidFieldNumber, b.svr_recv_time_bid) +
      optional_text_size(BookS2C::kSvrRecvTimeAskFieldNumber, b.svr_recv_time_ask);
  const std::size_t body = varint_field_size(BookPush::kRetTypeFieldNumber, 0) +
                           len_field_size(BookPush::kS2CFieldNumber, s2c);
  check_body(body);
  return append_frame_of(
      out, ProtoId::Qot_UpdateOrderBook, kPushSerialNo, body,
      [&](Writer& w) {
        w.varint_field(BookPush::kRetTypeFieldNumber, 0);
        w.len_header(BookPush::kS2CFieldNumber, s2c);
        w.len_header(BookS2C::kSecurityFieldNumber, sec.size());
        sec.write(w);
        for (const auto& l : b.ask) write_level(w, BookS2C::kOrderBookAskListFieldNumber, l);
        for (const auto& l : b.bid) write_level(w, BookS2C::kOrderBookBidListFieldNumber, l);
        // The same emptiness test as in optional_text_size. Writing the field regardless would add
        // a tag and a length byte that the size does not count.
        if (!b.svr_recv_time_bid.empty())
          w.text_field(BookS2C::kSvrRecvTimeBidFieldNumber, b.svr_recv_time_bid);
        if (!b.svr_recv_time_ask.empty())
          w.text_field(BookS2C::kSvrRecvTimeAskFieldNumber, b.svr_recv_time_ask);
      },
      sha1_field);
}

// Gives the exact number of bytes that append_kline_entries adds for these bars; no bars give
// zero.
std::size_t kline_entries_size(std::span<const KLineView> bars) noexcept {
  std::size_t n = 0;
  for (const KLineView& b : bars)
    n += len_field_size(HistoryS2C::kKlListFieldNumber, kline_size(b));
  return n;
}

// Encodes bars without a frame around them. Because the entries are independent fields, the
// results of several calls on one string form a valid run that the string_view overload of
// append_history_answer_frame can take.
void append_kline_entries(std::string& out, std::span<const KLineView> bars) {
  const std::size_t n = kline_entries_size(bars);
  const std::size_t at = out.size();
  out.resize(at + n);
  Writer w(out.data() + at);
  write_klines(w, bars);
  // The same guard as in append_frame_of: on a mismatch this call's bytes are removed before the
  // throw.
  if (w.position() != out.data() + at + n) {
    out.resize(at);
    throw std::logic_error("K-line entries of the wrong size");
  }
}

// Encodes the bars directly into the frame, with no buffer in between. The bars are walked once to
// size them and once to write them.
Status append_history_answer_frame(std::string& out, std::uint32_t serial, std::string_view code,
                                   std::span<const KLineView> bars,
                                   std::optional<std::string_view> next_req_key) {
  return append_history_frame(out, serial, code, kline_entries_size(bars), next_req_key,
                              [&](Writer& w) { write_klines(w, bars); });
}

// Takes entries that are already encoded and copies them unchanged, without parsing them, so they
// must be whole klList fields such as append_kline_entries produces. The view must not point into
// `out`, whose buffer may move as it grows.
Status append_history_answer_frame(std::string& out, std::uint32_t serial, std::string_view code,
                                   std::string_view kline_entries,
                                   std::optional<std::string_view> next_req_key) {
  return append_history_frame(out, serial, code, kline_entries.size(), next_req_key,
                              [&](Writer& w) { w.bytes(kline_entries); });
}

// ---- Trade pushes and answers ------------------------------------------------------------------

namespace {

namespace tc = pb::trd_common;

// The header: its three fields, which every trade message requires, in field order.
std::size_t trd_header_size(const tc::TrdHeader& h) noexcept {
  using H = tc::TrdHeader;
  // The getters are read with no test for presence, so an unset field is counted, and later
  // written, with its default value.
  return varint_field_size(H::kTrdEnvFieldNumber, as_varint(h.trdenv())) +
         varint_field_size(H::kAccIDFieldNumber, h.accid()) +
         varint_field_size(H::kTrdMarketFieldNumber, as_varint(h.trdmarket()));
}

// `size` must be the result of trd_header_size for this same header; callers have it already,
// since their own sizes depend on it.
void write_trd_header(Writer& w, int field, const tc::TrdHeader& h, std::size_t size) noexcept {
  using H = tc::TrdHeader;
  w.len_header(field, size);
  w.varint_field(H::kTrdEnvFieldNumber, as_varint(h.trdenv()));
  w.varint_field(H::kAccIDFieldNumber, h.accid());
  w.varint_field(H::kTrdMarketFieldNumber, as_varint(h.trdmarket()));
}

// Must stay in step with write_order. Texts other than the remark are counted even when empty, as
// a tag and a zero length.
std::size_t order_size(const OrderPushView& o) noexcept {
  using O = tc::Order;
  std::size_t n = varint_field_size(O::kTrdSideFieldNumber, as_varint(o.trd_side)) +
                  varint_field_size(O::kOrderTypeFieldNumber, as_varint(o.order_type)) +
                  varint_field_size(O::kOrderStatusFieldNumber, as_varint(o.order_status)) +
                  varint_field_size(O::kOrderIDFieldNumber, o.order_id) +
                  len_field_size(O::kOrderIDExFieldNumber, o.order_id_ex.size()) +
                  len_field_size(O::kCodeFieldNumber, o.code.size()) +
                  len_field_size(O::kNameFieldNumber, o.name.size()) +
                  double_field_size(O::kQtyFieldNumber) + double_field_size(O::kPriceFieldNumber) +
                  len_field_size(O::kCreateTimeFieldNumber, o.create_time.size()) +
                  len_field_size(O::kUpdateTimeFieldNumber, o.update_time.size()) +
                  double_field_size(O::kFillQtyFieldNumber) +
                  double_field_size(O::kFillAvgPriceFieldNumber) +
                  len_field_size(O::kLastErrMsgFieldNumber, o.last_err_msg.size()) +
                  varint_field_size(O::kSecMarketFieldNumber, as_varint(o.sec_market));
  // A remark that is present but empty still appears in the message; only an absent one is left
  // out.
  if (o.remark) n += len_field_size(O::kRemarkFieldNumber, o.remark->size());
  return n;
}

void write_order(Writer& w, const OrderPushView& o) noexcept {
  using O = tc::Order;
  w.varint_field(O::kTrdSideFieldNumber, as_varint(o.trd_side));
  w.varint_field(O::kOrderTypeFieldNumber, as_varint(o.order_type));
  w.varint_field(O::kOrderStatusFieldNumber, as_varint(o.order_status));
  w.varint_field(O::kOrderIDFieldNumber, o.order_id);
  w.text_field(O::kOrderIDExFieldNumber, o.order_id_ex);
  w.text_field(O::kCodeFieldNumber, o.code);
  w.text_field(O::kNameFieldNumber, o.name);
  w.double_field(O::kQtyFieldNumber, o.qty);
  w.double_field(O::kPriceFieldNumber, o.price);
  w.text_field(O::kCreateTimeFieldNumber, o.create_time);
  w.text_field(O::kUpdateTimeFieldNumber, o.update_time);
  w.double_field(O::kFillQtyFieldNumber, o.fill_qty);
  w.double_field(O::kFillAvgPriceFieldNumber, o.fill_avg_price);
  w.text_field(O::kLastErrMsgFieldNumber, o.last_err_msg);
  w.varint_field(O::kSecMarketFieldNumber, as_varint(o.sec_market));
  if (o.remark) w.text_field(O::kRemarkFieldNumber, *o.remark);
}

std::size_t fill_size(const FillPushView& f) noexcept {
  using F = tc::OrderFill;
  std::size_t n = varint_field_size(F::kTrdSideFieldNumber, as_varint(f.trd_side)) +
                  varint_field_size(F::kFillIDFieldNumber, f.fill_id) +
                  len_field_size(F::kFillIDExFieldNumber, f.fill_id_ex.size());
  // The two order IDs come and go together: without the numeric one, order_id_ex is ignored even
  // if it has text. write_fill uses the same condition.
  if (f.order_id)
    n += varint_field_size(F::kOrderIDFieldNumber, *f.order_id) +
         len_field_size(F::kOrderIDExFieldNumber, f.order_id_ex.size());
  n += len_field_size(F::kCodeFieldNumber, f.code.size()) +
       len_field_size(F::kNameFieldNumber, f.name.size()) + double_field_size(F::kQtyFieldNumber) +
       double_field_size(F::kPriceFieldNumber) +
       len_field_size(F::kCreateTimeFieldNumber, f.create_time.size()) +
       varint_field_size(F::kSecMarketFieldNumber, as_varint(f.sec_market)) +
       varint_field_size(F::kStatusFieldNumber, as_varint(f.status));
  return n;
}

void write_fill(Writer& w, const FillPushView& f) noexcept {
  using F = tc::OrderFill;
  w.varint_field(F::kTrdSideFieldNumber, as_varint(f.trd_side));
  w.varint_field(F::kFillIDFieldNumber, f.fill_id);
  w.text_field(F::kFillIDExFieldNumber, f.fill_id_ex);
  if (f.order_id) {
    w.varint_field(F::kOrderIDFieldNumber, *f.order_id);
    w.text_field(F::kOrderIDExFieldNumber, f.order_id_ex);
  }
  w.text_field(F::kCodeFieldNumber, f.code);
  w.text_field(F::kNameFieldNumber, f.name);
  w.double_field(F::kQtyFieldNumber, f.qty);
  w.double_field(F::kPriceFieldNumber, f.price);
  w.text_field(F::kCreateTimeFieldNumber, f.create_time);
  w.varint_field(F::kSecMarketFieldNumber, as_varint(f.sec_market));
  w.varint_field(F::kStatusFieldNumber, as_varint(f.status));
}

// Response{retType 0, s2c{header (field 1), the message `inner` of `inner_size` bytes written by
// `write_inner` as field 2}}: the shape of both trade pushes.
template <class Rsp, class WriteInner>
std::size_t append_trade_push(std::string& out, ProtoId proto, const tc::TrdHeader& header,
                              std::size_t inner_size, WriteInner&& write_inner) {
  // Kept for two uses: it enters the s2c size here and becomes the header's length prefix when
  // written.
  const std::size_t head = trd_header_size(header);
  const std::size_t s2c = len_field_size(1, head) + len_field_size(2, inner_size);
  const std::size_t body =
      varint_field_size(Rsp::kRetTypeFieldNumber, 0) + len_field_size(Rsp::kS2CFieldNumber, s2c);
  check_body(body);
  return append_frame_of(out, proto, kPushSerialNo, body, [&](Writer& w) {
    w.varint_field(Rsp::kRetTypeFieldNumber, 0);
    w.len_header(Rsp::kS2CFieldNumber, s2c);
    write_trd_header(w, 1, header, head);
    w.len_header(2, inner_size);
    write_inner(w);
  });
}

}  // namespace

std::size_t append_order_push_frame(std::string& out, const tc::TrdHeader& header,
                                    const OrderPushView& order) {
  using S2C = pb::trd_update_order::S2C;
  // append_trade_push writes fields 1 and 2 by number for both kinds of push, so a change of
  // numbering in the schema must stop the build rather than produce a misread message.
  static_assert(S2C::kHeaderFieldNumber == 1 && S2C::kOrderFieldNumber == 2);
  return append_trade_push<pb::trd_update_order::Response>(
      out, ProtoId::Trd_UpdateOrder, header, order_size(order),
      [&](Writer& w) { write_order(w, order); });
}

std::size_t append_fill_push_frame(std::string& out, const tc::TrdHeader& header,
                                   const FillPushView& fill) {
  using S2C = pb::trd_update_order_fill::S2C;
  // The same guard for the fill message, which shares append_trade_push with the order push.
  static_assert(S2C::kHeaderFieldNumber == 1 && S2C::kOrderFillFieldNumber == 2);
  return append_trade_push<pb::trd_update_order_fill::Response>(
      out, ProtoId::Trd_UpdateOrderFill, header, fill_size(fill),
      [&](Writer& w) { write_fill(w, fill); });
}

// One body serves both answers because their field numbers agree, so only the protocol ID in the
// frame header tells them apart. Unlike the pushes, it carries the caller's serial.
std::size_t append_order_id_answer_frame(std::string& out, ProtoId proto, std::uint32_t serial,
                                         const tc::TrdHeader& header, std::uint64_t order_id) {
  using Place = pb::trd_place_order::Response;
  using Modify = pb::trd_modify_order::Response;
  // Proves at compile time that one layout fits both messages. The int{} conversions make the last
  // two comparisons between integers rather than between constants of two different enumerations.
  static_assert(pb::trd_place_order::S2C::kHeaderFieldNumber == 1 &&
                pb::trd_place_order::S2C::kOrderIDFieldNumber == 2 &&
                pb::trd_modify_order::S2C::kHeaderFieldNumber == 1 &&
                pb::trd_modify_order::S2C::kOrderIDFieldNumber == 2 &&
                int{Place::kRetTypeFieldNumber} == int{Modify::kRetTypeFieldNumber} &&
                int{Place::kS2CFieldNumber} == int{Modify::kS2CFieldNumber});
  // Another protocol would get a body of the wrong shape, so it is refused before anything is
  // appended.
  if (proto != ProtoId::Trd_PlaceOrder && proto != ProtoId::Trd_ModifyOrder)
    throw std::invalid_argument("an order ID answer of a protocol other than placing or modifying");
  const std::size_t head = trd_header_size(header);
  const std::size_t s2c = len_field_size(1, head) + varint_field_size(2, order_id);
  // No limit check is needed: the body holds five varints of at most ten bytes each, plus a few
  // tags and lengths. With one-byte tags, a 7-byte header and order ID 300, s2c is (1 + 1 + 7) +
  // (1 + 2) = 12 and the body is 2 + (1 + 1 + 12) = 16.
  const std::size_t body = varint_field_size(Place::kRetTypeFieldNumber, 0) +
                           len_field_size(Place::kS2CFieldNumber, s2c);
  return append_frame_of(out, proto, serial, body, [&](Writer& w) {
    w.varint_field(Place::kRetTypeFieldNumber, 0);
    w.len_header(Place::kS2CFieldNumber, s2c);
    write_trd_header(w, 1, header, head);
    w.varint_field(2, order_id);
  });
}

}  // namespace futu::opend
