/*
 * Turns quotes and order books into push messages by two routes: as protobuf objects, and as
 * finished frames appended straight to a string. On the direct route the sizes are added up from
 * the innermost message outwards, append_push_frame grows the string by the total, and a Writer
 * fills the body before the header is completed with its digest. The size functions and the write
 * steps must therefore cover the same fields with the same values, and a mismatch throws. The
 * object route sets those fields too, so a field added to one route belongs in the other. A quote
 * row can also be turned into a one-row table and read back.
 */
#include "opend_sim/push_frames.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "futu/columns.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "wire_out.hpp"

namespace opend_sim {

namespace {

namespace opend = futu::opend;
namespace qc = futu::pb::qot_common;
using QuotePush = futu::pb::qot_update_basic_qot::Response;
using QuoteS2C = futu::pb::qot_update_basic_qot::S2C;
using BookPush = futu::pb::qot_update_order_book::Response;
using BookS2C = futu::pb::qot_update_order_book::S2C;

// Protocol-buffer encoding of the two pushes: a field is a tag (number << 3 | wire type, a
// varint) and its value; a length-delimited value is its size, then its bytes. Field numbers are
// the generated constants. Every size is known before a byte is written, so a frame is sized first
// and then written in one pass into place.
constexpr std::uint8_t kVarint = 0, kFixed64 = 1, kLen = 2;

// Field 1 with type kLen gives 1 << 3 | 2 = 10.
constexpr std::uint32_t tag(int field, std::uint8_t type) {
  return static_cast<std::uint32_t>(field) << 3 | type;
}

// The `v | 1` makes zero take one byte like any other small value. 127 has 7 bits and takes 1 + 6
// / 7 = 1 byte, 128 takes 1 + 7 / 7 = 2, and a value with its top bit set takes 1 + 63 / 7 = 10.
constexpr std::size_t varint_size(std::uint64_t v) {
  return 1 + static_cast<std::size_t>(std::bit_width(v | 1) - 1) / 7;  // 7 bits a byte
}

// The type sits in the low three bits and cannot change the size, so any type serves here. Fields
// 1 to 15 take one byte; field 16 is the first to take two.
constexpr std::size_t tag_size(int field) {
  return varint_size(tag(field, kVarint));
}

// A length-delimited field of `size` bytes: tag, length, bytes.
constexpr std::size_t len_field_size(int field, std::size_t size) {
  // `size` is the content alone. For 300 bytes under a one-byte tag the result is 1 + 2 + 300 =
  // 303.
  return tag_size(field) + varint_size(size) + size;
}
constexpr std::size_t double_field_size(int field) {
  return tag_size(field) + 8;
}
constexpr std::size_t varint_field_size(int field, std::uint64_t v) {
  return tag_size(field) + varint_size(v);
}
// int32 and int64 values travel as their 64-bit two's complement.
constexpr std::uint64_t as_varint(std::int64_t v) {
  // An int32 argument is widened to int64 first, which extends its sign, so -1 becomes 64 one bits
  // and takes ten bytes. Casting an int32 straight to uint32 would give a different encoding.
  return static_cast<std::uint64_t>(v);
}

// Writes into memory sized beforehand. Each operation takes the position into a local pointer and
// stores it back once: the bytes written through a char pointer could be the position itself as
// far as the compiler knows, so writing through the member would reload it after every byte.
class Writer {
 public:
  // Nothing here checks for the end of the memory: the caller must have reserved room for
  // everything it is going to write.
  explicit Writer(char* at) : p_(at) {}
  void varint(std::uint64_t v) { p_ = put_varint(p_, v); }
  void tag_of(int field, std::uint8_t type) { varint(tag(field, type)); }
  void varint_field(int field, std::uint64_t v) {
    tag_of(field, kVarint);
    varint(v);
  }
  void double_field(int field, double d) {
    tag_of(field, kFixed64);
    p_ = put_fixed64(p_, d);
  }
  void bytes(std::string_view s) {
    char* p = p_;
    std::memcpy(p, s.data(), s.size());
    p_ = p + s.size();
  }
  // Tag and length of a length-delimited field of `size` bytes (its bytes follow).
  void len_header(int field, std::size_t size) {
    // The caller must write exactly `size` bytes next. A nested message has no end mark, so a
    // wrong length would make a reader take the following fields for its content, or the reverse.
    tag_of(field, kLen);
    varint(size);
  }
  void text_field(int field, std::string_view s) {
    len_header(field, s.size());
    bytes(s);
  }
  char* position() const { return p_; }

  static char* put_varint(char* p, std::uint64_t v) {
    // Low seven bits go first, and the high bit says that more follow: 300 is written as 0xAC
    // 0x02. The cast to char drops the bits above the low eight, which the shift brings down in
    // later rounds.
    for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
    *p++ = static_cast<char>(v);
    return p;
  }
  static char* put_fixed64(char* p, double d) {  // little-endian
    auto bits = std::bit_cast<std::uint64_t>(d);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &bits, 8);
      return p + 8;
    } else {
      // On another byte order the shifts bring out the low byte first, so the result is the same
      // as the copy above.
      for (int i = 0; i < 8; ++i, bits >>= 8) *p++ = static_cast<char>(bits);
      return p;
    }
  }

 private:
  char* p_;
};

// Low byte first on any host: 1000 is stored as e8 03 00 00.
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Appends the frame of a push whose body `write_body` writes in exactly `body_size` bytes: the
// 44-byte header (flag, protocol ID, format and version 0, serial kPushSerialNo, body length, the
// body's SHA1, zeros), then the body. Returns the frame's size.
template <class WriteBody>
std::size_t append_push_frame(std::string& out, opend::ProtoId proto, std::size_t body_size,
                              WriteBody&& write_body) {
  // Checked before `out` grows, so a body that is too large leaves it as it was.
  if (body_size > opend::kMaxBodyBytes)
    throw std::length_error("a push body is above the protocol's limit");
  const std::size_t total = opend::kHeaderSize + body_size;
  // Kept as an offset because resize may move the string's memory; the pointers are taken only
  // afterwards. For the same reason the text that write_body copies must not lie inside `out`, and
  // write_body must not change `out`.
  const std::size_t at = out.size();
  out.resize(at + total);
  char* header = out.data() + at;
  char* body = header + opend::kHeaderSize;
  Writer w(body);
  write_body(w);
  // Reached when a size function and its write steps have come apart, for example when a field was
  // added to only one of them. The length prefixes in the body would then be wrong as well.
  if (w.position() != body + body_size) throw std::logic_error("a push body of the wrong size");
  std::memset(header, 0, opend::kHeaderSize);
  header[0] = opend::kHeaderFlag[0];
  header[1] = opend::kHeaderFlag[1];
  put_u32(header + opend::kOffProtoId, opend::to_u32(proto));
  header[opend::kOffFormat] = static_cast<char>(opend::kProtoFmtProtobuf);
  header[opend::kOffVersion] = static_cast<char>(opend::kProtoVer);
  put_u32(header + opend::kOffSerial, opend::kPushSerialNo);
  put_u32(header + opend::kOffBodyLen, static_cast<std::uint32_t>(body_size));
  // The digest covers the finished body, so this has to stay after write_body.
  const auto digest = futu::opend::sha1(std::string_view(body, body_size));
  std::memcpy(header + opend::kOffSha1, digest.data(), digest.size());
  return total;
}

// ---- Security { market, code } ------------------------------------------------------------------

struct SecurityBytes {
  // Size and write form a pair over the same two fields. The code is only a view, so the text it
  // came from must outlive the frame's writing.
  std::int32_t market;
  std::string_view code;
  std::size_t size() const {
    return varint_field_size(qc::Security::kMarketFieldNumber, as_varint(market)) +
           len_field_size(qc::Security::kCodeFieldNumber, code.size());
  }
  void write(Writer& w) const {
    w.varint_field(qc::Security::kMarketFieldNumber, as_varint(market));
    w.text_field(qc::Security::kCodeFieldNumber, code);
  }
};

// A prefix with no known market is sent as market 0 and does not stop the push.
SecurityBytes security_of(std::string_view prefixed) {
  return {wire_out::qot_market_of(prefixed).value_or(0), wire_out::bare_code(prefixed)};
}

// ---- BasicQot ---------------------------------------------------------------------------------

// "YYYY-MM-DD HH:MM:SS" of the row, in a buffer of the frame writer's.
struct UpdateTime {
  std::array<char, 64> text{};
  std::size_t size = 0;
  // Each part is cut to 31 characters, so the longest text is 31 + 1 + 31 = 63 and fits the
  // buffer. A usual date and time take 10 + 1 + 8 = 19. The text has no terminator of its own;
  // `size` gives its end.
  explicit UpdateTime(const QuoteRow& r) {
    const std::size_t d = std::min(r.data_date.size(), std::size_t{31});
    const std::size_t t = std::min(r.data_time.size(), std::size_t{31});
    std::memcpy(text.data(), r.data_date.data(), d);
    text[d] = ' ';
    std::memcpy(text.data() + d + 1, r.data_time.data(), t);
    size = d + 1 + t;
  }
  std::string_view view() const { return {text.data(), size}; }
};

// Counts the content of one quote, without its own tag and length. Only the security, the update
// time, the volume and the status can change the result: a double takes 8 bytes whatever its
// value, and the suspended flag takes one byte as 0 or 1. The terms must match the fields that
// append_quote_frame writes.
std::size_t basic_qot_size(const QuoteRow& r, const SecurityBytes& sec, std::size_t update_time) {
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
         varint_field_size(B::kSecStatusFieldNumber, as_varint(security_status(r.sec_status)));
}

// ---- Order book -------------------------------------------------------------------------------

std::size_t level_size(const futu::OrderBookPush::Level& l) {
  using O = qc::OrderBook;
  // The order count is narrowed to int32 and then widened again, exactly as in write_level.
  // Changing the cast in one place only could make the sizes differ.
  return double_field_size(O::kPriceFieldNumber) +
         varint_field_size(O::kVolumeFieldNumber, as_varint(l.volume)) +
         varint_field_size(O::kOrederCountFieldNumber,
                           as_varint(static_cast<std::int32_t>(l.orders)));
}

void write_level(Writer& w, int field, const futu::OrderBookPush::Level& l) {
  using O = qc::OrderBook;
  // The size is worked out again here, since levels_size keeps only the sum of the side.
  w.len_header(field, level_size(l));
  w.double_field(O::kPriceFieldNumber, l.price);
  w.varint_field(O::kVolumeFieldNumber, as_varint(l.volume));
  w.varint_field(O::kOrederCountFieldNumber, as_varint(static_cast<std::int32_t>(l.orders)));
}

// In a repeated field each level carries its own tag and length, so the header is counted per
// level. An empty side adds 0 bytes and leaves no trace in the frame.
std::size_t levels_size(int field, std::span<const futu::OrderBookPush::Level> side) {
  std::size_t n = 0;
  for (const auto& l : side) n += len_field_size(field, level_size(l));
  return n;
}

}  // namespace

// The match is exact and case-sensitive, and any other name gives 0. The quote's size and its
// bytes both call this, so they agree on the value.
std::int32_t security_status(std::string_view name) {
  if (name == "NORMAL") return 1;     // SecurityStatus_Normal
  if (name == "SUSPENDED") return 9;  // SecurityStatus_Suspended
  return 0;
}

futu::ResultTable quote_table(const QuoteRow& r) {
  std::vector<std::string> names;
  names.reserve(futu::kQuoteColumns.size());
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  futu::ResultTable t(std::move(names));
  // Values are matched to columns by position: their order and number must follow kQuoteColumns,
  // and a change to that list needs the same change here.
  t.add_row({futu::Value(std::string(r.code)), futu::Value(std::string(r.data_date)),
             futu::Value(std::string(r.data_time)), futu::Value(r.last_price),
             futu::Value(r.open_price), futu::Value(r.high_price), futu::Value(r.low_price),
             futu::Value(r.prev_close_price), futu::Value(r.volume), futu::Value(r.turnover),
             futu::Value(r.turnover_rate), futu::Value(r.amplitude), futu::Value(r.suspension),
             futu::Value(r.price_spread), futu::Value(std::string(r.sec_status))});
  return t;
}

// Reads the first row by column name, so the column order does not matter here, but the table must
// have a row and these columns.
QuoteRow quote_row_of(const futu::ResultTable& t) {
  QuoteRow r;
  r.code = t.at(0, "code").as_text("code");
  r.data_date = t.at(0, "data_date").as_text("data_date");
  r.data_time = t.at(0, "data_time").as_text("data_time");
  r.last_price = t.at(0, "last_price").as_double("last_price");
  r.open_price = t.at(0, "open_price").as_double("open_price");
  r.high_price = t.at(0, "high_price").as_double("high_price");
  r.low_price = t.at(0, "low_price").as_double("low_price");
  r.prev_close_price = t.at(0, "prev_close_price").as_double("prev_close_price");
  r.volume = t.at(0, "volume").as_int("volume");
  r.turnover = t.at(0, "turnover").as_double("turnover");
  r.turnover_rate = t.at(0, "turnover_rate").as_double("turnover_rate");
  r.amplitude = t.at(0, "amplitude").as_double("amplitude");
  r.suspension = t.at(0, "suspension").as_bool("suspension");
  r.price_spread = t.at(0, "price_spread").as_double("price_spread");
  r.sec_status = t.at(0, "sec_status").as_text("sec_status");
  return r;
}

// The object form of the fields that append_quote_frame writes by hand. last_price goes to the
// current price and prev_close_price to the last close, as they do there.
void set_basic_qot(qc::BasicQot& q, const QuoteRow& r) {
  wire_out::set_security(*q.mutable_security(), r.code);
  q.set_issuspended(r.suspension);
  q.set_listtime("");
  q.set_pricespread(r.price_spread);
  q.set_updatetime(std::string(UpdateTime(r).view()));
  q.set_highprice(r.high_price);
  q.set_openprice(r.open_price);
  q.set_lowprice(r.low_price);
  q.set_curprice(r.last_price);
  q.set_lastcloseprice(r.prev_close_price);
  q.set_volume(r.volume);
  q.set_turnover(r.turnover);
  q.set_turnoverrate(r.turnover_rate);
  q.set_amplitude(r.amplitude);
  q.set_secstatus(security_status(r.sec_status));
}

// The push's list could hold several quotes; this one carries exactly one, like the frame built by
// hand.
QuotePush basic_qot_push(const QuoteRow& row) {
  QuotePush p;
  p.set_rettype(0);
  set_basic_qot(*p.mutable_s2c()->add_basicqotlist(), row);
  return p;
}

BookPush book_push(const BookView& b) {
  BookPush p;
  p.set_rettype(0);
  auto* s2c = p.mutable_s2c();
  wire_out::set_security(*s2c->mutable_security(), b.code);
  // One lambda serves both sides, because only the target list differs. Levels keep the order in
  // which the view holds them.
  auto add = [](auto* list, std::span<const futu::OrderBookPush::Level> side) {
    for (const auto& l : side) {
      auto* x = list->Add();
      x->set_price(l.price);
      x->set_volume(l.volume);
      x->set_oredercount(static_cast<std::int32_t>(l.orders));
    }
  };
  add(s2c->mutable_orderbookasklist(), b.ask);
  add(s2c->mutable_orderbookbidlist(), b.bid);
  s2c->set_svrrecvtimebid(std::string(b.svr_recv_time_bid));
  s2c->set_svrrecvtimeask(std::string(b.svr_recv_time_ask));
  return p;
}

std::size_t append_quote_frame(std::string& out, const QuoteRow& r) {
  using B = qc::BasicQot;
  // sec and when must live until append_push_frame returns, since the lambda refers to them. It
  // runs inside that call and is not kept.
  const SecurityBytes sec = security_of(r.code);
  const UpdateTime when(r);
  // Each length prefix needs the size of what it encloses, hence the order from the inside out.
  // With one-byte tags, a quote of 150 bytes makes s2c 1 + 2 + 150 = 153 and the body 2 + 1 + 2 +
  // 153 = 158.
  const std::size_t qot = basic_qot_size(r, sec, when.size);
  const std::size_t s2c = len_field_size(QuoteS2C::kBasicQotListFieldNumber, qot);
  const std::size_t body = varint_field_size(QuotePush::kRetTypeFieldNumber, 0) +
                           len_field_size(QuotePush::kS2CFieldNumber, s2c);
  return append_push_frame(out, opend::ProtoId::Qot_UpdateBasicQot, body, [&](Writer& w) {
    w.varint_field(QuotePush::kRetTypeFieldNumber, 0);
    // These headers open nested messages one inside the other; each ends where its announced
    // length runs out.
    w.len_header(QuotePush::kS2CFieldNumber, s2c);
    w.len_header(QuoteS2C::kBasicQotListFieldNumber, qot);
    w.len_header(B::kSecurityFieldNumber, sec.size());
    sec.write(w);
    w.varint_field(B::kIsSuspendedFieldNumber, r.suspension ? 1 : 0);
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
    // Repeats the call made in basic_qot_size, with the same argument, so the byte count holds.
    w.varint_field(B::kSecStatusFieldNumber, as_varint(security_status(r.sec_status)));
  });
}

std::size_t append_book_frame(std::string& out, const BookView& b) {
  const SecurityBytes sec = security_of(b.code);
  // The two receive times are counted by their full length, as they are written below without a
  // cut.
  const std::size_t s2c =
      len_field_size(BookS2C::kSecurityFieldNumber, sec.size()) +
      levels_size(BookS2C::kOrderBookAskListFieldNumber, b.ask) +
      levels_size(BookS2C::kOrderBookBidListFieldNumber, b.bid) +
      len_field_size(BookS2C::kSvrRecvTimeBidFieldNumber, b.svr_recv_time_bid.size()) +
      len_field_size(BookS2C::kSvrRecvTimeAskFieldNumber, b.svr_recv_time_ask.size());
  const std::size_t body = varint_field_size(BookPush::kRetTypeFieldNumber, 0) +
                           len_field_size(BookPush::kS2CFieldNumber, s2c);
  return append_push_frame(out, opend::ProtoId::Qot_UpdateOrderBook, body, [&](Writer& w) {
    w.varint_field(BookPush::kRetTypeFieldNumber, 0);
    w.len_header(BookPush::kS2CFieldNumber, s2c);
    w.len_header(BookS2C::kSecurityFieldNumber, sec.size());
    sec.write(w);
    // Asks are written before bids, level by level in the order of the view; nothing is sorted
    // here.
    for (const auto& l : b.ask) write_level(w, BookS2C::kOrderBookAskListFieldNumber, l);
    for (const auto& l : b.bid) write_level(w, BookS2C::kOrderBookBidListFieldNumber, l);
    w.text_field(BookS2C::kSvrRecvTimeBidFieldNumber, b.svr_recv_time_bid);
    w.text_field(BookS2C::kSvrRecvTimeAskFieldNumber, b.svr_recv_time_ask);
  });
}

}  // namespace opend_sim
