// Codecs of the daemon protocol: between the broker's messages (proto/opend, futu::pb) and the
// client's types (enums.hpp, ResultTable with the columns of columns.hpp, OrderBookPush, the
// argument structs of context.hpp). Used by the client (requests out, answers and pushes in) and
// by the daemon (requests in, answers and pushes out).
//
// Nothing here throws on bad input: a decoder answers a Failure naming the message, field or value
// that was wrong ("Qot_UpdateBasicQot: missing required field s2c.basicQotList[0].volume",
// "code 'XX.1': unknown market prefix 'XX'"). Peer bytes are parsed with protobuf's generated
// parser after a size check (at most kMaxBodyBytes); unknown fields are skipped and enum-typed
// fields are int32, so a value newer than this schema never fails a parse: it decodes to the
// documented fallback (see each mapping).
//
// One header for the whole codec, kept whole on purpose: it is the codec's table of contents (each
// section names the source file that defines it, src/futu/opend/codec_*.cpp, one concern a file),
// its quote and trade sections lean on the envelope, codes and enumerations declared above them,
// and the client and the daemon each use all of its sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "futu/columns.hpp"
#include "futu/common.hpp"
#include "futu/context.hpp"
#include "futu/enums.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/protocol.hpp"
#include "futu/opend/result.hpp"
#include "futu/result_table.hpp"
#include "opend/common.pb.h"
#include "opend/get_global_state.pb.h"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend/notify.pb.h"
#include "opend/qot_common.pb.h"
#include "opend/qot_get_basic_qot.pb.h"
#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_get_kl.pb.h"
#include "opend/qot_get_order_book.pb.h"
#include "opend/qot_get_static_info.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_kl.pb.h"
#include "opend/qot_update_order_book.pb.h"
#include "opend/trd_common.pb.h"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_get_funds.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_get_position_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"

namespace google::protobuf {
class Descriptor;
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace futu::opend {

namespace pb = ::futu::pb;

// ---- Messages from and to bytes (codec_messages.cpp) --------------------------------------------

// Parses a peer's bytes into `msg`: at most kMaxBodyBytes, every claimed length within its
// enclosing message (lengths_fit), parsable, every required field set. Fails with "<what>:
// unparsable body of N bytes", "<what>: body of N bytes exceeds the limit of M bytes" or
// "<what>: missing required field s2c.klList[2].time" (the first few named).
Status parse_message(std::string_view bytes, google::protobuf::Message& msg, std::string_view what);
// Whether every length the bytes claim (of a text, a packed list, a nested message of `type`, and
// of unknown fields) fits inside its enclosing message, checked before parsing: protobuf's parser
// reserves memory by a nested text's claimed length when its enclosing message claims enough
// room, which a peer could otherwise use to make us allocate far more than it sent.
bool lengths_fit(std::string_view bytes, const google::protobuf::Descriptor* type) noexcept;
template <class M>
Decoded<M> parse_as(std::string_view bytes, std::string_view what) {
  M msg;
  if (Status st = parse_message(bytes, msg, what); !st.ok()) return Failure{st.error()};
  return msg;
}
// The message's bytes (a message without its required fields is a logic error of the caller:
// std::invalid_argument naming the first missing field).
std::string serialize(const google::protobuf::MessageLite& msg);

// The Request body of a C2S: Request{c2s}.
template <class Request, class C2S>
std::string encode_request(const C2S& c2s) {
  Request req;
  *req.mutable_c2s() = c2s;
  return serialize(req);
}
// A request body from a client: its C2S (missing c2s or its required fields fail).
template <class Request>
auto decode_request(std::string_view body, std::string_view what)
    -> Decoded<std::decay_t<decltype(std::declval<Request>().c2s())>> {
  auto req = parse_as<Request>(body, what);
  if (!req) return Failure{req.error()};
  return std::move(*req->mutable_c2s());
}

// ---- Answers: the envelope (codec_envelope.cpp) -------------------------------------------------

// The client's return code for a Response.retType: 0 -> RET_OK, -100 (RetType_TimeOut) ->
// RET_TIMEOUT, any other value -> RET_ERROR.
int ret_code(std::int32_t ret_type) noexcept;
// The broker's retType for one of the client's return codes (the inverse; RET_ERROR and any
// unknown code -> RetType_Failed).
std::int32_t ret_type_of(int ret) noexcept;

// A decoded answer: (ret, msg) as the daemon sent them, and its S2C when ret is RET_OK. A failure
// answer's retMsg is kept as sent (an empty one becomes "<what>: failed (retType -1)"); an answer
// that does not parse, or that succeeds without its S2C when the protocol has one, is
// (RET_ERROR, "<what>: ...").
template <class S2C>
struct Answer {
  int ret = RET_ERROR;
  std::string msg;
  std::int32_t err_code = 0;
  S2C s2c;
  bool ok() const noexcept { return ret == RET_OK; }
};

namespace detail {
Status check_envelope(std::int32_t ret_type, bool has_ret_msg, const std::string& ret_msg,
                      bool has_s2c, bool s2c_required, std::string_view what, int& ret,
                      std::string& msg);
}  // namespace detail

// Decodes a Response body of the protocol whose Response type is `Response`. `s2c_required`:
// whether a success must carry s2c (false for protocols whose S2C is empty).
template <class Response>
auto decode_answer(std::string_view body, std::string_view what, bool s2c_required = true)
    -> Answer<std::decay_t<decltype(std::declval<Response>().s2c())>> {
  Answer<std::decay_t<decltype(std::declval<Response>().s2c())>> out;
  Response rsp;
  if (Status st = parse_message(body, rsp, what); !st.ok()) {
    out.ret = RET_ERROR;
    out.msg = st.error();
    return out;
  }
  out.err_code = rsp.errcode();
  if (Status st = detail::check_envelope(rsp.rettype(), rsp.has_retmsg(), rsp.retmsg(),
                                         rsp.has_s2c(), s2c_required, what, out.ret, out.msg);
      !st.ok()) {
    out.ret = RET_ERROR;
    out.msg = st.error();
    return out;
  }
  if (out.ret == RET_OK) out.s2c = std::move(*rsp.mutable_s2c());
  return out;
}

// A success Response body carrying `s2c`.
template <class Response, class S2C>
std::string encode_answer(const S2C& s2c) {
  Response rsp;
  rsp.set_rettype(pb::common::RetType_Succeed);
  *rsp.mutable_s2c() = s2c;
  return serialize(rsp);
}
// A success Response body of a protocol whose S2C is empty (Qot_Sub, Trd_UnlockTrade, ...): the
// empty S2C is sent.
std::string encode_empty_answer();
// A failure Response body of any protocol: retType, retMsg and errCode (fields 1-3 are the same in
// every Response). `ret_type` is the broker's (RetType_Failed -1, RetType_TimeOut -100, ...).
std::string encode_failure(std::int32_t ret_type, std::string_view ret_msg,
                           std::int32_t err_code = 0);
// The envelope of any Response body (its s2c skipped): retType, retMsg, errCode. Fails as
// parse_message does.
struct ResponseHead {
  std::int32_t ret_type = pb::common::RetType_Unknown;
  std::string ret_msg;
  std::int32_t err_code = 0;
};
Decoded<ResponseHead> decode_response_head(std::string_view body, std::string_view what);
// (ret, msg) of an answer without data (Qot_Sub, Trd_UnlockTrade, Trd_SubAccPush, KeepAlive...).
RetMsg decode_ret_msg(std::string_view body, std::string_view what);

// ---- Codes (codec_codes.cpp) --------------------------------------------------------------------

// A quote security as the wire has it.
struct WireSecurity {
  std::int32_t market = 0;  // QotMarket (kCryptoMarket for "CC.")
  std::string code;         // without the prefix
  friend bool operator==(const WireSecurity&, const WireSecurity&) = default;
};
// "HK.00700" -> {QotMarket_HK_Security, "00700"}; "US." -> 11, "SH." -> 21, "SZ." -> 22, "CC." ->
// kCryptoMarket; HK futures ("HK.HSImain") are HK_Security. Fails for a code without a prefix,
// an unknown prefix or an empty code: "code 'XX.1': unknown market prefix 'XX'".
Decoded<WireSecurity> to_wire_security(std::string_view prefixed);
Decoded<pb::qot_common::Security> to_security(std::string_view prefixed);
// QotMarket -> prefix: 1 and 2 -> "HK.", 11 -> "US.", 21 -> "SH.", 22 -> "SZ.", kCryptoMarket ->
// "CC."; any other market -> "UNKNOWN<n>." (e.g. "UNKNOWN7.00700"), a placeholder that never
// parses back.
std::string prefixed_code(std::int32_t qot_market, std::string_view code);
std::string prefixed_code(const pb::qot_common::Security& security);
// Market prefix ("HK") of a QotMarket, or empty for an unknown one.
std::string_view qot_market_prefix(std::int32_t qot_market) noexcept;
// to_wire_security without copying: the QotMarket and the bare code as a view into `prefixed`;
// absent where to_wire_security fails (no prefix, an unknown one, an empty code).
struct SecurityRef {
  std::int32_t market = 0;
  std::string_view code;
};
std::optional<SecurityRef> split_security(std::string_view prefixed) noexcept;

// Trade codes travel bare; the prefix comes from TrdSecMarket (1 -> "HK.", 2 -> "US.", 31 ->
// "SH.", 32 -> "SZ.", kCryptoMarket -> "CC.") or, when the secMarket is absent or unknown, from
// the TrdMarket of the header (HK and Futures -> "HK.", US -> "US.", CN and HKCC -> by the code's
// first digit: 6/9 -> "SH.", else "SZ.", crypto -> "CC.").
std::string_view trd_sec_market_prefix(std::int32_t trd_sec_market) noexcept;  // "" if unknown
std::string_view trd_market_prefix(std::int32_t trd_market, std::string_view bare_code) noexcept;
std::string trade_code(std::optional<std::int32_t> sec_market, std::int32_t header_trd_market,
                       std::string_view bare_code);
// "HK.00700" -> {TrdSecMarket_HK, "00700"} (US 2, SH 31, SZ 32, CC kCryptoMarket); fails as
// to_wire_security.
struct WireTradeCode {
  std::int32_t sec_market = 0;
  std::string code;
  friend bool operator==(const WireTradeCode&, const WireTradeCode&) = default;
};
Decoded<WireTradeCode> to_wire_trade_code(std::string_view prefixed);

// The TrdMarket of a trade connection kind: securities TrdMarket_HK (1), futures
// TrdMarket_Futures (5), crypto kCryptoMarket.
std::int32_t trd_market_of(TradeKind kind) noexcept;

// ---- Enumerations (codec_enums.cpp) -------------------------------------------------------------
// To the wire: a client member without a wire value fails (e.g. OrderType::STOP: "order_type STOP
// has no value on the daemon protocol"). From the wire: a value unknown to us decodes to the
// client enum's NONE member (TrdSide, OrderType, OrderStatus, ModifyOrderOp, SubType) or to
// nothing (KLType, AuType, TrdEnv: optional), never an error of the whole message.

Decoded<std::int32_t> to_wire(SubType v);  // Qot_Common.SubType (QUOTE -> Basic, ...)
SubType sub_type_from_wire(std::int32_t v) noexcept;
Decoded<std::int32_t> to_wire(KLType v);  // Qot_Common.KLType
std::optional<KLType> kl_type_from_wire(std::int32_t v) noexcept;
// The KLType of a K-line SubType (K_1M .. K_MON); fails for the other sub-types.
Decoded<KLType> kl_type_of(SubType v);
SubType sub_type_of(KLType v) noexcept;
std::int32_t to_wire(AuType v) noexcept;  // RehabType: QFQ Forward, HFQ Backward, NONE None
std::optional<AuType> au_type_from_wire(std::int32_t v) noexcept;
// KL_FIELD list -> KLFields flags (ALL -> every flag; DATE_TIME has no flag: the time is always
// sent), and back (every flag -> {ALL}; DATE_TIME first otherwise).
std::int64_t kl_fields_to_wire(std::span<const KL_FIELD> fields) noexcept;
std::vector<KL_FIELD> kl_fields_from_wire(std::int64_t flags);
Decoded<std::int32_t> to_wire(TrdSide v);  // Trd_Common.TrdSide
TrdSide trd_side_from_wire(std::int32_t v) noexcept;
Decoded<std::int32_t> to_wire(OrderType v);  // Trd_Common.OrderType (STOP, STOP_LIMIT: none)
OrderType order_type_from_wire(std::int32_t v) noexcept;
Decoded<std::int32_t> to_wire(OrderStatus v);  // Trd_Common.OrderStatus (NONE: Unknown -1;
                                               // FILL_CANCELLED: none)
OrderStatus order_status_from_wire(std::int32_t v) noexcept;
std::int32_t to_wire(TrdEnv v) noexcept;  // REAL 1, SIMULATE 0
std::optional<TrdEnv> trd_env_from_wire(std::int32_t v) noexcept;
Decoded<std::int32_t> to_wire(ModifyOrderOp v);  // Trd_Common.ModifyOrderOp (NONE: Unknown 0)
ModifyOrderOp modify_order_op_from_wire(std::int32_t v) noexcept;
// Text cells of wire enums without a client enum: "LONG"/"SHORT"/"UNKNOWN" (PositionSide),
// SecurityStatus names without their prefix ("NORMAL" style: upper case, e.g. "SUSPENDED"),
// Currency names ("HKD", "USD", "CNH"; "UNKNOWN" otherwise), and back (unknown text -> the
// enum's Unknown value).
std::string_view position_side_name(std::int32_t v) noexcept;
std::int32_t position_side_from_name(std::string_view name) noexcept;
std::string_view sec_status_name(std::int32_t v) noexcept;
std::int32_t sec_status_from_name(std::string_view name) noexcept;
std::string_view currency_name(std::int32_t v) noexcept;
std::int32_t currency_from_name(std::string_view name) noexcept;

// ---- Derived numbers (codec_numbers.cpp) --------------------------------------------------------

// KLine.changeRate of a bar: (close - last_close) / last_close * 100, 0 when last_close is 0.
double kline_change_rate(double close, double last_close) noexcept;

// ---- Connection (codec_connection.cpp) ----------------------------------------------------------

// InitConnect.C2S of this client: clientVer kClientVersion, the client ID, recvNotify,
// packetEncAlgo kPacketEncAlgoNone, pushProtoFmt protobuf.
pb::init_connect::C2S make_init_connect(std::string_view client_id, bool recv_notify = true);
pb::keep_alive::C2S make_keep_alive(std::int64_t epoch_seconds);
pb::get_global_state::C2S make_global_state_request(std::uint64_t user_id);
Answer<pb::init_connect::S2C> decode_init_connect_answer(std::string_view body);
Answer<pb::keep_alive::S2C> decode_keep_alive_answer(std::string_view body);
Answer<pb::get_global_state::S2C> decode_global_state_answer(std::string_view body);

// ---- Quote requests (codec_quote_requests.cpp) --------------------------------------------------

// A subscription as the client asks it (and the daemon reads it back).
struct SubscribeRequest {
  std::vector<std::string> codes;  // prefixed
  std::vector<SubType> subtypes;
  SubscribeOptions options;
  bool subscribe = true;         // isSubOrUnSub
  bool unsubscribe_all = false;  // isUnsubAll
  friend bool operator==(const SubscribeRequest& a, const SubscribeRequest& b) {
    return a.codes == b.codes && a.subtypes == b.subtypes &&
           a.options.is_first_push == b.options.is_first_push &&
           a.options.subscribe_push == b.options.subscribe_push &&
           a.options.is_detailed_orderbook == b.options.is_detailed_orderbook &&
           a.options.extended_time == b.options.extended_time && a.subscribe == b.subscribe &&
           a.unsubscribe_all == b.unsubscribe_all;
  }
};
// isRegOrUnRegPush = subscribe_push (with an unsubscription: true also unregisters the pushes),
// isFirstPush, isSubOrderBookDetail = is_detailed_orderbook, regPushRehabTypeList {Forward} when a
// K-line sub-type is asked. extended_time has no field in Qot_Sub and does not travel. Fails for
// a code or sub-type without a wire value.
Decoded<pb::qot_sub::C2S> to_wire(const SubscribeRequest& request);
// Fails for a security of an unknown market ("securityList[1]: ..."); a sub-type unknown to us
// decodes as SubType::NONE (the daemon refuses it).
Decoded<SubscribeRequest> from_wire(const pb::qot_sub::C2S& msg);

Decoded<pb::qot_get_basic_qot::C2S> to_wire_basic_qot(const std::vector<std::string>& codes);
Decoded<std::vector<std::string>> from_wire(const pb::qot_get_basic_qot::C2S& msg);

struct OrderBookRequest {
  std::string code;
  int num = 10;
  friend bool operator==(const OrderBookRequest&, const OrderBookRequest&) = default;
};
Decoded<pb::qot_get_order_book::C2S> to_wire(const OrderBookRequest& request);
Decoded<OrderBookRequest> from_wire(const pb::qot_get_order_book::C2S& msg);

struct CurKlineRequest {
  std::string code;
  int num = 0;
  SubType ktype = SubType::K_DAY;  // a K-line sub-type
  AuType autype = AuType::QFQ;
  friend bool operator==(const CurKlineRequest&, const CurKlineRequest&) = default;
};
Decoded<pb::qot_get_kl::C2S> to_wire(const CurKlineRequest& request);
// Fails for an unknown KLType or RehabType, a security of an unknown market, or reqNum < 0.
Decoded<CurKlineRequest> from_wire(const pb::qot_get_kl::C2S& msg);

// beginTime/endTime = start/end as given, maxAckKLNum = max_count (absent when <= 0: no limit),
// needKLFieldsFlag from fields, nextReqKey = page_req_key, extendedTime.
Decoded<pb::qot_request_history_kl::C2S> to_wire(const HistoryKlineArgs& args);
Decoded<HistoryKlineArgs> from_wire(const pb::qot_request_history_kl::C2S& msg);

Decoded<pb::qot_get_capital_distribution::C2S> to_wire_capital_distribution(std::string_view code);
Decoded<std::string> from_wire(const pb::qot_get_capital_distribution::C2S& msg);

Decoded<pb::qot_get_static_info::C2S> to_wire_static_info(const std::vector<std::string>& codes);
Decoded<std::vector<std::string>> from_wire(const pb::qot_get_static_info::C2S& msg);

// ---- Quote data: messages <-> tables (codec_quote_data.cpp) -------------------------------------

// BasicQot list <-> a table of kQuoteColumns, one row per quote. data_date/data_time are the
// date and time parts of updateTime ("2024-05-02 10:00:01.500" -> "2024-05-02", "10:00:01.500";
// a text without a space: all of it in data_date, data_time empty). sec_status is the
// SecurityStatus name (sec_status_name; absent -> "NORMAL"). To the wire: updateTime =
// data_date + " " + data_time, listTime "" and isSuspended from "suspension"; secStatus from the
// name.
Decoded<ResultTable> quotes_to_table(
    const google::protobuf::RepeatedPtrField<pb::qot_common::BasicQot>& quotes);
Status table_to_quotes(const ResultTable& table,
                       google::protobuf::RepeatedPtrField<pb::qot_common::BasicQot>* out);

// KLine list of one security <-> a table of kKlineColumns. A blank bar (isBlank) has its prices
// 0. Absent optional fields decode as 0 (pe_ratio, turnover_rate, last_close...). To the wire:
// changeRate from a "change_rate" column, else kline_change_rate(close, last_close). To the wire:
// the table's "code" of every row must be the same security (the first row's; an empty table needs
// `code`).
Decoded<ResultTable> klines_to_table(
    const pb::qot_common::Security& security,
    const google::protobuf::RepeatedPtrField<pb::qot_common::KLine>& bars);
Status table_to_klines(const ResultTable& table, pb::qot_common::Security* security,
                       google::protobuf::RepeatedPtrField<pb::qot_common::KLine>* out,
                       std::string_view code = {});

// Capital distribution S2C <-> a one-row table of kCapitalDistributionColumns.
// capital_in_super / capital_out_super have no field: decoded as 0.0; sent added to the big
// orders' (the wire's largest class).
Decoded<ResultTable> capital_distribution_to_table(
    const pb::qot_get_capital_distribution::S2C& s2c);
Decoded<pb::qot_get_capital_distribution::S2C> table_to_capital_distribution(
    const ResultTable& table);

// Static info list <-> a table of kStaticInfoColumns (code, name, lot_size, stock_type,
// stock_id, listing_date, delisting).
Decoded<ResultTable> static_info_to_table(
    const google::protobuf::RepeatedPtrField<pb::qot_common::SecurityStaticInfo>& infos);
Status table_to_static_info(
    const ResultTable& table,
    google::protobuf::RepeatedPtrField<pb::qot_common::SecurityStaticInfo>* out);

// Order book (answer 3012 or push 3013: the same fields) <-> OrderBookPush. At most
// kMaxOrderBookLevels per side.
Decoded<OrderBookPush> order_book_from_wire(
    const pb::qot_common::Security& security,
    const google::protobuf::RepeatedPtrField<pb::qot_common::OrderBook>& asks,
    const google::protobuf::RepeatedPtrField<pb::qot_common::OrderBook>& bids,
    const std::string& svr_recv_time_bid, const std::string& svr_recv_time_ask);
Decoded<OrderBookPush> order_book_from_wire(const pb::qot_get_order_book::S2C& s2c);
Decoded<OrderBookPush> order_book_from_wire(const pb::qot_update_order_book::S2C& s2c);
Decoded<pb::qot_update_order_book::S2C> order_book_to_wire(const OrderBookPush& book);

// ---- Quote answers, client side (codec_quote_answers.cpp) ---------------------------------------
// Each: the body of the protocol's Response -> (ret, table or msg), the table validated as the
// client's readers expect it.

RetTable decode_basic_qot_answer(std::string_view body);             // 3004 -> kQuoteColumns
RetTable decode_cur_kline_answer(std::string_view body);             // 3006 -> kKlineColumns
HistoryKlineRet decode_history_kline_answer(std::string_view body);  // 3103, with nextReqKey
// The same answer with the page as typed rows (HistoryKlineRet::page) when it is read straight from
// its bytes, which the page keeps; any other answer as decode_history_kline_answer reads it.
HistoryKlineRet decode_history_kline_page(std::string body);
RetTable decode_capital_distribution_answer(std::string_view body);  // 3212
RetTable decode_static_info_answer(std::string_view body);           // 3202 -> kStaticInfoColumns
Answer<OrderBookPush> decode_order_book_answer(std::string_view body);  // 3012

// ---- Quote answers, daemon side (codec_quote_answers.cpp) ---------------------------------------

Decoded<std::string> encode_basic_qot_answer(const ResultTable& quotes);
Decoded<std::string> encode_cur_kline_answer(const ResultTable& bars, std::string_view code);
Decoded<std::string> encode_history_kline_answer(const ResultTable& page, std::string_view code,
                                                 const std::optional<std::string>& next_req_key);
Decoded<std::string> encode_capital_distribution_answer(const ResultTable& table);
Decoded<std::string> encode_static_info_answer(const ResultTable& table);
Decoded<std::string> encode_order_book_answer(const OrderBookPush& book);

// ---- Quote pushes (codec_quote_pushes.cpp) ------------------------------------------------------

// Push bodies (Response of 3005, 3007, 3013).
Decoded<std::string> encode_quote_push(const ResultTable& quotes);
// `ktype` a K-line sub-type; every row of one security (`code` names it for an empty table).
Decoded<std::string> encode_kline_push(const ResultTable& bars, SubType ktype,
                                       AuType autype = AuType::QFQ, std::string_view code = {});
Decoded<std::string> encode_order_book_push(const OrderBookPush& book);

// Push bodies -> the handler's content. A push whose retType is not 0 fails with its retMsg.
Decoded<ResultTable> decode_quote_push(std::string_view body);  // kQuoteColumns
// kCurKlinePushColumns: kKlineColumns plus "k_type" (the SubType name of the bar period, e.g.
// "K_1M"; "NONE" for a KLType unknown to us).
Decoded<ResultTable> decode_kline_push(std::string_view body);
Decoded<OrderBookPush> decode_order_book_push(std::string_view body);
Decoded<pb::notify::S2C> decode_notify_push(std::string_view body);
std::string encode_notify_push(const pb::notify::S2C& s2c);

// ---- Trade requests (codec_trade_requests.cpp) --------------------------------------------------

pb::trd_common::TrdHeader make_trd_header(TrdEnv env, std::uint64_t acc_id,
                                          std::int32_t trd_market);
pb::trd_get_acc_list::C2S make_acc_list_request(std::uint64_t user_id);
// unlock = true, pwdMD5 = md5_hex(password). The password itself goes nowhere.
pb::trd_unlock_trade::C2S make_unlock_request(std::string_view password);
pb::trd_sub_acc_push::C2S make_sub_acc_push_request(std::span<const std::uint64_t> acc_ids);
pb::trd_get_funds::C2S make_funds_request(const pb::trd_common::TrdHeader& header);
pb::trd_get_position_list::C2S make_position_request(const pb::trd_common::TrdHeader& header);
pb::trd_get_order_list::C2S make_order_list_request(const pb::trd_common::TrdHeader& header);
pb::trd_get_order_fill_list::C2S make_fill_list_request(const pb::trd_common::TrdHeader& header);

// A placement: the client's arguments and the remark that identifies it (a client key unique in
// the process, at most kMaxRemarkBytes).
struct PlaceOrderRequest {
  PlaceOrderArgs args;
  std::string remark;
  friend bool operator==(const PlaceOrderRequest&, const PlaceOrderRequest&) = default;
};
// packetID {conn_id, serial}, header, code bare with its secMarket, remark. Fails for a code
// without a known market, a side or order type without a wire value, a price or quantity that is
// not finite, a quantity <= 0, or a remark above kMaxRemarkBytes.
Decoded<pb::trd_place_order::C2S> to_wire(const PlaceOrderRequest& request,
                                          const pb::trd_common::TrdHeader& header,
                                          std::uint64_t conn_id, std::uint32_t serial);
// Daemon side: the same checks; args.trd_env from the header; the code prefixed by secMarket (or
// the header's market). Fails naming the field ("trdSide: 0 is not a side an order can take",
// "qty: nan is not a finite number", "trdEnv: 7 is not an environment").
Decoded<PlaceOrderRequest> from_wire(const pb::trd_place_order::C2S& msg);

struct ModifyOrderArgs {
  ModifyOrderOp op = ModifyOrderOp::NORMAL;
  std::string order_id;  // decimal text of the broker's order ID
  double qty = 0.0;
  double price = 0.0;
  TrdEnv trd_env = TrdEnv::REAL;
  friend bool operator==(const ModifyOrderArgs&, const ModifyOrderArgs&) = default;
};
// qty and price travel only with ModifyOrderOp NORMAL. Fails for an order ID that is not a decimal
// number ("order_id 'x1' is not a number") or an op without a wire value.
Decoded<pb::trd_modify_order::C2S> to_wire(const ModifyOrderArgs& args,
                                           const pb::trd_common::TrdHeader& header,
                                           std::uint64_t conn_id, std::uint32_t serial);
Decoded<ModifyOrderArgs> from_wire(const pb::trd_modify_order::C2S& msg);

// ---- Trade data: messages <-> tables (codec_trade_data.cpp) -------------------------------------
// Every trade table carries "trd_env" from the TrdHeader ("REAL"/"SIMULATE").

// Funds -> one row of kAccInfoColumns: power, total_assets, cash, market_val as sent;
// max_power_short and net_cash_power "N/A" (no field); available_funds = availableFunds (absent:
// power), maintenance_margin, unrealized_pl, realized_pl = their fields (absent: 0.0); currency =
// currency_name(currency) (absent: the header market's: HK, Futures -> "HKD", US and crypto ->
// "USD", CN -> "CNH"). Back: frozenCash, debtCash, avlWithdrawalCash 0 unless the table has
// columns "frozen_cash", "debt_cash", "avl_withdrawal_cash"; initialMargin from "initial_margin"
// when the table has it.
Decoded<ResultTable> funds_to_table(const pb::trd_common::TrdHeader& header,
                                    const pb::trd_common::Funds& funds);
Decoded<pb::trd_common::Funds> table_to_funds(const ResultTable& table);

// Positions -> kPositionColumns. Positions carry no secMarket: the code's prefix comes from the
// header's market. cost_price absent -> 0.0. Back: positionID = row index + 1 unless the table has
// "position_id" (an INT cell); canSellQty etc. as the columns say; plRatio = pl_val / |cost_price *
// qty| * 100 (absent when that cost is 0).
Decoded<ResultTable> positions_to_table(
    const pb::trd_common::TrdHeader& header,
    const google::protobuf::RepeatedPtrField<pb::trd_common::Position>& positions);
Status table_to_positions(const ResultTable& table,
                          google::protobuf::RepeatedPtrField<pb::trd_common::Position>* out);

// Orders -> kOrderColumns and kOrderExtraColumns ("remark"). order_id the decimal text of orderID;
// price absent -> 0.0; dealt_qty/dealt_avg_price absent -> 0.0; last_err_msg absent -> "". Back:
// the order ID must be decimal; orderIDEx = order_id; name from stock_name; remark when the table
// has it.
Decoded<ResultTable> orders_to_table(
    const pb::trd_common::TrdHeader& header,
    const google::protobuf::RepeatedPtrField<pb::trd_common::Order>& orders);
Status table_to_orders(const ResultTable& table,
                       google::protobuf::RepeatedPtrField<pb::trd_common::Order>* out);

// Fills -> kDealColumns. order_id "" when absent. Back: fillIDEx = deal_id; status OK unless the
// table has "status".
Decoded<ResultTable> fills_to_table(
    const pb::trd_common::TrdHeader& header,
    const google::protobuf::RepeatedPtrField<pb::trd_common::OrderFill>& fills);
Status table_to_fills(const ResultTable& table,
                      google::protobuf::RepeatedPtrField<pb::trd_common::OrderFill>* out);

// The one-row order table answering a placement (kPlaceOrderColumns) built from the request and
// the broker's order ID, for the client: status SUBMITTING, times empty, dealt 0, stock_name "".
ResultTable placement_row(const PlaceOrderRequest& request, std::uint64_t order_id);
// The one-row table answering a modification: an order row with order_id set, the op's status
// (CANCEL -> CANCELLING_ALL, others NONE), the rest empty.
ResultTable modification_row(const ModifyOrderArgs& args, std::uint64_t order_id);

// ---- Trade answers, client side (codec_trade_answers.cpp) ---------------------------------------

Answer<pb::trd_get_acc_list::S2C> decode_acc_list_answer(std::string_view body);
RetTable decode_funds_answer(std::string_view body);          // 2101 -> kAccInfoColumns
RetTable decode_position_list_answer(std::string_view body);  // 2102 -> kPositionColumns
RetTable decode_order_list_answer(std::string_view body);     // 2201 -> kOrderColumns
RetTable decode_fill_list_answer(std::string_view body);      // 2211 -> kDealColumns
// A success without the order's ID answers RET_TIMEOUT: the order may have been placed.
Answer<pb::trd_place_order::S2C> decode_place_order_answer(std::string_view body);
Answer<pb::trd_modify_order::S2C> decode_modify_order_answer(std::string_view body);

// ---- Trade answers, daemon side (codec_trade_answers.cpp) ---------------------------------------

Decoded<std::string> encode_funds_answer(const pb::trd_common::TrdHeader& header,
                                         const ResultTable& acc);
Decoded<std::string> encode_position_list_answer(const pb::trd_common::TrdHeader& header,
                                                 const ResultTable& positions);
Decoded<std::string> encode_order_list_answer(const pb::trd_common::TrdHeader& header,
                                              const ResultTable& orders);
Decoded<std::string> encode_fill_list_answer(const pb::trd_common::TrdHeader& header,
                                             const ResultTable& fills);
std::string encode_place_order_answer(const pb::trd_common::TrdHeader& header,
                                      std::uint64_t order_id);
std::string encode_modify_order_answer(const pb::trd_common::TrdHeader& header,
                                       std::uint64_t order_id);

// ---- Trade pushes (codec_trade_pushes.cpp) ------------------------------------------------------

// Order / fill pushes (2208 / 2218): one push per row. `row` is the row of `table` to send.
Decoded<std::string> encode_order_push(const pb::trd_common::TrdHeader& header,
                                       const ResultTable& table, std::size_t row = 0);
Decoded<std::string> encode_fill_push(const pb::trd_common::TrdHeader& header,
                                      const ResultTable& table, std::size_t row = 0);
// -> one-row tables of kOrderColumns / kDealColumns.
Decoded<ResultTable> decode_order_push(std::string_view body);
Decoded<ResultTable> decode_fill_push(std::string_view body);

// ---- Pushes by kind (codec_push_kinds.cpp) ------------------------------------------------------

// The table or order book of a push body by its kind (what the handler bases call).
Decoded<ResultTable> decode_push_table(PushKind kind, std::string_view body);
// "quote push", "order-book push", "order push", "deal push", "K-line push".
std::string_view push_what(PushKind kind) noexcept;
// The protocol of a push kind (QUOTE -> Qot_UpdateBasicQot, ...), and back (absent for a
// protocol that is no handler's: Notify and the answers).
ProtoId push_proto(PushKind kind) noexcept;
std::optional<PushKind> push_kind_of(std::uint32_t proto_id) noexcept;

}  // namespace futu::opend
