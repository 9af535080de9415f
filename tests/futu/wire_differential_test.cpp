// The hand-written table and order-book codec against the protobuf library on the same bytes:
// - random tables encode to the very bytes protobuf serialises for the same messages, and decode
//   back to themselves;
// - other valid encodings of the same table (unpacked or split lists, fields out of order,
//   unknown fields, a singular field or oneof member given twice, merged lists), which protobuf
//   reads as that table, decode to it;
// - mutated bodies: the codec refuses as unparsable exactly what protobuf cannot parse, and reads
//   the rest as protobuf does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"

namespace {

using futu::ResultTable;
using futu::Value;
namespace wire = futu::wire;

// Push bodies of this framing (the handler bases now read the daemon protocol's bodies).
std::string old_encode_push(const futu::OrderBookPush& book) {
  std::string out;
  wire::append_order_book(out, book);
  return out;
}
// The kind is ignored: a table body has the same bytes whatever push carries it. A table that
// cannot be encoded throws instead of returning a status, so callers can use the result inside an
// expression, and an uncaught throw fails the running test.
std::string old_encode_push(futu::PushKind, const ResultTable& table) {
  std::string out;
  if (wire::Status st = wire::append_table(out, table); !st.ok()) {
    throw std::invalid_argument(st.error());
  }
  return out;
}

// ---- Random tables ---------------------------------------------------------------------------

std::string random_text(std::mt19937& rng) {
  // The length runs from 0 to 23, so empty text occurs too.
  std::string s(rng() % 24, '\0');
  // About a third of the characters are arbitrary bytes, NUL and values above 0x7f included, so
  // the codec has to carry text by its size and cannot stop at a terminator or assume ASCII.
  for (char& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() : 'a' + rng() % 26);
  return s;
}

// The kind selects what the cell holds: 0 none, 1 bool, 2 integer, 3 double, anything else text.
// Numbers come half the time from a table of edge values and otherwise from the generator. The
// moduli 8 and 7 below are the sizes of those tables and must change with them.
Value random_value(std::mt19937& rng, int kind) {
  // Both zeros are here because they compare equal yet differ in their bits, which only a
  // comparison of encoded bytes can tell apart. NaN is left to NanCellsKeepTheirBits.
  static const double kDoubles[] = {0.0,
                                    -0.0,
                                    1.5,
                                    -350.25,
                                    1e300,
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::denorm_min()};
  // Chosen around the zigzag varint sizes: 63 and -64 become 126 and 127, the largest one-byte
  // values, 300 becomes 600 and takes two bytes, and the two limits become 2^64-2 and 2^64-1,
  // which take ten.
  static const std::int64_t kInts[] = {0,
                                       1,
                                       -1,
                                       63,
                                       -64,
                                       300,
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()};
  switch (kind) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      // Subtracting 2^30 from a 32-bit draw gives values from -2^30 up to just under 3 * 2^30, so
      // both signs appear.
      return Value(rng() % 2 ? kInts[rng() % 8] : static_cast<std::int64_t>(rng()) - (1 << 30));
    case 3:
      return Value(rng() % 2 ? kDoubles[rng() % 7] : static_cast<double>(rng()) / 7.0);
    default:
      return Value(random_text(rng));
  }
}

ResultTable random_table(std::mt19937& rng) {
  const std::size_t ncols = rng() % 12;
  // Without columns there are no cells for a row count to describe, so it stays 0. With columns it
  // may still be 0, which gives named columns with empty lists.
  const std::size_t rows = ncols == 0 ? 0 : rng() % 6;
  ResultTable t;
  for (std::size_t c = 0; c < ncols; ++c) {
    std::vector<Value> cells;
    // Kinds 0 to 4 fill the whole column alike, and 0 makes a column of nones. For 5 each cell
    // draws its own kind, so a short column can still turn out uniform by chance.
    const int kind = static_cast<int>(rng() % 6);  // 5: mixed kinds
    for (std::size_t r = 0; r < rows; ++r) {
      cells.push_back(random_value(rng, kind == 5 ? static_cast<int>(rng() % 5) : kind));
    }
    // The column index in front keeps the names distinct even when the random endings are equal or
    // empty.
    t.add_column("c" + std::to_string(c) + "_" + random_text(rng).substr(0, 3), std::move(cells));
  }
  return t;
}

// Equal tables, NaN cells included: the same bytes on the wire.
std::string bytes_of(const ResultTable& t) {
  std::string out;
  EXPECT_TRUE(wire::append_table(out, t).ok());
  return out;
}

// The reference for bytes_of: the same table goes through a protobuf message, and the library does
// the serialising.
std::string protobuf_bytes_of(const ResultTable& t) {
  wire::Table m;
  EXPECT_TRUE(wire::encode_table(t, m).ok());
  return m.SerializeAsString();
}

TEST(WireDifferential, RandomTablesEncodeAsProtobufAndDecodeBack) {
  std::mt19937 rng(20261222);
  // The seed is fixed, so a failing table number names the same table on the next run.
  for (int i = 0; i < 3000; ++i) {
    const ResultTable t = random_table(rng);
    const std::string bytes = bytes_of(t);
    ASSERT_EQ(bytes, protobuf_bytes_of(t)) << "table " << i;
    auto back = wire::decode_table_bytes(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), t) << "table " << i;
    EXPECT_EQ(back.value().column_names(), t.column_names());
  }
}

TEST(WireDifferential, NanCellsKeepTheirBits) {
  ResultTable t;
  // A quiet NaN with 0x1234 in its low bits; a codec that replaced it with a standard NaN would
  // lose them. The second cell adds a NaN with the sign flipped.
  std::uint64_t bits = 0x7ff8000000001234u;
  double payload_nan = 0;
  std::memcpy(&payload_nan, &bits, sizeof payload_nan);
  t.add_column("x", {Value(payload_nan), Value(-std::nan(""))});
  // A NaN beside text makes a mixed column, so the bits are also checked in cells encoded one by
  // one and not just in a list of doubles.
  t.add_column("m", {Value(payload_nan), Value("n")});
  const std::string bytes = bytes_of(t);
  EXPECT_EQ(bytes, protobuf_bytes_of(t));
  auto back = wire::decode_table_bytes(bytes);
  ASSERT_TRUE(back.ok());
  // NaN is unequal to itself, so comparing the tables would prove nothing; encoding the decoded
  // table again and comparing bytes does.
  EXPECT_EQ(bytes_of(back.value()), bytes);
}

// Tables decoded from one schema share their column names; changing one leaves the others as
// they were.
TEST(WireDifferential, TablesOfOneSchemaShareNamesButChangeAlone) {
  ResultTable t;
  t.add_column("code", {Value("HK.00700"), Value("HK.00005")});
  t.add_column("last_price", {Value(350.2), Value(61.5)});
  const std::string bytes = bytes_of(t);
  auto a = wire::decode_table_bytes(bytes);
  auto b = wire::decode_table_bytes(bytes);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(&a->column_names(), &b->column_names());  // one list for both
  // A copy gains a column and, below, a moved-out table gains a row. Both start from the shared
  // list of names, so a change made in place would show up in a, which is compared with t
  // afterwards.
  ResultTable changed = a.value();
  changed.add_column("volume", {Value(1), Value(2)});
  ResultTable moved = std::move(b).value();
  moved.add_row({Value("HK.00001"), Value(40.0)});
  EXPECT_EQ(a.value(), t);
  EXPECT_EQ(changed.column_names(), (std::vector<std::string>{"code", "last_price", "volume"}));
  EXPECT_EQ(moved.rows(), 3u);
  EXPECT_EQ(moved.at(2, "code").as_text(), "HK.00001");
  EXPECT_EQ(moved.at(1, "last_price").as_double(), 61.5);
  // Decoded once more after the changes, to show that the names kept for this schema did not pick
  // up the added "volume".
  auto c = wire::decode_table_bytes(bytes);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value(), t);
  EXPECT_EQ(ResultTable::concat({a.value(), c.value()}).rows(), 4u);
  EXPECT_EQ(std::move(c).value().tail(1).at(0, "code").as_text(), "HK.00005");
}

// ---- Other valid encodings -------------------------------------------------------------------

// A writer of wire bytes for the test's own encodings.
struct Bytes {
  std::string s;
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last. 300
  // is written as 0xAC 0x02, and 0 still takes one byte.
  Bytes& varint(std::uint64_t v) {
    while (v >= 0x80) {
      s += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    s += static_cast<char>(v);
    return *this;
  }
  // The field number sits above three bits of wire type: 0 varint, 1 eight bytes, 2 length and
  // payload, 5 four bytes. Field 1 of type 2 gives 0x0A.
  Bytes& tag(std::uint32_t number, std::uint32_t type) { return varint(number << 3 | type); }
  // Shifts write the low byte first on any host, as the wire format requires, where copying the
  // memory would follow the host's byte order.
  Bytes& fixed64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
    return *this;
  }
  // Writes the payload's size ahead of it, so nested messages are built from the inside out: the
  // inner bytes must be finished before they are passed here.
  Bytes& len(std::uint32_t number, const std::string& payload) {
    tag(number, 2).varint(payload.size());
    s += payload;
    return *this;
  }
};

// Maps small magnitudes of either sign to small numbers: -3 becomes 5 and 300 becomes 600. The
// left shift is done unsigned so the extreme values cannot overflow, while the signed right shift
// yields all ones for a negative number and zero otherwise.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::uint64_t bits(double d) {
  std::uint64_t v = 0;
  std::memcpy(&v, &d, sizeof v);
  return v;
}

// What to vary in an encoding (each picked at random per message).
struct Variation {
  // Held by reference, so tables and their encodings draw from one sequence; the generator must
  // outlive this object.
  std::mt19937& rng;
  bool coin() { return rng() % 2 == 0; }
  // An unknown field of some wire type, or nothing.
  void maybe_unknown(Bytes& b) {
    // Four of the six outcomes write a field, one for each wire type used here. The numbers run
    // from 15 to 114, above the fields 1 to 6 that the encodings below fill in, so an added field
    // cannot be taken for a real one; 15 still has a one-byte tag and the others need two.
    switch (rng() % 6) {
      case 0:
        b.tag(15 + rng() % 100, 0).varint(rng());
        break;
      case 1:
        b.tag(15 + rng() % 100, 1).fixed64(rng());
        break;
      case 2:
        b.tag(15 + rng() % 100, 5).s += std::string(4, 'u');
        break;
      case 3:
        b.len(15 + rng() % 100, "unknown");
        break;
      default:
        break;
    }
  }
};

std::string cell_encoding(const Value& v, Variation& var) {
  Bytes b;
  var.maybe_unknown(b);
  // Another member first: the one set last wins.
  if (!v.is_none() && var.coin()) b.tag(2, 0).varint(zigzag(12345));
  if (v.is_bool()) {
    // False is written out as 0, since leaving the member out would make the cell a none.
    b.tag(1, 0).varint(std::get<bool>(v.storage()) ? 1 + var.rng() % 5 : 0);  // any non-zero: true
  } else if (v.is_int()) {
    b.tag(2, 0).varint(zigzag(std::get<std::int64_t>(v.storage())));
  } else if (v.is_float()) {
    b.tag(3, 1).fixed64(bits(std::get<double>(v.storage())));
  } else if (v.is_text()) {
    b.len(4, std::get<std::string>(v.storage()));
  }
  var.maybe_unknown(b);
  return b.s;
}

// A list message of one kind; the cells in chunks, each packed or not.
std::string list_encoding(std::span<const Value> cells, int data, Variation& var) {
  Bytes b;
  std::size_t i = 0;
  while (i < cells.size()) {
    var.maybe_unknown(b);
    // At least one cell and at most all that remain, so the loop advances on each pass and ends
    // exactly at the last cell. Five doubles may go out as a packed run of three followed by two
    // tagged values.
    const std::size_t n = 1 + var.rng() % (cells.size() - i);
    // Texts (4) and mixed cells (6) are length-delimited, and protobuf packs only scalar numbers
    // and bools.
    const bool packed = data != 4 && data != 6 && var.coin();
    Bytes packed_payload;
    for (std::size_t k = i; k < i + n; ++k) {
      const Value& v = cells[k];
      // In the cases for numbers and bools the conditional chooses where the value lands: bare in
      // the packed payload, or in b behind a tag of its own. The tag call is evaluated only on the
      // unpacked side, so a packed chunk leaves no stray tags in b.
      switch (data) {
        case 2:
          (packed ? packed_payload : b.tag(1, 1)).fixed64(bits(std::get<double>(v.storage())));
          break;
        case 3:
          (packed ? packed_payload : b.tag(1, 0))
              .varint(zigzag(std::get<std::int64_t>(v.storage())));
          break;
        case 5:
          (packed ? packed_payload : b.tag(1, 0)).varint(std::get<bool>(v.storage()) ? 1 : 0);
          break;
        case 4:
          b.len(1, std::get<std::string>(v.storage()));
          break;
        default:
          b.len(1, cell_encoding(v, var));
          break;
      }
    }
    // The chunk's values were collected first because the field's length has to come before them.
    if (packed) b.len(1, packed_payload.s);
    i += n;
  }
  var.maybe_unknown(b);
  return b.s;
}

// Gives the field number of the column's list: 2 doubles, 3 integers, 4 texts, 5 bools, 6
// individually encoded cells. Empty columns, mixed ones and columns of nones all give 6. The
// choice has to agree with the codec's own, or the variant would not reserialise to the bytes of
// bytes_of.
int data_of(std::span<const Value> cells) {
  if (cells.empty()) return 6;
  const auto idx = cells.front().storage().index();
  for (const Value& v : cells)
    if (v.storage().index() != idx) return 6;
  if (cells.front().is_float()) return 2;
  if (cells.front().is_int()) return 3;
  if (cells.front().is_text()) return 4;
  if (cells.front().is_bool()) return 5;
  return 6;
}

std::string column_encoding(const std::string& name, std::span<const Value> cells, Variation& var) {
  const int data = data_of(cells);
  Bytes b;
  const bool name_last = var.coin();
  if (!name_last) {
    if (var.coin()) b.len(1, "stale name");  // the last one given wins
    b.len(1, name);
  }
  var.maybe_unknown(b);
  // Another member of the oneof first: replaced by the one after it.
  if (var.coin()) {
    // The decoy must be a different member from the real list. With the same one protobuf would
    // merge the two and the column would gain a cell, so a text column gets a list of doubles and
    // the others get a list of one text.
    if (data == 4) {
      b.len(2, Bytes().tag(1, 1).fixed64(1).s);
    } else {
      b.len(4, Bytes().len(1, "x").s);
    }
  }
  // Two cells are the least that leave both halves non-empty; five split into two and three. The
  // order of the halves matters, since merging appends the second list to the first.
  if (cells.size() >= 2 && data != 6 && var.coin()) {
    // The same member twice: protobuf merges the lists.
    const std::size_t half = cells.size() / 2;
    b.len(static_cast<std::uint32_t>(data), list_encoding(cells.first(half), data, var));
    b.len(static_cast<std::uint32_t>(data), list_encoding(cells.subspan(half), data, var));
  } else {
    b.len(static_cast<std::uint32_t>(data), list_encoding(cells, data, var));
  }
  if (name_last) b.len(1, name);
  var.maybe_unknown(b);
  return b.s;
}

std::string table_encoding(const ResultTable& t, Variation& var) {
  Bytes b;
  const bool stale = var.coin();
  const bool rows_last = var.coin();
  // Adding 7 makes the stale count differ from the true one for any table.
  if (stale) b.tag(1, 0).varint(t.rows() + 7);  // a stale row count: the last one given wins
  // A count of 0 may be left out, as it is the default, but not after a stale one: that would then
  // stand as the table's row count. When the count goes last it is written below in any case, zero
  // included.
  if (!rows_last && (t.rows() != 0 || stale)) b.tag(1, 0).varint(t.rows());
  for (std::size_t c = 0; c < t.column_names().size(); ++c) {
    var.maybe_unknown(b);
    b.len(2, column_encoding(t.column_names()[c], t.column(c), var));
  }
  if (rows_last) b.tag(1, 0).varint(t.rows());
  var.maybe_unknown(b);
  return b.s;
}

TEST(WireDifferential, OtherValidEncodingsDecodeAsProtobufReadsThem) {
  std::mt19937 rng(7);
  Variation var{rng};
  for (int i = 0; i < 3000; ++i) {
    const ResultTable t = random_table(rng);
    const std::string variant = table_encoding(t, var);
    // protobuf reads the variant as the same table ...
    wire::Table m;
    ASSERT_TRUE(m.ParseFromString(variant)) << "table " << i;
    // Protobuf keeps fields it does not know and would write them back, so they are dropped before
    // the bytes are compared.
    m.DiscardUnknownFields();
    // Checks the variant writer itself: should it produce a different table, the test stops here
    // and does not blame the codec.
    ASSERT_EQ(m.SerializeAsString(), bytes_of(t)) << "table " << i;
    // ... and so does the codec.
    auto back = wire::decode_table_bytes(variant);
    ASSERT_TRUE(back.ok()) << "table " << i << ": " << back.error();
    EXPECT_EQ(bytes_of(back.value()), bytes_of(t)) << "table " << i;
  }
}

// ---- Mutated bodies --------------------------------------------------------------------------

std::string mutate(std::string s, std::mt19937& rng) {
  // Takes one to three edits, each working on the result of the one before.
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < edits; ++k) {
    switch (rng() % 4) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 2:
        // The new size is below the old one, so a non-empty body loses at least one byte and may
        // become empty.
        s.resize(s.empty() ? 0 : rng() % s.size());
        break;
      default:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(s.empty() ? 0 : rng() % s.size()),
                 static_cast<char>(rng()));
        break;
    }
  }
  return s;
}

TEST(WireDifferential, MutatedTablesAreReadAsProtobufReadsThem) {
  std::mt19937 rng(99);
  Variation var{rng};
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const ResultTable t = random_table(rng);
    // Odd cases start from the codec's own layout and even ones from a varied encoding, so damage
    // reaches both the usual field order and the unusual ones.
    const std::string body = mutate(i % 2 ? bytes_of(t) : table_encoding(t, var), rng);
    wire::Table m;
    const bool protobuf_reads = wire::parse_checked(body, m);
    auto got = wire::decode_push_table(futu::PushKind::QUOTE, body);
    // A body protobuf cannot parse must be refused with this exact message, which gives the size
    // of the mutated body and not of the table it came from.
    if (!protobuf_reads) {
      ASSERT_FALSE(got.ok()) << "case " << i;
      EXPECT_EQ(got.error(),
                "quote push: unparsable body of " + std::to_string(body.size()) + " bytes")
          << "case " << i;
      continue;
    }
    ++parsed;
    // What protobuf read, in its canonical bytes, decodes as the codec read the mutated ones.
    auto want = wire::decode_push_table(futu::PushKind::QUOTE, m.SerializeAsString());
    // A body that parses can still be refused for its contents. Both readings must then fail, and
    // with the same words.
    ASSERT_EQ(got.ok(), want.ok())
        << "case " << i << ": " << (got.ok() ? want.error() : got.error());
    if (got.ok()) {
      // Compared as bytes because a mutation can turn a double into a NaN, which would make equal
      // tables compare unequal.
      EXPECT_EQ(bytes_of(got.value()), bytes_of(want.value())) << "case " << i;
    } else {
      EXPECT_EQ(got.error(), want.error()) << "case " << i;
    }
  }
  // Keeps the test from passing on refusals alone if nearly every mutation became unparsable.
  EXPECT_GT(parsed, 1000);  // the mutations reach the checks after parsing too
}

// Edges of the field reading where the protobuf parser and the length check before it decide
// together: each case is read as parse_checked reads it.
TEST(WireDifferential, FieldEdgesAreReadAsParseCheckedReadsThem) {
  ResultTable t;
  t.add_column("code", {Value("HK.00700")});
  const std::string valid = bytes_of(t);
  // Each tail follows a complete table, so it is read as one more field after good ones. Most use
  // field 15, whose tag byte is 0x78 plus the wire type: 0x7a starts a length and 0x7d four bytes.
  // The sizes are passed explicitly because several tails contain a zero byte that would otherwise
  // end the string.
  const std::vector<std::pair<std::string, std::string>> tails{
      {"5-byte tag within 32 bits", std::string("\xf8\xff\xff\xff\x0f\x00", 6)},
      {"5-byte tag beyond 32 bits", std::string("\xe8\xe8\xf5\xf6\x64\x00", 6)},
      {"6-byte tag", std::string("\x88\x80\x80\x80\x80\x00\x00", 7)},
      {"10-byte value", std::string("\x78\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {"11-byte value", std::string("\x78\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"5-byte length", std::string("\x7a\x81\x80\x80\x80\x00x", 7)},
      {"6-byte length", std::string("\x7a\x81\x80\x80\x80\x80\x00x", 8)},
      {"group", std::string("\x7b\x7c", 2)},
      {"wire type 6", std::string("\x7e\x00", 2)},
      {"field 0", std::string("\x02\x00", 2)},
      {"I32", std::string("\x7d\x01\x02\x03\x04", 5)},
      {"short I64", std::string("\x79\x01\x02\x03", 4)},
  };
  for (const auto& [name, tail] : tails) {
    SCOPED_TRACE(name);
    const std::string body = valid + tail;
    wire::Table m;
    const bool protobuf_reads = wire::parse_checked(body, m);
    auto got = wire::decode_push_table(futu::PushKind::QUOTE, body);
    // Only parsing is compared here. A refusal whose message lacks "unparsable" counts as read,
    // because the body got past the parser and was turned down for what the table holds.
    EXPECT_EQ(got.ok() || got.error().find("unparsable") == std::string::npos, protobuf_reads)
        << (got.ok() ? "read" : got.error());
  }
}

futu::OrderBookPush random_book(std::mt19937& rng) {
  futu::OrderBookPush b;
  // One book in eight has no code, which the decoder is expected to refuse even though such a book
  // can be encoded.
  b.code = rng() % 8 == 0 ? "" : "HK.0" + std::to_string(rng() % 10000);
  b.svr_recv_time_bid = rng() % 4 == 0 ? "" : "2024-03-01 10:15:30.123";
  b.svr_recv_time_ask = random_text(rng);
  const auto level = [&]() -> futu::OrderBookPush::Level {
    // Zeros come up often because both encoders must agree on whether a default value is written
    // at all, and -0.0 tests that they look at the bits and not at equality with zero.
    return {rng() % 5 == 0   ? 0.0
            : rng() % 7 == 0 ? -0.0
                             : static_cast<double>(rng()) / 1000,
            rng() % 5 == 0 ? 0 : static_cast<std::int64_t>(rng()) - (1 << 30),
            rng() % 5 == 0 ? 0 : static_cast<std::int64_t>(rng() % 50)};
  };
  // Each side has 0 to 11 levels, drawn separately, so one may be empty while the other is not.
  for (std::size_t n = rng() % 12; n > 0; --n) b.Bid.push_back(level());
  for (std::size_t n = rng() % 12; n > 0; --n) b.Ask.push_back(level());
  return b;
}

// What the protobuf messages say about an order book, checked as the handler base checks it.
std::string protobuf_book_outcome(const wire::OrderBookBody& m) {
  // The result has the form the tests build from the codec's reading, either the error text or "ok
  // " and the book's bytes, so one string comparison covers success and failure.
  if (m.code().empty()) return "order-book push: empty code";
  // Works on a copy since the argument is const. Serialising it puts the fields in canonical order
  // and keeps the last of any repeated singular field, which makes differently laid out bodies
  // comparable.
  wire::OrderBookBody canonical = m;
  canonical.DiscardUnknownFields();
  return "ok " + canonical.SerializeAsString();
}

TEST(WireDifferential, OrderBooksEncodeAsProtobufAndMutationsReadAlike) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 5000; ++i) {
    const futu::OrderBookPush book = random_book(rng);
    const std::string bytes = old_encode_push(book);
    ASSERT_EQ(bytes, wire::to_wire(book).SerializeAsString()) << "book " << i;
    // A book without a code encodes but does not decode, so the round trip applies only to the
    // others.
    if (!book.code.empty()) {
      auto back = wire::decode_order_book(bytes);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(old_encode_push(back.value()), bytes);
    }
    const std::string body = mutate(bytes, rng);
    wire::OrderBookBody m;
    auto got = wire::decode_order_book(body);
    if (!wire::parse_checked(body, m)) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(),
                "order-book push: unparsable body of " + std::to_string(body.size()) + " bytes");
      continue;
    }
    const std::string want = protobuf_book_outcome(m);
    EXPECT_EQ(got.ok() ? "ok " + old_encode_push(got.value()) : got.error(), want)
        << "book " << i;
  }
}

// Columns and order-book levels laid out next to the way encoders write them (which the decoders
// read by straight code) but not quite so: each must be read as the loops over fields read it,
// that is as protobuf reads it.
TEST(WireDifferential, LayoutsNearTheEncodersAreReadAsProtobufReadsThem) {
  // Wraps values that are already encoded as field 1 of a list message. The payload is not
  // checked, so truncated numbers can be passed in on purpose.
  const auto packed = [](const std::string& values) {
    return Bytes{}.len(1, values).s;  // one packed field of numbers or bools
  };
  // 16 bytes, two whole doubles; the case that keeps only 12 of them leaves one double and half of
  // another.
  const std::string two_doubles = Bytes{}.fixed64(bits(1.5)).fixed64(bits(-2.0)).s;
  const std::string one_double = Bytes{}.fixed64(bits(7.25)).s;
  const std::string ints = Bytes{}.varint(zigzag(-3)).varint(zigzag(300)).s;
  const std::string texts = Bytes{}.len(1, "ab").len(1, "").s;
  const auto column = [](const std::string& name, std::uint32_t data, const std::string& list,
                         const std::string& tail = {}) {
    // The tail is added raw after the list, so a case can put any further field there, a second
    // name or list included.
    return Bytes{}.len(1, name).len(data, list).s + tail;
  };
  const std::vector<std::pair<std::string, std::string>> columns{
      {"plain doubles", column("a", 2, packed(two_doubles))},
      {"plain ints", column("a", 3, packed(ints))},
      {"plain texts", column("a", 4, texts)},
      {"plain bools", column("a", 5, packed(std::string("\x01\x00", 2)))},
      {"empty list", column("a", 2, "")},
      {"a field after the list", column("a", 2, packed(two_doubles), Bytes{}.len(1, "b").s)},
      {"unknown field after the list",
       column("a", 2, packed(two_doubles), Bytes{}.tag(9, 0).varint(5).s)},
      {"the same list again",
       column("a", 2, packed(two_doubles), Bytes{}.len(2, packed(one_double)).s)},
      {"another list after", column("a", 2, packed(two_doubles), Bytes{}.len(3, packed(ints)).s)},
      {"two packed fields", column("a", 2, packed(two_doubles) + packed(one_double))},
      {"a packed field and one value",
       column("a", 2, packed(two_doubles) + Bytes{}.tag(1, 1).fixed64(bits(3.0)).s)},
      {"an unknown field in the list",
       column("a", 3, packed(ints) + Bytes{}.tag(7, 0).varint(1).s)},
      {"an unknown field among texts",
       column("a", 4, Bytes{}.len(1, "x").tag(2, 0).varint(1).len(1, "y").s)},
      {"doubles cut short", column("a", 2, packed(two_doubles.substr(0, 12)))},
      {"a varint cut short", column("a", 3, packed(std::string("\x80", 1)))},
      {"a long varint",
       column("a", 3, packed(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10)))},
      {"a name of 200 bytes", column(std::string(200, 'n'), 2, packed(one_double))},
      {"no name", Bytes{}.len(2, packed(one_double)).s},
      {"the list before the name", Bytes{}.len(2, packed(one_double)).len(1, "a").s},
      {"a list past the column", column("a", 2, packed(two_doubles)).substr(0, 10)},
      {"mixed cells", column("a", 6, Bytes{}.len(1, Bytes{}.tag(2, 0).varint(4).s).s)},
      // Near the schema decoded before each case (one column "a"), which the decoder expects
      // and compares each column's name with as it reads the column.
      {"another name of the same size", column("b", 2, packed(two_doubles))},
      {"a longer name starting alike", column("ab", 2, packed(two_doubles))},
      {"an empty name", column("", 2, packed(two_doubles))},
      {"a name length of two bytes",
       Bytes{}.tag(1, 2).varint(0x81).varint(0).s + "a" + Bytes{}.len(2, packed(two_doubles)).s},
      {"the name twice", Bytes{}.len(1, "a").s + column("a", 2, packed(two_doubles))},
      {"the name and nothing else", Bytes{}.len(1, "a").s},
      {"the name and a tag cut short", Bytes{}.len(1, "a").s + "\x80"},
      {"the name and mixed cells",
       column("a", 6, Bytes{}.len(1, Bytes{}.tag(3, 1).fixed64(bits(2.5)).s).s)},
  };
  // A table with one column "a", decoded before each case: this thread's last schema.
  const std::string schema_a =
      Bytes{}.tag(1, 0).varint(1).len(2, column("a", 2, packed(one_double))).s;
  for (const auto& [name, col] : columns) {
    SCOPED_TRACE(name);
    // The lists hold different numbers of cells, so the three counts give matches and mismatches:
    // two packed doubles fit 2 rows, and with one more merged in they fit 3. A mismatch has to end
    // the same way for the original body and for protobuf's rewriting of it.
    for (const std::uint64_t rows : {1u, 2u, 3u}) {
      const std::string body = Bytes{}.tag(1, 0).varint(rows).len(2, col).s;
      wire::Table m;
      const bool protobuf_reads = wire::parse_checked(body, m);
      // Repeated for every row count, not once per case, because decoding the body in the previous
      // round may have replaced the expected schema.
      ASSERT_TRUE(wire::decode_table_bytes(schema_a).ok());
      auto got = wire::decode_table_bytes(body);
      if (!protobuf_reads) {
        EXPECT_FALSE(got.ok());
        continue;
      }
      auto want = wire::decode_table_bytes(m.SerializeAsString());
      ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error());
      if (got.ok()) {
        EXPECT_EQ(bytes_of(got.value()), bytes_of(want.value())) << rows << " rows";
        // The names as protobuf read them (both decodings above expect the same schema).
        std::vector<std::string> names;
        // Taken from the protobuf message itself. The other expected table went through the same
        // codec, so a misread name could appear in both and go unnoticed.
        for (const wire::Column& c : m.columns()) names.push_back(c.name());
        EXPECT_EQ(got.value().column_names(), names);
      } else {
        EXPECT_EQ(got.error(), want.error());
      }
    }
  }
  // Puts the same level bytes under fields 4 and 5 so that both lists of levels are tried. The
  // code is filled in because an empty one would be refused before the levels mattered.
  const auto level = [](const std::string& fields) {
    return Bytes{}.len(1, "HK.00700").len(4, fields).len(5, fields).s;
  };
  const std::string price = Bytes{}.tag(1, 1).fixed64(bits(350.2)).s;
  // The volume is a plain varint without zigzag, which is why the -5 of the long case takes ten
  // bytes.
  const std::string volume = Bytes{}.tag(2, 0).varint(1234).s;
  const std::string orders = Bytes{}.tag(3, 0).varint(7).s;
  // The truncated case ends in 0x18 0x80, the tag of field 3 and a varint byte that promises
  // another. In the last case field 2 carries eight bytes instead of a varint, which protobuf
  // treats as an unknown field and not as a volume.
  const std::vector<std::pair<std::string, std::string>> levels{
      {"plain", price + volume + orders},
      {"a long volume",
       price + Bytes{}.tag(2, 0).varint(static_cast<std::uint64_t>(-5)).s + orders},
      {"orders first", orders + price + volume},
      {"no orders", price + volume},
      {"price twice", price + volume + orders + Bytes{}.tag(1, 1).fixed64(bits(1.0)).s},
      {"an unknown field after", price + volume + orders + Bytes{}.tag(9, 0).varint(1).s},
      {"orders cut short", price + volume + std::string("\x18\x80", 2)},
      {"volume as I64", price + Bytes{}.tag(2, 1).fixed64(5).s + orders},
  };
  for (const auto& [name, fields] : levels) {
    SCOPED_TRACE(name);
    const std::string body = level(fields);
    wire::OrderBookBody m;
    auto got = wire::decode_order_book(body);
    if (!wire::parse_checked(body, m)) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    EXPECT_EQ(got.ok() ? "ok " + old_encode_push(got.value()) : got.error(),
              protobuf_book_outcome(m));
  }
}

// ---- Frames --------------------------------------------------------------------------------

TEST(WireDifferential, FramesWrittenStraightAreTheProtobufFrames) {
  std::mt19937 rng(555);
  for (int i = 0; i < 1000; ++i) {
    const ResultTable t = random_table(rng);
    // Every third push has sequence number 0, the default value, so both writers must treat it
    // alike.
    const std::uint64_t seq = i % 3 == 0 ? 0 : rng();
    const futu::PushKind kind = i % 2 ? futu::PushKind::QUOTE : futu::PushKind::DEAL;
    // Both strings start with the same text to show that the frame is appended and what was there
    // before stays.
    std::string got = "prefix";
    ASSERT_TRUE(wire::append_push_frame(got, kind, seq, t).ok());
    std::string want = "prefix";
    ASSERT_TRUE(wire::append_frame(
                    want, wire::frame_of(wire::make_push(kind, seq, old_encode_push(kind, t))))
                    .ok());
    ASSERT_EQ(got, want) << "push " << i;

    // An absent key and a present but empty one are different answers, and random_text can return
    // an empty string, so both forms can occur.
    const std::optional<std::string> key =
        i % 3 == 0 ? std::nullopt : std::optional<std::string>(random_text(rng));
    got.clear();
    want.clear();
    ASSERT_TRUE(wire::append_response_frame(got, seq, t, key).ok());
    ASSERT_TRUE(
        wire::append_frame(want, wire::frame_of(wire::make_history_response(seq, t, key))).ok());
    ASSERT_EQ(got, want) << "answer " << i;

    const futu::OrderBookPush book = random_book(rng);
    got.clear();
    want.clear();
    ASSERT_TRUE(wire::append_push_frame(got, seq, book).ok());
    ASSERT_TRUE(
        wire::append_frame(want, wire::frame_of(wire::make_push(futu::PushKind::ORDER_BOOK, seq,
                                                                old_encode_push(book))))
            .ok());
    ASSERT_EQ(got, want) << "book " << i;
  }
  // Each of the failing calls below shares this string, and the check at the end shows that none
  // of them left part of a frame behind.
  std::string out = "kept";
  // An order book has its own body layout, so a table may not be sent under that kind.
  EXPECT_FALSE(wire::append_push_frame(out, futu::PushKind::ORDER_BOOK, 1, ResultTable{}).ok());
  ResultTable when;
  when.add_column("when", {Value(korvel_trader::DateTime{})});
  EXPECT_FALSE(wire::append_push_frame(out, futu::PushKind::QUOTE, 1, when).ok());
  EXPECT_FALSE(wire::append_response_frame(out, 1, when).ok());
  // The body alone already fills the limit, so the envelope around it pushes the frame over.
  const std::string big(wire::kMaxFrameSize, 'x');
  const wire::Status st = wire::append_push_frame(out, futu::PushKind::QUOTE, 1, big);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("exceeds the limit of 8388608 bytes"), std::string::npos) << st.error();
  EXPECT_EQ(out, "kept");
}

// The payloads of frames of every kind.
std::vector<std::string> sample_payloads(std::mt19937& rng) {
  // The order matters: the combinations below pick payloads by index, where 0 is the hello, 5 the
  // history answer, 6 the plain answer and 7 the order push. Add new kinds at the end or adjust
  // those indexes.
  std::vector<wire::Frame> frames;
  frames.push_back(wire::make_hello(wire::QUOTE, "client"));
  frames.push_back(wire::make_hello_ack(7, 500, 12));
  frames.push_back(wire::make_error_frame(-1, "going away"));
  wire::Request req;
  req.set_serial(9);
  *req.mutable_accinfo_query() = wire::to_wire_accinfo(futu::TrdEnv::SIMULATE);
  frames.push_back(wire::frame_of(req));
  frames.push_back(wire::frame_of(wire::make_error_response(3, -1, "refused")));
  frames.push_back(wire::frame_of(wire::make_history_response(4, random_table(rng), "")));
  frames.push_back(wire::frame_of(wire::make_response(5, random_table(rng))));
  frames.push_back(wire::frame_of(wire::make_push(
      futu::PushKind::ORDER, 77, old_encode_push(futu::PushKind::ORDER, random_table(rng)))));
  frames.push_back(wire::frame_of(
      wire::make_push(futu::PushKind::ORDER_BOOK, 0, old_encode_push(random_book(rng)))));
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.SerializeAsString());
  // A body given twice (protobuf merges the two), an answer's table given twice.
  out.push_back(out[7] +
                wire::frame_of(wire::make_push(futu::PushKind::DEAL, 0, "")).SerializeAsString());
  // Joining two serialised messages is how protobuf defines a merge. Two answers merge into one
  // whose table has the columns of both, with the later serial replacing the earlier.
  out.push_back(out[6] + out[5]);
  // Here the bodies are of different kinds, so the push replaces the hello and does not merge with
  // it.
  out.push_back(out[0] + out[7]);
  for (int k = 0; k < 3; ++k) {
    const ResultTable first = random_table(rng);
    // The first round repeats the same table, so the merged one would hold each column twice; the
    // others join unrelated tables whose row counts may disagree.
    const ResultTable second = k == 0 ? first : random_table(rng);
    const std::string response =
        wire::make_response(6, first).SerializeAsString() + Bytes().len(4, bytes_of(second)).s;
    // The outer field 4 is the answer within the frame, the inner one the table within the answer.
    out.push_back(Bytes().len(4, response).s);
  }
  return out;
}

// What a frame says, as text, read either way.
std::string said(const wire::FrameView& v) {
  // Must produce the same text as the overload for wire::Frame below, so a change to one format
  // needs the same change in the other. Tables are encoded again after decoding, which lets NaN
  // cells compare, and a table that does not decode contributes its error text.
  switch (v.body_case()) {
    case wire::Frame::kPush:
      return "push " + std::to_string(v.push().kind) + " " + std::to_string(v.push().seq) + " " +
             std::string(v.push().body);
    case wire::Frame::kResponse: {
      const auto& r = v.response();
      auto t = wire::decode_table_bytes(r.table);
      return "answer " + std::to_string(r.serial) + " " + std::to_string(r.ret) + " " +
             std::string(r.msg) + " " + (t.ok() ? bytes_of(t.value()) : t.error()) + " " +
             (r.page_req_key ? "key " + std::string(*r.page_req_key) : "no key");
    }
    default:
      return "other " + v.frame().SerializeAsString();
  }
}

std::string said(const wire::Frame& f) {
  switch (f.body_case()) {
    case wire::Frame::kPush:
      return "push " + std::to_string(f.push().kind()) + " " + std::to_string(f.push().seq()) +
             " " + f.push().body();
    case wire::Frame::kResponse: {
      const auto& r = f.response();
      // Decodes from the parsed message, where the overload above decodes from the table's bytes,
      // so comparing the two texts also compares both table readers.
      auto t = wire::decode_table(r.table());
      return "answer " + std::to_string(r.serial()) + " " + std::to_string(r.ret()) + " " +
             r.msg() + " " + (t.ok() ? bytes_of(t.value()) : t.error()) + " " +
             (r.has_page_req_key() ? "key " + r.page_req_key() : "no key");
    }
    default:
      return "other " + f.SerializeAsString();
  }
}

TEST(WireDifferential, EnvelopesReadAsParseFrameReadsThem) {
  std::mt19937 rng(31337);
  const std::vector<std::string> samples = sample_payloads(rng);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string& sample = samples[static_cast<std::size_t>(i) % samples.size()];
    // The first round through the samples leaves them intact, so each is read whole at least once
    // before the damaged copies begin.
    const std::string payload = i < static_cast<int>(samples.size()) ? sample : mutate(sample, rng);
    auto view = wire::read_frame(payload);
    auto frame = wire::parse_frame(payload);
    ASSERT_EQ(view.ok(), frame.ok())
        << "case " << i << ": " << (view.ok() ? frame.error() : view.error());
    if (!view.ok()) {
      EXPECT_EQ(view.error(), frame.error());
      continue;
    }
    ++accepted;
    // Checked before the texts so that a different kind of body ends the test with a short message
    // and not two long strings.
    ASSERT_EQ(view->body_case(), frame->body_case()) << "case " << i;
    EXPECT_EQ(said(view.value()), said(frame.value())) << "case " << i;
  }
  // Makes sure enough mutated envelopes survive for the comparison of contents to mean something.
  EXPECT_GT(accepted, 2000);
}

TEST(WireDifferential, EncodedAnswersDecodeAsResponses) {
  std::mt19937 rng(8);
  // Sends one answer down two paths, as the encoded form taken from a frame and as the parsed
  // message, and expects equal results from each conversion. The message is copied where it is
  // handed over, since r is const and is used again further down.
  const auto check = [](const wire::Response& r) {
    const std::string payload = wire::frame_of(r).SerializeAsString();
    auto view = wire::read_frame(payload);
    ASSERT_TRUE(view.ok());
    const wire::EncodedResponse e = wire::EncodedResponse::of(view->response());
    const futu::RetTable a = wire::to_ret_table(e, futu::kAccInfoColumns, "accinfo_query");
    const futu::RetTable b =
        wire::to_ret_table(wire::Response(r), futu::kAccInfoColumns, "accinfo_query");
    EXPECT_EQ(a.ret, b.ret);
    EXPECT_EQ(a.msg, b.msg);
    EXPECT_EQ(a.data, b.data);
    const futu::HistoryKlineRet h = wire::to_history_ret(wire::EncodedResponse(e));
    const futu::HistoryKlineRet g = wire::to_history_ret(wire::Response(r));
    EXPECT_EQ(h.ret, g.ret);
    EXPECT_EQ(h.msg, g.msg);
    EXPECT_EQ(h.data, g.data);
    EXPECT_EQ(h.page_req_key, g.page_req_key);
    EXPECT_EQ(wire::to_ret_msg(e).msg, wire::to_ret_msg(r).msg);
  };
  check(wire::make_error_response(1, -1, "no such account"));
  // Random tables are not shaped like account data, so this compares how both paths treat whatever
  // arrives, not only a well-formed answer.
  for (int i = 0; i < 200; ++i) check(wire::make_history_response(2, random_table(rng), "k"));
  // One row with every account column, text or number as its kind asks, so that the account
  // conversion is also compared on a table with the expected columns.
  ResultTable acc;
  for (const auto& c : futu::kAccInfoColumns) {
    acc.add_column(std::string(c.name),
                   {c.kind == futu::CellKind::TEXT ? Value("HKD") : Value(1.5)});
  }
  check(wire::make_response(3, acc));
}

}  // namespace
