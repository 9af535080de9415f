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

class Writer {
 public:
  explicit Writer(char* at) : p_(at) {}
  void byte(std::uint8_t b) { *p_++ = static_cast<char>(b); }
  void varint(std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) byte(static_cast<std::uint8_t>(v | 0x80));
    byte(static_cast<std::uint8_t>(v));
  }
  // A place for a one-byte length to be filled in once the bytes after it are written.
  char* reserve_byte() { return p_++; }
  void fill_length(char* at) { *at = static_cast<char>(p_ - at - 1); }
  void fixed64(double d) {  // little-endian
    auto bits = std::bit_cast<std::uint64_t>(d);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p_, &bits, 8);
      p_ += 8;
    } else {
      for (int i = 0; i < 8; ++i, bits >>= 8) byte(static_cast<std::uint8_t>(bits));
    }
  }
  // Copies 32 bytes (there must be room for them) and keeps the first `n`.
  void head(const std::array<char, 32>& b, std::size_t n) {
    std::memcpy(p_, b.data(), b.size());
    p_ += n;
  }
  void bytes(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Tag and length of a length-delimited field of `size` bytes (its bytes follow).
  void len_header(unsigned field, std::size_t size) {
    byte(tag(field, kLen));
    varint(size);
  }
  void text_field(unsigned field, std::string_view s) {
    len_header(field, s.size());
    bytes(s);
  }
  void big_endian32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(v >> shift));
  }
  char* position() const { return p_; }

 private:
  char* p_;
};

// Push kinds as numbered in the schema (futu.wire.PushKind).
constexpr std::uint8_t kPushQuote = 1, kPushOrderBook = 2;

// The most bytes a frame has before its push body: the length prefix, Frame.push (5) with its
// length, Push.kind (1), the tag and length of Push.body (3).
constexpr std::size_t kMaxHeader = futu::wire::kFrameHeaderSize + 1 + 10 + 2 + 1 + 10;

// Appends the frame of a push whose body `write_body` writes (at most `max_body` bytes): the body
// is written first, its header right in front of it once its size is known, and the frame is
// moved to the end of what `out` held. Returns the frame's size.
template <class WriteBody>
std::size_t append_push_frame(std::string& out, std::uint8_t kind, std::size_t max_body,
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

enum class Kind : std::uint8_t { F = 2, I = 3, S = 4, B = 5 };  // Column's list fields

struct Cell {
  std::string_view name;
  Kind kind;
  double f;
  std::int64_t i;
  std::string_view s;
  bool b;
};

constexpr std::size_t kQuoteCells = futu::kQuoteColumns.size();

Cell text_cell(std::string_view name, std::string_view v) {
  return {name, Kind::S, 0, 0, v, false};
}
Cell float_cell(std::string_view name, double v) {
  return {name, Kind::F, v, 0, {}, false};
}
Cell int_cell(std::string_view name, std::int64_t v) {
  return {name, Kind::I, 0, v, {}, false};
}
Cell bool_cell(std::string_view name, bool v) {
  return {name, Kind::B, 0, 0, {}, v};
}

std::array<Cell, kQuoteCells> cells_of(const QuoteRow& r) {
  const auto& n = futu::kQuoteColumns;
  return {{
      text_cell(n[0].name, r.code),
      text_cell(n[1].name, r.data_date),
      text_cell(n[2].name, r.data_time),
      float_cell(n[3].name, r.last_price),
      float_cell(n[4].name, r.open_price),
      float_cell(n[5].name, r.high_price),
      float_cell(n[6].name, r.low_price),
      float_cell(n[7].name, r.prev_close_price),
      int_cell(n[8].name, r.volume),
      float_cell(n[9].name, r.turnover),
      float_cell(n[10].name, r.turnover_rate),
      float_cell(n[11].name, r.amplitude),
      bool_cell(n[12].name, r.suspension),
      float_cell(n[13].name, r.price_spread),
      text_cell(n[14].name, r.sec_status),
  }};
}

// The one-value list message (values = 1): packed for numbers and bools, one entry for a text.
std::size_t list_size(const Cell& c) {
  switch (c.kind) {
    case Kind::F:
      return len_field_size(8);
    case Kind::I:
      return len_field_size(varint_size(zigzag(c.i)));
    case Kind::S:
      return len_field_size(c.s.size());
    case Kind::B:
      return len_field_size(1);
  }
  return 0;
}

std::size_t column_size(const Cell& c) {
  return len_field_size(c.name.size()) + len_field_size(list_size(c));
}

void write_column(Writer& w, const Cell& c, std::size_t size) {
  w.len_header(2, size);
  w.text_field(1, c.name);
  w.len_header(static_cast<unsigned>(c.kind), list_size(c));
  switch (c.kind) {
    case Kind::F:
      w.len_header(1, 8);
      w.fixed64(c.f);
      break;
    case Kind::I: {
      const std::uint64_t z = zigzag(c.i);
      w.len_header(1, varint_size(z));
      w.varint(z);
      break;
    }
    case Kind::S:
      w.text_field(1, c.s);
      break;
    case Kind::B:
      w.len_header(1, 1);
      w.byte(c.b ? 1 : 0);
      break;
  }
}

// The bytes of a float or bool column up to its value do not depend on the value: they are
// written once per column (by write_column itself, for a stand-in value) and then copied, 32 bytes
// at a time (the frame has room to spare behind every column).
struct ColumnHead {
  std::array<char, 32> bytes{};
  std::size_t size = 0;  // 0: the column's head depends on its value (int, text)
};

std::array<ColumnHead, kQuoteCells> quote_heads() {
  std::array<ColumnHead, kQuoteCells> heads{};
  QuoteRow stand_in;
  const auto cells = cells_of(stand_in);
  for (std::size_t k = 0; k < kQuoteCells; ++k) {
    const Cell& c = cells[k];
    if (c.kind != Kind::F && c.kind != Kind::B) continue;
    std::array<char, 64> buf{};
    Writer w(buf.data());
    write_column(w, c, column_size(c));
    const auto n =
        static_cast<std::size_t>(w.position() - buf.data()) - (c.kind == Kind::F ? 8 : 1);
    if (n > heads[k].bytes.size()) continue;  // a long name: written as any other column
    std::memcpy(heads[k].bytes.data(), buf.data(), n);
    heads[k].size = n;
  }
  return heads;
}

// ---- Order book: OrderBookBody { code (1), times (2, 3), bid (4) and ask (5) BookLevels } ------

// BookLevel { price (1, fixed64), volume (2), orders (3) }; a zero is not written.
// A level is at most 31 bytes: its length is one byte, filled in after it.
void write_level(Writer& w, unsigned field, const futu::OrderBookPush::Level& l) {
  w.byte(tag(field, kLen));
  char* length = w.reserve_byte();
  if (std::bit_cast<std::uint64_t>(l.price) != 0) {
    w.byte(tag(1, kFixed64));
    w.fixed64(l.price);
  }
  if (l.volume != 0) {
    w.byte(tag(2, kVarint));
    w.varint(static_cast<std::uint64_t>(l.volume));
  }
  if (l.orders != 0) {
    w.byte(tag(3, kVarint));
    w.varint(static_cast<std::uint64_t>(l.orders));
  }
  w.fill_length(length);
}

void write_text(Writer& w, unsigned field, std::string_view s) {
  if (!s.empty()) w.text_field(field, s);
}

}  // namespace

futu::ResultTable quote_table(const QuoteRow& row) {
  std::vector<std::string> names;
  names.reserve(kQuoteCells);
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  futu::ResultTable t(std::move(names));
  std::vector<futu::Value> values;
  values.reserve(kQuoteCells);
  for (const Cell& c : cells_of(row)) {
    switch (c.kind) {
      case Kind::F:
        values.emplace_back(c.f);
        break;
      case Kind::I:
        values.emplace_back(c.i);
        break;
      case Kind::S:
        values.emplace_back(std::string(c.s));
        break;
      case Kind::B:
        values.emplace_back(c.b);
        break;
    }
  }
  t.add_row(std::move(values));
  return t;
}

std::size_t append_quote_frame(std::string& out, const QuoteRow& row) {
  static const std::array<ColumnHead, kQuoteCells> heads = quote_heads();
  const auto cells = cells_of(row);
  std::size_t most = 2 + 32;  // room for the last head's copy
  for (const Cell& c : cells) most += 3 * (1 + 10) + c.name.size() + 10 + c.s.size();
  return append_push_frame(out, kPushQuote, most, [&](Writer& w) {
    w.byte(tag(1, kVarint));  // rows = 1
    w.byte(1);
    for (std::size_t k = 0; k < kQuoteCells; ++k) {
      const Cell& c = cells[k];
      if (heads[k].size == 0) {
        write_column(w, c, column_size(c));
        continue;
      }
      w.head(heads[k].bytes, heads[k].size);
      if (c.kind == Kind::F) {
        w.fixed64(c.f);
      } else {
        w.byte(c.b ? 1 : 0);
      }
    }
  });
}

std::size_t append_book_frame(std::string& out, const BookView& book) {
  constexpr std::size_t kMostPerLevel = 2 + 31;
  const std::size_t most = 3 * (1 + 10) + book.code.size() + book.svr_recv_time_bid.size() +
                           book.svr_recv_time_ask.size() +
                           kMostPerLevel * (book.bid.size() + book.ask.size());
  return append_push_frame(out, kPushOrderBook, most, [&](Writer& w) {
    write_text(w, 1, book.code);
    write_text(w, 2, book.svr_recv_time_bid);
    write_text(w, 3, book.svr_recv_time_ask);
    for (const auto& l : book.bid) write_level(w, 4, l);
    for (const auto& l : book.ask) write_level(w, 5, l);
  });
}

}  // namespace opend_sim
