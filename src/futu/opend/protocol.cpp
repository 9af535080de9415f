/*
 * Names protocol ids for messages: a known id yields its enumerator's spelling, any other a
 * numbered text from a per-thread buffer.
 */
#include "futu/opend/protocol.hpp"

#include <array>
#include <cstdio>

namespace futu::opend {

std::string_view proto_name(std::uint32_t id) {
  switch (static_cast<ProtoId>(id)) {
// Label and text come from the same token, so they cannot drift apart.
#define KORVEL_OPEND_NAME(n) \
  case ProtoId::n:           \
    return #n;
    KORVEL_OPEND_NAME(InitConnect)
    KORVEL_OPEND_NAME(GetGlobalState)
    KORVEL_OPEND_NAME(Notify)
    KORVEL_OPEND_NAME(KeepAlive)
    KORVEL_OPEND_NAME(Trd_GetAccList)
    KORVEL_OPEND_NAME(Trd_UnlockTrade)
    KORVEL_OPEND_NAME(Trd_SubAccPush)
    KORVEL_OPEND_NAME(Trd_GetFunds)
    KORVEL_OPEND_NAME(Trd_GetPositionList)
    KORVEL_OPEND_NAME(Trd_GetOrderList)
    KORVEL_OPEND_NAME(Trd_PlaceOrder)
    KORVEL_OPEND_NAME(Trd_ModifyOrder)
    KORVEL_OPEND_NAME(Trd_UpdateOrder)
    KORVEL_OPEND_NAME(Trd_GetOrderFillList)
    KORVEL_OPEND_NAME(Trd_UpdateOrderFill)
    KORVEL_OPEND_NAME(Qot_Sub)
    KORVEL_OPEND_NAME(Qot_RegQotPush)
    KORVEL_OPEND_NAME(Qot_GetSubInfo)
    KORVEL_OPEND_NAME(Qot_GetBasicQot)
    KORVEL_OPEND_NAME(Qot_UpdateBasicQot)
    KORVEL_OPEND_NAME(Qot_GetKL)
    KORVEL_OPEND_NAME(Qot_UpdateKL)
    KORVEL_OPEND_NAME(Qot_GetOrderBook)
    KORVEL_OPEND_NAME(Qot_UpdateOrderBook)
    KORVEL_OPEND_NAME(Qot_RequestHistoryKL)
    KORVEL_OPEND_NAME(Qot_GetStaticInfo)
    KORVEL_OPEND_NAME(Qot_GetCapitalDistribution)
#undef KORVEL_OPEND_NAME
  }
  // Four buffers used in turn let one message name several unknown ids. Such a view lasts until
  // the fourth further unknown id on the same thread, or the thread's end; known names are
  // literals and stay valid.
  thread_local std::array<std::array<char, 32>, 4> buffers{};
  thread_local std::size_t next = 0;
  auto& buf = buffers[next];
  next = (next + 1) % buffers.size();
  // At most 17 characters, 10 digits and the terminator, 28 of 32 bytes, so n is the full length.
  const int n = std::snprintf(buf.data(), buf.size(), "unknown protocol %u", id);
  return std::string_view(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace futu::opend
