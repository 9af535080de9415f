// Codec: trade requests, both ways (header, account and list queries, placement, changes).
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "codec_trade_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"

namespace futu::opend {

namespace tc = pb::trd_common;
using detail::finite_failure;
using detail::parse_id;

namespace {

// Turns away NaN as well as both infinities. The callers below test this before comparing with 0,
// since NaN <= 0 is false and a NaN quantity would otherwise pass the range check.
bool finite(double v) noexcept {
  return std::isfinite(v);
}

// The C2S of a query that carries nothing but the account's header.
template <class C2S>
C2S with_header(const tc::TrdHeader& header) {
  // Only the header is set, so any optional filter of the query stays absent.
  C2S c2s;
  *c2s.mutable_header() = header;
  return c2s;
}

}  // namespace

tc::TrdHeader make_trd_header(TrdEnv env, std::uint64_t acc_id, std::int32_t trd_market) {
  tc::TrdHeader h;
  h.set_trdenv(to_wire(env));
  h.set_accid(acc_id);
  h.set_trdmarket(trd_market);
  return h;
}

pb::trd_get_acc_list::C2S make_acc_list_request(std::uint64_t user_id) {
  pb::trd_get_acc_list::C2S c2s;
  c2s.set_userid(user_id);
  return c2s;
}

// Carries the hex text of the password's MD5, not the password itself. The unlock flag is fixed to
// true, so this cannot build a request to lock.
pb::trd_unlock_trade::C2S make_unlock_request(std::string_view password) {
  pb::trd_unlock_trade::C2S c2s;
  c2s.set_unlock(true);
  c2s.set_pwdmd5(md5_hex(password));
  return c2s;
}

pb::trd_sub_acc_push::C2S make_sub_acc_push_request(std::span<const std::uint64_t> acc_ids) {
  pb::trd_sub_acc_push::C2S c2s;
  // The IDs keep the caller's order, duplicates included; an empty span gives an empty list.
  for (std::uint64_t id : acc_ids) c2s.add_accidlist(id);
  return c2s;
}

pb::trd_get_funds::C2S make_funds_request(const tc::TrdHeader& header) {
  return with_header<pb::trd_get_funds::C2S>(header);
}

pb::trd_get_position_list::C2S make_position_request(const tc::TrdHeader& header) {
  return with_header<pb::trd_get_position_list::C2S>(header);
}

pb::trd_get_order_list::C2S make_order_list_request(const tc::TrdHeader& header) {
  return with_header<pb::trd_get_order_list::C2S>(header);
}

pb::trd_get_order_fill_list::C2S make_fill_list_request(const tc::TrdHeader& header) {
  return with_header<pb::trd_get_order_fill_list::C2S>(header);
}

Decoded<pb::trd_place_order::C2S> to_wire(const PlaceOrderRequest& request,
                                          const tc::TrdHeader& header, std::uint64_t conn_id,
                                          std::uint32_t serial) {
  const PlaceOrderArgs& a = request.args;
  auto code = to_wire_trade_code(a.code);
  if (!code) return Failure{code.error()};
  auto side = to_wire(a.trd_side);
  if (!side) return Failure{side.error()};
  auto type = to_wire(a.order_type);
  if (!type) return Failure{type.error()};
  if (!finite(a.qty)) return Failure{finite_failure("qty", a.qty)};
  if (!finite(a.price)) return Failure{finite_failure("price", a.price)};
  // Quantity must be above 0, while price need only be finite, so a price of 0 passes.
  if (a.qty <= 0) return Failure{"qty: " + detail::number_text(a.qty) + " is not above 0"};
  // The limit counts bytes, not characters: a Chinese character in UTF-8 usually takes three. A
  // remark of exactly the limit passes.
  if (request.remark.size() > kMaxRemarkBytes) {
    return Failure{"remark: " + std::to_string(request.remark.size()) + " bytes, more than " +
                   std::to_string(kMaxRemarkBytes)};
  }
  pb::trd_place_order::C2S c2s;
  c2s.mutable_packetid()->set_connid(conn_id);
  c2s.mutable_packetid()->set_serialno(serial);
  *c2s.mutable_header() = header;
  c2s.set_trdside(*side);
  c2s.set_ordertype(*type);
  // Only the text is moved out of `code`; its sec_market is still intact when read below.
  c2s.set_code(std::move(code->code));
  c2s.set_qty(a.qty);
  c2s.set_price(a.price);
  c2s.set_secmarket(code->sec_market);
  // An empty remark leaves the field absent, and from_wire reads an absent one back as empty.
  if (!request.remark.empty()) c2s.set_remark(request.remark);
  return c2s;
}

// The reverse of to_wire, with the same rules for qty, price and remark, but errors name the
// wire's fields. The account ID and packet ID are not part of the result; a caller that needs them
// reads them from `msg`.
Decoded<PlaceOrderRequest> from_wire(const pb::trd_place_order::C2S& msg) {
  PlaceOrderRequest r;
  auto env = trd_env_from_wire(msg.header().trdenv());
  if (!env)
    return Failure{"trdEnv: " + std::to_string(msg.header().trdenv()) + " is not an environment"};
  r.args.trd_env = *env;
  r.args.trd_side = trd_side_from_wire(msg.trdside());
  // The conversion reports a value it cannot map as NONE rather than by failing, so it is tested
  // here, and the error quotes the raw number.
  if (r.args.trd_side == TrdSide::NONE) {
    return Failure{"trdSide: " + std::to_string(msg.trdside()) +
                   " is not a side an order can take"};
  }
  r.args.order_type = order_type_from_wire(msg.ordertype());
  if (r.args.order_type == OrderType::NONE) {
    return Failure{"orderType: " + std::to_string(msg.ordertype()) + " is not a known order type"};
  }
  if (msg.code().empty()) return Failure{"code: empty"};
  // An absent secMarket is passed as nullopt, not as the field's default, so trade_code can tell
  // it from a value that was sent; the header's market goes along with it.
  r.args.code =
      trade_code(msg.has_secmarket() ? std::optional<std::int32_t>(msg.secmarket()) : std::nullopt,
                 msg.header().trdmarket(), msg.code());
  if (!finite(msg.qty())) return Failure{finite_failure("qty", msg.qty())};
  if (msg.qty() <= 0) return Failure{"qty: " + detail::number_text(msg.qty()) + " is not above 0"};
  r.args.qty = msg.qty();
  if (!finite(msg.price())) return Failure{finite_failure("price", msg.price())};
  r.args.price = msg.price();
  if (msg.remark().size() > kMaxRemarkBytes) {
    return Failure{"remark: " + std::to_string(msg.remark().size()) + " bytes, more than " +
                   std::to_string(kMaxRemarkBytes)};
  }
  r.remark = msg.remark();
  return r;
}

// The order ID must be a whole decimal number that fits 64 bits: "12a", "-1" and an empty text all
// fail in parse_id before anything is built.
Decoded<pb::trd_modify_order::C2S> to_wire(const ModifyOrderArgs& args, const tc::TrdHeader& header,
                                           std::uint64_t conn_id, std::uint32_t serial) {
  auto id = parse_id("order_id", args.order_id);
  if (!id) return Failure{id.error()};
  auto op = to_wire(args.op);
  if (!op) return Failure{op.error()};
  pb::trd_modify_order::C2S c2s;
  c2s.mutable_packetid()->set_connid(conn_id);
  c2s.mutable_packetid()->set_serialno(serial);
  *c2s.mutable_header() = header;
  c2s.set_orderid(*id);
  c2s.set_modifyorderop(*op);
  // Only NORMAL carries a quantity and price. For another operation they are neither checked nor
  // sent, so whatever `args` holds there has no effect. A failure here drops the partly built
  // message.
  if (args.op == ModifyOrderOp::NORMAL) {
    if (!finite(args.qty)) return Failure{finite_failure("qty", args.qty)};
    if (!finite(args.price)) return Failure{finite_failure("price", args.price)};
    c2s.set_qty(args.qty);
    c2s.set_price(args.price);
  }
  return c2s;
}

Decoded<ModifyOrderArgs> from_wire(const pb::trd_modify_order::C2S& msg) {
  ModifyOrderArgs a;
  auto env = trd_env_from_wire(msg.header().trdenv());
  if (!env)
    return Failure{"trdEnv: " + std::to_string(msg.header().trdenv()) + " is not an environment"};
  a.trd_env = *env;
  a.op = modify_order_op_from_wire(msg.modifyorderop());
  if (a.op == ModifyOrderOp::NONE) {
    return Failure{"modifyOrderOp: " + std::to_string(msg.modifyorderop()) +
                   " is not a known operation"};
  }
  // Written in plain decimal, which parse_id turns back into the same number.
  a.order_id = std::to_string(msg.orderid());
  // For other operations qty and price keep the defaults of ModifyOrderArgs, even if the message
  // carries values, which mirrors what to_wire leaves out.
  if (a.op == ModifyOrderOp::NORMAL) {
    if (!finite(msg.qty())) return Failure{finite_failure("qty", msg.qty())};
    if (!finite(msg.price())) return Failure{finite_failure("price", msg.price())};
    a.qty = msg.qty();
    a.price = msg.price();
  }
  return a;
}

}  // namespace futu::opend
