// The daemon protocol's identifiers and the constants this system chose where the broker's
// protocol leaves a value open. Every such choice is a named constant here, used by the client and
// the simulated daemon alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace futu::opend {

// Protocol IDs (the header's proto ID) of every protocol the client and the daemon exchange.
enum class ProtoId : std::uint32_t {
  InitConnect = 1001,
  GetGlobalState = 1002,
  Notify = 1003,
  KeepAlive = 1004,
  Trd_GetAccList = 2001,
  Trd_UnlockTrade = 2005,
  Trd_SubAccPush = 2008,
  Trd_GetFunds = 2101,
  Trd_GetPositionList = 2102,
  Trd_GetOrderList = 2201,
  Trd_PlaceOrder = 2202,
  Trd_ModifyOrder = 2205,
  Trd_UpdateOrder = 2208,
  Trd_GetOrderFillList = 2211,
  Trd_UpdateOrderFill = 2218,
  Qot_Sub = 3001,
  Qot_RegQotPush = 3002,
  Qot_GetSubInfo = 3003,
  Qot_GetBasicQot = 3004,
  Qot_UpdateBasicQot = 3005,
  Qot_GetKL = 3006,
  Qot_UpdateKL = 3007,
  Qot_GetOrderBook = 3012,
  Qot_UpdateOrderBook = 3013,
  Qot_RequestHistoryKL = 3103,
  Qot_GetStaticInfo = 3202,
  Qot_GetCapitalDistribution = 3212,
};

constexpr std::uint32_t to_u32(ProtoId id) noexcept {
  return static_cast<std::uint32_t>(id);
}

// The protocol's name ("Qot_Sub"), or "unknown protocol 9999" for an ID not listed above. The
// view of a known name is static; that of an unknown one stays valid until the fourth later call
// for an unknown ID on the same thread (copy it to keep it).
std::string_view proto_name(std::uint32_t id);
inline std::string_view proto_name(ProtoId id) {
  return proto_name(to_u32(id));
}

// Whether the ID is one the daemon sends unasked (Notify, quote, K-line, order book, order and
// fill pushes): such frames carry kPushSerialNo and answer no request.
constexpr bool is_push(std::uint32_t id) noexcept {
  switch (static_cast<ProtoId>(id)) {
    case ProtoId::Notify:
    case ProtoId::Qot_UpdateBasicQot:
    case ProtoId::Qot_UpdateKL:
    case ProtoId::Qot_UpdateOrderBook:
    case ProtoId::Trd_UpdateOrder:
    case ProtoId::Trd_UpdateOrderFill:
      return true;
    default:
      return false;
  }
}
constexpr bool is_push(ProtoId id) noexcept {
  return is_push(to_u32(id));
}

// --- Choices of this system (the broker's protocol leaves these open) ---

// Market value of crypto pairs ("CC." codes), used alike as QotMarket, TrdMarket and
// TrdSecMarket: the broker documents no crypto market.
inline constexpr std::int32_t kCryptoMarket = 91;
// Serial number in the header of every push.
inline constexpr std::uint32_t kPushSerialNo = 0;
// First serial number of a connection's requests; each later request takes the next.
inline constexpr std::uint32_t kFirstSerialNo = 1;
// InitConnect.clientVer of this client (major * 100 + minor: 1.0).
inline constexpr std::int32_t kClientVersion = 100;
// A daemon closes a connection that has sent nothing (no KeepAlive either) for this long.
inline constexpr int kDaemonIdleCloseSeconds = 30;
// Largest body a reader accepts, checked from the header before anything is allocated.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{8} * 1024 * 1024;
// Header format byte (nProtoFmtType) of every frame this system writes and reads: protobuf.
inline constexpr std::uint8_t kProtoFmtProtobuf = 0;
// Header version byte (nProtoVer) this system writes; a reader accepts any.
inline constexpr std::uint8_t kProtoVer = 0;
// InitConnect.packetEncAlgo of this client: no encryption (Common.PacketEncAlgo_None).
inline constexpr std::int32_t kPacketEncAlgoNone = -1;
// Longest order remark (Trd_PlaceOrder.C2S.remark), in bytes.
inline constexpr std::size_t kMaxRemarkBytes = 64;
// Most order-book levels per side a decoder accepts.
inline constexpr std::size_t kMaxOrderBookLevels = 1000;

}  // namespace futu::opend
