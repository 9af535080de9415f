// The client's reading of an answer body, for every answer that becomes a table (the first byte
// picks the protocol). Whatever the bytes, nothing throws and a failure always has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "futu/opend/codec.hpp"

namespace {

namespace opend = futu::opend;

void check(const futu::RetTable& r) {
  if (!r.ok() && r.msg.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      check(opend::decode_basic_qot_answer(body));
      break;
    case 1:
      check(opend::decode_cur_kline_answer(body));
      break;
    case 2: {
      const auto h = opend::decode_history_kline_answer(body);
      if (!h.ok() && h.msg.empty()) std::abort();
      break;
    }
    case 3:
      check(opend::decode_capital_distribution_answer(body));
      break;
    case 4:
      check(opend::decode_static_info_answer(body));
      break;
    case 5:
      check(opend::decode_funds_answer(body));
      break;
    case 6:
      check(opend::decode_position_list_answer(body));
      break;
    case 7:
      check(opend::decode_order_list_answer(body));
      break;
    case 8:
      check(opend::decode_fill_list_answer(body));
      break;
    case 9: {
      const auto a = opend::decode_order_book_answer(body);
      if (!a.ok() && a.msg.empty()) std::abort();
      break;
    }
    case 10: {
      const auto a = opend::decode_init_connect_answer(body);
      if (!a.ok() && a.msg.empty()) std::abort();
      break;
    }
    default: {
      const auto a = opend::decode_place_order_answer(body);
      if (!a.ok() && a.msg.empty()) std::abort();
      break;
    }
  }
  return 0;
}
