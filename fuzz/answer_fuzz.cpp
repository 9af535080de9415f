// The client's reading of an answer frame: parse_frame, then the handshake answer or the Response
// read as each kind of table the client expects. Whatever the bytes, nothing throws, and an answer
// the client refuses (a success whose table is malformed) carries a message saying why; a failure
// pair the daemon sent is passed on as sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "futu/columns.hpp"
#include "futu/wire/codec.hpp"

namespace {

namespace wire = futu::wire;

void check(const wire::Response& response, std::span<const futu::ColumnSpec> columns) {
  wire::Response copy = response;
  futu::RetTable t = wire::to_ret_table(std::move(copy), columns, "answer");
  if (response.ret() == futu::RET_OK && !t.ok() && t.msg.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = wire::parse_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame.ok()) {
    if (frame.error().empty()) std::abort();
    return 0;
  }
  if (frame->has_hello_ack()) {
    (void)wire::check_hello_ack(frame->hello_ack());
    return 0;
  }
  if (!frame->has_response()) return 0;
  const wire::Response& r = frame->response();
  (void)wire::to_ret_msg(r);
  check(r, futu::kKlineColumns);
  check(r, futu::kCapitalDistributionColumns);
  check(r, futu::kOrderColumns);
  check(r, futu::kAccInfoColumns);
  check(r, futu::kPositionColumns);
  wire::Response copy = r;
  futu::HistoryKlineRet h = wire::to_history_ret(std::move(copy));
  if (r.ret() == futu::RET_OK && !h.ok() && h.msg.empty()) std::abort();
  return 0;
}
