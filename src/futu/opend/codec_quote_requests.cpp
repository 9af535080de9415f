// Codec: quote requests, both ways (subscription, snapshots, order book, K-lines, history).
#include <string>
#include <utility>
#include <vector>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace qc = pb::qot_common;
using google::protobuf::RepeatedPtrField;

namespace {

// The security of a request, by its prefixed code; fails naming the field.
Decoded<qc::Security> security_of(std::string_view field, std::string_view code) {
  // The field name goes in front of the converter's own text, so a bad third code reads as
  // "codes[2]: " followed by the reason.
  auto s = to_security(code);
  if (!s) return Failure{std::string(field) + ": " + s.error()};
  return s;
}

// A security from a peer, as a prefixed code; fails for a market unknown to us.
Decoded<std::string> code_of(std::string_view field, const qc::Security& s) {
  // An empty prefix is the sign of an unknown market. This is tested before the code, so an entry
  // wrong in both reports its market.
  if (qot_market_prefix(s.market()).empty()) {
    return Failure{std::string(field) + ": market " + std::to_string(s.market()) + " of code " +
                   quoted(s.code()) + " is not a known market"};
  }
  if (s.code().empty()) return Failure{std::string(field) + ": empty code"};
  return prefixed_code(s);
}

// A request's prefixed codes into its securityList; fails naming the code's place.
Status add_securities(const std::vector<std::string>& codes, RepeatedPtrField<qc::Security>& out) {
  // Stops at the first bad code and leaves the earlier ones in out. The callers here pass a list
  // inside a local message and drop that message on failure.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    auto s = security_of("codes[" + std::to_string(i) + "]", codes[i]);
    if (!s) return Failure{s.error()};
    *out.Add() = std::move(s).value();
  }
  return {};
}

// A peer's securityList as prefixed codes; fails naming the entry.
Decoded<std::vector<std::string>> codes_of(const RepeatedPtrField<qc::Security>& list) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  // The index is an int because protobuf's repeated fields count in int; it is zero-based in the
  // error text.
  for (int i = 0; i < list.size(); ++i) {
    auto c = code_of("securityList[" + std::to_string(i) + "]", list.Get(i));
    if (!c) return Failure{c.error()};
    out.push_back(std::move(c).value());
  }
  return out;
}

// A subtype counts as a K-line exactly when kl_type_of can map it, so there is no second list of
// periods to maintain.
bool is_kline(SubType t) noexcept {
  return kl_type_of(t).ok();
}

}  // namespace

// Codes are converted before subtypes, and the first failure ends the work. Empty lists pass
// unchecked.
Decoded<pb::qot_sub::C2S> to_wire(const SubscribeRequest& request) {
  pb::qot_sub::C2S c2s;
  bool kline = false;
  if (auto st = add_securities(request.codes, *c2s.mutable_securitylist()); !st)
    return Failure{st.error()};
  for (SubType t : request.subtypes) {
    auto w = to_wire(t);
    if (!w) return Failure{w.error()};
    c2s.add_subtypelist(*w);
    // Sticky: one K-line subtype among several is enough to set it.
    kline = kline || is_kline(t);
  }
  c2s.set_issuborunsub(request.subscribe);
  c2s.set_isregorunregpush(request.options.subscribe_push);
  // The adjustment list goes out just for a K-line subscription with pushes. Subscribing to a
  // K-line with subscribe_push set adds Forward; the same request with subscribe false leaves the
  // list empty.
  if (kline && request.subscribe && request.options.subscribe_push) {
    c2s.add_regpushrehabtypelist(qc::RehabType_Forward);
  }
  c2s.set_isfirstpush(request.options.is_first_push);
  // Left absent unless true; from_wire below reads absent as false, so both forms mean the same.
  if (request.unsubscribe_all) c2s.set_isunsuball(true);
  c2s.set_issuborderbookdetail(request.options.is_detailed_orderbook);
  return c2s;
}

Decoded<SubscribeRequest> from_wire(const pb::qot_sub::C2S& msg) {
  SubscribeRequest r;
  auto codes = codes_of(msg.securitylist());
  if (!codes) return Failure{codes.error()};
  r.codes = std::move(codes).value();
  r.subtypes.reserve(static_cast<std::size_t>(msg.subtypelist_size()));
  // Subtype numbers have no failure path here, unlike codes: each number gives one entry, so order
  // and count match the message.
  for (int v : msg.subtypelist()) r.subtypes.push_back(sub_type_from_wire(v));
  r.subscribe = msg.issuborunsub();
  r.unsubscribe_all = msg.has_isunsuball() && msg.isunsuball();
  r.options.subscribe_push = msg.has_isregorunregpush() && msg.isregorunregpush();
  // The one option that defaults to true when absent, hence the negated has_ test; the other flags
  // need the field present and true.
  r.options.is_first_push = !msg.has_isfirstpush() || msg.isfirstpush();
  r.options.is_detailed_orderbook = msg.has_issuborderbookdetail() && msg.issuborderbookdetail();
  r.options.extended_time = false;
  return r;
}

// The message is part of the name because to_wire_static_info takes the same argument, and C++
// cannot overload on the return type alone. The from_wire functions differ in their argument and
// can share a name.
Decoded<pb::qot_get_basic_qot::C2S> to_wire_basic_qot(const std::vector<std::string>& codes) {
  pb::qot_get_basic_qot::C2S c2s;
  if (auto st = add_securities(codes, *c2s.mutable_securitylist()); !st) return Failure{st.error()};
  return c2s;
}

Decoded<std::vector<std::string>> from_wire(const pb::qot_get_basic_qot::C2S& msg) {
  return codes_of(msg.securitylist());
}

Decoded<pb::qot_get_order_book::C2S> to_wire(const OrderBookRequest& request) {
  auto s = security_of("code", request.code);
  if (!s) return Failure{s.error()};
  pb::qot_get_order_book::C2S c2s;
  *c2s.mutable_security() = std::move(s).value();
  // Sent as given; the range check is on the reading side, in from_wire.
  c2s.set_num(request.num);
  return c2s;
}

Decoded<OrderBookRequest> from_wire(const pb::qot_get_order_book::C2S& msg) {
  auto c = code_of("security", msg.security());
  if (!c) return Failure{c.error()};
  // Zero passes; a negative count is refused.
  if (msg.num() < 0) return Failure{"num: " + std::to_string(msg.num()) + " is negative"};
  return OrderBookRequest{std::move(c).value(), msg.num()};
}

// As the period is held as a SubType, it goes through kl_type_of first, and a subtype that is no
// K-line fails there. The conversions that can fail all precede the message.
Decoded<pb::qot_get_kl::C2S> to_wire(const CurKlineRequest& request) {
  auto s = security_of("code", request.code);
  if (!s) return Failure{s.error()};
  auto kl = kl_type_of(request.ktype);
  if (!kl) return Failure{kl.error()};
  auto w = to_wire(*kl);
  if (!w) return Failure{w.error()};
  pb::qot_get_kl::C2S c2s;
  c2s.set_rehabtype(to_wire(request.autype));
  c2s.set_kltype(*w);
  *c2s.mutable_security() = std::move(s).value();
  c2s.set_reqnum(request.num);
  return c2s;
}

Decoded<CurKlineRequest> from_wire(const pb::qot_get_kl::C2S& msg) {
  CurKlineRequest r;
  auto c = code_of("security", msg.security());
  if (!c) return Failure{c.error()};
  r.code = std::move(c).value();
  // A request with an unknown period is refused, whereas decode_kline_push keeps the bars and
  // names the period NONE.
  auto kl = kl_type_from_wire(msg.kltype());
  if (!kl)
    return Failure{"klType: " + std::to_string(msg.kltype()) + " is not a known K-line period"};
  // Back to a SubType, the form CurKlineRequest holds; this reverses the kl_type_of step of
  // to_wire.
  r.ktype = sub_type_of(*kl);
  auto au = au_type_from_wire(msg.rehabtype());
  if (!au)
    return Failure{"rehabType: " + std::to_string(msg.rehabtype()) + " is not a known adjustment"};
  r.autype = *au;
  if (msg.reqnum() < 0) return Failure{"reqNum: " + std::to_string(msg.reqnum()) + " is negative"};
  r.num = msg.reqnum();
  return r;
}

Decoded<pb::qot_request_history_kl::C2S> to_wire(const HistoryKlineArgs& args) {
  auto s = security_of("code", args.code);
  if (!s) return Failure{s.error()};
  // HistoryKlineArgs already holds a K-line type, so one mapping is enough here, without
  // kl_type_of.
  auto w = to_wire(args.ktype);
  if (!w) return Failure{w.error()};
  pb::qot_request_history_kl::C2S c2s;
  c2s.set_rehabtype(to_wire(args.autype));
  c2s.set_kltype(*w);
  *c2s.mutable_security() = std::move(s).value();
  // Both times are passed on as text, with no check of format or order.
  c2s.set_begintime(args.start);
  c2s.set_endtime(args.end);
  // Zero or less means no limit and leaves the field out. So 0 travels as absent and comes back as
  // 0, while 500 comes back as 500.
  if (args.max_count > 0) c2s.set_maxackklnum(args.max_count);
  c2s.set_needklfieldsflag(kl_fields_to_wire(args.fields));
  // Presence decides, not content: a key that is set but empty is still sent.
  if (args.page_req_key) c2s.set_nextreqkey(*args.page_req_key);
  if (args.extended_time) c2s.set_extendedtime(true);
  return c2s;
}

Decoded<HistoryKlineArgs> from_wire(const pb::qot_request_history_kl::C2S& msg) {
  HistoryKlineArgs a;
  auto c = code_of("security", msg.security());
  if (!c) return Failure{c.error()};
  a.code = std::move(c).value();
  auto kl = kl_type_from_wire(msg.kltype());
  if (!kl)
    return Failure{"klType: " + std::to_string(msg.kltype()) + " is not a known K-line period"};
  a.ktype = *kl;
  auto au = au_type_from_wire(msg.rehabtype());
  if (!au)
    return Failure{"rehabType: " + std::to_string(msg.rehabtype()) + " is not a known adjustment"};
  a.autype = *au;
  a.start = msg.begintime();
  a.end = msg.endtime();
  if (msg.has_maxackklnum()) {
    if (msg.maxackklnum() < 0) {
      return Failure{"maxAckKLNum: " + std::to_string(msg.maxackklnum()) + " is negative"};
    }
    a.max_count = msg.maxackklnum();
  } else {
    // Written out so that an absent limit gives 0 whatever default HistoryKlineArgs carries.
    a.max_count = 0;
  }
  // A sender that leaves the flag out gets all fields; a flag that is present is decoded, whatever
  // its value.
  a.fields = msg.has_needklfieldsflag() ? kl_fields_from_wire(msg.needklfieldsflag())
                                        : std::vector<KL_FIELD>{KL_FIELD::ALL};
  a.extended_time = msg.has_extendedtime() && msg.extendedtime();
  // With no key in the message page_req_key stays unset, which keeps "no key" apart from "empty
  // key".
  if (msg.has_nextreqkey()) a.page_req_key = msg.nextreqkey();
  return a;
}

Decoded<pb::qot_get_capital_distribution::C2S> to_wire_capital_distribution(std::string_view code) {
  auto s = security_of("code", code);
  if (!s) return Failure{s.error()};
  pb::qot_get_capital_distribution::C2S c2s;
  *c2s.mutable_security() = std::move(s).value();
  return c2s;
}

// The code is the whole request, so the result is the bare prefixed string and no struct.
Decoded<std::string> from_wire(const pb::qot_get_capital_distribution::C2S& msg) {
  return code_of("security", msg.security());
}

Decoded<pb::qot_get_static_info::C2S> to_wire_static_info(const std::vector<std::string>& codes) {
  pb::qot_get_static_info::C2S c2s;
  if (auto st = add_securities(codes, *c2s.mutable_securitylist()); !st) return Failure{st.error()};
  return c2s;
}

// The reverse of to_wire_static_info; an entry with an unknown market or an empty code fails the
// whole list.
Decoded<std::vector<std::string>> from_wire(const pb::qot_get_static_info::C2S& msg) {
  return codes_of(msg.securitylist());
}

}  // namespace futu::opend
