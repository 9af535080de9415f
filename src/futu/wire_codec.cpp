/*
 * Converts between the client library's own values and the protobuf messages of the daemon
 * protocol, and builds the handshake, error, answer and push messages around them. A connection
 * starts with a Hello that check_hello judges and a HelloAck that check_hello_ack judges; after
 * that, served_on tells which requests the connection's context kind admits. Arguments go out
 * through the to_wire functions, with enums as names, and come back through the from_wire
 * functions, which check what the peer sent. Result tables leave through encode_table and return
 * through decode_table_bytes, whether the answer is held as a Response or as an EncodedResponse.
 * The functions share no mutable state, and bad input from a peer is reported as a Failure or a
 * failed result.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "futu/wire/codec.hpp"
#include "korvel_trader/core/value.hpp"

namespace futu::wire {

namespace {

using korvel_trader::text_repr;

bool finite(double v) noexcept {
  return std::isfinite(v);
}

// Puts the field first and the offending value after it, so the sender can tell which of several
// numbers was refused.
std::string not_finite_message(std::string_view field, double v) {
  return std::string(field) + ": " + korvel_trader::float_repr(v) + " is not a finite number";
}

}  // namespace

// ---- Handshake -------------------------------------------------------------------------------

ContextKind context_kind(TradeKind kind) noexcept {
  // There is no default label, so a compiler that checks enum switches can point out a new
  // TradeKind. A value outside the three cases ends as CONTEXT_KIND_UNSPECIFIED, which check_hello
  // refuses.
  switch (kind) {
    case TradeKind::SECURITIES:
      return SEC_TRADE;
    case TradeKind::FUTURES:
      return FUTURE_TRADE;
    case TradeKind::CRYPTO:
      return CRYPTO_TRADE;
  }
  return CONTEXT_KIND_UNSPECIFIED;
}

// The views refer to string literals and so never dangle. The default label is needed because a
// kind read from the wire can hold a number this build has no name for; it prints as "?".
std::string_view context_kind_name(ContextKind kind) noexcept {
  switch (kind) {
    case CONTEXT_KIND_UNSPECIFIED:
      return "CONTEXT_KIND_UNSPECIFIED";
    case QUOTE:
      return "QUOTE";
    case SEC_TRADE:
      return "SEC_TRADE";
    case FUTURE_TRADE:
      return "FUTURE_TRADE";
    case CRYPTO_TRADE:
      return "CRYPTO_TRADE";
    default:
      return "?";
  }
}

// The kind is not checked here: a Hello with CONTEXT_KIND_UNSPECIFIED can be built, and it is the
// receiver's check_hello that turns it down.
Frame make_hello(ContextKind kind, std::string_view client_name) {
  Frame f;
  Hello* h = f.mutable_hello();
  h->set_protocol_version(kProtocolVersion);
  h->set_context_kind(kind);
  h->set_client_name(std::string(client_name));
  return f;
}

Frame make_hello_ack(std::uint64_t session_id, std::uint32_t keepalive_ms,
                     std::uint64_t last_trade_seq) {
  Frame f;
  HelloAck* a = f.mutable_hello_ack();
  a->set_protocol_version(kProtocolVersion);
  a->set_ret(RET_OK);
  a->set_session_id(session_id);
  a->set_keepalive_ms(keepalive_ms);
  a->set_last_trade_seq(last_trade_seq);
  return f;
}

// Session id, keepalive and last trade sequence stay unset, since a refused client gets no
// session. The version is still filled in, though check_hello_ack looks at ret first and so
// reports msg.
Frame make_hello_refusal(std::string msg) {
  Frame f;
  HelloAck* a = f.mutable_hello_ack();
  a->set_protocol_version(kProtocolVersion);
  a->set_ret(RET_ERROR);
  a->set_msg(std::move(msg));
  return f;
}

// The version is compared before anything else, because the meaning of the other fields depends on
// both ends speaking the same protocol. The match must be exact: neither older nor newer versions
// pass.
Status check_hello(const Hello& hello) {
  if (hello.protocol_version() != kProtocolVersion) {
    return Failure{"protocol version " + std::to_string(hello.protocol_version()) +
                   " is not supported (this daemon speaks version " +
                   std::to_string(kProtocolVersion) + ")"};
  }
  // The accepted kinds are listed one by one, so the unspecified kind and unknown numbers both
  // reach the default. The message gives the number, as an unknown kind has no name to print.
  switch (hello.context_kind()) {
    case QUOTE:
    case SEC_TRADE:
    case FUTURE_TRADE:
    case CRYPTO_TRADE:
      return {};
    default:
      return Failure{"unknown context kind " +
                     std::to_string(static_cast<int>(hello.context_kind()))};
  }
}

// Client-side counterpart of check_hello; an ok Status means that the daemon accepted the
// connection and speaks this client's version.
Status check_hello_ack(const HelloAck& ack) {
  // The refusal must be tested before the version: a daemon that refuses because of the version
  // says so in msg, and that reason would be lost if the comparison below came first.
  if (ack.ret() != RET_OK) {
    return Failure{ack.msg().empty() ? "connection refused by the daemon"
                                     : "connection refused by the daemon: " + ack.msg()};
  }
  if (ack.protocol_version() != kProtocolVersion) {
    return Failure{"the daemon speaks protocol version " + std::to_string(ack.protocol_version()) +
                   ", this client speaks version " + std::to_string(kProtocolVersion)};
  }
  return {};
}

// ---- Frames ----------------------------------------------------------------------------------

Frame frame_of(Request request) {
  // The message is taken by value and moved into the frame, so a caller that passes a temporary or
  // uses std::move avoids a deep copy of the body.
  Frame f;
  *f.mutable_request() = std::move(request);
  return f;
}

Frame frame_of(Response response) {
  Frame f;
  *f.mutable_response() = std::move(response);
  return f;
}

Frame frame_of(Push push) {
  Frame f;
  *f.mutable_push() = std::move(push);
  return f;
}

// The code is sent exactly as given; unlike make_error_response, this does not replace RET_OK with
// an error code.
Frame make_error_frame(int ret, std::string msg) {
  Frame f;
  Error* e = f.mutable_error();
  e->set_ret(ret);
  e->set_msg(std::move(msg));
  return f;
}

// Names are literals, used in messages such as the one from not_served_message. A request with no
// body is "empty"; a body case without a label here falls out of the switch and becomes "unknown".
std::string_view request_name(const Request& request) noexcept {
  switch (request.body_case()) {
    case Request::kSubscribe:
      return "subscribe";
    case Request::kGetCurKline:
      return "get_cur_kline";
    case Request::kGetCapitalDistribution:
      return "get_capital_distribution";
    case Request::kRequestHistoryKline:
      return "request_history_kline";
    case Request::kUnlockTrade:
      return "unlock_trade";
    case Request::kPlaceOrder:
      return "place_order";
    case Request::kModifyOrder:
      return "modify_order";
    case Request::kAccinfoQuery:
      return "accinfo_query";
    case Request::kPositionListQuery:
      return "position_list_query";
    case Request::kKeepalive:
      return "keepalive";
    case Request::kResumeTradePushes:
      return "resume_trade_pushes";
    case Request::BODY_NOT_SET:
      return "empty";
  }
  return "unknown";
}

// Decides from the body case alone, before any field is looked at. A new request type must be
// added to one of the groups, or it is refused on all connections.
bool served_on(ContextKind kind, Request::BodyCase body) noexcept {
  const bool quote = kind == QUOTE;
  const bool trade = kind == SEC_TRADE || kind == FUTURE_TRADE || kind == CRYPTO_TRADE;
  switch (body) {
    case Request::kSubscribe:
    case Request::kGetCurKline:
    case Request::kGetCapitalDistribution:
    case Request::kRequestHistoryKline:
      return quote;
    case Request::kUnlockTrade:
    case Request::kPlaceOrder:
    case Request::kModifyOrder:
    case Request::kAccinfoQuery:
    case Request::kPositionListQuery:
    case Request::kResumeTradePushes:
      return trade;
    // Keepalive belongs to both groups, but still needs a recognised kind: on an unspecified one
    // both flags are false and it is refused too.
    case Request::kKeepalive:
      return quote || trade;
    case Request::BODY_NOT_SET:
      return false;
  }
  return false;
}

std::string not_served_message(ContextKind kind, const Request& request) {
  // Handled apart because the sentence below would otherwise read "empty is not served on a ...
  // connection". A place_order on a quote connection gives "place_order is not served on a QUOTE
  // connection".
  if (request.body_case() == Request::BODY_NOT_SET) return "empty request";
  std::string out(request_name(request));
  out += " is not served on a ";
  out += context_kind_name(kind);
  out += " connection";
  return out;
}

// ---- Tables ----------------------------------------------------------------------------------

Status encode_table(const ResultTable& table, Table& out) {
  // Columns are appended below, so a reused message must be emptied first or the old columns would
  // stay in front of the new ones.
  out.Clear();
  const std::size_t rows = table.rows();
  const auto& names = table.column_names();
  // The row count is sent on its own, so it survives even for a table without columns, where no
  // list could give it.
  out.set_rows(static_cast<std::uint32_t>(rows));
  out.mutable_columns()->Reserve(static_cast<int>(names.size()));
  for (std::size_t ci = 0; ci < names.size(); ++ci) {
    const std::span<const Value> cells = table.column(ci);
    Column* col = out.add_columns();
    col->set_name(names[ci]);
    // The one kind all cells share (variant index), or -1 when mixed.
    int common = -2;
    // The marker starts at -2, for no cell seen, takes the first cell's index, and drops to -1 at
    // the first cell that differs. It cannot leave -1 again, because a real index never equals it.
    // An empty column keeps -2.
    for (std::size_t r = 0; r < cells.size(); ++r) {
      const Value& v = cells[r];
      // One such cell fails the whole table. Earlier columns may already be encoded by then, so
      // out is cleared and the caller never sees a partial table.
      if (v.is_datetime() || v.is_sessions()) {
        out.Clear();
        return Failure{"column " + text_repr(names[ci]) + " row " + std::to_string(r) +
                       " holds a " + std::string(v.kind_name()) +
                       " value, which cannot travel on the wire"};
      }
      // The kind is compared, not the value: a column holding 1 and 1.0 has two indexes, becomes
      // mixed, and both cells keep their own type.
      const int idx = static_cast<int>(v.storage().index());
      if (common == -2) {
        common = idx;
      } else if (common != idx) {
        common = -1;
      }
    }
    const int n = static_cast<int>(cells.size());
    // Testing common first also proves that the column has a cell, so front() is not called on an
    // empty span. The same order matters in the branches below.
    if (common >= 0 && cells.front().is_float()) {
      auto* list = col->mutable_f()->mutable_values();
      // AddAlreadyReserved does not grow the list, so room for all n cells must be reserved before
      // the loop. The integer and bool lists depend on this too.
      list->Reserve(n);
      for (const Value& v : cells) list->AddAlreadyReserved(std::get<double>(v.storage()));
    } else if (common >= 0 && cells.front().is_int()) {
      auto* list = col->mutable_i()->mutable_values();
      list->Reserve(n);
      for (const Value& v : cells) list->AddAlreadyReserved(std::get<std::int64_t>(v.storage()));
    } else if (common >= 0 && cells.front().is_text()) {
      auto* list = col->mutable_s()->mutable_values();
      list->Reserve(n);
      for (const Value& v : cells) list->Add()->assign(std::get<std::string>(v.storage()));
    } else if (common >= 0 && cells.front().is_bool()) {
      auto* list = col->mutable_b()->mutable_values();
      list->Reserve(n);
      for (const Value& v : cells) list->AddAlreadyReserved(std::get<bool>(v.storage()));
    } else {
      // Reached by mixed columns, by empty ones, and by columns whose shared kind is none of the
      // four with a list of their own.
      auto* list = col->mutable_mixed()->mutable_values();
      list->Reserve(n);
      for (const Value& v : cells) {
        // The cell is added before its kind is known, so a value of no listed kind still travels
        // as a cell with nothing set. Skipping it would shift the later rows up by one.
        Cell* cell = list->Add();
        if (v.is_bool()) {
          cell->set_b(std::get<bool>(v.storage()));
        } else if (v.is_int()) {
          cell->set_i(std::get<std::int64_t>(v.storage()));
        } else if (v.is_float()) {
          cell->set_f(std::get<double>(v.storage()));
        } else if (v.is_text()) {
          cell->set_s(std::get<std::string>(v.storage()));
        }
      }
    }
  }
  return {};
}

// Serialises the message again so that tables held as messages and tables held as bytes go through
// the same decoder and get the same checks. The price is one extra encoding pass.
Decoded<ResultTable> decode_table(const Table& table) {
  return decode_table_bytes(table.SerializeAsString());
}

Decoded<ResultTable> decode_table(Table&& table) {
  return decode_table_bytes(table.SerializeAsString());
}

// Passes on the expected columns and the name of what is decoded; the answer functions below use
// this form.
Decoded<ResultTable> decode_table(Table&& table, std::span<const ColumnSpec> columns,
                                  std::string_view what) {
  return decode_table_bytes(table.SerializeAsString(), columns, what);
}

// ---- Requests --------------------------------------------------------------------------------

std::string unknown_name_message(std::string_view field, std::string_view text) {
  std::string out(field);
  out += ": unknown name ";
  // Bound what a peer's text can add to a message.
  if (text.size() > 64) {
    // The limit counts bytes: a name of 70 bytes shows its first 64 followed by dots, while one of
    // exactly 64 is shown whole.
    out += text_repr(text.substr(0, 64));
    out += "...";
  } else {
    out += text_repr(text);
  }
  return out;
}

// Keeps order and duplicates, and does not apply kMaxSubscribeItems; the receiving from_wire
// enforces that limit. Sub-types go as their to_string names, which parse_enum must be able to
// read back.
Subscribe to_wire(const std::vector<std::string>& codes, const std::vector<SubType>& subtypes,
                  const SubscribeOptions& options) {
  Subscribe m;
  for (const auto& c : codes) m.add_codes(c);
  for (const SubType t : subtypes) m.add_sub_types(std::string(to_string(t)));
  m.set_is_first_push(options.is_first_push);
  m.set_subscribe_push(options.subscribe_push);
  m.set_is_detailed_orderbook(options.is_detailed_orderbook);
  m.set_extended_time(options.extended_time);
  return m;
}

GetCurKline to_wire(const CurKlineRequest& request) {
  GetCurKline m;
  m.set_code(request.code);
  m.set_num(request.num);
  m.set_ktype(std::string(to_string(request.ktype)));
  m.set_autype(std::string(to_string(request.autype)));
  return m;
}

RequestHistoryKline to_wire(const HistoryKlineArgs& args) {
  RequestHistoryKline m;
  m.set_code(args.code);
  m.set_start(args.start);
  m.set_end(args.end);
  m.set_ktype(std::string(to_string(args.ktype)));
  m.set_autype(std::string(to_string(args.autype)));
  for (const KL_FIELD f : args.fields) m.add_fields(std::string(to_string(f)));
  m.set_max_count(args.max_count);
  m.set_extended_time(args.extended_time);
  // Set only when there is a key, because the receiver tests for presence: an empty key and no key
  // are different requests.
  if (args.page_req_key) m.set_page_req_key(*args.page_req_key);
  return m;
}

// The client key is not part of PlaceOrderArgs, so it comes as its own argument; from_wire hands
// both back together in a PlaceOrderRequest. Price and quantity are not checked on this side.
PlaceOrder to_wire(const PlaceOrderArgs& args, std::string client_key) {
  PlaceOrder m;
  m.set_price(args.price);
  m.set_qty(args.qty);
  m.set_code(args.code);
  m.set_trd_side(std::string(to_string(args.trd_side)));
  m.set_order_type(std::string(to_string(args.order_type)));
  m.set_trd_env(std::string(to_string(args.trd_env)));
  m.set_client_key(std::move(client_key));
  return m;
}

ModifyOrder to_wire(const ModifyOrderArgs& args) {
  ModifyOrder m;
  m.set_op(std::string(to_string(args.op)));
  m.set_order_id(args.order_id);
  m.set_qty(args.qty);
  m.set_price(args.price);
  m.set_trd_env(std::string(to_string(args.trd_env)));
  return m;
}

// The message type is in the function's name because this and to_wire_positions take the same
// argument, and C++ cannot overload on the return type alone.
AccInfoQuery to_wire_accinfo(TrdEnv trd_env) {
  AccInfoQuery m;
  m.set_trd_env(std::string(to_string(trd_env)));
  return m;
}

PositionListQuery to_wire_positions(TrdEnv trd_env) {
  PositionListQuery m;
  m.set_trd_env(std::string(to_string(trd_env)));
  return m;
}

// Checks the list sizes and the sub-type names; the codes themselves are copied as sent.
Decoded<SubscribeRequest> from_wire(const Subscribe& msg) {
  // Both counts are checked before anything is copied, so an oversized request costs no further
  // allocation. Exactly kMaxSubscribeItems entries still pass.
  if (static_cast<std::size_t>(msg.codes_size()) > kMaxSubscribeItems) {
    return Failure{"codes: " + std::to_string(msg.codes_size()) + " codes exceed the limit of " +
                   std::to_string(kMaxSubscribeItems)};
  }
  if (static_cast<std::size_t>(msg.sub_types_size()) > kMaxSubscribeItems) {
    return Failure{"sub_types: " + std::to_string(msg.sub_types_size()) +
                   " sub-types exceed the limit of " + std::to_string(kMaxSubscribeItems)};
  }
  SubscribeRequest out;
  out.codes.assign(msg.codes().begin(), msg.codes().end());
  out.subtypes.reserve(static_cast<std::size_t>(msg.sub_types_size()));
  for (const std::string& name : msg.sub_types()) {
    auto t = parse_enum<SubType>("sub_types", name);
    // The first unknown name fails the whole request, so a caller never subscribes to just the
    // part that was understood.
    if (!t) return Failure{t.error()};
    out.subtypes.push_back(t.value());
  }
  out.options.is_first_push = msg.is_first_push();
  out.options.subscribe_push = msg.subscribe_push();
  out.options.is_detailed_orderbook = msg.is_detailed_orderbook();
  out.options.extended_time = msg.extended_time();
  return out;
}

Decoded<CurKlineRequest> from_wire(const GetCurKline& msg) {
  auto ktype = parse_enum<SubType>("ktype", msg.ktype());
  if (!ktype) return Failure{ktype.error()};
  auto autype = parse_enum<AuType>("autype", msg.autype());
  if (!autype) return Failure{autype.error()};
  // Members are filled by position, so this order has to follow the declaration of
  // CurKlineRequest.
  return CurKlineRequest{msg.code(), msg.num(), ktype.value(), autype.value()};
}

Decoded<HistoryKlineArgs> from_wire(const RequestHistoryKline& msg) {
  auto ktype = parse_enum<KLType>("ktype", msg.ktype());
  if (!ktype) return Failure{ktype.error()};
  auto autype = parse_enum<AuType>("autype", msg.autype());
  if (!autype) return Failure{autype.error()};
  if (static_cast<std::size_t>(msg.fields_size()) > kMaxSubscribeItems) {
    return Failure{"fields: " + std::to_string(msg.fields_size()) + " fields exceed the limit of " +
                   std::to_string(kMaxSubscribeItems)};
  }
  HistoryKlineArgs out;
  out.code = msg.code();
  out.start = msg.start();
  out.end = msg.end();
  out.ktype = ktype.value();
  out.autype = autype.value();
  // Drops whatever a default-constructed HistoryKlineArgs may hold, so that a request naming no
  // fields arrives with an empty list rather than with defaults.
  out.fields.clear();
  out.fields.reserve(static_cast<std::size_t>(msg.fields_size()));
  for (const std::string& name : msg.fields()) {
    auto f = parse_enum<KL_FIELD>("fields", name);
    if (!f) return Failure{f.error()};
    out.fields.push_back(f.value());
  }
  out.max_count = msg.max_count();
  out.extended_time = msg.extended_time();
  // Without the presence test, a first request without a key would turn into one with an empty
  // key.
  if (msg.has_page_req_key()) out.page_req_key = msg.page_req_key();
  return out;
}

Decoded<PlaceOrderRequest> from_wire(const PlaceOrder& msg) {
  // A protobuf double can carry NaN or infinity. NaN has to stop here, since comparisons such as
  // price > limit are false for it and a later range check could let it through. Only finiteness
  // is judged: zero and negative numbers pass on.
  if (!finite(msg.price())) return Failure{not_finite_message("price", msg.price())};
  if (!finite(msg.qty())) return Failure{not_finite_message("qty", msg.qty())};
  auto side = parse_enum<TrdSide>("trd_side", msg.trd_side());
  if (!side) return Failure{side.error()};
  auto type = parse_enum<OrderType>("order_type", msg.order_type());
  if (!type) return Failure{type.error()};
  auto env = parse_enum<TrdEnv>("trd_env", msg.trd_env());
  if (!env) return Failure{env.error()};
  PlaceOrderRequest out;
  out.args.price = msg.price();
  out.args.qty = msg.qty();
  out.args.code = msg.code();
  out.args.trd_side = side.value();
  out.args.order_type = type.value();
  out.args.trd_env = env.value();
  out.client_key = msg.client_key();
  return out;
}

// Checks run in the order op, qty, price, trd_env, and the first that fails supplies the message.
// The numbers must be finite whatever the operation is.
Decoded<ModifyOrderArgs> from_wire(const ModifyOrder& msg) {
  auto op = parse_enum<ModifyOrderOp>("op", msg.op());
  if (!op) return Failure{op.error()};
  if (!finite(msg.qty())) return Failure{not_finite_message("qty", msg.qty())};
  if (!finite(msg.price())) return Failure{not_finite_message("price", msg.price())};
  auto env = parse_enum<TrdEnv>("trd_env", msg.trd_env());
  if (!env) return Failure{env.error()};
  // Filled by position, with qty ahead of price; a change to the order of the members in
  // ModifyOrderArgs must be repeated here.
  return ModifyOrderArgs{op.value(), msg.order_id(), msg.qty(), msg.price(), env.value()};
}

Decoded<TrdEnv> from_wire(const AccInfoQuery& msg) {
  return parse_enum<TrdEnv>("trd_env", msg.trd_env());
}

Decoded<TrdEnv> from_wire(const PositionListQuery& msg) {
  return parse_enum<TrdEnv>("trd_env", msg.trd_env());
}

// ---- Answers ---------------------------------------------------------------------------------

Response make_response(std::uint64_t serial, const ResultTable& table) {
  Response r;
  r.set_serial(serial);
  r.set_ret(RET_OK);
  // The return type has no place for a failure, so a table that cannot be encoded, such as one
  // with a datetime cell, throws. Callers must be ready for std::invalid_argument.
  if (Status st = encode_table(table, *r.mutable_table()); !st.ok()) {
    throw std::invalid_argument(st.error());
  }
  return r;
}

Response make_error_response(std::uint64_t serial, int ret, std::string msg) {
  Response r;
  r.set_serial(serial);
  // Receivers take RET_OK to mean that a table follows, so an error built with that code by
  // mistake is sent as RET_ERROR. Other codes are kept.
  r.set_ret(ret == RET_OK ? RET_ERROR : ret);
  r.set_msg(std::move(msg));
  return r;
}

Response make_history_response(std::uint64_t serial, const ResultTable& page,
                               std::optional<std::string> page_req_key) {
  Response r = make_response(serial, page);
  // An absent key stays unset, which to_history_ret passes on as no key. Encoding errors in the
  // page throw from make_response above.
  if (page_req_key) r.set_page_req_key(std::move(*page_req_key));
  return r;
}

// Consumes the response: the message text or the table is moved out of it, so the caller must not
// read those afterwards.
RetTable to_ret_table(Response&& response, std::span<const ColumnSpec> columns,
                      std::string_view what) {
  if (response.ret() != RET_OK) {
    return RetTable::failure(std::move(*response.mutable_msg()), response.ret());
  }
  auto table = decode_table(std::move(*response.mutable_table()), columns, what);
  // A table that does not decode becomes a failed result with the decoder's message, just as a
  // refusal by the daemon does, so callers have one way to test for errors.
  if (!table) return RetTable::failure(table.error());
  return RetTable::success(std::move(table).value());
}

HistoryKlineRet to_history_ret(Response&& response, std::span<const ColumnSpec> columns,
                               std::string_view what) {
  HistoryKlineRet out;
  if (response.ret() != RET_OK) {
    out.ret = response.ret();
    out.msg = std::move(*response.mutable_msg());
    return out;
  }
  auto table = decode_table(std::move(*response.mutable_table()), columns, what);
  if (!table) {
    out.ret = RET_ERROR;
    out.msg = table.error();
    return out;
  }
  // The success path does not assign out.ret, so it relies on the value HistoryKlineRet starts
  // with. The key is set only when the response carried one.
  out.data = std::move(table).value();
  if (response.has_page_req_key()) out.page_req_key = std::move(*response.mutable_page_req_key());
  return out;
}

// Only the code and text matter here: a table in the response is ignored, and text sent along with
// RET_OK is dropped.
RetMsg to_ret_msg(const Response& response) {
  if (response.ret() != RET_OK) return RetMsg{response.ret(), response.msg()};
  return RetMsg{RET_OK, {}};
}

// Keeps the table in its encoded form, so no Response message is built and decoding waits until
// to_ret_table or to_history_ret is called.
EncodedResponse EncodedResponse::of(const FrameView::ResponseView& view) {
  EncodedResponse r;
  r.serial = view.serial;
  r.ret = view.ret;
  r.msg = view.msg;
  r.table = view.table;
  if (view.page_req_key) r.page_req_key = std::string(*view.page_req_key);
  return r;
}

// Gives the same outcomes as the Response overload, but decodes the stored bytes directly, without
// serialising a message first. The response is left unchanged and can be used again.
RetTable to_ret_table(const EncodedResponse& response, std::span<const ColumnSpec> columns,
                      std::string_view what) {
  if (response.ret != RET_OK) return RetTable::failure(response.msg, response.ret);
  auto table = decode_table_bytes(response.table, columns, what);
  if (!table) return RetTable::failure(table.error());
  return RetTable::success(std::move(table).value());
}

HistoryKlineRet to_history_ret(EncodedResponse&& response, std::span<const ColumnSpec> columns,
                               std::string_view what) {
  HistoryKlineRet out;
  if (response.ret != RET_OK) {
    out.ret = response.ret;
    out.msg = std::move(response.msg);
    return out;
  }
  auto table = decode_table_bytes(response.table, columns, what);
  if (!table) {
    out.ret = RET_ERROR;
    out.msg = table.error();
    return out;
  }
  out.data = std::move(table).value();
  // The optional is moved as a whole, so a missing key stays missing without a separate test.
  out.page_req_key = std::move(response.page_req_key);
  return out;
}

RetMsg to_ret_msg(const EncodedResponse& response) {
  if (response.ret != RET_OK) return RetMsg{response.ret, response.msg};
  return RetMsg{RET_OK, {}};
}

// ---- Pushes ----------------------------------------------------------------------------------

PushKind to_wire(futu::PushKind kind) noexcept {
  // The unqualified PushKind is the protobuf enum and futu::PushKind the library's own. CUR_KLINE
  // maps to the unspecified kind, which from_wire below turns into nullopt, so it does not survive
  // a round trip.
  switch (kind) {
    case futu::PushKind::QUOTE:
      return PUSH_QUOTE;
    case futu::PushKind::ORDER_BOOK:
      return PUSH_ORDER_BOOK;
    case futu::PushKind::ORDER:
      return PUSH_ORDER;
    case futu::PushKind::DEAL:
      return PUSH_DEAL;
    case futu::PushKind::CUR_KLINE:  // not carried by this framing
      break;
  }
  return PUSH_KIND_UNSPECIFIED;
}

// The number comes from the peer, so the default covers both the unspecified kind and values this
// build does not know; callers must handle nullopt.
std::optional<futu::PushKind> from_wire(PushKind kind) noexcept {
  switch (kind) {
    case PUSH_QUOTE:
      return futu::PushKind::QUOTE;
    case PUSH_ORDER_BOOK:
      return futu::PushKind::ORDER_BOOK;
    case PUSH_ORDER:
      return futu::PushKind::ORDER;
    case PUSH_DEAL:
      return futu::PushKind::DEAL;
    default:
      return std::nullopt;
  }
}

std::string_view push_what(futu::PushKind kind) noexcept {
  switch (kind) {
    case futu::PushKind::QUOTE:
      return "quote push";
    // Same wording as kWhat in wire_books.cpp, which heads the order-book decoder's messages;
    // change the two together.
    case futu::PushKind::ORDER_BOOK:
      return "order-book push";
    case futu::PushKind::ORDER:
      return "order push";
    case futu::PushKind::DEAL:
      return "deal push";
    case futu::PushKind::CUR_KLINE:
      return "K-line push";
  }
  return "push";
}

std::span<const ColumnSpec> push_columns(futu::PushKind kind) noexcept {
  switch (kind) {
    case futu::PushKind::QUOTE:
      return kQuoteColumns;
    case futu::PushKind::ORDER:
      return kOrderColumns;
    case futu::PushKind::DEAL:
      return kDealColumns;
    // An order book travels as an OrderBookBody and is read by decode_order_book, not as a table,
    // so it has no columns to expect.
    case futu::PushKind::ORDER_BOOK:
    case futu::PushKind::CUR_KLINE:
      return {};
  }
  return {};
}

// The body must already be encoded to suit the kind; nothing here compares the two. A kind without
// a wire value is not refused but goes out as PUSH_KIND_UNSPECIFIED.
Push make_push(futu::PushKind kind, std::uint64_t seq, std::string body) {
  Push p;
  p.set_kind(to_wire(kind));
  p.set_seq(seq);
  p.set_body(std::move(body));
  return p;
}

}  // namespace futu::wire
