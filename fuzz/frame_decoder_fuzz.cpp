// The frame decoder fed a peer's bytes. The first input byte picks how the rest is cut into
// chunks; cutting must not change what is decoded, and the buffer never exceeds one frame. Every
// payload reads alike through parse_frame and read_frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "futu/wire/codec.hpp"
#include "futu/wire/framing.hpp"

namespace {

namespace wire = futu::wire;

// A small limit, so that inputs of a few kilobytes reach the oversize paths.
constexpr std::size_t kLimit = 4096;

struct Outcome {
  std::vector<std::string> payloads;
  std::string error;
};

Outcome run(std::string_view bytes, std::size_t chunk) {
  wire::FrameDecoder d(kLimit);
  Outcome out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    d.feed(bytes.substr(pos, chunk), [&](std::string_view p) { out.payloads.emplace_back(p); });
    if (d.buffer_capacity() > wire::kFrameHeaderSize + kLimit) std::abort();
    if (d.failed()) break;
  }
  out.error = d.error();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = run(bytes, bytes.size() + 1);
  const Outcome cut = run(bytes, chunk);
  if (whole.payloads != cut.payloads || whole.error != cut.error) std::abort();

  // The queueing interface and frame parsing agree with the callback one.
  wire::FrameDecoder q(kLimit);
  q.feed(bytes);
  wire::Frame frame;
  std::size_t frames = 0;
  for (;;) {
    const auto next = q.next(frame);
    if (next != wire::FrameDecoder::Next::FRAME) break;
    if (!wire::parse_frame(whole.payloads.at(frames)).ok()) std::abort();
    if (!wire::read_frame(whole.payloads.at(frames)).ok()) std::abort();
    ++frames;
    // A decoded frame encodes again.
    std::string again;
    if (!wire::append_frame(again, frame).ok()) std::abort();
  }
  if (frames > whole.payloads.size()) std::abort();
  // The envelope read as views accepts and refuses what parse_frame does, and reads a push or an
  // answer alike.
  for (const std::string& payload : whole.payloads) {
    const auto parsed = wire::parse_frame(payload);
    const auto view = wire::read_frame(payload);
    if (parsed.ok() != view.ok()) std::abort();
    if (!parsed.ok()) {
      if (parsed.error() != view.error()) std::abort();
      continue;
    }
    if (parsed->body_case() != view->body_case()) std::abort();
    if (view->body_case() == wire::Frame::kPush) {
      const auto& p = parsed->push();
      if (p.kind() != view->push().kind || p.seq() != view->push().seq ||
          p.body() != view->push().body) {
        std::abort();
      }
    } else if (view->body_case() == wire::Frame::kResponse) {
      const auto& r = parsed->response();
      const auto& v = view->response();
      if (r.serial() != v.serial || r.ret() != v.ret || r.msg() != v.msg ||
          r.has_page_req_key() != v.page_req_key.has_value()) {
        std::abort();
      }
      const auto a = wire::decode_table(r.table());
      const auto b = wire::decode_table_bytes(v.table);
      if (a.ok() != b.ok() || (!a.ok() && a.error() != b.error())) std::abort();
      std::string ea, eb;  // equal tables, NaN cells included
      if (a.ok() && (!wire::append_table(ea, a.value()).ok() ||
                     !wire::append_table(eb, b.value()).ok() || ea != eb)) {
        std::abort();
      }
    }
  }
  return 0;
}
