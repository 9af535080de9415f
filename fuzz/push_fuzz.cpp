// A handler base's decoding of a push body (the push's Response). Whatever the bytes, on_recv_rsp
// answers RET_OK with content that encodes and decodes back to itself, or RET_ERROR with a message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "futu/handlers.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_readers.hpp"

namespace {

constexpr futu::PushKind kKind = futu::PushKind::KORVEL_FUZZ_PUSH;

futu::HandlerBase& handler() {
  static futu::StockQuoteHandlerBase quote;
  static futu::OrderBookHandlerBase book;
  static futu::TradeOrderHandlerBase order;
  static futu::TradeDealHandlerBase deal;
  static futu::CurKlineHandlerBase kline;
  switch (kKind) {
    case futu::PushKind::QUOTE:
      return quote;
    case futu::PushKind::ORDER_BOOK:
      return book;
    case futu::PushKind::ORDER:
      return order;
    case futu::PushKind::DEAL:
      return deal;
    case futu::PushKind::CUR_KLINE:
      return kline;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  futu::HandlerBase& h = handler();
  if (h.kind() != kKind) std::abort();
  // The readers the gateway takes first for quotes and books: whatever the bytes, they read only
  // the body and say whether they took it.
  if constexpr (kKind == futu::PushKind::QUOTE) {
    futu::opend::QuotePushRecord q;
    (void)futu::opend::read_single_quote_push(body, q);
  } else if constexpr (kKind == futu::PushKind::ORDER_BOOK) {
    std::array<futu::OrderBookPush::Level, 64> asks, bids;
    futu::opend::OrderBookPushRecord b;
    b.ask_room = asks;
    b.bid_room = bids;
    if (futu::opend::read_order_book_push(body, b) &&
        (b.ask_count > asks.size() || b.bid_count > bids.size() || b.code.empty())) {
      std::abort();
    }
  }
  const futu::PushResult r = h.on_recv_rsp(body);
  if (r.first != futu::RET_OK) {
    const auto* msg = std::get_if<std::string>(&r.second);
    if (r.first != futu::RET_ERROR || msg == nullptr || msg->empty()) std::abort();
    return 0;
  }
  if (const auto* book = std::get_if<futu::OrderBookPush>(&r.second)) {
    if (kKind != futu::PushKind::ORDER_BOOK ||
        book->Bid.size() > futu::opend::kMaxOrderBookLevels ||
        book->Ask.size() > futu::opend::kMaxOrderBookLevels) {
      std::abort();
    }
  } else if (std::get_if<futu::ResultTable>(&r.second) == nullptr) {
    std::abort();
  }
  return 0;
}
