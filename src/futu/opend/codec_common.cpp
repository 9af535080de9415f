// Codecs of the daemon protocol: parsing, the answer envelope, codes and enumerations.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"

namespace futu::opend {

// ---- Messages from and to bytes --------------------------------------------------------------

namespace {

// The first few of protobuf's comma-separated missing field paths.
std::string first_missing(const std::string& all) {
  constexpr std::size_t kShown = 3;
  std::string out;
  std::size_t start = 0;
  std::size_t shown = 0;
  while (start < all.size() && shown < kShown) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::size_t b = start;
    while (b < end && all[b] == ' ') ++b;
    if (b < end) {
      if (!out.empty()) out += ", ";
      out.append(all, b, end - b);
      ++shown;
    }
    start = end + 1;
  }
  if (start < all.size()) out += ", ...";
  return out;
}

}  // namespace

namespace {

constexpr int kMaxDepth = 64;

// Reads a varint; false when it runs past `end` or over 10 bytes.
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) noexcept {
  out = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return false;
    const unsigned char b = *p++;
    out |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) return true;
  }
  return false;
}

// Walks one message's fields: every field fits in [p, end); length-delimited fields of a message
// type are walked in turn. Groups (wire types 3 and 4) are refused: the protocol has none.
bool walk(const unsigned char* p, const unsigned char* end,
          const google::protobuf::Descriptor* type, int depth) noexcept {
  if (depth > kMaxDepth) return false;
  while (p != end) {
    std::uint64_t tag = 0;
    if (!read_varint(p, end, tag)) return false;
    const std::uint64_t field = tag >> 3;
    if (field == 0 || field > 536870911u) return false;
    switch (tag & 7u) {
      case 0: {
        std::uint64_t ignored = 0;
        if (!read_varint(p, end, ignored)) return false;
        break;
      }
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2: {
        std::uint64_t len = 0;
        if (!read_varint(p, end, len)) return false;
        if (len > static_cast<std::uint64_t>(end - p)) return false;
        const unsigned char* sub_end = p + len;
        if (type != nullptr) {
          const auto* fd = type->FindFieldByNumber(static_cast<int>(field));
          if (fd != nullptr && fd->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE &&
              !walk(p, sub_end, fd->message_type(), depth + 1)) {
            return false;
          }
        }
        p = sub_end;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool lengths_fit(std::string_view bytes, const google::protobuf::Descriptor* type) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return walk(p, p + bytes.size(), type, 0);
}

Status parse_message(std::string_view bytes, google::protobuf::Message& msg,
                     std::string_view what) {
  if (bytes.size() > kMaxBodyBytes) {
    return Failure{std::string(what) + ": body of " + std::to_string(bytes.size()) +
                   " bytes exceeds the limit of " + std::to_string(kMaxBodyBytes) + " bytes"};
  }
  if (!lengths_fit(bytes, msg.GetDescriptor()) ||
      !msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Failure{std::string(what) + ": unparsable body of " + std::to_string(bytes.size()) +
                   " bytes"};
  }
  if (!msg.IsInitialized()) {
    const std::string missing = first_missing(msg.InitializationErrorString());
    return Failure{std::string(what) + ": missing required field" +
                   (missing.find(',') == std::string::npos ? " " : "s ") + missing};
  }
  return {};
}

std::string serialize(const google::protobuf::MessageLite& msg) {
  if (!msg.IsInitialized()) {
    throw std::invalid_argument(msg.GetTypeName() + " without its required field(s) " +
                                first_missing(msg.InitializationErrorString()));
  }
  return msg.SerializeAsString();
}

// ---- Answers: the envelope ---------------------------------------------------------------------

int ret_code(std::int32_t ret_type) noexcept {
  if (ret_type == pb::common::RetType_Succeed) return RET_OK;
  if (ret_type == pb::common::RetType_TimeOut) return RET_TIMEOUT;
  return RET_ERROR;
}

std::int32_t ret_type_of(int ret) noexcept {
  if (ret == RET_OK) return pb::common::RetType_Succeed;
  if (ret == RET_TIMEOUT) return pb::common::RetType_TimeOut;
  return pb::common::RetType_Failed;
}

namespace detail {

Status check_envelope(std::int32_t ret_type, bool has_ret_msg, const std::string& ret_msg,
                      bool has_s2c, bool s2c_required, std::string_view what, int& ret,
                      std::string& msg) {
  ret = ret_code(ret_type);
  if (ret != RET_OK) {
    if (has_ret_msg && !ret_msg.empty()) {
      msg = ret_msg;
    } else {
      msg = std::string(what) + ": failed (retType " + std::to_string(ret_type) + ")";
    }
    return {};
  }
  if (s2c_required && !has_s2c) {
    return Failure{std::string(what) + ": a successful answer without its data (s2c)"};
  }
  return {};
}

}  // namespace detail

std::string encode_empty_answer() {
  pb::qot_sub::Response rsp;  // every empty-S2C Response has these bytes
  rsp.set_rettype(pb::common::RetType_Succeed);
  rsp.mutable_s2c();
  return serialize(rsp);
}

std::string encode_failure(std::int32_t ret_type, std::string_view ret_msg, std::int32_t err_code) {
  pb::qot_sub::Response rsp;  // fields 1-3 are those of every Response
  rsp.set_rettype(ret_type);
  rsp.set_retmsg(std::string(ret_msg));
  if (err_code != 0) rsp.set_errcode(err_code);
  return serialize(rsp);
}

Decoded<ResponseHead> decode_response_head(std::string_view body, std::string_view what) {
  // A Response of an empty S2C reads any s2c as unknown fields: the envelope of every protocol.
  pb::qot_sub::Response rsp;
  if (Status st = parse_message(body, rsp, what); !st.ok()) return Failure{st.error()};
  ResponseHead head;
  head.ret_type = rsp.rettype();
  head.ret_msg = rsp.retmsg();
  head.err_code = rsp.errcode();
  return head;
}

RetMsg decode_ret_msg(std::string_view body, std::string_view what) {
  auto head = decode_response_head(body, what);
  if (!head) return {RET_ERROR, head.error()};
  RetMsg out;
  std::string msg;
  (void)detail::check_envelope(head->ret_type, !head->ret_msg.empty(), head->ret_msg, true, false,
                               what, out.ret, msg);
  out.msg = std::move(msg);
  return out;
}

// ---- Codes -------------------------------------------------------------------------------------

namespace {

struct MarketPrefix {
  std::string_view prefix;
  std::int32_t qot_market;
  std::int32_t trd_sec_market;
};

constexpr MarketPrefix kPrefixes[] = {
    {"HK", pb::qot_common::QotMarket_HK_Security, pb::trd_common::TrdSecMarket_HK},
    {"US", pb::qot_common::QotMarket_US_Security, pb::trd_common::TrdSecMarket_US},
    {"SH", pb::qot_common::QotMarket_CNSH_Security, pb::trd_common::TrdSecMarket_CN_SH},
    {"SZ", pb::qot_common::QotMarket_CNSZ_Security, pb::trd_common::TrdSecMarket_CN_SZ},
    {"CC", kCryptoMarket, kCryptoMarket},
};

std::string unknown_prefixed(std::int32_t market, std::string_view code) {
  return "UNKNOWN" + std::to_string(market) + "." + std::string(code);
}

Decoded<std::pair<const MarketPrefix*, std::string>> split_code(std::string_view prefixed) {
  const std::size_t dot = prefixed.find('.');
  if (dot == std::string_view::npos) {
    return Failure{"code " + quoted(prefixed) +
                   ": no market prefix (expected e.g. 'HK.00700', 'US.AAPL')"};
  }
  const std::string_view prefix = prefixed.substr(0, dot);
  const std::string_view code = prefixed.substr(dot + 1);
  for (const auto& p : kPrefixes) {
    if (p.prefix == prefix) {
      if (code.empty())
        return Failure{"code " + quoted(prefixed) + ": empty code after the prefix"};
      return std::pair<const MarketPrefix*, std::string>(&p, std::string(code));
    }
  }
  return Failure{"code " + quoted(prefixed) + ": unknown market prefix " + quoted(prefix)};
}

}  // namespace

std::string quoted(std::string_view text) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (text.size() > kMaxShown) out += "...";
  out += "'";
  return out;
}

Decoded<WireSecurity> to_wire_security(std::string_view prefixed) {
  auto split = split_code(prefixed);
  if (!split) return Failure{split.error()};
  return WireSecurity{split->first->qot_market, std::move(split->second)};
}

Decoded<pb::qot_common::Security> to_security(std::string_view prefixed) {
  auto w = to_wire_security(prefixed);
  if (!w) return Failure{w.error()};
  pb::qot_common::Security s;
  s.set_market(w->market);
  s.set_code(std::move(w->code));
  return s;
}

std::optional<SecurityRef> split_security(std::string_view prefixed) noexcept {
  const std::size_t dot = prefixed.find('.');
  if (dot == std::string_view::npos || dot + 1 == prefixed.size()) return std::nullopt;
  const std::string_view prefix = prefixed.substr(0, dot);
  for (const auto& p : kPrefixes) {
    if (p.prefix == prefix) return SecurityRef{p.qot_market, prefixed.substr(dot + 1)};
  }
  return std::nullopt;
}

double kline_change_rate(double close, double last_close) noexcept {
  return last_close != 0 ? (close - last_close) / last_close * 100 : 0.0;
}

std::string_view qot_market_prefix(std::int32_t qot_market) noexcept {
  if (qot_market == pb::qot_common::QotMarket_HK_Future) return "HK";
  for (const auto& p : kPrefixes) {
    if (p.qot_market == qot_market) return p.prefix;
  }
  return {};
}

std::string prefixed_code(std::int32_t qot_market, std::string_view code) {
  const std::string_view prefix = qot_market_prefix(qot_market);
  if (prefix.empty()) return unknown_prefixed(qot_market, code);
  std::string out;
  out.reserve(prefix.size() + 1 + code.size());
  out.append(prefix).append(".").append(code);
  return out;
}

std::string prefixed_code(const pb::qot_common::Security& security) {
  return prefixed_code(security.market(), security.code());
}

std::string_view trd_sec_market_prefix(std::int32_t trd_sec_market) noexcept {
  if (trd_sec_market == pb::trd_common::TrdSecMarket_Unknown) return {};
  for (const auto& p : kPrefixes) {
    if (p.trd_sec_market == trd_sec_market) return p.prefix;
  }
  return {};
}

std::string_view trd_market_prefix(std::int32_t trd_market, std::string_view bare_code) noexcept {
  switch (trd_market) {
    case pb::trd_common::TrdMarket_HK:
    case pb::trd_common::TrdMarket_Futures:
      return "HK";
    case pb::trd_common::TrdMarket_US:
      return "US";
    case pb::trd_common::TrdMarket_CN:
    case pb::trd_common::TrdMarket_HKCC:
      // A-shares: Shanghai codes begin with 6 (and 9 for B shares), Shenzhen's with 0, 2 or 3.
      return !bare_code.empty() && (bare_code[0] == '6' || bare_code[0] == '9') ? "SH" : "SZ";
    default:
      return trd_market == kCryptoMarket ? "CC" : std::string_view{};
  }
}

std::string trade_code(std::optional<std::int32_t> sec_market, std::int32_t header_trd_market,
                       std::string_view bare_code) {
  std::string_view prefix;
  if (sec_market) prefix = trd_sec_market_prefix(*sec_market);
  if (prefix.empty()) prefix = trd_market_prefix(header_trd_market, bare_code);
  if (prefix.empty()) return unknown_prefixed(header_trd_market, bare_code);
  std::string out;
  out.reserve(prefix.size() + 1 + bare_code.size());
  out.append(prefix).append(".").append(bare_code);
  return out;
}

Decoded<WireTradeCode> to_wire_trade_code(std::string_view prefixed) {
  auto split = split_code(prefixed);
  if (!split) return Failure{split.error()};
  return WireTradeCode{split->first->trd_sec_market, std::move(split->second)};
}

std::int32_t trd_market_of(TradeKind kind) noexcept {
  switch (kind) {
    case TradeKind::SECURITIES:
      return pb::trd_common::TrdMarket_HK;
    case TradeKind::FUTURES:
      return pb::trd_common::TrdMarket_Futures;
    case TradeKind::CRYPTO:
      return kCryptoMarket;
  }
  return pb::trd_common::TrdMarket_Unknown;
}

// ---- Enumerations ------------------------------------------------------------------------------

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

// ---- Connection ------------------------------------------------------------------------------

pb::init_connect::C2S make_init_connect(std::string_view client_id, bool recv_notify) {
  pb::init_connect::C2S c2s;
  c2s.set_clientver(kClientVersion);
  c2s.set_clientid(std::string(client_id));
  c2s.set_recvnotify(recv_notify);
  c2s.set_packetencalgo(kPacketEncAlgoNone);
  c2s.set_pushprotofmt(pb::common::ProtoFmt_Protobuf);
  return c2s;
}

pb::keep_alive::C2S make_keep_alive(std::int64_t epoch_seconds) {
  pb::keep_alive::C2S c2s;
  c2s.set_time(epoch_seconds);
  return c2s;
}

pb::get_global_state::C2S make_global_state_request(std::uint64_t user_id) {
  pb::get_global_state::C2S c2s;
  c2s.set_userid(user_id);
  return c2s;
}

Answer<pb::init_connect::S2C> decode_init_connect_answer(std::string_view body) {
  return decode_answer<pb::init_connect::Response>(body, "InitConnect");
}
Answer<pb::keep_alive::S2C> decode_keep_alive_answer(std::string_view body) {
  return decode_answer<pb::keep_alive::Response>(body, "KeepAlive");
}
Answer<pb::get_global_state::S2C> decode_global_state_answer(std::string_view body) {
  return decode_answer<pb::get_global_state::Response>(body, "GetGlobalState");
}

// ---- Helpers shared by the table codecs --------------------------------------------------------

namespace detail {

std::string finite_failure(std::string_view field, double v) {
  std::string text = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  return std::string(field) + ": " + text + " is not a finite number";
}

std::string number_text(double v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The shortest text that reads back as v.
  for (int prec = 1; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  return out;
}

}  // namespace detail

}  // namespace futu::opend
