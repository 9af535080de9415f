// Codec: the answers of quote requests, decoded by the client and encoded by the daemon.
#include <new>
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_readers.hpp"

namespace futu::opend {

using detail::to_ret_table;

// ---- Answers (client side) ---------------------------------------------------------------------

RetTable decode_basic_qot_answer(std::string_view body) {
  auto a = decode_answer<pb::qot_get_basic_qot::Response>(body, "Qot_GetBasicQot");
  // A refusal passes on the answer's own return code and message, and the body's quote list is not
  // looked at.
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(quotes_to_table(a.s2c.basicqotlist()));
}

RetTable decode_cur_kline_answer(std::string_view body) {
  // The security stands once in the message, next to the bars, so it is handed to klines_to_table,
  // which repeats its code in every row.
  auto a = decode_answer<pb::qot_get_kl::Response>(body, "Qot_GetKL");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(klines_to_table(a.s2c.security(), a.s2c.kllist()));
}

namespace {

// A history answer through protobuf's parse and the page's table: every answer the fast reader
// does not take, read or refused with its fault named.
HistoryKlineRet decode_history_general(std::string_view body) {
  auto a = decode_answer<pb::qot_request_history_kl::Response>(body, "Qot_RequestHistoryKL");
  HistoryKlineRet out;
  if (!a.ok()) {
    out.ret = a.ret;
    out.msg = std::move(a.msg);
    return out;
  }
  // A message that parses can still fail to become a table. a.ret speaks for the answer and not
  // for this step, so the failure is reported as RET_ERROR with the converter's text.
  auto t = klines_to_table(a.s2c.security(), a.s2c.kllist());
  if (!t) {
    out.ret = RET_ERROR;
    out.msg = t.error();
    return out;
  }
  out.data = std::move(t).value();
  // A key that is present but empty is still stored; without the field, page_req_key stays as it
  // was constructed.
  if (a.s2c.has_nextreqkey()) out.page_req_key = a.s2c.nextreqkey();
  return out;
}

}  // namespace

HistoryKlineRet decode_history_kline_answer(std::string_view body) {
  // The usual page, read straight from its bytes; anything else the general way.
  try {
    // The attempt writes into a local result, so whatever the fast reader filled in before giving
    // up is dropped and the general way starts from a fresh one.
    HistoryKlineRet fast;
    if (read_history_kline_answer(body, fast)) return fast;
  } catch (const std::bad_alloc&) {
    // As below, which names it.
  }
  return decode_history_general(body);
}

// Takes the body by value because the returned page keeps the text: on success the string moves
// into page.text and the caller needs no buffer of its own.
HistoryKlineRet decode_history_kline_page(std::string body) {
  try {
    HistoryKlineRet fast;
    HistoryKlinePage page;
    // The body is moved only after the reader has accepted it, so a refused body reaches the
    // fallback unmoved. What the page records about the text must stay valid after that move,
    // which for a short string puts the characters at a new address.
    if (read_history_kline_page(body, page, fast.page_req_key)) {
      page.text = std::move(body);
      fast.page = std::move(page);
      return fast;
    }
  } catch (const std::bad_alloc&) {
    // As below, which names it.
  }
  return decode_history_general(body);
}

RetTable decode_capital_distribution_answer(std::string_view body) {
  auto a =
      decode_answer<pb::qot_get_capital_distribution::Response>(body, "Qot_GetCapitalDistribution");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // The message holds one set of figures and no list, so the whole s2c goes to the converter and a
  // single row comes back.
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
  // All three are copied before the check, so a refused answer also keeps its err_code.
  out.ret = a.ret;
  out.msg = std::move(a.msg);
  out.err_code = a.err_code;
  if (!a.ok()) return out;
  auto book = order_book_from_wire(a.s2c);
  if (!book) {
    // Replaces the code taken from the answer, which was good until the book itself was refused.
    // The text then reads "Qot_GetOrderBook: order book: ...".
    out.ret = RET_ERROR;
    out.msg = "Qot_GetOrderBook: " + book.error();
    return out;
  }
  out.s2c = std::move(book).value();
  return out;
}

// ---- Answers (daemon side) ----------------------------------------------------------------------

Decoded<std::string> encode_basic_qot_answer(const ResultTable& quotes) {
  pb::qot_get_basic_qot::S2C s2c;
  // The converter appends straight into the message. Rows added before a failure go away with the
  // local s2c.
  if (Status st = table_to_quotes(quotes, s2c.mutable_basicqotlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_get_basic_qot::Response>(s2c);
}

Decoded<std::string> encode_cur_kline_answer(const ResultTable& bars, std::string_view code) {
  pb::qot_get_kl::S2C s2c;
  // A page without bars can be encoded only when code is given, as there is no first row to take
  // the security from.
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
  // An engaged but empty key is still written, and the client then sees the field as present.
  if (next_req_key) s2c.set_nextreqkey(*next_req_key);
  return encode_answer<pb::qot_request_history_kl::Response>(s2c);
}

Decoded<std::string> encode_capital_distribution_answer(const ResultTable& table) {
  auto s2c = table_to_capital_distribution(table);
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
  // Builds the push form of the book first, so answers and pushes share the same limits and
  // checks; the fields are then copied into the answer's own message type.
  auto s2c = order_book_to_wire(book);
  if (!s2c) return Failure{s2c.error()};
  pb::qot_get_order_book::S2C answer;
  *answer.mutable_security() = s2c->security();
  *answer.mutable_orderbookasklist() = s2c->orderbookasklist();
  *answer.mutable_orderbookbidlist() = s2c->orderbookbidlist();
  // order_book_to_wire leaves an empty time unset, and the has_ checks keep it absent here too.
  if (s2c->has_svrrecvtimebid()) answer.set_svrrecvtimebid(s2c->svrrecvtimebid());
  if (s2c->has_svrrecvtimeask()) answer.set_svrrecvtimeask(s2c->svrrecvtimeask());
  return encode_answer<pb::qot_get_order_book::Response>(answer);
}

}  // namespace futu::opend
