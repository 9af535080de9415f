// A handler base's parsing of a push body. Whatever the bytes, on_recv_rsp answers: RET_OK with
// content that validates and encodes back to the same content, or RET_ERROR with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"

namespace {

namespace wire = futu::wire;

constexpr futu::PushKind kKind = futu::PushKind::KORVEL_FUZZ_PUSH;

futu::HandlerBase& handler() {
  static futu::StockQuoteHandlerBase quote;
  static futu::OrderBookHandlerBase book;
  static futu::TradeOrderHandlerBase order;
  static futu::TradeDealHandlerBase deal;
  switch (kKind) {
    case futu::PushKind::QUOTE:
      return quote;
    case futu::PushKind::ORDER_BOOK:
      return book;
    case futu::PushKind::ORDER:
      return order;
    case futu::PushKind::DEAL:
      return deal;
  }
  std::abort();
}

std::string encode(const futu::PushContent& content) {
  if (const auto* t = std::get_if<futu::ResultTable>(&content)) return futu::encode_push(kKind, *t);
  return futu::encode_push(std::get<futu::OrderBookPush>(content));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  futu::HandlerBase& h = handler();
  if (h.kind() != kKind) std::abort();
  const futu::PushResult r = h.on_recv_rsp(body);
  if (r.first != futu::RET_OK) {
    const auto* msg = std::get_if<std::string>(&r.second);
    if (r.first != futu::RET_ERROR || msg == nullptr || msg->empty()) std::abort();
    return 0;
  }
  if (const auto* t = std::get_if<futu::ResultTable>(&r.second)) {
    if (!wire::validate_table(*t, wire::push_columns(kKind), wire::push_what(kKind)).ok()) {
      std::abort();
    }
  } else {
    const auto& book = std::get<futu::OrderBookPush>(r.second);
    if (kKind != futu::PushKind::ORDER_BOOK || book.code.empty() ||
        book.Bid.size() > wire::kMaxBookLevels || book.Ask.size() > wire::kMaxBookLevels) {
      std::abort();
    }
  }
  // What was accepted encodes, and decodes to what encodes the same (NaN cells compare by bytes).
  const std::string once = encode(r.second);
  const futu::PushResult again = h.on_recv_rsp(once);
  if (again.first != futu::RET_OK || encode(again.second) != once) std::abort();
  return 0;
}
