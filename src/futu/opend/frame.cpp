#include "futu/opend/frame.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace futu::opend {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Digests fetched from OpenSSL once: one named at every call (EVP_sha1()) is looked up again each
// time, which costs about as much as hashing a push body.
const EVP_MD* fetched(const char* name, const EVP_MD* (*named)()) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : named();  // kept for the life of the process
}
const EVP_MD* sha1_md() {
  static const EVP_MD* const md = fetched("SHA1", &EVP_sha1);
  return md;
}
const EVP_MD* md5_md() {
  static const EVP_MD* const md = fetched("MD5", &EVP_md5);
  return md;
}

// One digest context per thread, reused: a frame's SHA1 is taken on every read and write.
void digest(const EVP_MD* md, std::string_view bytes, unsigned char* out, unsigned int* len) {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, len) != 1) {
    throw std::runtime_error("OpenSSL digest failed");
  }
}

void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xff);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  p[2] = static_cast<std::uint8_t>((v >> 16) & 0xff);
  p[3] = static_cast<std::uint8_t>((v >> 24) & 0xff);
}

std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::string printable_flag(const char* f) {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    const auto c = static_cast<unsigned char>(f[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string frame_label(const FrameHeader& h) {
  return std::string(proto_name(h.proto_id)) + " (" + std::to_string(h.proto_id) + "), serial " +
         std::to_string(h.serial);
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest out{};
  unsigned int len = 0;
  digest(sha1_md(), bytes, out.data(), &len);
  return out;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  digest(md5_md(), bytes, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

void append_frame(std::string& out, std::uint32_t proto_id, std::uint32_t serial,
                  std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("frame body of " + std::to_string(body.size()) +
                            " bytes does not fit the header's length field");
  }
  const Sha1Digest digest_bytes = sha1(body);
  const std::size_t start = out.size();
  out.resize(start + kHeaderSize + body.size());
  auto* h = reinterpret_cast<std::uint8_t*>(out.data() + start);
  h[0] = static_cast<std::uint8_t>(kHeaderFlag[0]);
  h[1] = static_cast<std::uint8_t>(kHeaderFlag[1]);
  put_u32(h + kOffProtoId, proto_id);
  h[kOffFormat] = kProtoFmtProtobuf;
  h[kOffVersion] = kProtoVer;
  put_u32(h + kOffSerial, serial);
  put_u32(h + kOffBodyLen, static_cast<std::uint32_t>(body.size()));
  std::memcpy(h + kOffSha1, digest_bytes.data(), digest_bytes.size());
  std::memset(h + kOffReserved, 0, kHeaderSize - kOffReserved);
  if (!body.empty()) std::memcpy(h + kHeaderSize, body.data(), body.size());
}

FrameHeader read_header(const std::uint8_t* h) noexcept {
  FrameHeader out;
  out.flag[0] = static_cast<char>(h[0]);
  out.flag[1] = static_cast<char>(h[1]);
  out.proto_id = get_u32(h + kOffProtoId);
  out.format = h[kOffFormat];
  out.version = h[kOffVersion];
  out.serial = get_u32(h + kOffSerial);
  out.body_len = get_u32(h + kOffBodyLen);
  std::memcpy(out.sha1.data(), h + kOffSha1, out.sha1.size());
  return out;
}

bool FrameReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  std::vector<char>().swap(body_);
  have_header_ = false;
  header_fill_ = 0;
  return false;
}

bool FrameReader::take_header(const std::uint8_t* h) {
  FrameHeader hdr = read_header(h);
  if (hdr.flag[0] != kHeaderFlag[0] || hdr.flag[1] != kHeaderFlag[1]) {
    return fail("frame header: start flag \"" + printable_flag(hdr.flag) +
                "\" is not \"FT\" (not the daemon protocol, or the stream is out of step)");
  }
  if (hdr.format != kProtoFmtProtobuf) {
    return fail("frame header of " + frame_label(hdr) + ": body format " +
                std::to_string(hdr.format) + (hdr.format == 1 ? " (JSON)" : "") +
                " is not supported (only 0, protobuf)");
  }
  if (hdr.body_len > max_body_) {
    return fail("frame header of " + frame_label(hdr) + ": body of " +
                std::to_string(hdr.body_len) + " bytes exceeds the limit of " +
                std::to_string(max_body_) + " bytes");
  }
  current_ = hdr;
  have_header_ = true;
  return true;
}

bool FrameReader::deliver(std::string_view body,
                          const std::function<void(const FrameView&)>& on_frame) {
  if (check_sha1_ && sha1(body) != current_.sha1) {
    return fail("frame of " + frame_label(current_) +
                ": the body's SHA1 does not match the header (" + std::to_string(body.size()) +
                " bytes)");
  }
  have_header_ = false;
  const FrameView view{current_.proto_id, current_.serial, body};
  on_frame(view);
  return true;
}

bool FrameReader::feed(std::string_view bytes,
                       const std::function<void(const FrameView&)>& on_frame) {
  if (failed()) return false;
  try {
    while (!bytes.empty()) {
      if (!have_header_) {
        if (header_fill_ == 0 && bytes.size() >= kHeaderSize) {
          if (!take_header(reinterpret_cast<const std::uint8_t*>(bytes.data()))) return false;
          bytes.remove_prefix(kHeaderSize);
        } else {
          const std::size_t take = std::min(kHeaderSize - header_fill_, bytes.size());
          std::memcpy(header_buf_.data() + header_fill_, bytes.data(), take);
          header_fill_ += take;
          bytes.remove_prefix(take);
          if (header_fill_ < kHeaderSize) continue;
          header_fill_ = 0;
          if (!take_header(header_buf_.data())) return false;
        }
        if (current_.body_len == 0 && !deliver({}, on_frame)) return false;
        continue;
      }
      const std::size_t expected = current_.body_len;
      if (body_.empty() && bytes.size() >= expected) {
        const std::string_view body = bytes.substr(0, expected);
        bytes.remove_prefix(expected);
        if (!deliver(body, on_frame)) return false;
        continue;
      }
      const std::size_t take = std::min(expected - body_.size(), bytes.size());
      const std::size_t need = body_.size() + take;
      if (need > body_.capacity()) {
        // Grow geometrically, never past this frame's body (itself within the limit).
        body_.reserve(std::min(std::max(need, body_.capacity() * 2), expected));
      }
      body_.insert(body_.end(), bytes.data(), bytes.data() + take);
      bytes.remove_prefix(take);
      if (body_.size() == expected) {
        std::vector<char> body;
        body.swap(body_);
        if (!deliver(std::string_view(body.data(), body.size()), on_frame)) return false;
        // Keep the buffer for the next cut frame unless it grew large.
        if (body.capacity() <= 64 * 1024 && body_.capacity() == 0) {
          body.clear();
          body_.swap(body);
        }
      }
    }
  } catch (const std::exception& e) {
    fail(std::string("frame handling failed: ") + e.what());
    throw;
  } catch (...) {
    fail("frame handling failed");
    throw;
  }
  return true;
}

}  // namespace futu::opend
