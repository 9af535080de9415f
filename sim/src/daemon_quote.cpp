// The simulated daemon's quote requests: Qot_Sub, snapshots (Qot_GetBasicQot, Qot_GetOrderBook,
// Qot_GetKL), history pages (Qot_RequestHistoryKL), Qot_GetCapitalDistribution and
// Qot_GetStaticInfo. Io thread only.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "daemon_impl.hpp"
#include "opend/qot_get_basic_qot.pb.h"
#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_get_kl.pb.h"
#include "opend/qot_get_order_book.pb.h"
#include "opend/qot_get_static_info.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_sub.pb.h"

namespace opend_sim {

namespace {

using daemon_detail::parse_request;
using daemon_detail::shown;

// The prefixed codes of wire securities; the refusal naming the first unknown market.
template <class List>
std::optional<std::string> codes_of(const List& securities, std::vector<std::string>& out,
                                    std::string_view what) {
  // Codes are appended in request order, duplicates included. A refusal can leave the codes before
  // the bad one in `out`, so callers must drop the list then, as they do by returning at once.
  for (const auto& s : securities) {
    if (opend::qot_market_prefix(s.market()).empty())
      return fmt::format("{}: unknown market {} of code {}", what, s.market(), shown(s.code()));
    out.push_back(opend::prefixed_code(s));
  }
  // An empty result means success, the reverse of a usual status. A list of one security therefore
  // leaves exactly one entry in `out`, which is what lets the single-security handlers read
  // codes[0] without a size check.
  return std::nullopt;
}

// SecurityType of a security: stocks SecurityType_Eqty, futures and crypto pairs
// SecurityType_Drvt.
std::int32_t sec_type_of(const SecurityConfig& s) {
  return s.kind == SecurityKind::STOCK ? pb::qot_common::SecurityType_Eqty
                                       : pb::qot_common::SecurityType_Drvt;
}

// Must split the kinds the same way as sec_type_of: that one filters the listing by the wire's
// number, this one fills the row's text. If they differed, a listing filtered by type would return
// rows labelled with another type.
std::string_view sec_type_name(const SecurityConfig& s) {
  return s.kind == SecurityKind::STOCK ? "STOCK" : "DRVT";
}

// A row of kStaticInfoColumns. Unknown codes get an entry that says so: no ID, no lot, unknown
// type, delisted.
void add_static(futu::ResultTable& t, const std::string& code,
                const std::optional<SecurityConfig>& sec) {
  using futu::Value;
  // The row is added rather than skipped, so a request that names its securities gets one row per
  // requested code, in the same order.
  if (!sec) {
    t.add_row(
        {Value(code), Value(""), Value(0LL), Value("UNKNOWN"), Value(0LL), Value(""), Value(true)});
    return;
  }
  // Crypto pairs trade in steps below one: the wire's whole lot is 1 for them.
  const long long lot =
      sec->kind == SecurityKind::CRYPTO ? 1 : static_cast<long long>(sec->lot_size);
  // Values are matched to kStaticInfoColumns by position, so a change of column order there must
  // be repeated in both rows here. Shifting a 64-bit unsigned hash right by one keeps it below
  // 2^63, so the cast cannot make the ID negative; the same code text hashes to the same ID.
  t.add_row({Value(code), Value(sec->name), Value(lot), Value(std::string(sec_type_name(*sec))),
             Value(static_cast<long long>(hash_text(code) >> 1)), Value(""), Value(false)});
}

}  // namespace

// Gate for the handlers that read live data: an empty result lets the request through, a text is
// the refusal to send. `what` is the request's name and starts the message.
std::optional<std::string> Daemon::Impl::need_subscription(const Connection& c,
                                                           const std::string& code,
                                                           futu::SubType type,
                                                           std::string_view what) {
  // Tested before the subscription, so that a client with a mistyped code is told the code is
  // unknown instead of being sent off to subscribe to it.
  if (!broker.security(code)) return fmt::format("{}: unknown code {}", what, shown(code));
  // The check is per connection, code and sub-type: a subscription held by another connection, or
  // to another sub-type of the same code, does not count.
  if (broker.subscribed(c.id, code, type)) return std::nullopt;
  return fmt::format(
      "{}: {} is not subscribed to {} on this connection (subscribe with Qot_Sub "
      "first)",
      what, code, futu::to_string(type));
}

// Subscribes, unsubscribes or drops everything for one connection. Codes and sub-types are all
// translated before the broker is called, so a request with one bad entry is refused without
// changing any subscription.
std::string Daemon::Impl::qot_sub(Connection& c, const opend::FrameView& f) {
  pb::qot_sub::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "subscribe: " + *why);
  const auto& in = req.c2s();
  futu::RetMsg m{futu::RET_OK, {}};
  // Tested first because it overrides the rest: the security and sub-type lists are then neither
  // read nor validated.
  if (in.isunsuball()) {
    m = broker.unsubscribe(c.id, {}, {}, true);
  } else {
    std::vector<std::string> codes;
    if (auto why = codes_of(in.securitylist(), codes, "subscribe")) return refuse(f, *why);
    std::vector<futu::SubType> types;
    for (std::int32_t v : in.subtypelist()) {
      const futu::SubType t = opend::sub_type_from_wire(v);
      if (t == futu::SubType::NONE)
        return refuse(f, fmt::format("subscribe: unknown sub-type {}", v));
      types.push_back(t);
    }
    if (!in.issuborunsub()) {
      m = broker.unsubscribe(c.id, codes, types, false);
    } else {
      futu::SubscribeOptions o;
      // An absent flag means true here, whereas the other flags of this request fall back to
      // protobuf's false when absent.
      o.is_first_push = in.has_isfirstpush() ? in.isfirstpush() : true;
      o.subscribe_push = in.isregorunregpush();
      o.is_detailed_orderbook = in.issuborderbookdetail();
      const std::vector<int> rehab(in.regpushrehabtypelist().begin(),
                                   in.regpushrehabtypelist().end());
      // The subscription has to succeed before the unregistering below. With isRegOrUnRegPush
      // absent, subscribe_push is false but registered pushes are left alone; with an explicit
      // false the second call runs too.
      m = broker.subscribe(c.id, codes, types, o, rehab);
      // An explicit false unregisters the pushes (absent: no change).
      if (m.ok() && in.has_isregorunregpush() && !in.isregorunregpush())
        broker.unregister_push(c.id, codes, types);
    }
  }
  // Common exit for the broker's failures on all three paths. It stands before the activity line,
  // so refused requests are not logged as subscriptions.
  if (!m.ok()) return refuse(f, m.msg);
  if (activity) log_subscription(c, in);
  pb::qot_sub::Response rsp;
  // Touching the sub-message marks it present, so the answer carries an empty s2c instead of none.
  rsp.mutable_s2c();
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::qot_get_basic_qot(Connection& c, const opend::FrameView& f) {
  pb::qot_get_basic_qot::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_stock_quote: " + *why);
  std::vector<std::string> codes;
  if (auto why = codes_of(req.c2s().securitylist(), codes, "get_stock_quote"))
    return refuse(f, *why);
  std::optional<futu::ResultTable> quotes;
  // All or nothing: the first code that fails refuses the whole request, and quotes gathered so
  // far are discarded.
  for (const auto& code : codes) {
    if (auto why = need_subscription(c, code, futu::SubType::QUOTE, "get_stock_quote"))
      return refuse(f, *why);
    auto t = broker.quote(code);
    if (!t) return refuse(f, fmt::format("get_stock_quote: unknown code {}", shown(code)));
    // The first code's table becomes the answer and later ones are added to it as rows. For three
    // codes, one table is moved and two rows are appended, in request order.
    if (!quotes) {
      quotes = std::move(*t);
      continue;
    }
    std::vector<futu::Value> row;
    const std::size_t n = t->column_names().size();
    row.reserve(n);
    // Cells are copied by position, not by name, so this relies on broker.quote giving every code
    // the same columns in the same order.
    for (std::size_t i = 0; i < n; ++i) row.push_back(t->at(0, i));
    quotes->add_row(std::move(row));
  }
  // Reached with an empty security list: there is no table to encode, so a successful answer with
  // an empty s2c is built directly.
  if (!quotes) {
    pb::qot_get_basic_qot::Response rsp;
    rsp.mutable_s2c();
    return answer_frame(f, rsp);
  }
  return answer_body(f, opend::encode_basic_qot_answer(*quotes));
}

std::string Daemon::Impl::qot_get_order_book(Connection& c, const opend::FrameView& f) {
  pb::qot_get_order_book::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_order_book: " + *why);
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{req.c2s().security()}, codes, "get_order_book"))
    return refuse(f, *why);
  if (auto why = need_subscription(c, codes[0], futu::SubType::ORDER_BOOK, "get_order_book"))
    return refuse(f, *why);
  const int num = req.c2s().num();
  // Must come before the cast to std::size_t below, where a negative number would turn into a huge
  // limit and cut nothing.
  if (num < 1) return refuse(f, fmt::format("get_order_book: num must be at least 1, got {}", num));
  auto b = broker.order_book(codes[0]);
  if (!b) return refuse(f, fmt::format("get_order_book: unknown code {}", shown(codes[0])));
  const auto levels = static_cast<std::size_t>(num);
  // Each side is cut on its own and never padded: with num 5, ten asks become five while three
  // bids stay three.
  if (b->Ask.size() > levels) b->Ask.resize(levels);
  if (b->Bid.size() > levels) b->Bid.resize(levels);
  return answer_body(f, opend::encode_order_book_answer(*b));
}

std::string Daemon::Impl::qot_get_kl(Connection& c, const opend::FrameView& f) {
  pb::qot_get_kl::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_cur_kline: " + *why);
  const auto& in = req.c2s();
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{in.security()}, codes, "get_cur_kline"))
    return refuse(f, *why);
  const auto kl = opend::kl_type_from_wire(in.kltype());
  if (!kl) return refuse(f, fmt::format("get_cur_kline: unknown klType {}", in.kltype()));
  // The candle type decides which subscription is required, so being subscribed to one candle
  // length does not open another.
  const futu::SubType type = opend::sub_type_of(*kl);
  auto au = opend::au_type_from_wire(in.rehabtype());
  if (!au) return refuse(f, fmt::format("get_cur_kline: unknown rehabType {}", in.rehabtype()));
  if (auto why = need_subscription(c, codes[0], type, "get_cur_kline")) return refuse(f, *why);
  // reqNum is passed on as received; a request the broker rejects comes back as a failed result,
  // whose message becomes the refusal.
  auto t = broker.get_cur_kline(codes[0], in.reqnum(), type, *au);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_cur_kline_answer(t.data, codes[0]));
}

// Serves one page of history per request. Unlike the current candles, it does not call
// need_subscription. The request is turned into broker arguments, the broker plans the page, and
// the history writer then produces the frame.
std::string Daemon::Impl::qot_request_history_kl(Connection& c, const opend::FrameView& f) {
  pb::qot_request_history_kl::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "request_history_kline: " + *why);
  const auto& in = req.c2s();
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{in.security()}, codes, "request_history_kline"))
    return refuse(f, *why);
  futu::HistoryKlineArgs args;
  args.code = codes[0];
  // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS": history is served by whole days.
  args.start = in.begintime().substr(0, std::min<std::size_t>(in.begintime().size(), 10));
  // The same cut as for the start: "2024-03-05 09:30:00" becomes "2024-03-05", and a text of ten
  // characters or fewer passes unchanged.
  args.end = in.endtime().substr(0, std::min<std::size_t>(in.endtime().size(), 10));
  auto kl = opend::kl_type_from_wire(in.kltype());
  if (!kl) return refuse(f, fmt::format("request_history_kline: unknown klType {}", in.kltype()));
  args.ktype = *kl;
  auto au = opend::au_type_from_wire(in.rehabtype());
  if (!au)
    return refuse(f, fmt::format("request_history_kline: unknown rehabType {}", in.rehabtype()));
  args.autype = *au;
  // Without maxAckKLNum a page is as long as the daemon serves.
  args.max_count = in.has_maxackklnum() ? in.maxackklnum() : broker.config().history_page_size;
  // Left unset when the client sends no key, so the broker can tell a first page from a
  // continuation.
  if (in.has_nextreqkey()) args.page_req_key = in.nextreqkey();
  args.extended_time = in.extendedtime();
  // The page is decided under the broker's lock and written from the price model straight into
  // the answer's bytes outside it.
  auto h = broker.plan_history_kline(c.id, args);
  // Checked before h.model is dereferenced below, so a failed plan never reaches the writer.
  if (!h.page.ok()) return refuse(f, h.page.msg);
  // append_page_frame writes the frame itself, header serial included, so the bytes are returned
  // as they are instead of going through answer_body. If it fails, they are dropped and a refusal
  // is sent.
  std::string bytes;
  const futu::opend::Status st =
      history.append_page_frame(bytes, c.id, f.serial, args.code, *h.model, h.page);
  if (!st.ok())
    return refuse(f,
                  fmt::format("request_history_kline: the answer cannot be sent: {}", st.error()));
  // A key in the page means there is more to fetch, so the deadline is moved forward from now; a
  // last page leaves it untouched.
  if (h.page.page_req_key)
    next_page_expected_until = std::chrono::steady_clock::now() + kNextPagePoll;
  return bytes;
}

std::string Daemon::Impl::qot_get_capital_distribution(Connection&, const opend::FrameView& f) {
  pb::qot_get_capital_distribution::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_capital_distribution: " + *why);
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{req.c2s().security()}, codes, "get_capital_distribution"))
    return refuse(f, *why);
  auto t = broker.get_capital_distribution(codes[0]);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_capital_distribution_answer(t.data));
}

std::string Daemon::Impl::qot_get_static_info(Connection&, const opend::FrameView& f) {
  pb::qot_get_static_info::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_stock_basicinfo: " + *why);
  const auto& in = req.c2s();
  std::vector<std::string> names;
  for (const auto& col : futu::kStaticInfoColumns) names.emplace_back(col.name);
  futu::ResultTable t(std::move(names));
  // Named securities take precedence: the market and type filters are ignored for them and apply
  // just to the listing of the configured securities.
  if (in.securitylist_size() > 0) {
    std::vector<std::string> codes;
    if (auto why = codes_of(in.securitylist(), codes, "get_stock_basicinfo"))
      return refuse(f, *why);
    for (const auto& code : codes) add_static(t, code, broker.security(code));
  } else {
    for (const auto& sec : broker.config().securities) {
      const auto wire = opend::split_security(sec.code);
      // With a market filter, a configured code that cannot be split is left out, since its market
      // is unknown; without the filter it is listed.
      if (in.has_market() && (!wire || wire->market != in.market())) continue;
      // A type of 0 counts as no filter, the same as an absent one.
      if (in.has_sectype() && in.sectype() != 0 && sec_type_of(sec) != in.sectype()) continue;
      add_static(t, sec.code, sec);
    }
  }
  return answer_body(f, opend::encode_static_info_answer(t));
}

}  // namespace opend_sim
