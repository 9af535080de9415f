// The frame reader of the daemon protocol. Whatever the bytes and however they are cut, the reader
// never crashes and never holds more than one body within its limit; fed whole or in pieces (the
// cut points taken from the input), it yields the same frames and the same fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "futu/opend/frame.hpp"

namespace {

namespace opend = futu::opend;

constexpr std::size_t kLimit = 1 << 16;

struct Run {
  std::vector<std::string> frames;  // "id/serial/body"
  bool ok = true;
  std::string error;
};

Run read(std::string_view stream, std::size_t piece, bool check_sha1) {
  opend::FrameReader r(kLimit, check_sha1);
  Run run;
  const auto sink = [&](const opend::FrameView& f) {
    if (f.body.size() > kLimit) std::abort();
    run.frames.push_back(std::to_string(f.proto_id) + "/" + std::to_string(f.serial) + "/" +
                         std::string(f.body));
  };
  for (std::size_t at = 0; at < stream.size() && run.ok; at += piece) {
    run.ok = r.feed(stream.substr(at, piece), sink);
    if (r.buffer_capacity() > kLimit) std::abort();
  }
  run.error = r.error();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool check_sha1 = (data[0] & 1) != 0;
  const std::size_t piece = 1 + data[0] % 61;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Run whole = read(stream, stream.size() + 1, check_sha1);
  const Run cut = read(stream, piece, check_sha1);
  if (whole.frames != cut.frames || whole.ok != cut.ok || whole.error != cut.error) std::abort();
  if (!whole.ok && whole.error.empty()) std::abort();
  return 0;
}
