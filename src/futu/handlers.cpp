/*
 * Decodes pushed payloads into a return code with content, and encodes tables and order books into
 * such payloads. The on_recv_rsp methods leave the parsing to the opend codec and turn its errors
 * and exceptions into RET_ERROR with a text. The encode_push overloads work the other way and
 * report failure by throwing std::invalid_argument. Trade pushes also need a header, which is
 * derived from the table's single row.
 */
#include "futu/handlers.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "futu/opend/codec.hpp"

namespace futu {

namespace {

// An answer whose content is made in place from `args` (no content moved into the pair).
template <std::size_t kIndex, class... Args>
PushResult answer(int ret, Args&&... args) {
  // kIndex selects the alternative of the content: 0 is an error text, 1 a table and 2 an order
  // book. Piecewise construction builds the code and the content directly inside the pair.
  return PushResult(
      std::piecewise_construct, std::forward_as_tuple(ret),
      std::forward_as_tuple(std::in_place_index<kIndex>, std::forward<Args>(args)...));
}

// Decodes a pushed table (the push's Response body); never throws.
PushResult parse_table_push(PushKind kind, std::string_view rsp_str) noexcept {
  try {
    auto table = opend::decode_push_table(kind, rsp_str);
    // A decoding failure arrives as a value and keeps the codec's own message; the handlers below
    // deal with thrown errors only.
    if (!table) return answer<0>(RET_ERROR, table.error());
    return answer<1>(RET_OK, std::move(table).value());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first for this text
    // to be used.
    return {RET_ERROR, std::string(opend::push_what(kind)) + ": out of memory"};
  } catch (const std::exception& e) {
    return {RET_ERROR, std::string(opend::push_what(kind)) + ": " + e.what()};
  } catch (...) {
    return {RET_ERROR, std::string(opend::push_what(kind)) + ": unreadable"};
  }
}

// The header of a trade push made from a table alone (test doubles): the row's "trd_env" (REAL
// when absent), account 0, the market the code's prefix implies.
opend::pb::trd_common::TrdHeader header_of(const ResultTable& table, std::string_view what) {
  // One header describes one row, so an empty table or several rows are refused before any cell is
  // read.
  if (table.rows() != 1) {
    throw std::invalid_argument(std::string(what) + ": " + std::to_string(table.rows()) +
                                " rows; a trade push carries one");
  }
  TrdEnv env = TrdEnv::REAL;
  if (table.has_column("trd_env")) {
    const Value& v = table.first("trd_env");
    // A value that is not text, or a text that names no environment, also leaves REAL in place.
    if (v.is_text()) env = from_name<TrdEnv>(v.as_text()).value_or(TrdEnv::REAL);
  }
  // Hong Kong is the result for an "HK" prefix, for an unlisted prefix and for a missing or
  // non-text code.
  std::int32_t market = opend::pb::trd_common::TrdMarket_HK;
  if (table.has_column("code") && table.first("code").is_text()) {
    const std::string& code = table.first("code").as_text();
    // "US.AAPL" gives "US". Without a dot, find returns npos and the whole code is taken as the
    // prefix.
    const std::string_view prefix = std::string_view(code).substr(0, code.find('.'));
    if (prefix == "US") market = opend::pb::trd_common::TrdMarket_US;
    // Shanghai and Shenzhen share one trade market, though they are separate markets on the quote
    // side.
    if (prefix == "SH" || prefix == "SZ") market = opend::pb::trd_common::TrdMarket_CN;
    if (prefix == "CC") market = opend::kCryptoMarket;
  }
  return opend::make_trd_header(env, 0, market);
}

std::string value_or_throw(opend::Decoded<std::string>&& body, PushKind kind) {
  // Bridges the two error styles: the codec returns failures, while encode_push throws them with
  // the same message.
  if (!body) throw std::invalid_argument(body.error());
  (void)kind;
  return std::move(body).value();
}

}  // namespace

// The four table handlers differ only in the kind they pass on, which selects the decoder and the
// wording of errors.
PushResult StockQuoteHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::QUOTE, rsp_str);
}

PushResult TradeOrderHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::ORDER, rsp_str);
}

PushResult TradeDealHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::DEAL, rsp_str);
}

PushResult CurKlineHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::CUR_KLINE, rsp_str);
}

PushResult OrderBookHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  // Has its own try block because an order book uses another decoder and goes into alternative 2
  // instead of the table.
  try {
    auto book = opend::decode_order_book_push(rsp_str);
    if (!book) return answer<0>(RET_ERROR, book.error());
    return answer<2>(RET_OK, std::move(book).value());
  } catch (const std::bad_alloc&) {
    return {RET_ERROR, std::string("order-book push: out of memory")};
  } catch (const std::exception& e) {
    return {RET_ERROR, std::string("order-book push: ") + e.what()};
  } catch (...) {
    return {RET_ERROR, std::string("order-book push: unreadable")};
  }
}

// Each kind has its own encoder and its own needs: order and deal tables must have exactly one
// row, K-line tables at least one plus a "k_type" column.
std::string encode_push(PushKind kind, const ResultTable& table) {
  switch (kind) {
    case PushKind::QUOTE:
      return value_or_throw(opend::encode_quote_push(table), kind);
    case PushKind::ORDER:
      return value_or_throw(opend::encode_order_push(header_of(table, "order push"), table), kind);
    case PushKind::DEAL:
      return value_or_throw(opend::encode_fill_push(header_of(table, "deal push"), table), kind);
    case PushKind::CUR_KLINE: {
      // Checked before first() is called, so a missing column or row gets this message.
      if (!table.has_column("k_type") || table.empty()) {
        throw std::invalid_argument("K-line push: needs rows and their \"k_type\" column");
      }
      const Value& k = table.first("k_type");
      // The first row decides the sub-type for the whole table. "K_DAY" becomes SubType::K_DAY; a
      // cell that is not text gives nullopt and is refused below.
      const auto sub = k.is_text() ? from_name<SubType>(k.as_text()) : std::nullopt;
      if (!sub) throw std::invalid_argument("K-line push: \"k_type\" is not a K-line sub-type");
      return value_or_throw(opend::encode_kline_push(table, *sub), kind);
    }
    case PushKind::ORDER_BOOK:
      // Leaves the switch for the throw at the end; order books go through the other overload.
      break;
  }
  throw std::invalid_argument("an order-book push is not a table");
}

std::string encode_push(const OrderBookPush& book) {
  return value_or_throw(opend::encode_order_book_push(book), PushKind::ORDER_BOOK);
}

}  // namespace futu
