// Codec: the answers of trade requests, decoded by the client and encoded by the daemon.
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace tc = pb::trd_common;
using detail::to_ret_table;

// ---- Answers (client side) ---------------------------------------------------------------------

Answer<pb::trd_get_acc_list::S2C> decode_acc_list_answer(std::string_view body) {
  // The typed message goes back as it is, not as a table, so the caller has to test ok() before
  // reading s2c.
  return decode_answer<pb::trd_get_acc_list::Response>(body, "Trd_GetAccList");
}

RetTable decode_funds_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_funds::Response>(body, "Trd_GetFunds");
  // Both the text and a.ret are passed on, so the caller sees the code that decode_answer reported
  // and not the one failure() picks when given only a message.
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // A protobuf getter on an unset submessage returns a default instance. Without this test an
  // answer lacking funds would become a plausible row of zero balances.
  if (!a.s2c.has_funds()) return RetTable::failure("Trd_GetFunds: an answer without funds");
  return to_ret_table(funds_to_table(a.s2c.header(), a.s2c.funds()));
}

RetTable decode_position_list_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_position_list::Response>(body, "Trd_GetPositionList");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // The header goes along because the rows need its market and trading environment, which the
  // positions do not carry. An empty list is no error: it gives a table with columns and zero
  // rows.
  return to_ret_table(positions_to_table(a.s2c.header(), a.s2c.positionlist()));
}

RetTable decode_order_list_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_order_list::Response>(body, "Trd_GetOrderList");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(orders_to_table(a.s2c.header(), a.s2c.orderlist()));
}

RetTable decode_fill_list_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_order_fill_list::Response>(body, "Trd_GetOrderFillList");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(fills_to_table(a.s2c.header(), a.s2c.orderfilllist()));
}

Answer<pb::trd_place_order::S2C> decode_place_order_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_place_order::Response>(body, "Trd_PlaceOrder");
  // An unset orderid would read as 0, which a caller could take for a real ID, so presence is
  // tested and not the value.
  if (a.ok() && !a.s2c.has_orderid()) {
    // The daemon took the order but did not say which: it may well have been placed.
    a.ret = RET_TIMEOUT;
    a.msg =
        "Trd_PlaceOrder: a successful answer without the order's ID; the outcome of the order "
        "is unknown";
  }
  return a;
}

Answer<pb::trd_modify_order::S2C> decode_modify_order_answer(std::string_view body) {
  return decode_answer<pb::trd_modify_order::Response>(body, "Trd_ModifyOrder");
}

// ---- Answers (daemon side) ----------------------------------------------------------------------

Decoded<std::string> encode_funds_answer(const tc::TrdHeader& header, const ResultTable& acc) {
  auto f = table_to_funds(acc);
  // The conversion error becomes this function's failure, and f is read only after the check.
  if (!f) return Failure{f.error()};
  pb::trd_get_funds::S2C s2c;
  *s2c.mutable_header() = header;
  *s2c.mutable_funds() = std::move(f).value();
  return encode_answer<pb::trd_get_funds::Response>(s2c);
}

Decoded<std::string> encode_position_list_answer(const tc::TrdHeader& header,
                                                 const ResultTable& positions) {
  pb::trd_get_position_list::S2C s2c;
  *s2c.mutable_header() = header;
  // Rows are written straight into the local s2c. If one fails, the rows already added are dropped
  // together with s2c, so no partial list is encoded.
  if (Status st = table_to_positions(positions, s2c.mutable_positionlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::trd_get_position_list::Response>(s2c);
}

Decoded<std::string> encode_order_list_answer(const tc::TrdHeader& header,
                                              const ResultTable& orders) {
  pb::trd_get_order_list::S2C s2c;
  *s2c.mutable_header() = header;
  // Same pattern as for positions: encoding is reached only when the whole table has been
  // converted.
  if (Status st = table_to_orders(orders, s2c.mutable_orderlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::trd_get_order_list::Response>(s2c);
}

Decoded<std::string> encode_fill_list_answer(const tc::TrdHeader& header,
                                             const ResultTable& fills) {
  pb::trd_get_order_fill_list::S2C s2c;
  *s2c.mutable_header() = header;
  if (Status st = table_to_fills(fills, s2c.mutable_orderfilllist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::trd_get_order_fill_list::Response>(s2c);
}

// Returns a plain string and not Decoded, as there is no table here whose conversion could fail.
std::string encode_place_order_answer(const tc::TrdHeader& header, std::uint64_t order_id) {
  pb::trd_place_order::S2C s2c;
  *s2c.mutable_header() = header;
  // Setting the field also marks it present, even for 0; decode_place_order_answer relies on that
  // presence to accept the answer as successful.
  s2c.set_orderid(order_id);
  return encode_answer<pb::trd_place_order::Response>(s2c);
}

std::string encode_modify_order_answer(const tc::TrdHeader& header, std::uint64_t order_id) {
  pb::trd_modify_order::S2C s2c;
  *s2c.mutable_header() = header;
  s2c.set_orderid(order_id);
  // The ID is set here too, though decode_modify_order_answer does not insist on it.
  return encode_answer<pb::trd_modify_order::Response>(s2c);
}

}  // namespace futu::opend
