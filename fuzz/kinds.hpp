// The first byte of an input of the answer and request fuzz targets picks the decoder (its value
// modulo the count); shared with the seed writer, make_corpus.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace korvel_fuzz {

// answer_fuzz.cpp: the client's reading of each answer, and of the Notify push.
enum class AnswerKind : std::uint8_t {
  BASIC_QOT,
  CUR_KLINE,
  HISTORY_KLINE,
  CAPITAL_DISTRIBUTION,
  STATIC_INFO,
  FUNDS,
  POSITION_LIST,
  ORDER_LIST,
  FILL_LIST,
  ORDER_BOOK,
  INIT_CONNECT,
  PLACE_ORDER,
  KEEP_ALIVE,
  GLOBAL_STATE,
  ACC_LIST,
  MODIFY_ORDER,
  RET_MSG,        // the answers without data: Qot_Sub, Trd_UnlockTrade, Trd_SubAccPush
  RESPONSE_HEAD,  // the envelope of any answer
  NOTIFY_PUSH,
  COUNT
};

// request_fuzz.cpp: the codec's reading of each request.
enum class RequestKind : std::uint8_t {
  SUB,
  GET_KL,
  HISTORY_KL,
  ORDER_BOOK,
  PLACE_ORDER,
  MODIFY_ORDER,
  CAPITAL_DISTRIBUTION,
  STATIC_INFO,
  BASIC_QOT,
  COUNT
};

template <class Kind>
std::string selector(Kind k) {
  return std::string(1, static_cast<char>(k));
}

}  // namespace korvel_fuzz
