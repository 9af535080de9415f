// Codec: messages from and to bytes (the size and length checks, required fields).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace {

// The first few of protobuf's comma-separated missing field paths.
std::string first_missing(const std::string& all) {
  constexpr std::size_t kShown = 3;
  std::string out;
  std::size_t start = 0;
  std::size_t shown = 0;
  while (start < all.size() && shown < kShown) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    // Paths are separated by a comma and a blank, so later ones start with a blank to skip.
    std::size_t b = start;
    while (b < end && all[b] == ' ') ++b;
    if (b < end) {
      if (!out.empty()) out += ", ";
      out.append(all, b, end - b);
      ++shown;
    }
    start = end + 1;
  }
  // Text is left only when a path was cut off: "a, b, c, d" gives "a, b, c, ...", while three
  // paths leave start past the end.
  if (start < all.size()) out += ", ...";
  return out;
}

}  // namespace

namespace {

// Bounds the recursion of walk, and so its stack use. The outer message is depth 0, so 64 levels
// below it pass and the next fails.
constexpr int kMaxDepth = 64;

// Reads a varint; false when it runs past `end` or over 10 bytes.
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) noexcept {
  out = 0;
  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return false;
    const unsigned char b = *p++;
    out |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) return true;
  }
  return false;
}

// Walks one message's fields: every field fits in [p, end); length-delimited fields of a message
// type are walked in turn. Groups (wire types 3 and 4) are refused: the protocol has none.
bool walk(const unsigned char* p, const unsigned char* end,
          const google::protobuf::Descriptor* type, int depth) noexcept {
  if (depth > kMaxDepth) return false;
  while (p != end) {
    std::uint64_t tag = 0;
    if (!read_varint(p, end, tag)) return false;
    const std::uint64_t field = tag >> 3;
    // 536870911 is 2^29 - 1, protobuf's largest field number, so the cast to int below cannot
    // overflow.
    if (field == 0 || field > 536870911u) return false;
    switch (tag & 7u) {
      case 0: {
        std::uint64_t ignored = 0;
        if (!read_varint(p, end, ignored)) return false;
        break;
      }
      case 1:
        // The bytes left are compared, since moving p beyond end before the check would be
        // undefined.
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!read_varint(p, end, len)) return false;
        // Checked before p + len is formed, so a huge length cannot carry the pointer out of the
        // buffer.
        if (len > static_cast<std::uint64_t>(end - p)) return false;
        const unsigned char* sub_end = p + len;
        // Without a descriptor, or for a field it does not know, the bytes are skipped by length
        // and not looked into.
        if (type != nullptr) {
          const auto* fd = type->FindFieldByNumber(static_cast<int>(field));
          if (fd != nullptr && fd->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
              !walk(p, sub_end, fd->message_type(), depth + 1)) {
            return false;
          }
        }
        p = sub_end;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool lengths_fit(std::string_view bytes, const google::protobuf::Descriptor* type) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return walk(p, p + bytes.size(), type, 0);
}

Status parse_message(std::string_view bytes, google::protobuf::Message& msg,
                     std::string_view what) {
  if (bytes.size() > kMaxBodyBytes) {
    return Failure{std::string(what) + ": body of " + std::to_string(bytes.size()) +
                   " bytes exceeds the limit of " + std::to_string(kMaxBodyBytes) + " bytes"};
  }
  // The lengths are walked before protobuf sees the bytes. The partial parse accepts missing
  // required fields, so that the check below can name them.
  if (!lengths_fit(bytes, msg.GetDescriptor()) ||
      !msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Failure{std::string(what) + ": unparsable body of " + std::to_string(bytes.size()) +
                   " bytes"};
  }
  if (!msg.IsInitialized()) {
    const std::string missing = first_missing(msg.InitializationErrorString());
    return Failure{std::string(what) + ": missing required field" +
                   (missing.find(',') == std::string::npos ? " " : "s ") + missing};
  }
  return {};
}

std::string serialize(const google::protobuf::MessageLite& msg) {
  // Throws where parse_message returns a Failure, so callers must set the required fields first or
  // be ready to catch.
  if (!msg.IsInitialized()) {
    throw std::invalid_argument(msg.GetTypeName() + " without its required field(s) " +
                                first_missing(msg.InitializationErrorString()));
  }
  return msg.SerializeAsString();
}

}  // namespace futu::opend
