// The codec's reading of a request body, for every request it reads (the first byte picks it,
// kinds.hpp). Whatever the bytes, nothing throws; an accepted request goes back to the wire and
// reads the same again. (The daemon's own reading of requests, through its socket: daemon_fuzz.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "futu/opend/codec.hpp"
#include "kinds.hpp"

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using korvel_fuzz::RequestKind;

template <class Request, class Back>
void check(std::string_view body, Back&& back) {
  auto c2s = opend::decode_request<Request>(body, "request");
  if (!c2s.ok()) {
    if (c2s.error().empty()) std::abort();
    return;
  }
  auto first = opend::from_wire(*c2s);
  if (!first.ok()) {
    if (first.error().empty()) std::abort();
    return;
  }
  auto wire = back(*first, *c2s);
  if (!wire.ok()) return;  // e.g. a code whose market prints but does not parse back
  auto again = opend::from_wire(*wire);
  if (!again.ok() || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (static_cast<RequestKind>(data[0] % static_cast<std::uint8_t>(RequestKind::COUNT))) {
    case RequestKind::SUB:
      check<pb::qot_sub::Request>(body,
                                  [](const auto& r, const auto&) { return opend::to_wire(r); });
      break;
    case RequestKind::GET_KL:
      check<pb::qot_get_kl::Request>(body,
                                     [](const auto& r, const auto&) { return opend::to_wire(r); });
      break;
    case RequestKind::HISTORY_KL:
      check<pb::qot_request_history_kl::Request>(
          body, [](const auto& r, const auto&) { return opend::to_wire(r); });
      break;
    case RequestKind::ORDER_BOOK:
      check<pb::qot_get_order_book::Request>(
          body, [](const auto& r, const auto&) { return opend::to_wire(r); });
      break;
    case RequestKind::PLACE_ORDER:
      check<pb::trd_place_order::Request>(body, [](const auto& r, const auto& c2s) {
        return opend::to_wire(r, c2s.header(), c2s.packetid().connid(), c2s.packetid().serialno());
      });
      break;
    case RequestKind::MODIFY_ORDER:
      check<pb::trd_modify_order::Request>(body, [](const auto& r, const auto& c2s) {
        return opend::to_wire(r, c2s.header(), c2s.packetid().connid(), c2s.packetid().serialno());
      });
      break;
    case RequestKind::CAPITAL_DISTRIBUTION:
      check<pb::qot_get_capital_distribution::Request>(
          body, [](const auto& r, const auto&) { return opend::to_wire_capital_distribution(r); });
      break;
    case RequestKind::STATIC_INFO:
      check<pb::qot_get_static_info::Request>(
          body, [](const auto& r, const auto&) { return opend::to_wire_static_info(r); });
      break;
    case RequestKind::BASIC_QOT:
    case RequestKind::COUNT:
      check<pb::qot_get_basic_qot::Request>(
          body, [](const auto& r, const auto&) { return opend::to_wire_basic_qot(r); });
      break;
  }
  return 0;
}
