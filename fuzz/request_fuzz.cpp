// The daemon's reading of a request frame: parse_frame, then from_wire of the body. Whatever the
// bytes, nothing throws; an accepted request converts back to the wire and reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "futu/wire/codec.hpp"

namespace {

namespace wire = futu::wire;

template <class M, class Back>
void check(const M& msg, Back&& back) {
  auto first = wire::from_wire(msg);
  if (!first.ok()) {
    if (first.error().empty()) std::abort();
    return;
  }
  auto again = wire::from_wire(back(first.value()));
  if (!again.ok() || !(again.value() == first.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = wire::parse_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame.ok() || !frame->has_request()) return 0;
  const wire::Request& r = frame->request();
  (void)wire::request_name(r);
  (void)wire::not_served_message(wire::QUOTE, r);
  switch (r.body_case()) {
    case wire::Request::kSubscribe: {
      auto d = wire::from_wire(r.subscribe());
      if (d.ok()) {
        auto again = wire::from_wire(wire::to_wire(d->codes, d->subtypes, d->options));
        if (!again.ok() || again->codes != d->codes || again->subtypes != d->subtypes) std::abort();
      }
      break;
    }
    case wire::Request::kGetCurKline:
      check(r.get_cur_kline(), [](const auto& v) { return wire::to_wire(v); });
      break;
    case wire::Request::kRequestHistoryKline:
      check(r.request_history_kline(), [](const auto& v) { return wire::to_wire(v); });
      break;
    case wire::Request::kPlaceOrder:
      check(r.place_order(), [](const auto& v) { return wire::to_wire(v.args, v.client_key); });
      break;
    case wire::Request::kModifyOrder:
      check(r.modify_order(), [](const auto& v) { return wire::to_wire(v); });
      break;
    case wire::Request::kAccinfoQuery:
      check(r.accinfo_query(), [](futu::TrdEnv v) { return wire::to_wire_accinfo(v); });
      break;
    case wire::Request::kPositionListQuery:
      check(r.position_list_query(), [](futu::TrdEnv v) { return wire::to_wire_positions(v); });
      break;
    default:
      break;
  }
  return 0;
}
