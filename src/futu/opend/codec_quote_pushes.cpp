// Codec: the quote, K-line, order-book and Notify pushes, both ways.
#include <string>
#include <utility>
#include <vector>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

using detail::guarded;
using detail::parse_push;

// The table is converted straight into the message's own list. A failed conversion drops the local
// s2c, so the caller gets the error and no partly filled body.
Decoded<std::string> encode_quote_push(const ResultTable& quotes) {
  pb::qot_update_basic_qot::S2C s2c;
  if (Status st = table_to_quotes(quotes, s2c.mutable_basicqotlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::qot_update_basic_qot::Response>(s2c);
}

Decoded<std::string> encode_kline_push(const ResultTable& bars, SubType ktype, AuType autype,
                                       std::string_view code) {
  // The period takes two steps, from SubType to K-line type to wire number, and either can fail: a
  // subtype that is no K-line stops at the first. Both run before the message is built.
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
  return encode_answer<pb::qot_update_order_book::Response>(*s2c);
}

Decoded<ResultTable> decode_quote_push(std::string_view body) {
  auto rsp = parse_push<pb::qot_update_basic_qot::Response>(body, "quote push");
  if (!rsp) return Failure{rsp.error()};
  return quotes_to_table(rsp->s2c().basicqotlist());
}

Decoded<ResultTable> decode_kline_push(std::string_view body) {
  auto rsp = parse_push<pb::qot_update_kl::Response>(body, "K-line push");
  if (!rsp) return Failure{rsp.error()};
  const auto& s2c = rsp->s2c();
  auto t = klines_to_table(s2c.security(), s2c.kllist());
  if (!t) return Failure{t.error()};
  // An unknown period does not fail the push: the rows are kept and k_type reads as the name of
  // SubType::NONE.
  const auto kl = kl_type_from_wire(s2c.kltype());
  const std::string k_type(to_string(kl ? sub_type_of(*kl) : SubType::NONE));
  // One cell per row, so the new column is as long as the table; a push with no bars gets an empty
  // one.
  std::vector<Value> col(t->rows(), Value(k_type));
  return guarded<Decoded<ResultTable>>("K-line push", [&]() -> Decoded<ResultTable> {
    t->add_column("k_type", std::move(col));
    // Moving the table out empties t, so this has to follow add_column.
    return std::move(t).value();
  });
}

Decoded<OrderBookPush> decode_order_book_push(std::string_view body) {
  auto rsp = parse_push<pb::qot_update_order_book::Response>(body, "order-book push");
  if (!rsp) return Failure{rsp.error()};
  if (rsp->s2c().security().code().empty()) return Failure{"order-book push: empty code"};
  auto book = order_book_from_wire(rsp->s2c());
  if (!book) return Failure{"order-book push: " + book.error().substr(12)};
  return book;
}

Decoded<pb::notify::S2C> decode_notify_push(std::string_view body) {
  auto rsp = parse_push<pb::notify::Response>(body, "Notify");
  if (!rsp) return Failure{rsp.error()};
  // rsp is local and about to go, so its data is moved out, not copied.
  return std::move(*rsp->mutable_s2c());
}

// The message is ready-made, with no table to convert, hence a plain string and no Decoded.
std::string encode_notify_push(const pb::notify::S2C& s2c) {
  return encode_answer<pb::notify::Response>(s2c);
}

}  // namespace futu::opend
