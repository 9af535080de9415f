// The client's reading of an answer body, for every answer the client decodes, and of the Notify
// push (the first byte picks the decoder, kinds.hpp). Whatever the bytes, nothing throws and a
// failure always has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "futu/opend/codec.hpp"
#include "futu/opend/fast_readers.hpp"
#include "kinds.hpp"

namespace {

namespace opend = futu::opend;
using korvel_fuzz::AnswerKind;

// Works on any answer type with ok() and msg, both the tables and the typed answers. The abort
// ends the process, which is how the fuzzer learns that an input broke the rule.
template <class A>
void check(const A& a) {
  if (!a.ok() && a.msg.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The empty input has no selector byte: data[0] would read past the end, and size - 1 would wrap
  // round to the largest size_t.
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulo makes each byte value a usable selector: with 19 kinds, 2 and 21 both give
  // HISTORY_KLINE. Seeds store the enumerator's value, so a kind inserted in the middle of the
  // enum would send existing seeds to another decoder.
  switch (static_cast<AnswerKind>(data[0] % static_cast<std::uint8_t>(AnswerKind::COUNT))) {
    case AnswerKind::BASIC_QOT:
      check(opend::decode_basic_qot_answer(body));
      break;
    case AnswerKind::CUR_KLINE:
      check(opend::decode_cur_kline_answer(body));
      break;
    case AnswerKind::HISTORY_KLINE: {
      const auto general = opend::decode_history_kline_answer(body);
      check(general);
      // The page reader the client takes first must read a page exactly as the general decoder
      // does, or leave it to it.
      futu::HistoryKlineRet fast;
      // The check runs one way. A false return from the page reader claims nothing, whatever it
      // left in fast; a true return requires that both readings succeeded with equal rows and the
      // same page key.
      if (opend::read_history_kline_answer(body, fast) &&
          (!general.ok() || !fast.ok() || !(fast.data == general.data) ||
           fast.page_req_key != general.page_req_key)) {
        std::abort();
      }
      break;
    }
    case AnswerKind::CAPITAL_DISTRIBUTION:
      check(opend::decode_capital_distribution_answer(body));
      break;
    case AnswerKind::STATIC_INFO:
      check(opend::decode_static_info_answer(body));
      break;
    case AnswerKind::FUNDS:
      check(opend::decode_funds_answer(body));
      break;
    case AnswerKind::POSITION_LIST:
      check(opend::decode_position_list_answer(body));
      break;
    case AnswerKind::ORDER_LIST:
      check(opend::decode_order_list_answer(body));
      break;
    case AnswerKind::FILL_LIST:
      check(opend::decode_fill_list_answer(body));
      break;
    case AnswerKind::ORDER_BOOK: {
      const auto a = opend::decode_order_book_answer(body);
      check(a);
      // The bound on levels is asked only of a successful answer, and of each side separately.
      if (a.ok() && (a.s2c.Bid.size() > opend::kMaxOrderBookLevels ||
                     a.s2c.Ask.size() > opend::kMaxOrderBookLevels))
        std::abort();
      break;
    }
    case AnswerKind::INIT_CONNECT:
      check(opend::decode_init_connect_answer(body));
      break;
    case AnswerKind::PLACE_ORDER:
      check(opend::decode_place_order_answer(body));
      break;
    case AnswerKind::KEEP_ALIVE:
      check(opend::decode_keep_alive_answer(body));
      break;
    case AnswerKind::GLOBAL_STATE:
      check(opend::decode_global_state_answer(body));
      break;
    case AnswerKind::ACC_LIST:
      check(opend::decode_acc_list_answer(body));
      break;
    case AnswerKind::MODIFY_ORDER:
      check(opend::decode_modify_order_answer(body));
      break;
    case AnswerKind::RET_MSG:
      check(opend::decode_ret_msg(body, "subscribe"));
      break;
    case AnswerKind::RESPONSE_HEAD: {
      const auto h = opend::decode_response_head(body, "answer");
      // The head comes back as a value or an error rather than with ok() and msg, so check() does
      // not fit and the same rule is written out here.
      if (!h && h.error().empty()) std::abort();
      break;
    }
    // The modulo cannot yield COUNT; its label shares this branch so that the switch names each
    // enumerator without a default.
    case AnswerKind::NOTIFY_PUSH:
    case AnswerKind::COUNT: {
      const auto n = opend::decode_notify_push(body);
      if (!n && n.error().empty()) std::abort();
      break;
    }
  }
  return 0;
}
