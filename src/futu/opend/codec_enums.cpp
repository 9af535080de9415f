// Codec: the client's enumerations as the wire's and back, and wire enumerations as text.
#include <string>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace {

template <class E>
struct Pair {
  E client;
  std::int32_t wire;
};

template <class E, std::size_t N>
std::optional<std::int32_t> find_wire(const Pair<E> (&table)[N], E v) noexcept {
  for (const auto& p : table) {
    if (p.client == v) return p.wire;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::optional<E> find_client(const Pair<E> (&table)[N], std::int32_t v) noexcept {
  for (const auto& p : table) {
    if (p.wire == v) return p.client;
  }
  return std::nullopt;
}

template <class E>
Failure no_wire_value(std::string_view field, E v) {
  return Failure{std::string(field) + " " + std::string(to_string(v)) +
                 " has no value on the daemon protocol"};
}

namespace qc = pb::qot_common;
namespace tc = pb::trd_common;

constexpr Pair<SubType> kSubTypes[] = {
    {SubType::NONE, qc::SubType_None},
    {SubType::QUOTE, qc::SubType_Basic},
    {SubType::ORDER_BOOK, qc::SubType_OrderBook},
    {SubType::TICKER, qc::SubType_Ticker},
    {SubType::RT_DATA, qc::SubType_RT},
    {SubType::BROKER, qc::SubType_Broker},
    {SubType::K_1M, qc::SubType_KL_1Min},
    {SubType::K_3M, qc::SubType_KL_3Min},
    {SubType::K_5M, qc::SubType_KL_5Min},
    {SubType::K_15M, qc::SubType_KL_15Min},
    {SubType::K_30M, qc::SubType_KL_30Min},
    {SubType::K_60M, qc::SubType_KL_60Min},
    {SubType::K_DAY, qc::SubType_KL_Day},
    {SubType::K_WEEK, qc::SubType_KL_Week},
    {SubType::K_MON, qc::SubType_KL_Month},
};

constexpr Pair<KLType> kKLTypes[] = {
    {KLType::K_1M, qc::KLType_1Min},   {KLType::K_3M, qc::KLType_3Min},
    {KLType::K_5M, qc::KLType_5Min},   {KLType::K_15M, qc::KLType_15Min},
    {KLType::K_30M, qc::KLType_30Min}, {KLType::K_60M, qc::KLType_60Min},
    {KLType::K_DAY, qc::KLType_Day},   {KLType::K_WEEK, qc::KLType_Week},
    {KLType::K_MON, qc::KLType_Month},
};

constexpr Pair<AuType> kAuTypes[] = {
    {AuType::QFQ, qc::RehabType_Forward},
    {AuType::HFQ, qc::RehabType_Backward},
    {AuType::NONE, qc::RehabType_None},
};

constexpr Pair<KL_FIELD> kKLFields[] = {
    {KL_FIELD::HIGH, qc::KLFields_High},
    {KL_FIELD::OPEN, qc::KLFields_Open},
    {KL_FIELD::LOW, qc::KLFields_Low},
    {KL_FIELD::CLOSE, qc::KLFields_Close},
    {KL_FIELD::LAST_CLOSE, qc::KLFields_LastClose},
    {KL_FIELD::TRADE_VOL, qc::KLFields_Volume},
    {KL_FIELD::TRADE_VAL, qc::KLFields_Turnover},
    {KL_FIELD::TURNOVER_RATE, qc::KLFields_TurnoverRate},
    {KL_FIELD::PE_RATIO, qc::KLFields_PE},
    {KL_FIELD::CHANGE_RATE, qc::KLFields_ChangeRate},
};

constexpr Pair<TrdSide> kTrdSides[] = {
    {TrdSide::NONE, tc::TrdSide_Unknown},     {TrdSide::BUY, tc::TrdSide_Buy},
    {TrdSide::SELL, tc::TrdSide_Sell},        {TrdSide::SELL_SHORT, tc::TrdSide_SellShort},
    {TrdSide::BUY_BACK, tc::TrdSide_BuyBack},
};

constexpr Pair<OrderType> kOrderTypes[] = {
    {OrderType::NONE, tc::OrderType_Unknown},
    {OrderType::NORMAL, tc::OrderType_Normal},
    {OrderType::MARKET, tc::OrderType_Market},
    {OrderType::ABSOLUTE_LIMIT, tc::OrderType_AbsoluteLimit},
    {OrderType::AUCTION, tc::OrderType_Auction},
    {OrderType::AUCTION_LIMIT, tc::OrderType_AuctionLimit},
    {OrderType::SPECIAL_LIMIT, tc::OrderType_SpecialLimit},
    {OrderType::SPECIAL_LIMIT_ALL, tc::OrderType_SpecialLimit_All},
};

constexpr Pair<OrderStatus> kOrderStatuses[] = {
    {OrderStatus::NONE, tc::OrderStatus_Unknown},
    {OrderStatus::UNSUBMITTED, tc::OrderStatus_Unsubmitted},
    {OrderStatus::WAITING_SUBMIT, tc::OrderStatus_WaitingSubmit},
    {OrderStatus::SUBMITTING, tc::OrderStatus_Submitting},
    {OrderStatus::SUBMIT_FAILED, tc::OrderStatus_SubmitFailed},
    {OrderStatus::TIMEOUT, tc::OrderStatus_TimeOut},
    {OrderStatus::SUBMITTED, tc::OrderStatus_Submitted},
    {OrderStatus::FILLED_PART, tc::OrderStatus_Filled_Part},
    {OrderStatus::FILLED_ALL, tc::OrderStatus_Filled_All},
    {OrderStatus::CANCELLING_PART, tc::OrderStatus_Cancelling_Part},
    {OrderStatus::CANCELLING_ALL, tc::OrderStatus_Cancelling_All},
    {OrderStatus::CANCELLED_PART, tc::OrderStatus_Cancelled_Part},
    {OrderStatus::CANCELLED_ALL, tc::OrderStatus_Cancelled_All},
    {OrderStatus::FAILED, tc::OrderStatus_Failed},
    {OrderStatus::DISABLED, tc::OrderStatus_Disabled},
    {OrderStatus::DELETED, tc::OrderStatus_Deleted},
};

constexpr Pair<ModifyOrderOp> kModifyOps[] = {
    {ModifyOrderOp::NONE, tc::ModifyOrderOp_Unknown},
    {ModifyOrderOp::NORMAL, tc::ModifyOrderOp_Normal},
    {ModifyOrderOp::CANCEL, tc::ModifyOrderOp_Cancel},
    {ModifyOrderOp::DISABLE, tc::ModifyOrderOp_Disable},
    {ModifyOrderOp::ENABLE, tc::ModifyOrderOp_Enable},
    {ModifyOrderOp::DELETE, tc::ModifyOrderOp_Delete},
};

struct NamedValue {
  std::int32_t wire;
  std::string_view name;
};

constexpr NamedValue kSecStatuses[] = {
    {qc::SecurityStatus_Unknown, "UNKNOWN"},
    {qc::SecurityStatus_Normal, "NORMAL"},
    {qc::SecurityStatus_Listing, "LISTING"},
    {qc::SecurityStatus_Purchasing, "PURCHASING"},
    {qc::SecurityStatus_Subscribing, "SUBSCRIBING"},
    {qc::SecurityStatus_BeforeDrakTradeOpening, "BEFORE_DRAK_TRADE_OPENING"},
    {qc::SecurityStatus_DrakTrading, "DRAK_TRADING"},
    {qc::SecurityStatus_DrakTradeEnd, "DRAK_TRADE_END"},
    {qc::SecurityStatus_ToBeOpen, "TO_BE_OPEN"},
    {qc::SecurityStatus_Suspended, "SUSPENDED"},
    {qc::SecurityStatus_Called, "CALLED"},
    {qc::SecurityStatus_ExpiredLastTradingDate, "EXPIRED_LAST_TRADING_DATE"},
    {qc::SecurityStatus_Expired, "EXPIRED"},
    {qc::SecurityStatus_Delisted, "DELISTED"},
    {qc::SecurityStatus_ChangeToTemporaryCode, "CHANGE_TO_TEMPORARY_CODE"},
    {qc::SecurityStatus_TemporaryCodeTradeEnd, "TEMPORARY_CODE_TRADE_END"},
    {qc::SecurityStatus_ChangedPlateTradeEnd, "CHANGED_PLATE_TRADE_END"},
    {qc::SecurityStatus_ChangedCodeTradeEnd, "CHANGED_CODE_TRADE_END"},
    {qc::SecurityStatus_RecoverableCircuitBreaker, "RECOVERABLE_CIRCUIT_BREAKER"},
    {qc::SecurityStatus_UnRecoverableCircuitBreaker, "UN_RECOVERABLE_CIRCUIT_BREAKER"},
    {qc::SecurityStatus_AfterCombination, "AFTER_COMBINATION"},
    {qc::SecurityStatus_AfterTransation, "AFTER_TRANSATION"},
};

constexpr NamedValue kCurrencies[] = {
    {tc::Currency_Unknown, "UNKNOWN"},
    {tc::Currency_HKD, "HKD"},
    {tc::Currency_USD, "USD"},
    {tc::Currency_CNH, "CNH"},
};

constexpr NamedValue kPositionSides[] = {
    {tc::PositionSide_Unknown, "UNKNOWN"},
    {tc::PositionSide_Long, "LONG"},
    {tc::PositionSide_Short, "SHORT"},
};

constexpr NamedValue kSecurityTypes[] = {
    {qc::SecurityType_Unknown, "UNKNOWN"}, {qc::SecurityType_Bond, "BOND"},
    {qc::SecurityType_Bwrt, "BWRT"},       {qc::SecurityType_Eqty, "STOCK"},
    {qc::SecurityType_Trust, "ETF"},       {qc::SecurityType_Warrant, "WARRANT"},
    {qc::SecurityType_Index, "IDX"},       {qc::SecurityType_Plate, "PLATE"},
    {qc::SecurityType_Drvt, "DRVT"},       {qc::SecurityType_PlateSet, "PLATESET"},
};

template <std::size_t N>
std::string_view name_of(const NamedValue (&table)[N], std::int32_t v) noexcept {
  for (const auto& p : table) {
    if (p.wire == v) return p.name;
  }
  return table[0].name;
}

template <std::size_t N>
std::int32_t value_of(const NamedValue (&table)[N], std::string_view name) noexcept {
  for (const auto& p : table) {
    if (p.name == name) return p.wire;
  }
  return table[0].wire;
}

}  // namespace

Decoded<std::int32_t> to_wire(SubType v) {
  if (auto w = find_wire(kSubTypes, v)) return *w;
  return no_wire_value("sub_type", v);
}
SubType sub_type_from_wire(std::int32_t v) noexcept {
  return find_client(kSubTypes, v).value_or(SubType::NONE);
}
Decoded<std::int32_t> to_wire(KLType v) {
  if (auto w = find_wire(kKLTypes, v)) return *w;
  return no_wire_value("ktype", v);
}
std::optional<KLType> kl_type_from_wire(std::int32_t v) noexcept {
  return find_client(kKLTypes, v);
}

Decoded<KLType> kl_type_of(SubType v) {
  switch (v) {
    case SubType::K_1M:
      return KLType::K_1M;
    case SubType::K_3M:
      return KLType::K_3M;
    case SubType::K_5M:
      return KLType::K_5M;
    case SubType::K_15M:
      return KLType::K_15M;
    case SubType::K_30M:
      return KLType::K_30M;
    case SubType::K_60M:
      return KLType::K_60M;
    case SubType::K_DAY:
      return KLType::K_DAY;
    case SubType::K_WEEK:
      return KLType::K_WEEK;
    case SubType::K_MON:
      return KLType::K_MON;
    default:
      return Failure{"ktype " + std::string(to_string(v)) + " is not a K-line sub-type"};
  }
}

SubType sub_type_of(KLType v) noexcept {
  switch (v) {
    case KLType::K_1M:
      return SubType::K_1M;
    case KLType::K_3M:
      return SubType::K_3M;
    case KLType::K_5M:
      return SubType::K_5M;
    case KLType::K_15M:
      return SubType::K_15M;
    case KLType::K_30M:
      return SubType::K_30M;
    case KLType::K_60M:
      return SubType::K_60M;
    case KLType::K_DAY:
      return SubType::K_DAY;
    case KLType::K_WEEK:
      return SubType::K_WEEK;
    case KLType::K_MON:
      return SubType::K_MON;
  }
  return SubType::NONE;
}

std::int32_t to_wire(AuType v) noexcept {
  return find_wire(kAuTypes, v).value_or(qc::RehabType_Forward);
}
std::optional<AuType> au_type_from_wire(std::int32_t v) noexcept {
  return find_client(kAuTypes, v);
}

std::int64_t kl_fields_to_wire(std::span<const KL_FIELD> fields) noexcept {
  std::int64_t flags = 0;
  for (KL_FIELD f : fields) {
    if (f == KL_FIELD::ALL) {
      for (const auto& p : kKLFields) flags |= p.wire;
    } else if (auto w = find_wire(kKLFields, f)) {
      flags |= *w;
    }
  }
  return flags;
}

std::vector<KL_FIELD> kl_fields_from_wire(std::int64_t flags) {
  std::int64_t all = 0;
  for (const auto& p : kKLFields) all |= p.wire;
  if ((flags & all) == all) return {KL_FIELD::ALL};
  std::vector<KL_FIELD> out{KL_FIELD::DATE_TIME};
  for (const auto& p : kKLFields) {
    if ((flags & p.wire) != 0) out.push_back(p.client);
  }
  return out;
}

Decoded<std::int32_t> to_wire(TrdSide v) {
  if (auto w = find_wire(kTrdSides, v)) return *w;
  return no_wire_value("trd_side", v);
}
TrdSide trd_side_from_wire(std::int32_t v) noexcept {
  return find_client(kTrdSides, v).value_or(TrdSide::NONE);
}
Decoded<std::int32_t> to_wire(OrderType v) {
  if (auto w = find_wire(kOrderTypes, v)) return *w;
  return no_wire_value("order_type", v);
}
OrderType order_type_from_wire(std::int32_t v) noexcept {
  return find_client(kOrderTypes, v).value_or(OrderType::NONE);
}
Decoded<std::int32_t> to_wire(OrderStatus v) {
  if (auto w = find_wire(kOrderStatuses, v)) return *w;
  return no_wire_value("order_status", v);
}
OrderStatus order_status_from_wire(std::int32_t v) noexcept {
  return find_client(kOrderStatuses, v).value_or(OrderStatus::NONE);
}
std::int32_t to_wire(TrdEnv v) noexcept {
  return v == TrdEnv::REAL ? tc::TrdEnv_Real : tc::TrdEnv_Simulate;
}
std::optional<TrdEnv> trd_env_from_wire(std::int32_t v) noexcept {
  if (v == tc::TrdEnv_Real) return TrdEnv::REAL;
  if (v == tc::TrdEnv_Simulate) return TrdEnv::SIMULATE;
  return std::nullopt;
}
Decoded<std::int32_t> to_wire(ModifyOrderOp v) {
  if (auto w = find_wire(kModifyOps, v)) return *w;
  return no_wire_value("op", v);
}
ModifyOrderOp modify_order_op_from_wire(std::int32_t v) noexcept {
  return find_client(kModifyOps, v).value_or(ModifyOrderOp::NONE);
}

std::string_view position_side_name(std::int32_t v) noexcept {
  return name_of(kPositionSides, v);
}
std::int32_t position_side_from_name(std::string_view name) noexcept {
  return value_of(kPositionSides, name);
}
std::string_view sec_status_name(std::int32_t v) noexcept {
  return name_of(kSecStatuses, v);
}
std::int32_t sec_status_from_name(std::string_view name) noexcept {
  return value_of(kSecStatuses, name);
}
std::string_view currency_name(std::int32_t v) noexcept {
  return name_of(kCurrencies, v);
}
std::int32_t currency_from_name(std::string_view name) noexcept {
  return value_of(kCurrencies, name);
}
std::string_view security_type_name(std::int32_t v) noexcept {
  return name_of(kSecurityTypes, v);
}
std::int32_t security_type_from_name(std::string_view name) noexcept {
  return value_of(kSecurityTypes, name);
}

}  // namespace futu::opend
