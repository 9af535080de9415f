// The input of the daemon's fuzz target (daemon_fuzz.cpp), shared with the seed writer
// (make_corpus.cpp): a sequence of records, each one request sent on one connection.
//
//   record := kind (1 byte: kDaemonKinds[kind % size]) length (2 bytes, little-endian) body
//
// A record cut short by the end of the input takes the bytes that are there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "futu/opend/protocol.hpp"

namespace korvel_fuzz {

using futu::opend::ProtoId;

// Every request the daemon serves, then a push (which no client may send) and a protocol it does
// not serve.
inline constexpr std::array kDaemonKinds{
    ProtoId::InitConnect,       ProtoId::GetGlobalState,       ProtoId::KeepAlive,
    ProtoId::Qot_Sub,           ProtoId::Qot_GetBasicQot,      ProtoId::Qot_GetOrderBook,
    ProtoId::Qot_GetKL,         ProtoId::Qot_RequestHistoryKL, ProtoId::Qot_GetCapitalDistribution,
    ProtoId::Qot_GetStaticInfo, ProtoId::Trd_GetAccList,       ProtoId::Trd_UnlockTrade,
    ProtoId::Trd_SubAccPush,    ProtoId::Trd_GetFunds,         ProtoId::Trd_GetPositionList,
    ProtoId::Trd_GetOrderList,  ProtoId::Trd_GetOrderFillList, ProtoId::Trd_PlaceOrder,
    ProtoId::Trd_ModifyOrder,   ProtoId::Qot_UpdateBasicQot,   ProtoId::Qot_GetSubInfo,
};

// At most this many records of an input are sent.
inline constexpr std::size_t kMaxDaemonRecords = 64;

// Appends the record of a request of `id` with `body` (at most 65535 bytes are kept).
inline void append_record(std::string& out, ProtoId id, std::string_view body) {
  std::size_t kind = 0;
  while (kind + 1 < kDaemonKinds.size() && kDaemonKinds[kind] != id) ++kind;
  const std::size_t n = body.size() < 0xffff ? body.size() : 0xffff;
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(n >> 8));
  out.append(body.substr(0, n));
}

}  // namespace korvel_fuzz
