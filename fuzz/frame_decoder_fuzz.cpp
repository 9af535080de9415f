// The frame decoder fed a peer's bytes. The first input byte picks how the rest is cut into
// chunks; cutting must not change what is decoded, and the buffer never exceeds one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
    ++frames;
    // A decoded frame encodes again.
    std::string again;
    if (!wire::append_frame(again, frame).ok()) std::abort();
  }
  if (frames > whole.payloads.size()) std::abort();
  return 0;
}
