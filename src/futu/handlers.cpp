#include "futu/handlers.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "futu/wire/codec.hpp"

namespace futu {

namespace {

// An answer whose content is made in place from `args` (no content moved into the pair).
template <std::size_t kIndex, class... Args>
PushResult answer(int ret, Args&&... args) {
  return PushResult(
      std::piecewise_construct, std::forward_as_tuple(ret),
      std::forward_as_tuple(std::in_place_index<kIndex>, std::forward<Args>(args)...));
}

// Parses a pushed table; never throws.
PushResult parse_table_push(PushKind kind, std::string_view rsp_str) noexcept {
  try {
    auto table = wire::decode_push_table(kind, rsp_str);
    if (!table) return answer<0>(RET_ERROR, table.error());
    return answer<1>(RET_OK, std::move(table).value());
  } catch (const std::bad_alloc&) {
    return {RET_ERROR, std::string(wire::push_what(kind)) + ": out of memory"};
  } catch (const std::exception& e) {
    return {RET_ERROR, std::string(wire::push_what(kind)) + ": " + e.what()};
  } catch (...) {
    return {RET_ERROR, std::string(wire::push_what(kind)) + ": unreadable"};
  }
}

}  // namespace

PushResult StockQuoteHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::QUOTE, rsp_str);
}

PushResult TradeOrderHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::ORDER, rsp_str);
}

PushResult TradeDealHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  return parse_table_push(PushKind::DEAL, rsp_str);
}

PushResult OrderBookHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  try {
    auto book = wire::decode_order_book(rsp_str);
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

std::string encode_push(PushKind kind, const ResultTable& table) {
  if (kind == PushKind::ORDER_BOOK) {
    throw std::invalid_argument("an order-book push is not a table");
  }
  std::string out;
  if (wire::Status st = wire::append_table(out, table); !st.ok()) {
    throw std::invalid_argument(std::string(wire::push_what(kind)) + ": " + st.error());
  }
  return out;
}

std::string encode_push(const OrderBookPush& book) {
  std::string out;
  wire::append_order_book(out, book);
  return out;
}

}  // namespace futu

namespace futu {

PushResult CurKlineHandlerBase::on_recv_rsp(std::string_view rsp_str) {
  (void)rsp_str;
  return {RET_ERROR, std::string("K-line push: not decoded yet")};
}

}  // namespace futu
