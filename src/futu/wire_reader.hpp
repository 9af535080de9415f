// Reading and writing the protobuf wire format by hand, for the messages on the hot paths (push
// bodies, answer tables, frame envelopes): the decoders read straight from a peer's bytes into
// the client's types, without a protobuf message in between.
//
// The reader accepts what the protobuf parser accepts for our schema, and nothing more: a tag is
// a varint of at most 5 bytes and 32 bits with a field number above 0 (lengths_fit refuses the
// longer ones protobuf would cut to 32 bits), a length at most 5 bytes and within
// its enclosing message, a value varint at most 10 bytes. Groups (wire types 3 and 4) and the
// undefined wire types 6 and 7 are refused (no message of ours has groups). A known field met with
// another wire type is an unknown field, skipped as protobuf skips it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace futu::wire::detail {

enum WireType : std::uint32_t { VARINT = 0, I64 = 1, LEN = 2, I32 = 5 };

// One field as read: its number and wire type, and its value (the varint, the fixed-size bits,
// or for LEN the bytes).
struct Field {
  std::uint32_t tag = 0;    // number << 3 | wire type
  std::uint64_t value = 0;  // VARINT, I64, I32
  std::string_view bytes;   // LEN
  std::uint32_t number() const noexcept { return tag >> 3; }
  std::uint32_t type() const noexcept { return tag & 7u; }
};

// Fixed-size values are little-endian on the wire.
inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline std::uint32_t load_le32(const unsigned char* p) noexcept {
  std::uint32_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

inline double double_of(std::uint64_t bits) noexcept {
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline std::int64_t unzigzag(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

inline std::uint64_t zigzag(std::int64_t v) noexcept {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// A cursor over the fields of one message.
class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool done() const noexcept { return p_ == end_; }

  // Reads the next field into `f`; false when the bytes are not a valid field (the message is
  // then unreadable and the reader must not be used further). The pieces below read a field in
  // steps, for loops that want one field of a message and skip the others.
  [[gnu::always_inline]] bool next(Field& f) noexcept {
    if (!tag(f.tag)) return false;
    if (f.type() == LEN) return bytes(f.bytes);
    return value(f.type(), f.value);
  }

  // Reads a tag; false when it is not one (above 32 bits, or field number 0). Most tags are one
  // byte.
  [[gnu::always_inline]] bool tag(std::uint32_t& out) noexcept {
    if (p_ != end_ && *p_ >= 8 && *p_ < 0x80) [[likely]] {
      out = *p_++;
      return true;
    }
    std::uint64_t t = 0;
    if (!varint(t, 5) || t > 0xffffffffu || (t >> 3) == 0) return false;
    out = static_cast<std::uint32_t>(t);
    return true;
  }

  // The payload of a LEN field, its tag read: its length and its bytes, within the message.
  [[gnu::always_inline]] bool bytes(std::string_view& out) noexcept {
    std::uint64_t len = 0;
    if (!varint(len, 5) || len > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  // The value of a VARINT, I64 or I32 field, its tag read; false for the other wire types.
  [[gnu::always_inline]] bool value(std::uint32_t type, std::uint64_t& out) noexcept {
    if (type == VARINT) return varint(out, 10);
    if (type == I64) {
      if (end_ - p_ < 8) return false;
      out = load_le64(p_);
      p_ += 8;
      return true;
    }
    if (type == I32) {
      if (end_ - p_ < 4) return false;
      out = load_le32(p_);
      p_ += 4;
      return true;
    }
    return false;  // groups, undefined wire types
  }

  // Skips the rest of a field, its tag read.
  bool skip(std::uint32_t tag) noexcept {
    if ((tag & 7u) == LEN) {
      std::string_view ignored;
      return bytes(ignored);
    }
    std::uint64_t ignored = 0;
    return value(tag & 7u, ignored);
  }

  // Reads one varint of at most `max_bytes` bytes (packed lists read their elements with it).
  // One and two bytes (lengths and sizes below 16384) are read here, longer ones apart.
  [[gnu::always_inline]] bool varint(std::uint64_t& out, int max_bytes = 10) noexcept {
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      out = *p_++;
      return true;
    }
    if (end_ - p_ >= 2 && p_[1] < 0x80) {  // p_[0] has its high bit set
      out = (std::uint64_t{p_[0]} & 0x7fu) | std::uint64_t{p_[1]} << 7;
      p_ += 2;
      return true;
    }
    const VarintRead v = varint_slow(p_, end_, max_bytes);
    if (v.next == nullptr) return false;
    out = v.value;
    p_ = v.next;
    return true;
  }

 private:
  // A varint of more than one byte, read by a function of its own that gets and gives back plain
  // values: the reader's position stays in a register in the loops around it.
  struct VarintRead {
    const unsigned char* next;  // nullptr when the varint is cut short or too long
    std::uint64_t value;
  };
  [[gnu::noinline]] static VarintRead varint_slow(const unsigned char* p, const unsigned char* end,
                                                  int max_bytes) noexcept {
    std::uint64_t out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p == end) return {nullptr, 0};
      const unsigned char b = *p++;
      out |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) return {p, out};
    }
    return {nullptr, 0};
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// ---- Writing ---------------------------------------------------------------------------------

inline std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes into a buffer sized beforehand (the encoders compute every length first, as protobuf's
// serialiser does, so that nothing moves once written).
class Writer {
 public:
  explicit Writer(char* p) noexcept : p_(reinterpret_cast<unsigned char*>(p)) {}

  void varint(std::uint64_t v) noexcept {
    while (v >= 0x80) {
      *p_++ = static_cast<unsigned char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<unsigned char>(v);
  }
  void tag(std::uint32_t number, WireType type) noexcept { varint((number << 3) | type); }
  void fixed64(std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p_, &v, sizeof v);
      p_ += sizeof v;
    } else {
      for (int i = 0; i < 8; ++i) *p_++ = static_cast<unsigned char>(v >> (8 * i));
    }
  }
  void bytes(std::string_view b) noexcept {
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void len_field(std::uint32_t number, std::string_view b) noexcept {
    tag(number, LEN);
    varint(b.size());
    bytes(b);
  }
  char* position() const noexcept { return reinterpret_cast<char*>(p_); }

 private:
  unsigned char* p_;
};

// Size of a LEN field of `number` whose payload is `len` bytes.
inline std::size_t len_field_size(std::uint32_t number, std::size_t len) noexcept {
  return varint_size(std::uint64_t{number} << 3) + varint_size(len) + len;
}

inline std::uint64_t bits_of(double d) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, &d, sizeof v);
  return v;
}

// ---- Frames around a push body -----------------------------------------------------------------

// The sizes of Frame{push: Push{kind, seq, body}} around a body of `body` bytes.
struct PushEnvelope {
  std::int32_t kind = 0;
  std::uint64_t seq = 0;
  std::size_t body = 0;
  std::size_t push = 0;   // the Push message
  std::size_t frame = 0;  // the Frame message: the frame's payload
};

inline PushEnvelope push_envelope(std::int32_t kind, std::uint64_t seq, std::size_t body) noexcept {
  PushEnvelope e{kind, seq, body, 0, 0};
  // An enumeration travels as an int32 varint: a negative one takes 10 bytes.
  if (kind != 0) e.push += 1 + varint_size(static_cast<std::uint64_t>(std::int64_t{kind}));
  if (seq != 0) e.push += 1 + varint_size(seq);
  if (body != 0) e.push += len_field_size(3, body);
  e.frame = len_field_size(5, e.push);
  return e;
}

// Writes the frame's length prefix and the envelope up to the body's first byte.
inline void write_push_envelope(Writer& w, const PushEnvelope& e) noexcept {
  const auto n = static_cast<std::uint32_t>(e.frame);
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  w.bytes(std::string_view(header, 4));
  w.tag(5, LEN);
  w.varint(e.push);
  if (e.kind != 0) {
    w.tag(1, VARINT);
    w.varint(static_cast<std::uint64_t>(std::int64_t{e.kind}));
  }
  if (e.seq != 0) {
    w.tag(2, VARINT);
    w.varint(e.seq);
  }
  if (e.body != 0) {
    w.tag(3, LEN);
    w.varint(e.body);
  }
}

inline std::string frame_too_large_message(std::size_t size, std::size_t limit) {
  return "frame of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(limit) + " bytes";
}

}  // namespace futu::wire::detail

namespace futu::wire {
// Whether bytes are an encoded Table the protobuf parser reads (every length within its enclosing
// message, packed lists whole); builds nothing.
bool table_readable(std::string_view bytes) noexcept;
}  // namespace futu::wire
