#include "opend_sim/push_frames.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "futu/columns.hpp"
#include "futu/wire/framing.hpp"

namespace opend_sim {

namespace {

// Protocol-buffer encoding of the few messages written here (futu_wire.proto): a field is a tag
// (number << 3 | wire type) and its value; a length-delimited value is its size, then its bytes.
// Every length is known before its bytes are written, so a frame is sized first and then written
// in one pass into place.
constexpr std::uint8_t kVarint = 0, kFixed64 = 1, kLen = 2;

constexpr std::uint8_t tag(unsigned field, std::uint8_t type) {
  return static_cast<std::uint8_t>(field << 3 | type);
}

std::size_t varint_size(std::uint64_t v) {
  return 1 + static_cast<std::size_t>(std::bit_width(v | 1) - 1) / 7;  // 7 bits a byte
}

// A length-delimited field of `size` bytes: tag, length, bytes.
std::size_t len_field_size(std::size_t size) {
  return 1 + varint_size(size) + size;
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Writes into memory sized beforehand. Each operation takes the position into a local pointer and
// stores it back once: the bytes written through a char pointer could be the position itself as
// far as the compiler knows, so writing through the member would reload it after every byte.
class Writer {
 public:
  explicit Writer(char* at) : p_(at) {}
  void byte(std::uint8_t b) {
    char* p = p_;
    *p = static_cast<char>(b);
    p_ = p + 1;
  }
  void varint(std::uint64_t v) { p_ = put_varint(p_, v); }
  void fixed64(double d) { p_ = put_fixed64(p_, d); }
  // Copies 32 bytes (there must be room for them) and keeps the first `n`.
  void head(const std::array<char, 32>& b, std::size_t n) {
    char* p = p_;
    std::memcpy(p, b.data(), b.size());
    p_ = p + n;
  }
  void bytes(std::string_view s) {
    char* p = p_;
    std::memcpy(p, s.data(), s.size());
    p_ = p + s.size();
  }
  // Tag and length of a length-delimited field of `size` bytes (its bytes follow).
  void len_header(unsigned field, std::size_t size) {
    char* p = p_;
    *p = static_cast<char>(tag(field, kLen));
    p_ = put_varint(p + 1, size);
  }
  void text_field(unsigned field, std::string_view s) {
    len_header(field, s.size());
    bytes(s);
  }
  void big_endian32(std::uint32_t v) {
    char* p = p_;
    for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<char>(v >> shift);
    p_ = p;
  }
  char* position() const { return p_; }
  void move_to(char* p) { p_ = p; }

  static char* put_varint(char* p, std::uint64_t v) {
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
      for (int i = 0; i < 8; ++i, bits >>= 8) *p++ = static_cast<char>(bits);
      return p;
    }
  }

 private:
  char* p_;
};

// Push kinds as numbered in the schema (futu.wire.PushKind).
constexpr std::uint8_t kPushQuote = 1, kPushOrderBook = 2;

// Appends the frame of a push whose body `write_body` writes in exactly `body_size` bytes:
// Frame.push (5) { kind (1), body (3) } behind the length prefix. The body is written in place
// with 32 bytes to spare (for the heads copied whole). Returns the frame's size.
template <class WriteBody>
std::size_t append_push_frame(std::string& out, std::uint8_t kind, std::size_t body_size,
                              WriteBody&& write_body) {
  const std::size_t push_size = 2 + len_field_size(body_size);  // seq 0 is not written
  const std::size_t payload = len_field_size(push_size);
  if (payload > futu::wire::kMaxFrameSize)
    throw std::length_error("a push frame is above the frame-size limit");
  const std::size_t total = futu::wire::kFrameHeaderSize + payload;
  const std::size_t at = out.size();
  out.resize(at + total + 32);
  Writer w(out.data() + at);
  w.big_endian32(static_cast<std::uint32_t>(payload));
  w.len_header(5, push_size);
  w.byte(tag(1, kVarint));
  w.byte(kind);
  w.len_header(3, body_size);
  char* body = w.position();
  write_body(w);
  if (w.position() != body + body_size) throw std::logic_error("a push body of the wrong size");
  out.resize(at + total);
  return total;
}

// The same for a body of at most `max_body` bytes whose size is known once it is written (sizing
// it first would cost as much as writing it): the body is written first, its header right in
// front of it, and the frame is moved to the end of what `out` held.
constexpr std::size_t kMaxHeader = futu::wire::kFrameHeaderSize + 1 + 10 + 2 + 1 + 10;

template <class WriteBody>
std::size_t append_push_frame_bounded(std::string& out, std::uint8_t kind, std::size_t max_body,
                                      WriteBody&& write_body) {
  const std::size_t at = out.size();
  out.resize(at + kMaxHeader + max_body);
  char* body = out.data() + at + kMaxHeader;
  Writer w(body);
  write_body(w);
  const auto body_size = static_cast<std::size_t>(w.position() - body);
  const std::size_t push_size = 2 + len_field_size(body_size);  // seq 0 is not written
  const std::size_t payload = len_field_size(push_size);
  if (payload > futu::wire::kMaxFrameSize) {
    out.resize(at);
    throw std::length_error("a push frame is above the frame-size limit");
  }
  const std::size_t total = futu::wire::kFrameHeaderSize + payload;
  char* start = body + body_size - total;
  Writer h(start);
  h.big_endian32(static_cast<std::uint32_t>(payload));
  h.len_header(5, push_size);
  h.byte(tag(1, kVarint));
  h.byte(kind);
  h.len_header(3, body_size);
  if (start != out.data() + at) std::memmove(out.data() + at, start, total);
  out.resize(at + total);
  return total;
}

// ---- Quote: a one-row Table { rows (1), columns (2): Column { name (1), one typed list } } ----
// A column's list is f (2) DoubleList, i (3) SInt64List, s (4) StringList or b (5) BoolList, each
// { values (1) } holding the one value: packed for numbers and bools, one entry for a text.

// The bytes of a column that do not depend on its value, copied 32 at a time (a frame is written
// with room to spare behind it). Float and bool columns: the whole column up to its value (their
// lists have a fixed size). Int and text columns: the name field.
struct ColumnHead {
  std::array<char, 32> bytes{};
  std::size_t size = 0;
};

ColumnHead head_of(const futu::ColumnSpec& column) {
  ColumnHead h;
  if (column.name.size() > 20) throw std::logic_error("a quote column name is too long");
  Writer w(h.bytes.data());
  const std::size_t name_field = len_field_size(column.name.size());
  switch (column.kind) {
    case futu::CellKind::FLOAT:
      w.len_header(2, name_field + len_field_size(len_field_size(8)));
      w.text_field(1, column.name);
      w.len_header(2, len_field_size(8));
      w.len_header(1, 8);
      break;
    case futu::CellKind::BOOL:
      w.len_header(2, name_field + len_field_size(len_field_size(1)));
      w.text_field(1, column.name);
      w.len_header(5, len_field_size(1));
      w.len_header(1, 1);
      break;
    default:
      w.text_field(1, column.name);
      break;
  }
  h.size = static_cast<std::size_t>(w.position() - h.bytes.data());
  return h;
}

constexpr std::size_t kQuoteCells = futu::kQuoteColumns.size();

const std::array<ColumnHead, kQuoteCells>& quote_heads() {
  static const auto heads = [] {
    std::array<ColumnHead, kQuoteCells> h;
    for (std::size_t k = 0; k < kQuoteCells; ++k) h[k] = head_of(futu::kQuoteColumns[k]);
    return h;
  }();
  return heads;
}

// The size of the column field (tag and length included) of a float, bool, int or text column.
std::size_t float_column_size(const ColumnHead& h) {
  return h.size + 8;
}
std::size_t bool_column_size(const ColumnHead& h) {
  return h.size + 1;
}
std::size_t int_list_size(std::int64_t v) {
  return len_field_size(varint_size(zigzag(v)));
}
std::size_t text_list_size(std::string_view s) {
  return len_field_size(s.size());
}
std::size_t named_column_size(const ColumnHead& name, std::size_t list) {
  return len_field_size(name.size + len_field_size(list));
}

void float_column(Writer& w, const ColumnHead& h, double v) {
  w.head(h.bytes, h.size);
  w.fixed64(v);
}
void bool_column(Writer& w, const ColumnHead& h, bool v) {
  w.head(h.bytes, h.size);
  w.byte(v ? 1 : 0);
}
void int_column(Writer& w, const ColumnHead& name, std::int64_t v) {
  const std::uint64_t z = zigzag(v);
  const std::size_t list = int_list_size(v);
  w.len_header(2, name.size + len_field_size(list));
  w.head(name.bytes, name.size);
  w.len_header(3, list);
  w.len_header(1, varint_size(z));
  w.varint(z);
}
void text_column(Writer& w, const ColumnHead& name, std::string_view v) {
  const std::size_t list = text_list_size(v);
  w.len_header(2, name.size + len_field_size(list));
  w.head(name.bytes, name.size);
  w.len_header(4, list);
  w.text_field(1, v);
}

// ---- Order book: OrderBookBody { code (1), times (2, 3), bid (4) and ask (5) BookLevels } ------

// BookLevel { price (1, fixed64), volume (2), orders (3) }; a zero is not written. A level is at
// most 31 bytes: its length is one byte, filled in once the level is written.
void write_level(Writer& w, unsigned field, const futu::OrderBookPush::Level& l) {
  char* p = w.position();
  *p++ = static_cast<char>(tag(field, kLen));
  char* length = p++;
  if (std::bit_cast<std::uint64_t>(l.price) != 0) {
    *p++ = static_cast<char>(tag(1, kFixed64));
    p = Writer::put_fixed64(p, l.price);
  }
  if (l.volume != 0) {
    *p++ = static_cast<char>(tag(2, kVarint));
    p = Writer::put_varint(p, static_cast<std::uint64_t>(l.volume));
  }
  if (l.orders != 0) {
    *p++ = static_cast<char>(tag(3, kVarint));
    p = Writer::put_varint(p, static_cast<std::uint64_t>(l.orders));
  }
  *length = static_cast<char>(p - length - 1);
  w.move_to(p);
}

void write_text(Writer& w, unsigned field, std::string_view s) {
  if (!s.empty()) w.text_field(field, s);
}

}  // namespace

futu::ResultTable quote_table(const QuoteRow& r) {
  std::vector<std::string> names;
  names.reserve(kQuoteCells);
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  futu::ResultTable t(std::move(names));
  t.add_row({futu::Value(std::string(r.code)), futu::Value(std::string(r.data_date)),
             futu::Value(std::string(r.data_time)), futu::Value(r.last_price),
             futu::Value(r.open_price), futu::Value(r.high_price), futu::Value(r.low_price),
             futu::Value(r.prev_close_price), futu::Value(r.volume), futu::Value(r.turnover),
             futu::Value(r.turnover_rate), futu::Value(r.amplitude), futu::Value(r.suspension),
             futu::Value(r.price_spread), futu::Value(std::string(r.sec_status))});
  return t;
}

// The columns in the order of futu::kQuoteColumns: code, data_date, data_time, last_price,
// open_price, high_price, low_price, prev_close_price, volume, turnover, turnover_rate, amplitude,
// suspension, price_spread, sec_status.
std::size_t append_quote_frame(std::string& out, const QuoteRow& r) {
  const auto& h = quote_heads();
  std::size_t body = 2;  // rows = 1
  body += named_column_size(h[0], text_list_size(r.code));
  body += named_column_size(h[1], text_list_size(r.data_date));
  body += named_column_size(h[2], text_list_size(r.data_time));
  for (std::size_t k : {3, 4, 5, 6, 7, 9, 10, 11, 13}) body += float_column_size(h[k]);
  body += named_column_size(h[8], int_list_size(r.volume));
  body += bool_column_size(h[12]);
  body += named_column_size(h[14], text_list_size(r.sec_status));
  return append_push_frame(out, kPushQuote, body, [&](Writer& w) {
    w.byte(tag(1, kVarint));
    w.byte(1);
    text_column(w, h[0], r.code);
    text_column(w, h[1], r.data_date);
    text_column(w, h[2], r.data_time);
    float_column(w, h[3], r.last_price);
    float_column(w, h[4], r.open_price);
    float_column(w, h[5], r.high_price);
    float_column(w, h[6], r.low_price);
    float_column(w, h[7], r.prev_close_price);
    int_column(w, h[8], r.volume);
    float_column(w, h[9], r.turnover);
    float_column(w, h[10], r.turnover_rate);
    float_column(w, h[11], r.amplitude);
    bool_column(w, h[12], r.suspension);
    float_column(w, h[13], r.price_spread);
    text_column(w, h[14], r.sec_status);
  });
}

std::size_t append_book_frame(std::string& out, const BookView& book) {
  constexpr std::size_t kMostPerLevel = 2 + 31;
  const std::size_t most = 3 * (1 + 10) + book.code.size() + book.svr_recv_time_bid.size() +
                           book.svr_recv_time_ask.size() +
                           kMostPerLevel * (book.bid.size() + book.ask.size());
  return append_push_frame_bounded(out, kPushOrderBook, most, [&](Writer& w) {
    write_text(w, 1, book.code);
    write_text(w, 2, book.svr_recv_time_bid);
    write_text(w, 3, book.svr_recv_time_ask);
    for (const auto& l : book.bid) write_level(w, 4, l);
    for (const auto& l : book.ask) write_level(w, 5, l);
  });
}

}  // namespace opend_sim
