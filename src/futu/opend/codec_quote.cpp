// Codecs of the daemon protocol: quote requests, answers and pushes.
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_readers.hpp"

namespace futu::opend {

namespace qc = pb::qot_common;
using detail::Cols;
using detail::guarded;
using detail::names_of;
using google::protobuf::RepeatedPtrField;

namespace {

// The security of a request, by its prefixed code; fails naming the field.
Decoded<qc::Security> security_of(std::string_view field, std::string_view code) {
  auto s = to_security(code);
  if (!s) return Failure{std::string(field) + ": " + s.error()};
  return s;
}

// A security from a peer, as a prefixed code; fails for a market unknown to us.
Decoded<std::string> code_of(std::string_view field, const qc::Security& s) {
  // The market is tested first, so an entry with both an unknown market and an empty code is
  // reported for its market. After both tests the result has a known prefix and a code.
  if (qot_market_prefix(s.market()).empty()) {
    return Failure{std::string(field) + ": market " + std::to_string(s.market()) + " of code " +
                   quoted(s.code()) + " is not a known market"};
  }
  if (s.code().empty()) return Failure{std::string(field) + ": empty code"};
  return prefixed_code(s);
}

// A request's prefixed codes into its securityList; fails naming the code's place.
Status add_securities(const std::vector<std::string>& codes, RepeatedPtrField<qc::Security>& out) {
  // A failure at entry i leaves the i entries before it in out; the callers here drop the whole
  // message then. The place is counted from zero, so a bad second code is reported as "codes[1]:
  // ...".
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
  // One bad entry fails the whole list, so a caller never gets a shortened list whose places no
  // longer match the peer's.
  for (int i = 0; i < list.size(); ++i) {
    auto c = code_of("securityList[" + std::to_string(i) + "]", list.Get(i));
    if (!c) return Failure{c.error()};
    out.push_back(std::move(c).value());
  }
  return out;
}

// A subscription type counts as a K-line when kl_type_of finds a period for it, so there is no
// second list of K-line types to keep in step.
bool is_kline(SubType t) noexcept {
  return kl_type_of(t).ok();
}

// "2024-05-02 10:00:01.500" -> {"2024-05-02", "10:00:01.500"}.
std::pair<std::string_view, std::string_view> split_time(std::string_view t) {
  // Both halves are views into the caller's text and must not outlive it. The split is at the
  // first blank.
  const std::size_t sp = t.find(' ');
  // A text without a blank is taken as a date alone, with an empty time; table_to_quotes turns
  // that pair back into the same text.
  if (sp == std::string_view::npos) return {t, {}};
  return {t.substr(0, sp), t.substr(sp + 1)};
}

// For a Response whose retType is already known not to be Succeed. The peer's own text wins;
// without one, a retType of -1 gives "quote push: failed (retType -1)".
template <class M>
Failure push_failure(std::string_view what, const M& rsp) {
  if (rsp.has_retmsg() && !rsp.retmsg().empty()) return Failure{rsp.retmsg()};
  return Failure{std::string(what) + ": failed (retType " + std::to_string(rsp.rettype()) + ")"};
}

// A push's Response, parsed and checked: retType 0 and s2c present.
template <class Response>
Decoded<Response> parse_push(std::string_view body, std::string_view what) {
  Response rsp;
  if (Status st = parse_message(body, rsp, what); !st.ok()) return Failure{st.error()};
  // retType is judged before s2c, so a failure that carries no data is reported with its own
  // message and not as missing data.
  if (rsp.rettype() != pb::common::RetType_Succeed) return push_failure(what, rsp);
  if (!rsp.has_s2c()) return Failure{std::string(what) + ": a push without its data (s2c)"};
  return rsp;
}

// Takes the result as an rvalue and moves the table out, so the rows are not copied and t is spent
// afterwards.
RetTable to_ret_table(Decoded<ResultTable>&& t) {
  if (!t) return RetTable::failure(t.error());
  return RetTable::success(std::move(t).value());
}

}  // namespace

// ---- Requests ----------------------------------------------------------------------------------

Decoded<pb::qot_sub::C2S> to_wire(const SubscribeRequest& request) {
  pb::qot_sub::C2S c2s;
  // Set once a subtype in the loop is a K-line; the push registration after the loop depends on
  // it.
  bool kline = false;
  if (auto st = add_securities(request.codes, *c2s.mutable_securitylist()); !st)
    return Failure{st.error()};
  for (SubType t : request.subtypes) {
    // One subtype without a wire value fails the whole request, so a subscription is never sent in
    // part.
    auto w = to_wire(t);
    if (!w) return Failure{w.error()};
    c2s.add_subtypelist(*w);
    kline = kline || is_kline(t);
  }
  c2s.set_issuborunsub(request.subscribe);
  c2s.set_isregorunregpush(request.options.subscribe_push);
  // An adjustment is registered only when K-lines are subscribed with push, and it is the forward
  // one. An unsubscribe, a subscribe without push, or a list without K-line types leaves the list
  // empty.
  if (kline && request.subscribe && request.options.subscribe_push) {
    c2s.add_regpushrehabtypelist(qc::RehabType_Forward);
  }
  c2s.set_isfirstpush(request.options.is_first_push);
  // Sent only when true; from_wire reads an absent flag as false, so both sides agree.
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
  // Unlike the codes, subtypes have no failure path here: each wire number gives one entry, so the
  // list keeps its length and order.
  for (int v : msg.subtypelist()) r.subtypes.push_back(sub_type_from_wire(v));
  r.subscribe = msg.issuborunsub();
  r.unsubscribe_all = msg.has_isunsuball() && msg.isunsuball();
  r.options.subscribe_push = msg.has_isregorunregpush() && msg.isregorunregpush();
  // This flag defaults to true when absent, whereas the flags around it default to false. Only an
  // explicit false turns the first push off.
  r.options.is_first_push = !msg.has_isfirstpush() || msg.isfirstpush();
  r.options.is_detailed_orderbook = msg.has_issuborderbookdetail() && msg.issuborderbookdetail();
  r.options.extended_time = false;
  return r;
}

// Named apart from to_wire_static_info because both take a plain list of codes, and C++ cannot
// overload on the return type alone. The reverse direction can, since there the message types
// differ.
Decoded<pb::qot_get_basic_qot::C2S> to_wire_basic_qot(const std::vector<std::string>& codes) {
  pb::qot_get_basic_qot::C2S c2s;
  if (auto st = add_securities(codes, *c2s.mutable_securitylist()); !st) return Failure{st.error()};
  return c2s;
}

Decoded<std::vector<std::string>> from_wire(const pb::qot_get_basic_qot::C2S& msg) {
  return codes_of(msg.securitylist());
}

Decoded<pb::qot_get_order_book::C2S> to_wire(const OrderBookRequest& request) {
  // The code is checked before the message is built, and the error names the field as "code: ...".
  auto s = security_of("code", request.code);
  if (!s) return Failure{s.error()};
  pb::qot_get_order_book::C2S c2s;
  *c2s.mutable_security() = std::move(s).value();
  c2s.set_num(request.num);
  return c2s;
}

Decoded<OrderBookRequest> from_wire(const pb::qot_get_order_book::C2S& msg) {
  auto c = code_of("security", msg.security());
  if (!c) return Failure{c.error()};
  // Zero passes; only a negative count is refused, and the rule is the same for reqNum and
  // maxAckKLNum below.
  if (msg.num() < 0) return Failure{"num: " + std::to_string(msg.num()) + " is negative"};
  return OrderBookRequest{std::move(c).value(), msg.num()};
}

Decoded<pb::qot_get_kl::C2S> to_wire(const CurKlineRequest& request) {
  auto s = security_of("code", request.code);
  if (!s) return Failure{s.error()};
  // The request holds its period as a SubType, so two steps are needed: kl_type_of refuses a type
  // that is not a K-line, then to_wire gives the number for the message.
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
  // Fields are checked in the order security, klType, rehabType, reqNum, and the first bad one
  // decides the error. A partly filled r is never returned.
  CurKlineRequest r;
  auto c = code_of("security", msg.security());
  if (!c) return Failure{c.error()};
  r.code = std::move(c).value();
  auto kl = kl_type_from_wire(msg.kltype());
  if (!kl)
    return Failure{"klType: " + std::to_string(msg.kltype()) + " is not a known K-line period"};
  // Goes back from the K-line type to the SubType that CurKlineRequest holds, undoing the
  // kl_type_of step of to_wire.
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
  // The period is already a K-line type here, so one conversion is enough where CurKlineRequest
  // needs two.
  auto w = to_wire(args.ktype);
  if (!w) return Failure{w.error()};
  pb::qot_request_history_kl::C2S c2s;
  c2s.set_rehabtype(to_wire(args.autype));
  c2s.set_kltype(*w);
  *c2s.mutable_security() = std::move(s).value();
  c2s.set_begintime(args.start);
  c2s.set_endtime(args.end);
  // Zero or less means no limit from the caller and leaves the field out; from_wire turns the
  // absent field back into 0.
  if (args.max_count > 0) c2s.set_maxackklnum(args.max_count);
  // The list of wanted fields is folded into one flag value; kl_fields_from_wire unfolds it on the
  // other side.
  c2s.set_needklfieldsflag(kl_fields_to_wire(args.fields));
  // Whether the field is present follows whether the optional holds a key, and from_wire restores
  // it the same way, so "no key" and "a key" stay distinct.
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
  // An absent limit and an explicit 0 both end as 0, so later code cannot tell them apart and need
  // not.
  if (msg.has_maxackklnum()) {
    if (msg.maxackklnum() < 0) {
      return Failure{"maxAckKLNum: " + std::to_string(msg.maxackklnum()) + " is negative"};
    }
    a.max_count = msg.maxackklnum();
  } else {
    a.max_count = 0;
  }
  // An absent flag is read as a wish for all fields, not for none.
  a.fields = msg.has_needklfieldsflag() ? kl_fields_from_wire(msg.needklfieldsflag())
                                        : std::vector<KL_FIELD>{KL_FIELD::ALL};
  a.extended_time = msg.has_extendedtime() && msg.extendedtime();
  if (msg.has_nextreqkey()) a.page_req_key = msg.nextreqkey();
  return a;
}

// A plain code says nothing about which request it is for, so the function's name carries it.
Decoded<pb::qot_get_capital_distribution::C2S> to_wire_capital_distribution(std::string_view code) {
  auto s = security_of("code", code);
  if (!s) return Failure{s.error()};
  pb::qot_get_capital_distribution::C2S c2s;
  *c2s.mutable_security() = std::move(s).value();
  return c2s;
}

Decoded<std::string> from_wire(const pb::qot_get_capital_distribution::C2S& msg) {
  return code_of("security", msg.security());
}

Decoded<pb::qot_get_static_info::C2S> to_wire_static_info(const std::vector<std::string>& codes) {
  pb::qot_get_static_info::C2S c2s;
  if (auto st = add_securities(codes, *c2s.mutable_securitylist()); !st) return Failure{st.error()};
  return c2s;
}

Decoded<std::vector<std::string>> from_wire(const pb::qot_get_static_info::C2S& msg) {
  return codes_of(msg.securitylist());
}

// ---- Messages <-> tables -----------------------------------------------------------------------

Decoded<ResultTable> quotes_to_table(const RepeatedPtrField<qc::BasicQot>& quotes) {
  // The body runs inside guarded, so an exception while rows are built, running out of memory
  // included, comes back as a Failure naming "quotes" and does not leave the codec.
  return guarded<Decoded<ResultTable>>("quotes", [&]() -> Decoded<ResultTable> {
    // Built on the first call and shared by later ones; C++ makes this initialization safe when
    // threads race for it.
    static const std::vector<std::string> kNames = names_of(kQuoteColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(quotes.size()));
    for (const qc::BasicQot& q : quotes) {
      const auto [date, time] = split_time(q.updatetime());
      // Cells go by position and must follow the order of kQuoteColumns; changing one means
      // changing the other. A quote without a security status is shown as "NORMAL".
      t.add_row({Value(prefixed_code(q.security())), Value(date), Value(time), Value(q.curprice()),
                 Value(q.openprice()), Value(q.highprice()), Value(q.lowprice()),
                 Value(q.lastcloseprice()), Value(static_cast<long long>(q.volume())),
                 Value(q.turnover()), Value(q.turnoverrate()), Value(q.amplitude()),
                 Value(q.issuspended()), Value(q.pricespread()),
                 Value(q.has_secstatus() ? sec_status_name(q.secstatus()) : "NORMAL")});
    }
    return t;
  });
}

Status table_to_quotes(const ResultTable& table, RepeatedPtrField<qc::BasicQot>* out) {
  return guarded<Status>("quotes", [&]() -> Status {
    const Cols c(table, "quotes");
    // The column places are looked up once, before the loop, so a missing column fails before out
    // is touched and the rows need no search by name. The order of columns in the table does not
    // matter.
    const std::size_t code = c.need("code"), date = c.need("data_date"), time = c.need("data_time"),
                      last = c.need("last_price"), open = c.need("open_price"),
                      high = c.need("high_price"), low = c.need("low_price"),
                      prev = c.need("prev_close_price"), vol = c.need("volume"),
                      turnover = c.need("turnover"), rate = c.need("turnover_rate"),
                      amp = c.need("amplitude"), susp = c.need("suspension"),
                      spread = c.need("price_spread"), status = c.need("sec_status");
    // Optional, since quotes_to_table writes no such cell; without the column, the list time is
    // set to an empty text.
    const auto listing = c.opt("listing_date");
    // Rows are appended, so the entries already in out count towards the space.
    out->Reserve(out->size() + static_cast<int>(table.rows()));
    for (std::size_t r = 0; r < table.rows(); ++r) {
      auto s = to_security(c.s(r, code));
      // fail throws, which ends the lambda, and guarded makes a Failure of it: "quotes: row 3:
      // ..." for the fourth row. Rows converted before stay in out, so the caller must drop it on
      // failure.
      if (!s) c.fail("row " + std::to_string(r) + ": " + s.error());
      qc::BasicQot* q = out->Add();
      *q->mutable_security() = std::move(s).value();
      q->set_issuspended(c.b(r, susp));
      q->set_listtime(listing ? c.s(r, *listing) : std::string());
      // Float reads also take an int cell, so a whole price such as 10 is accepted. The volume
      // below must be an int cell; a float there fails with its column and row.
      q->set_pricespread(c.f(r, spread));
      const std::string& d = c.s(r, date);
      const std::string& tm = c.s(r, time);
      // Undoes split_time: "2024-05-02" and "10:00:01.500" are joined with one blank, and a date
      // without a time gets no trailing blank.
      q->set_updatetime(tm.empty() ? d : d + " " + tm);
      q->set_highprice(c.f(r, high));
      q->set_openprice(c.f(r, open));
      q->set_lowprice(c.f(r, low));
      q->set_curprice(c.f(r, last));
      q->set_lastcloseprice(c.f(r, prev));
      q->set_volume(c.i(r, vol));
      q->set_turnover(c.f(r, turnover));
      q->set_turnoverrate(c.f(r, rate));
      q->set_amplitude(c.f(r, amp));
      q->set_secstatus(sec_status_from_name(c.s(r, status)));
    }
    return {};
  });
}

Decoded<ResultTable> klines_to_table(const qc::Security& security,
                                     const RepeatedPtrField<qc::KLine>& bars) {
  return guarded<Decoded<ResultTable>>("bars", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kKlineColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(bars.size()));
    // Bars do not name their security, the message does once; the code is therefore made once and
    // repeated in each row.
    const std::string code = prefixed_code(security);
    for (const qc::KLine& k : bars) {
      // The order here is open, close, high, low, unlike the quotes' open, high, low. These cells
      // are all floats, so a swap would raise no error and only give wrong prices.
      t.add_row({Value(code), Value(k.time()), Value(k.openprice()), Value(k.closeprice()),
                 Value(k.highprice()), Value(k.lowprice()),
                 Value(static_cast<long long>(k.volume())), Value(k.turnover()), Value(k.pe()),
                 Value(k.turnoverrate()), Value(k.lastcloseprice())});
    }
    return t;
  });
}

Status table_to_klines(const ResultTable& table, qc::Security* security,
                       RepeatedPtrField<qc::KLine>* out, std::string_view code) {
  return guarded<Status>("bars", [&]() -> Status {
    const Cols c(table, "bars");
    const std::size_t code_c = c.need("code"), time = c.need("time_key"), open = c.need("open"),
                      close = c.need("close"), high = c.need("high"), low = c.need("low"),
                      vol = c.need("volume"), turnover = c.need("turnover"),
                      pe = c.need("pe_ratio"), rate = c.need("turnover_rate"),
                      last = c.need("last_close");
    // When the table has no change rate, it is worked out from the closes in the loop.
    const auto change = c.opt("change_rate");
    // The caller's code wins. Only when it is empty is the code taken from the first row.
    std::string first(code);
    if (first.empty()) {
      // Must come before the read of row 0, which an empty table does not have. An empty page can
      // still be encoded when the caller names the code.
      if (table.rows() == 0) c.fail("an empty table needs the security's code");
      first = c.s(0, code_c);
    }
    auto s = to_security(first);
    // From here on, security and out are filled step by step, so a later failure leaves them half
    // done.
    if (!s) c.fail(s.error());
    *security = std::move(s).value();
    out->Reserve(out->size() + static_cast<int>(table.rows()));
    for (std::size_t r = 0; r < table.rows(); ++r) {
      // One message carries one security, so a row of another one cannot be expressed. The codes
      // are compared as text, and this holds for a code given by the caller too.
      if (c.s(r, code_c) != first) {
        c.fail("row " + std::to_string(r) + " is of " + quoted(c.s(r, code_c)) + ", not " +
               quoted(first) + " (one security per message)");
      }
      qc::KLine* k = out->Add();
      k->set_time(c.s(r, time));
      // A table row stands for a bar with data, so it is never marked blank.
      k->set_isblank(false);
      k->set_highprice(c.f(r, high));
      k->set_openprice(c.f(r, open));
      k->set_lowprice(c.f(r, low));
      k->set_closeprice(c.f(r, close));
      k->set_lastcloseprice(c.f(r, last));
      k->set_volume(c.i(r, vol));
      k->set_turnover(c.f(r, turnover));
      k->set_turnoverrate(c.f(r, rate));
      k->set_pe(c.f(r, pe));
      // A given rate is used as it is. Otherwise a close of 11 after 10 gives (11 - 10) / 10 * 100
      // = 10, and a last close of 0 gives 0 instead of a division by zero.
      k->set_changerate(change ? c.f(r, *change) : kline_change_rate(c.f(r, close), c.f(r, last)));
    }
    return {};
  });
}

Decoded<ResultTable> capital_distribution_to_table(
    const pb::qot_get_capital_distribution::S2C& s2c) {
  return guarded<Decoded<ResultTable>>("capital distribution", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kCapitalDistributionColumns);
    ResultTable t(kNames);
    // One message makes one row. The two fixed zeros are the super-order columns, in and out, for
    // which the message has no field.
    t.add_row({Value(0.0), Value(s2c.capitalinbig()), Value(s2c.capitalinmid()),
               Value(s2c.capitalinsmall()), Value(0.0), Value(s2c.capitaloutbig()),
               Value(s2c.capitaloutmid()), Value(s2c.capitaloutsmall()), Value(s2c.updatetime())});
    return t;
  });
}

Decoded<pb::qot_get_capital_distribution::S2C> table_to_capital_distribution(
    const ResultTable& table) {
  using R = Decoded<pb::qot_get_capital_distribution::S2C>;
  return guarded<R>("capital distribution", [&]() -> R {
    const Cols c(table, "capital distribution");
    // The message holds a single distribution, and the reads below go to row 0, so both an empty
    // table and a longer one are refused.
    if (table.rows() != 1) c.fail(std::to_string(table.rows()) + " rows, expected 1");
    pb::qot_get_capital_distribution::S2C s;
    // The wire has no class above "big": super orders are counted among the big ones.
    auto super = [&](std::string_view name) {
      // A table without the super columns is accepted, and each absent one counts as 0.
      const auto i = c.opt(name);
      return i ? c.f(0, *i) : 0.0;
    };
    // Super 300 and big 200 are sent as big 500. Decoding gives super 0 and big 500, so the total
    // survives a round trip but the split does not.
    s.set_capitalinbig(super("capital_in_super") + c.f(0, c.need("capital_in_big")));
    s.set_capitalinmid(c.f(0, c.need("capital_in_mid")));
    s.set_capitalinsmall(c.f(0, c.need("capital_in_small")));
    s.set_capitaloutbig(super("capital_out_super") + c.f(0, c.need("capital_out_big")));
    s.set_capitaloutmid(c.f(0, c.need("capital_out_mid")));
    s.set_capitaloutsmall(c.f(0, c.need("capital_out_small")));
    s.set_updatetime(c.s(0, c.need("update_time")));
    return s;
  });
}

Decoded<ResultTable> static_info_to_table(const RepeatedPtrField<qc::SecurityStaticInfo>& infos) {
  return guarded<Decoded<ResultTable>>("static info", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kStaticInfoColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(infos.size()));
    for (const qc::SecurityStaticInfo& i : infos) {
      const qc::SecurityStaticBasic& b = i.basic();
      // Only the basic part of each entry is read. An absent delisting flag becomes false, so the
      // column has a bool in each row.
      t.add_row({Value(prefixed_code(b.security())), Value(b.name()), Value(b.lotsize()),
                 Value(security_type_name(b.sectype())), Value(static_cast<long long>(b.id())),
                 Value(b.listtime()), Value(b.has_delisting() && b.delisting())});
    }
    return t;
  });
}

Status table_to_static_info(const ResultTable& table,
                            RepeatedPtrField<qc::SecurityStaticInfo>* out) {
  return guarded<Status>("static info", [&]() -> Status {
    const Cols c(table, "static info");
    const std::size_t code = c.need("code"), name = c.need("name"), lot = c.need("lot_size"),
                      type = c.need("stock_type"), id = c.need("stock_id"),
                      listing = c.need("listing_date"), delisting = c.need("delisting");
    // Rows are appended to out one by one; a failure at a later row leaves the earlier ones there,
    // and encode_static_info_answer then drops the message.
    for (std::size_t r = 0; r < table.rows(); ++r) {
      auto s = to_security(c.s(r, code));
      if (!s) c.fail("row " + std::to_string(r) + ": " + s.error());
      const std::int64_t lot_size = c.i(r, lot);
      // The cell holds 64 bits and the wire field 32, so the range is checked before the cast:
      // 2147483647 passes, 2147483648 is refused and not cut. Zero is allowed.
      if (lot_size < 0 || lot_size > 0x7fffffff) {
        c.fail("row " + std::to_string(r) + ": lot_size " + std::to_string(lot_size) +
               " is out of range");
      }
      // Added only once the code and the lot size have passed, so neither of those failures leaves
      // an empty entry behind.
      qc::SecurityStaticBasic* b = out->Add()->mutable_basic();
      *b->mutable_security() = std::move(s).value();
      b->set_id(c.i(r, id));
      b->set_lotsize(static_cast<std::int32_t>(lot_size));
      // The type travels as text in the table, and this undoes the security_type_name call of
      // static_info_to_table.
      b->set_sectype(security_type_from_name(c.s(r, type)));
      b->set_name(c.s(r, name));
      b->set_listtime(c.s(r, listing));
      b->set_delisting(c.b(r, delisting));
    }
    return {};
  });
}

Decoded<OrderBookPush> order_book_from_wire(const qc::Security& security,
                                            const RepeatedPtrField<qc::OrderBook>& asks,
                                            const RepeatedPtrField<qc::OrderBook>& bids,
                                            const std::string& svr_recv_time_bid,
                                            const std::string& svr_recv_time_ask) {
  // Both sides are checked before space is reserved or a level copied, so an oversized book costs
  // little. Exactly kMaxOrderBookLevels on a side still passes.
  if (static_cast<std::size_t>(asks.size()) > kMaxOrderBookLevels ||
      static_cast<std::size_t>(bids.size()) > kMaxOrderBookLevels) {
    return Failure{"order book: " + std::to_string(asks.size()) + " ask and " +
                   std::to_string(bids.size()) + " bid levels, more than " +
                   std::to_string(kMaxOrderBookLevels) + " per side"};
  }
  OrderBookPush book;
  book.code = prefixed_code(security);
  book.svr_recv_time_bid = svr_recv_time_bid;
  book.svr_recv_time_ask = svr_recv_time_ask;
  book.Ask.reserve(static_cast<std::size_t>(asks.size()));
  // Levels keep the order they have on the wire; nothing is sorted or merged here.
  for (const qc::OrderBook& l : asks) book.Ask.push_back({l.price(), l.volume(), l.oredercount()});
  book.Bid.reserve(static_cast<std::size_t>(bids.size()));
  for (const qc::OrderBook& l : bids) book.Bid.push_back({l.price(), l.volume(), l.oredercount()});
  return book;
}

// The answer and the push are separate message types with the same fields, so each overload only
// unpacks its own and shares the code above.
Decoded<OrderBookPush> order_book_from_wire(const pb::qot_get_order_book::S2C& s2c) {
  return order_book_from_wire(s2c.security(), s2c.orderbookasklist(), s2c.orderbookbidlist(),
                              s2c.svrrecvtimebid(), s2c.svrrecvtimeask());
}

Decoded<OrderBookPush> order_book_from_wire(const pb::qot_update_order_book::S2C& s2c) {
  return order_book_from_wire(s2c.security(), s2c.orderbookasklist(), s2c.orderbookbidlist(),
                              s2c.svrrecvtimebid(), s2c.svrrecvtimeask());
}

Decoded<pb::qot_update_order_book::S2C> order_book_to_wire(const OrderBookPush& book) {
  auto s = to_security(book.code);
  if (!s) return Failure{"order book: " + s.error()};
  // The same limit as on decoding, so a book encoded here is not refused for its size by
  // order_book_from_wire.
  if (book.Ask.size() > kMaxOrderBookLevels || book.Bid.size() > kMaxOrderBookLevels) {
    return Failure{"order book: more than " + std::to_string(kMaxOrderBookLevels) +
                   " levels on a side"};
  }
  pb::qot_update_order_book::S2C s2c;
  *s2c.mutable_security() = std::move(s).value();
  // Fills one side and returns false at the first order count that does not fit. That side is then
  // half filled, which does no harm because s2c is local and dropped.
  auto put = [](RepeatedPtrField<qc::OrderBook>* side,
                const std::vector<OrderBookPush::Level>& ls) -> bool {
    side->Reserve(static_cast<int>(ls.size()));
    for (const auto& l : ls) {
      // Tested before the cast below, which would otherwise change a larger count without notice.
      if (l.orders < INT32_MIN || l.orders > INT32_MAX) return false;
      qc::OrderBook* o = side->Add();
      o->set_price(l.price);
      o->set_volume(l.volume);
      o->set_oredercount(static_cast<std::int32_t>(l.orders));
    }
    return true;
  };
  if (!put(s2c.mutable_orderbookasklist(), book.Ask) ||
      !put(s2c.mutable_orderbookbidlist(), book.Bid)) {
    return Failure{"order book: a level's number of orders does not fit 32 bits"};
  }
  // An empty time is left unset, not sent as empty text; encode_order_book_answer relies on this
  // when it tests for presence.
  if (!book.svr_recv_time_bid.empty()) s2c.set_svrrecvtimebid(book.svr_recv_time_bid);
  if (!book.svr_recv_time_ask.empty()) s2c.set_svrrecvtimeask(book.svr_recv_time_ask);
  return s2c;
}

// ---- Answers (client side) ---------------------------------------------------------------------

RetTable decode_basic_qot_answer(std::string_view body) {
  auto a = decode_answer<pb::qot_get_basic_qot::Response>(body, "Qot_GetBasicQot");
  // The code goes along with the message, so that an outcome such as RET_TIMEOUT is not flattened
  // into RET_ERROR. The other table answers do the same.
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // The envelope was good here, but the rows can still fail to convert; to_ret_table makes a
  // failed call of that.
  return to_ret_table(quotes_to_table(a.s2c.basicqotlist()));
}

RetTable decode_cur_kline_answer(std::string_view body) {
  auto a = decode_answer<pb::qot_get_kl::Response>(body, "Qot_GetKL");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // The security comes from the answer itself, not from the request, so the rows show what the
  // daemon says it sent.
  return to_ret_table(klines_to_table(a.s2c.security(), a.s2c.kllist()));
}

HistoryKlineRet decode_history_kline_answer(std::string_view body) {
  // The usual page, read straight from its bytes; anything else as below.
  try {
    // Local to the try block, so whatever a reader that gives up has already written is thrown
    // away, and the full parse starts from a fresh result.
    HistoryKlineRet fast;
    if (read_history_kline_answer(body, fast)) return fast;
  } catch (const std::bad_alloc&) {
    // As below, which names it.
  }
  auto a = decode_answer<pb::qot_request_history_kl::Response>(body, "Qot_RequestHistoryKL");
  HistoryKlineRet out;
  if (!a.ok()) {
    out.ret = a.ret;
    out.msg = std::move(a.msg);
    return out;
  }
  auto t = klines_to_table(a.s2c.security(), a.s2c.kllist());
  if (!t) {
    // The envelope reported success, so the code must be set here for the caller to see that the
    // bars could not be converted. No page key is handed out in this case.
    out.ret = RET_ERROR;
    out.msg = t.error();
    return out;
  }
  // ret is not assigned on this path, so callers see the value that HistoryKlineRet starts with;
  // its default matters.
  out.data = std::move(t).value();
  // Stays unset when the answer has no key. When set, it can go into
  // HistoryKlineArgs::page_req_key, which to_wire sends as nextReqKey.
  if (a.s2c.has_nextreqkey()) out.page_req_key = a.s2c.nextreqkey();
  return out;
}

RetTable decode_capital_distribution_answer(std::string_view body) {
  auto a =
      decode_answer<pb::qot_get_capital_distribution::Response>(body, "Qot_GetCapitalDistribution");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(capital_distribution_to_table(a.s2c));
}

RetTable decode_static_info_answer(std::string_view body) {
  auto a = decode_answer<pb::qot_get_static_info::Response>(body, "Qot_GetStaticInfo");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(static_info_to_table(a.s2c.staticinfolist()));
}

Answer<OrderBookPush> decode_order_book_answer(std::string_view body) {
  auto a = decode_answer<pb::qot_get_order_book::Response>(body, "Qot_GetOrderBook");
  Answer<OrderBookPush> out;
  // Copied before the check, so a failed answer still hands over its code, message and error code,
  // with s2c left as it was made.
  out.ret = a.ret;
  out.msg = std::move(a.msg);
  out.err_code = a.err_code;
  if (!a.ok()) return out;
  auto book = order_book_from_wire(a.s2c);
  if (!book) {
    // Overwrites the success taken from the envelope, since the book itself was refused. The text
    // then has both labels: "Qot_GetOrderBook: order book: ...".
    out.ret = RET_ERROR;
    out.msg = "Qot_GetOrderBook: " + book.error();
    return out;
  }
  out.s2c = std::move(book).value();
  return out;
}

// ---- Answers and pushes (daemon side) ----------------------------------------------------------

Decoded<std::string> encode_basic_qot_answer(const ResultTable& quotes) {
  // Filled locally and encoded only after the last row has converted, so a failure half way never
  // yields bytes. The encoders below follow the same pattern.
  pb::qot_get_basic_qot::S2C s2c;
  if (Status st = table_to_quotes(quotes, s2c.mutable_basicqotlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_get_basic_qot::Response>(s2c);
}

Decoded<std::string> encode_cur_kline_answer(const ResultTable& bars, std::string_view code) {
  pb::qot_get_kl::S2C s2c;
  // An empty table needs code, since it has no row to name the security; otherwise code may be
  // empty and the first row decides.
  if (Status st = table_to_klines(bars, s2c.mutable_security(), s2c.mutable_kllist(), code);
      !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_get_kl::Response>(s2c);
}

Decoded<std::string> encode_history_kline_answer(const ResultTable& page, std::string_view code,
                                                 const std::optional<std::string>& next_req_key) {
  pb::qot_request_history_kl::S2C s2c;
  if (Status st = table_to_klines(page, s2c.mutable_security(), s2c.mutable_kllist(), code);
      !st.ok()) {
    return Failure{st.error()};
  }
  // Set only when the caller has a key, because the decoder passes on the field's presence as
  // "there is a key".
  if (next_req_key) s2c.set_nextreqkey(*next_req_key);
  return encode_answer<pb::qot_request_history_kl::Response>(s2c);
}

Decoded<std::string> encode_capital_distribution_answer(const ResultTable& table) {
  auto s2c = table_to_capital_distribution(table);
  // The table must have exactly one row; any other number is refused in
  // table_to_capital_distribution and ends here as a Failure.
  if (!s2c) return Failure{s2c.error()};
  return encode_answer<pb::qot_get_capital_distribution::Response>(*s2c);
}

Decoded<std::string> encode_static_info_answer(const ResultTable& table) {
  pb::qot_get_static_info::S2C s2c;
  if (Status st = table_to_static_info(table, s2c.mutable_staticinfolist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_get_static_info::Response>(s2c);
}

Decoded<std::string> encode_order_book_answer(const OrderBookPush& book) {
  auto s2c = order_book_to_wire(book);
  if (!s2c) return Failure{s2c.error()};
  // order_book_to_wire makes the push's message type, which cannot be assigned to the answer's.
  // Its checks are used once and the fields then copied over.
  pb::qot_get_order_book::S2C answer;
  *answer.mutable_security() = s2c->security();
  *answer.mutable_orderbookasklist() = s2c->orderbookasklist();
  *answer.mutable_orderbookbidlist() = s2c->orderbookbidlist();
  // Copying without the test would turn an absent time into a present but empty one.
  if (s2c->has_svrrecvtimebid()) answer.set_svrrecvtimebid(s2c->svrrecvtimebid());
  if (s2c->has_svrrecvtimeask()) answer.set_svrrecvtimeask(s2c->svrrecvtimeask());
  return encode_answer<pb::qot_get_order_book::Response>(answer);
}

Decoded<std::string> encode_quote_push(const ResultTable& quotes) {
  pb::qot_update_basic_qot::S2C s2c;
  if (Status st = table_to_quotes(quotes, s2c.mutable_basicqotlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_update_basic_qot::Response>(s2c);
}

Decoded<std::string> encode_kline_push(const ResultTable& bars, SubType ktype, AuType autype,
                                       std::string_view code) {
  // A type without a K-line period fails here, before rows are converted. As in the current K-line
  // request, SubType goes to K-line type and then to the wire number.
  auto kl = kl_type_of(ktype);
  if (!kl) return Failure{kl.error()};
  auto w = to_wire(*kl);
  if (!w) return Failure{w.error()};
  pb::qot_update_kl::S2C s2c;
  s2c.set_rehabtype(to_wire(autype));
  s2c.set_kltype(*w);
  if (Status st = table_to_klines(bars, s2c.mutable_security(), s2c.mutable_kllist(), code);
      !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_update_kl::Response>(s2c);
}

Decoded<std::string> encode_order_book_push(const OrderBookPush& book) {
  auto s2c = order_book_to_wire(book);
  if (!s2c) return Failure{s2c.error()};
  // No copying as in encode_order_book_answer: the converted message already has the push's own
  // type.
  return encode_answer<pb::qot_update_order_book::Response>(*s2c);
}

Decoded<ResultTable> decode_quote_push(std::string_view body) {
  auto rsp = parse_push<pb::qot_update_basic_qot::Response>(body, "quote push");
  if (!rsp) return Failure{rsp.error()};
  // The table is built while rsp still owns the quotes that the reference points to.
  return quotes_to_table(rsp->s2c().basicqotlist());
}

Decoded<ResultTable> decode_kline_push(std::string_view body) {
  auto rsp = parse_push<pb::qot_update_kl::Response>(body, "K-line push");
  if (!rsp) return Failure{rsp.error()};
  const auto& s2c = rsp->s2c();
  auto t = klines_to_table(s2c.security(), s2c.kllist());
  if (!t) return Failure{t.error()};
  const auto kl = kl_type_from_wire(s2c.kltype());
  // An unknown period does not fail the push: its bars are kept and labelled with the text of
  // SubType::NONE.
  const std::string k_type(to_string(kl ? sub_type_of(*kl) : SubType::NONE));
  // One equal cell per row, so the column fits the table; a push without bars gets an empty
  // column.
  std::vector<Value> col(t->rows(), Value(k_type));
  // The guard inside klines_to_table has ended by now, so adding the column needs its own.
  return guarded<Decoded<ResultTable>>("K-line push", [&]() -> Decoded<ResultTable> {
    t->add_column("k_type", std::move(col));
    return std::move(t).value();
  });
}

Decoded<OrderBookPush> decode_order_book_push(std::string_view body) {
  auto rsp = parse_push<pb::qot_update_order_book::Response>(body, "order-book push");
  if (!rsp) return Failure{rsp.error()};
  // order_book_from_wire does not look at the code, so an empty one has to be refused here, before
  // the book is made.
  if (rsp->s2c().security().code().empty()) return Failure{"order-book push: empty code"};
  auto book = order_book_from_wire(rsp->s2c());
  // Cuts the 12 characters of "order book: " so that the text does not carry two labels. The
  // number depends on that prefix in order_book_from_wire: change one and the other must follow.
  if (!book) return Failure{"order-book push: " + book.error().substr(12)};
  return book;
}

Decoded<pb::notify::S2C> decode_notify_push(std::string_view body) {
  auto rsp = parse_push<pb::notify::Response>(body, "Notify");
  if (!rsp) return Failure{rsp.error()};
  // parse_push has made sure that s2c is present, so this takes the peer's data and does not
  // create an empty message. Moving is fine because rsp ends here.
  return std::move(*rsp->mutable_s2c());
}

std::string encode_notify_push(const pb::notify::S2C& s2c) {
  return encode_answer<pb::notify::Response>(s2c);
}

}  // namespace futu::opend
