#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string_view>

#include "futu/wire/framing.hpp"

namespace futu::wire {

namespace {

namespace pb = google::protobuf;

constexpr int kMaxDepth = 64;

// Reads a varint; false when it runs past `end` or over 10 bytes.
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) noexcept {
  out = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return false;
    const unsigned char b = *p++;
    out |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) return true;
  }
  return false;
}

// Walks one message's fields: every field fits in [p, end); length-delimited fields of a message
// type are walked in turn.
bool walk(const unsigned char* p, const unsigned char* end, const pb::Descriptor* type,
          int depth) noexcept {
  if (depth > kMaxDepth) return false;
  while (p != end) {
    std::uint64_t tag = 0;
    if (!read_varint(p, end, tag)) return false;
    const std::uint64_t field = tag >> 3;
    if (field == 0 || field > 536870911u) return false;
    switch (tag & 7u) {
      case 0: {  // varint
        std::uint64_t ignored = 0;
        if (!read_varint(p, end, ignored)) return false;
        break;
      }
      case 1:  // 64-bit
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:  // 32-bit
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2: {  // length-delimited
        std::uint64_t len = 0;
        if (!read_varint(p, end, len)) return false;
        if (len > static_cast<std::uint64_t>(end - p)) return false;
        const unsigned char* sub_end = p + len;
        if (type != nullptr) {
          const pb::FieldDescriptor* fd = type->FindFieldByNumber(static_cast<int>(field));
          if (fd != nullptr && fd->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
              !walk(p, sub_end, fd->message_type(), depth + 1)) {
            return false;
          }
        }
        p = sub_end;
        break;
      }
      default:  // groups and invalid wire types: none in our schema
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

bool parse_checked(std::string_view bytes, google::protobuf::Message& message) {
  if (bytes.size() > kMaxFrameSize || !lengths_fit(bytes, message.GetDescriptor())) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace futu::wire
