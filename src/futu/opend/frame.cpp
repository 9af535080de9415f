/*
 * Builds length-prefixed, SHA1-sealed frames around protobuf bodies and cuts an incoming byte
 * stream back into such frames. On the way out, append_frame writes header, digest and body
 * together, while seal_frame fills in the digest of a frame already laid out. On the way in,
 * FrameReader::feed accepts bytes cut anywhere, passes each full header to take_header and each
 * full body to deliver, which checks the digest and calls the callback. Between calls the reader
 * remembers a partial header or body, and its first error makes it refuse further input.
 */
#include "futu/opend/frame.hpp"

#include <openssl/evp.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVEL_SHA1_X86 1
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace futu::opend {

namespace {

#ifdef KORVEL_SHA1_X86
// SHA1 by the processor's SHA instructions. OpenSSL uses them too, but its EVP calls (init,
// update, final through the provider) cost about as much again as hashing a 300-byte push body;
// every frame read and written is hashed, so the digest of a whole message is taken here in one
// call. Compiled for those instructions only; used when the processor has them (sha1_ni_ok).
#define KORVEL_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// Four of the 80 rounds (group K of 20) with the message schedule of the groups ahead: the words
// of group K + 3 start here (sha1msg1), take in group K + 2's (xor) and end in K + 1's
// (sha1msg2). E alternates between e0 and e1 from group to group.
template <int K>
KORVEL_SHA_TARGET inline void sha1_group(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i (&m)[4]) {
  // SHA1 changes its round function every 20 rounds, that is every five groups: K = 7 covers
  // rounds 28 to 31 and gives f = 1.
  constexpr int f = K / 5;
  __m128i& cur = m[K % 4];
  if constexpr (K % 2 == 0) {
    // Group 0 adds the plain E of the state; later groups find in e0 an earlier ABCD, from which
    // sha1nexte derives E by rotating A.
    e0 = K == 0 ? _mm_add_epi32(e0, cur) : _mm_sha1nexte_epu32(e0, cur);
    e1 = abcd;
    // Completes the words of group K + 1 just before they are needed. The first computed group is
    // 4 and the last is 19, hence K from 3 to 18.
    if constexpr (K >= 3 && K <= 18) m[(K + 1) % 4] = _mm_sha1msg2_epu32(m[(K + 1) % 4], cur);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, f);
  } else {
    e1 = _mm_sha1nexte_epu32(e1, cur);
    e0 = abcd;
    if constexpr (K >= 3 && K <= 18) m[(K + 1) % 4] = _mm_sha1msg2_epu32(m[(K + 1) % 4], cur);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, f);
  }
  // The slot still holds group K - 1's words, already used, so four registers suffice for the
  // whole schedule.
  if constexpr (K >= 1 && K <= 16) m[(K + 3) % 4] = _mm_sha1msg1_epu32(m[(K + 3) % 4], cur);
  if constexpr (K >= 2 && K <= 17) m[(K + 2) % 4] = _mm_xor_si128(m[(K + 2) % 4], cur);
}

// Only the first four groups take words from the block (K = 2 reads bytes 32 to 47); for later
// groups this is empty.
template <int K>
KORVEL_SHA_TARGET inline void sha1_load(__m128i (&m)[4], const std::uint8_t* block,
                                        __m128i byte_swap) {
  if constexpr (K < 4)
    m[K] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * K)),
                            byte_swap);
}

template <int... K>
KORVEL_SHA_TARGET inline void sha1_rounds(std::integer_sequence<int, K...>, __m128i& abcd,
                                          __m128i& e0, const std::uint8_t* block,
                                          __m128i byte_swap) {
  // Left uninitialized on purpose: group 0 writes e1 before group 1 reads it, and the comma fold
  // runs left to right, so each m slot is loaded before use.
  __m128i e1, m[4];
  ((sha1_load<K>(m, block, byte_swap), sha1_group<K>(abcd, e0, e1, m)), ...);
}

KORVEL_SHA_TARGET void sha1_blocks(std::uint32_t (&state)[5], const std::uint8_t* data,
                                   std::size_t blocks) {
  // Reverses all 16 bytes, which turns big-endian message words into integers and puts the first
  // word in the top lane, where the SHA instructions expect it.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // Reverses the four lanes so that A sits on top; the same shuffle before the store undoes it.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_was = abcd, e0_was = e0;
    sha1_rounds(std::make_integer_sequence<int, 20>{}, abcd, e0, data, byte_swap);
    // Group 19 left its starting ABCD in e0, so this one step both derives the final E and adds
    // the block's starting E.
    e0 = _mm_sha1nexte_epu32(e0, e0_was);
    abcd = _mm_add_epi32(abcd, abcd_was);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// The whole message: its 64-byte blocks where they lie, then the last bytes with the padding
// (0x80, zeros, the length in bits big-endian) in one or two blocks of a local buffer.
void sha1_ni(std::string_view bytes, std::uint8_t* out) noexcept {
  std::uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  sha1_blocks(state, p, n / 64);
  std::uint8_t tail[128] = {};
  const std::size_t rest = n % 64;
  if (rest > 0) std::memcpy(tail, p + n - rest, rest);
  tail[rest] = 0x80;
  // The padding needs 9 bytes, one for 0x80 and eight for the length: a rest of 55 still fits one
  // block, 56 takes two.
  const std::size_t tail_blocks = rest + 9 <= 64 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  // The lowest byte goes last: 300 bytes are 2400 bits, 0x0960, so the block ends in 09 60.
  for (std::size_t i = 0; i < 8; ++i)
    tail[tail_blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  sha1_blocks(state, tail, tail_blocks);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
}

// The processor has the SHA extensions (and SSSE3, SSE4.1, which the code above uses too).
bool sha1_ni_ok() noexcept {
  // Asked once per process; the initialization of a local static is thread-safe, and later calls
  // just read the result.
  static const bool ok = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return ok;
}
#endif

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
  // A failed allocation leaves ctx empty, which the test below turns into the exception.
  // EVP_DigestInit_ex starts afresh on each call, so nothing carries over from the previous
  // digest.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, len) != 1) {
    throw std::runtime_error("OpenSSL digest failed");
  }
}

// Header integers are little-endian whatever the host's order: 1001 (0x3e9) is written as e9 03 00
// 00. Going byte by byte also needs no alignment.
void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v & 0xff);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  p[2] = static_cast<std::uint8_t>((v >> 16) & 0xff);
  p[3] = static_cast<std::uint8_t>((v >> 24) & 0xff);
}

std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  // Each byte is widened to unsigned before its shift; a plain uint8_t would become a signed int,
  // and a top byte of 0x80 or more would reach the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Keeps error messages readable when the stream holds arbitrary bytes: 'H' followed by a newline
// comes out as H\x0a.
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
#ifdef KORVEL_SHA1_X86
  if (sha1_ni_ok()) {
    sha1_ni(bytes, out.data());
    return out;
  }
#endif
  unsigned int len = 0;
  digest(sha1_md(), bytes, out.data(), &len);
  return out;
}

// Takes the OpenSSL route whatever the processor offers; the digest is the same as sha1's.
Sha1Digest sha1_openssl(std::string_view bytes) {
  Sha1Digest out{};
  unsigned int len = 0;
  digest(sha1_md(), bytes, out.data(), &len);
  return out;
}

// The header's length field and the body must already be in place, and the buffer must hold as
// many body bytes as that field says. Only the digest field is changed.
void seal_frame(char* frame) {
  auto* h = reinterpret_cast<std::uint8_t*>(frame);
  const std::uint32_t body_len = get_u32(h + kOffBodyLen);
  const Sha1Digest d = sha1(std::string_view(frame + kHeaderSize, body_len));
  std::memcpy(h + kOffSha1, d.data(), d.size());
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
  // Hashed before out grows, so a digest failure leaves out as it was. The body must not point
  // into out, because the resize may move its storage.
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
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(h + kHeaderSize, body.data(), body.size());
}

// Only decodes; h must point to kHeaderSize readable bytes, and judging the values is left to
// take_header.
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

// Keeps the first message, drops any partial frame and returns false so that callers can write
// "return fail(...)".
bool FrameReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  // Swapping with a temporary gives the memory back; clear() would keep the capacity.
  std::vector<char>().swap(body_);
  have_header_ = false;
  header_fill_ = 0;
  return false;
}

bool FrameReader::take_header(const std::uint8_t* h) {
  FrameHeader hdr = read_header(h);
  // Checked first, because in a stream out of step the other fields mean nothing.
  if (hdr.flag[0] != kHeaderFlag[0] || hdr.flag[1] != kHeaderFlag[1]) {
    return fail("frame header: start flag \"" + printable_flag(hdr.flag) +
                "\" is not \"FT\" (not the daemon protocol, or the stream is out of step)");
  }
  if (hdr.format != kProtoFmtProtobuf) {
    return fail("frame header of " + frame_label(hdr) + ": body format " +
                std::to_string(hdr.format) + (hdr.format == 1 ? " (JSON)" : "") +
                " is not supported (only 0, protobuf)");
  }
  // Refused before any body byte is buffered, so a huge length in a header cannot make the reader
  // reserve that much.
  if (hdr.body_len > max_body_) {
    return fail("frame header of " + frame_label(hdr) + ": body of " +
                std::to_string(hdr.body_len) + " bytes exceeds the limit of " +
                std::to_string(max_body_) + " bytes");
  }
  current_ = hdr;
  have_header_ = true;
  return true;
}

std::string sha1_mismatch_error(std::uint32_t proto_id, std::uint32_t serial,
                                std::size_t body_size) {
  FrameHeader h;
  h.proto_id = proto_id;
  h.serial = serial;
  return "frame of " + frame_label(h) + ": the body's SHA1 does not match the header (" +
         std::to_string(body_size) + " bytes)";
}

bool FrameReader::deliver(std::string_view body,
                          const std::function<void(const FrameView&)>& on_frame) {
  // A push is known by its protocol id or by its serial. Its check is then left to the receiver,
  // which finds the expected digest through the view.
  const bool deferred = check_sha1_ && defer_push_sha1_ &&
                        (is_push(current_.proto_id) || current_.serial == kPushSerialNo);
  if (check_sha1_ && !deferred && sha1(body) != current_.sha1)
    return fail(sha1_mismatch_error(current_.proto_id, current_.serial, body.size()));
  have_header_ = false;
  // The view borrows: body lies in the caller's input or a local buffer, and the digest pointer
  // aims at current_, which the next header overwrites. A callback that keeps either must copy it.
  const FrameView view{current_.proto_id, current_.serial, body,
                       deferred ? &current_.sha1 : nullptr};
  on_frame(view);
  return true;
}

// Each pass of the loop consumes a header, a body or a piece of one. With a 100-byte body arriving
// as 60 and then 50 bytes, the second call takes 40 to finish it and starts the next header with
// the remaining 10.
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
          // The input ran out in mid-header; the loop ends and the next call resumes at
          // header_fill_.
          if (header_fill_ < kHeaderSize) continue;
          header_fill_ = 0;
          if (!take_header(header_buf_.data())) return false;
        }
        // An empty body is delivered at once: the loop stops when the input is used up, so the
        // frame would otherwise wait for later bytes.
        if (current_.body_len == 0 && !deliver({}, on_frame)) return false;
        continue;
      }
      const std::size_t expected = current_.body_len;
      // A body lying whole in the input is passed on without a copy, but only when no earlier
      // piece of it is buffered.
      if (body_.empty() && bytes.size() >= expected) {
        const std::string_view body = bytes.substr(0, expected);
        bytes.remove_prefix(expected);
        if (!deliver(body, on_frame)) return false;
        continue;
      }
      const std::size_t take = std::min(expected - body_.size(), bytes.size());
      const std::size_t need = body_.size() + take;
      // For example, with 100000 bytes expected, a capacity of 40000 and a need of 41000, it
      // reserves 80000; the next growth stops at 100000.
      if (need > body_.capacity()) {
        // Grow geometrically, never past this frame's body (itself within the limit).
        body_.reserve(std::min(std::max(need, body_.capacity() * 2), expected));
      }
      body_.insert(body_.end(), bytes.data(), bytes.data() + take);
      bytes.remove_prefix(take);
      if (body_.size() == expected) {
        // Moved to a local first, so that body_ is already empty during the callback and a fail()
        // in deliver cannot free the bytes being viewed.
        std::vector<char> body;
        body.swap(body_);
        if (!deliver(std::string_view(body.data(), body.size()), on_frame)) return false;
        // Keep the buffer for the next cut frame unless it grew large.
        if (body.capacity() <= 64 * 1024 && body_.capacity() == 0) {
          // body_ must go back empty, since the in-place path above tests body_.empty().
          body.clear();
          body_.swap(body);
        }
      }
    }
  } catch (const std::exception& e) {
    // An exception, from the callback too, also ends the reader: the error is recorded first, then
    // the exception goes on to the caller.
    fail(std::string("frame handling failed: ") + e.what());
    throw;
  } catch (...) {
    fail("frame handling failed");
    throw;
  }
  return true;
}

}  // namespace futu::opend
