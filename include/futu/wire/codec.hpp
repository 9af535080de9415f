// The wire codec shared by the TCP client and the daemon: handshake, tables, requests, answers
// and push bodies between the client layer's C++ types and the messages of futu_wire.proto.
// Decoding validates what a peer sent (names of enumeration members, table shapes, bounds) and
// answers a Failure naming the field, column or text that was wrong; it never throws on bad input.
// See docs/PROTOCOL.md for the protocol itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "futu/columns.hpp"
#include "futu/common.hpp"
#include "futu/context.hpp"
#include "futu/enums.hpp"
#include "futu/handlers.hpp"
#include "futu/result_table.hpp"
#include "futu/wire/framing.hpp"
#include "futu/wire/result.hpp"
#include "futu_wire.pb.h"

namespace futu::wire {

inline constexpr std::uint32_t kProtocolVersion = 1;
// Bounds a decoded message must keep (the frame-size limit bounds the rest).
inline constexpr std::size_t kMaxTableColumns = 1024;
inline constexpr std::size_t kMaxColumnNameSize = 256;
inline constexpr std::size_t kMaxBookLevels = 1000;       // per side of an order book
inline constexpr std::size_t kMaxSubscribeItems = 10000;  // codes, and sub-types, per subscribe

// ---- Handshake -------------------------------------------------------------------------------

// The context kind of a trade connection.
ContextKind context_kind(TradeKind kind) noexcept;
// "QUOTE", "SEC_TRADE", ... ("CONTEXT_KIND_UNSPECIFIED" for 0, "?" for an unknown number).
std::string_view context_kind_name(ContextKind kind) noexcept;

Frame make_hello(ContextKind kind, std::string_view client_name = {});
// Accepting answer: ret 0, our protocol version, the session id and keepalive interval.
// `last_trade_seq`: on trade connections, the account's last trade push number.
Frame make_hello_ack(std::uint64_t session_id, std::uint32_t keepalive_ms,
                     std::uint64_t last_trade_seq = 0);
// Refusing answer: ret RET_ERROR and the reason.
Frame make_hello_refusal(std::string msg);
// Daemon side: protocol version kProtocolVersion and a known, specified context kind.
Status check_hello(const Hello& hello);
// Client side: ret 0 and protocol version kProtocolVersion; otherwise the refusal's message.
Status check_hello_ack(const HelloAck& ack);

// ---- Frames ----------------------------------------------------------------------------------

Frame frame_of(Request request);
Frame frame_of(Response response);
Frame frame_of(Push push);
Frame make_error_frame(int ret, std::string msg);

// Name of a request body as used in messages: "subscribe", "place_order", ... ("empty" when no
// body is set).
std::string_view request_name(const Request& request) noexcept;
// Whether a request of this body kind is served on a connection of this kind: quote requests on
// QUOTE, trade requests on the trade kinds, keepalive on every kind.
bool served_on(ContextKind kind, Request::BodyCase body) noexcept;
// The failure message for a request not served on a connection of this kind:
// "place_order is not served on a QUOTE connection" ("empty request" when no body is set).
std::string not_served_message(ContextKind kind, const Request& request);

// ---- Tables ----------------------------------------------------------------------------------

// Each column travels typed when all its cells are of one kind (all float -> f, all int -> i,
// all text -> s, all bool -> b), otherwise as mixed cells (None only there). A column without rows
// travels as an empty mixed list. Fails for a cell no wire kind can hold (date-time, sessions),
// naming the column and row.
Status encode_table(const ResultTable& table, Table& out);
// Fails on a row count different from a column's length, an empty, overlong or repeated column
// name, more than kMaxTableColumns columns, or rows without columns.
Decoded<ResultTable> decode_table(const Table& table);
Decoded<ResultTable> decode_table(Table&& table);

// Checks the columns a table must have (extra columns are allowed): each must be there and every
// cell of the kind named (INT: integer; FLOAT: floating; TEXT: text; BOOL: bool; NUMBER_OR_TEXT:
// integer, floating or text). The message names `what` and the column, e.g.
// "quote push: missing column 'volume'" or
// "quote push: column 'volume' row 0 holds float, expected int".
Status validate_table(const ResultTable& table, std::span<const ColumnSpec> columns,
                      std::string_view what);

// Decoding and checking in one pass over the wire columns (as decode_table_bytes).
Decoded<ResultTable> decode_table(Table&& table, std::span<const ColumnSpec> columns,
                                  std::string_view what);

// The encoded Table straight from a peer's bytes into a ResultTable (the push and answer paths):
// every length is checked against its enclosing message before anything is allocated, then the
// shape as decode_table checks it and, when `columns` is not empty, the wanted columns as
// validate_table checks them. Messages are prefixed with "<what>: " when `what` is not empty;
// bytes that are not a Table give "unparsable table of N bytes". Tables of one schema decoded
// on one thread share their column names.
Decoded<ResultTable> decode_table_bytes(std::string_view bytes,
                                        std::span<const ColumnSpec> columns = {},
                                        std::string_view what = {});
// Appends the encoded Table (the bytes of encode_table's message, serialised) to `out`; on
// failure (as encode_table) `out` is unchanged.
Status append_table(std::string& out, const ResultTable& table);

// ---- Requests --------------------------------------------------------------------------------

struct SubscribeRequest {
  std::vector<std::string> codes;
  std::vector<SubType> subtypes;
  SubscribeOptions options;
};

struct CurKlineRequest {
  std::string code;
  int num = 0;
  SubType ktype = SubType::K_DAY;
  AuType autype = AuType::QFQ;
  friend bool operator==(const CurKlineRequest&, const CurKlineRequest&) = default;
};

struct PlaceOrderRequest {
  PlaceOrderArgs args;
  std::string client_key;  // unique per placement; a re-sent placement keeps its key
  friend bool operator==(const PlaceOrderRequest&, const PlaceOrderRequest&) = default;
};

struct ModifyOrderArgs {
  ModifyOrderOp op = ModifyOrderOp::NORMAL;
  std::string order_id;
  double qty = 0.0;
  double price = 0.0;
  TrdEnv trd_env = TrdEnv::REAL;
  friend bool operator==(const ModifyOrderArgs&, const ModifyOrderArgs&) = default;
};

Subscribe to_wire(const std::vector<std::string>& codes, const std::vector<SubType>& subtypes,
                  const SubscribeOptions& options);
GetCurKline to_wire(const CurKlineRequest& request);
RequestHistoryKline to_wire(const HistoryKlineArgs& args);
PlaceOrder to_wire(const PlaceOrderArgs& args, std::string client_key);
ModifyOrder to_wire(const ModifyOrderArgs& args);
AccInfoQuery to_wire_accinfo(TrdEnv trd_env);
PositionListQuery to_wire_positions(TrdEnv trd_env);

// Unknown member names fail naming the field and the text: "trd_side: unknown name 'BUYY'".
// Prices and quantities must be finite numbers.
Decoded<SubscribeRequest> from_wire(const Subscribe& msg);
Decoded<CurKlineRequest> from_wire(const GetCurKline& msg);
Decoded<HistoryKlineArgs> from_wire(const RequestHistoryKline& msg);
Decoded<PlaceOrderRequest> from_wire(const PlaceOrder& msg);
Decoded<ModifyOrderArgs> from_wire(const ModifyOrder& msg);
Decoded<TrdEnv> from_wire(const AccInfoQuery& msg);
Decoded<TrdEnv> from_wire(const PositionListQuery& msg);

// A member name read from the wire; fails with "<field>: unknown name '<text>'".
std::string unknown_name_message(std::string_view field, std::string_view text);
template <class E>
Decoded<E> parse_enum(std::string_view field, std::string_view text) {
  if (auto v = from_name<E>(text)) return *v;
  return Failure{unknown_name_message(field, text)};
}

// ---- Answers ---------------------------------------------------------------------------------

// Success answer carrying a table (std::invalid_argument when a cell cannot travel).
Response make_response(std::uint64_t serial, const ResultTable& table);
// The frame of make_response (with the history page's key when given), encoded straight from the
// table and appended to `out` as append_frame would; fails, leaving `out` unchanged, when a cell
// cannot travel or the frame is above kMaxFrameSize.
Status append_response_frame(std::string& out, std::uint64_t serial, const ResultTable& table,
                             const std::optional<std::string>& page_req_key = std::nullopt);
Response make_error_response(std::uint64_t serial, int ret, std::string msg);
// The answer of a history page: the table and, when a further page exists, its key.
Response make_history_response(std::uint64_t serial, const ResultTable& page,
                               std::optional<std::string> page_req_key);

// Client side. A failure answer gives (ret, msg) as sent. A success answer whose table is
// malformed or lacks a column of `columns` gives (RET_ERROR, "<what>: ...") naming what was
// wrong (the answer's table is validated like a push).
RetTable to_ret_table(Response&& response, std::span<const ColumnSpec> columns,
                      std::string_view what);
HistoryKlineRet to_history_ret(Response&& response,
                               std::span<const ColumnSpec> columns = kKlineColumns,
                               std::string_view what = "request_history_kline");
RetMsg to_ret_msg(const Response& response);

// An answer read by read_frame with its table still encoded, owning its bytes: what a client's
// reader hands to the caller waiting for it, who decodes the table on its own thread. The
// decodings below answer exactly as those of Response above.
struct EncodedResponse {
  std::uint64_t serial = 0;
  std::int32_t ret = 0;
  std::string msg;
  std::string table;  // an encoded Table
  std::optional<std::string> page_req_key;

  static EncodedResponse of(const FrameView::ResponseView& view);
};
RetTable to_ret_table(const EncodedResponse& response, std::span<const ColumnSpec> columns,
                      std::string_view what);
HistoryKlineRet to_history_ret(EncodedResponse&& response,
                               std::span<const ColumnSpec> columns = kKlineColumns,
                               std::string_view what = "request_history_kline");
RetMsg to_ret_msg(const EncodedResponse& response);

// ---- Pushes ----------------------------------------------------------------------------------

PushKind to_wire(futu::PushKind kind) noexcept;
std::optional<futu::PushKind> from_wire(PushKind kind) noexcept;
// "quote push", "order-book push", "order push", "deal push".
std::string_view push_what(futu::PushKind kind) noexcept;
// The columns a pushed table must have (empty for order books).
std::span<const ColumnSpec> push_columns(futu::PushKind kind) noexcept;

Push make_push(futu::PushKind kind, std::uint64_t seq, std::string body);

// The frame of make_push appended to `out` as append_frame would, without a Push message in
// between: from an encoded body, or encoding the table or book into the frame directly (the
// daemon's push path). Fails, leaving `out` unchanged, when a cell cannot travel, a table is
// given for an order-book push, or the frame is above kMaxFrameSize.
Status append_push_frame(std::string& out, futu::PushKind kind, std::uint64_t seq,
                         std::string_view body);
Status append_push_frame(std::string& out, futu::PushKind kind, std::uint64_t seq,
                         const ResultTable& table);
Status append_push_frame(std::string& out, std::uint64_t seq, const OrderBookPush& book);

// Push bodies (the handler bases parse these; futu::encode_push produces them).
Decoded<ResultTable> decode_push_table(futu::PushKind kind, std::string_view body);
Decoded<OrderBookPush> decode_order_book(std::string_view body);
Decoded<OrderBookPush> decode_order_book(const OrderBookBody& body);
OrderBookBody to_wire(const OrderBookPush& book);
// Appends the encoded OrderBookBody (the bytes of to_wire's message, serialised) to `out`.
void append_order_book(std::string& out, const OrderBookPush& book);

}  // namespace futu::wire
