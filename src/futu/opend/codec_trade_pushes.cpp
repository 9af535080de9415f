// Codec: the order and deal pushes, both ways (and straight to their frames: fast_writers.hpp).
#include <string>

#include "codec_internal.hpp"
#include "codec_trade_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_writers.hpp"

namespace futu::opend {

namespace tc = pb::trd_common;

// Resolves the columns, then checks the row, then fills the message, so each step may count on the
// one before. The check has no return after it: the lines below rely on c.fail leaving the lambda,
// and guarded wraps the whole body under the label used in its errors.
Decoded<std::string> encode_order_push(const tc::TrdHeader& header, const ResultTable& table,
                                       std::size_t row) {
  return detail::guarded<Decoded<std::string>>("order push", [&]() -> Decoded<std::string> {
    const detail::Cols c(table, "order push");
    const detail::OrderCols k(c);
    // Rows count from 0: in a table of 3 rows, row 2 is the last and row 3 fails. An empty table
    // fails for every row.
    if (row >= table.rows()) c.fail("row " + std::to_string(row) + " is past the table's end");
    pb::trd_update_order::S2C s2c;
    *s2c.mutable_header() = header;
    // The cells are written straight into the S2C's own order, so no separate Order has to be
    // copied in.
    detail::order_from_row(c, k, row, s2c.mutable_order());
    return encode_answer<pb::trd_update_order::Response>(s2c);
  });
}

Decoded<std::string> encode_fill_push(const tc::TrdHeader& header, const ResultTable& table,
                                      std::size_t row) {
  return detail::guarded<Decoded<std::string>>("deal push", [&]() -> Decoded<std::string> {
    const detail::Cols c(table, "deal push");
    const detail::FillCols k(c);
    if (row >= table.rows()) c.fail("row " + std::to_string(row) + " is past the table's end");
    pb::trd_update_order_fill::S2C s2c;
    *s2c.mutable_header() = header;
    // The fill counterpart of the order's step: the row goes directly into the S2C's orderFill.
    detail::fill_from_row(c, k, row, s2c.mutable_orderfill());
    return encode_answer<pb::trd_update_order_fill::Response>(s2c);
  });
}

// Takes the row through a view instead of a protobuf Order. The view is complete before the
// overload taking it is entered, so a bad column, row or cell fails with nothing yet appended to
// `out`.
Decoded<std::size_t> append_order_push_frame(std::string& out, const tc::TrdHeader& header,
                                             const ResultTable& table, std::size_t row) {
  return detail::guarded<Decoded<std::size_t>>("order push", [&]() -> Decoded<std::size_t> {
    const detail::Cols c(table, "order push");
    const detail::OrderCols k(c);
    if (row >= table.rows()) c.fail("row " + std::to_string(row) + " is past the table's end");
    // Holds the bare code the view refers to, so it must outlive the call below; the view's other
    // texts belong to `table`.
    std::string code;
    return append_order_push_frame(out, header, detail::order_view_of_row(c, k, row, code));
  });
}

Decoded<std::size_t> append_fill_push_frame(std::string& out, const tc::TrdHeader& header,
                                            const ResultTable& table, std::size_t row) {
  return detail::guarded<Decoded<std::size_t>>("deal push", [&]() -> Decoded<std::size_t> {
    const detail::Cols c(table, "deal push");
    const detail::FillCols k(c);
    if (row >= table.rows()) c.fail("row " + std::to_string(row) + " is past the table's end");
    // As for orders, this string must live until the frame is written, because the view points
    // into it.
    std::string code;
    return append_fill_push_frame(out, header, detail::fill_view_of_row(c, k, row, code));
  });
}

// A body that does not parse returns parse_push's own error before any table is built. Otherwise
// the result is a table of one row.
Decoded<ResultTable> decode_order_push(std::string_view body) {
  auto rsp = detail::parse_push<pb::trd_update_order::Response>(body, "order push");
  if (!rsp) return Failure{rsp.error()};
  return detail::guarded<Decoded<ResultTable>>("order push", [&]() -> Decoded<ResultTable> {
    ResultTable t(detail::order_names());
    const auto& s2c = rsp->s2c();
    // The environment's name comes from the push's own header, so the row describes the account
    // the push was sent for.
    detail::add_order_row(t, s2c.header(), s2c.order(), detail::env_name(s2c.header().trdenv()));
    return t;
  });
}

Decoded<ResultTable> decode_fill_push(std::string_view body) {
  auto rsp = detail::parse_push<pb::trd_update_order_fill::Response>(body, "deal push");
  if (!rsp) return Failure{rsp.error()};
  return detail::guarded<Decoded<ResultTable>>("deal push", [&]() -> Decoded<ResultTable> {
    ResultTable t(detail::deal_names());
    const auto& s2c = rsp->s2c();
    detail::add_fill_row(t, s2c.header(), s2c.orderfill(), detail::env_name(s2c.header().trdenv()));
    return t;
  });
}

}  // namespace futu::opend
