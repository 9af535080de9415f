// Codec: pushes by kind (the table a push decodes to, its name, its protocol).
#include <optional>
#include <string>

#include "futu/opend/codec.hpp"

namespace futu::opend {

// Ties each push kind to its table decoder, its label and its protocol id, and finds the kind
// again from an id. push_proto and push_kind_of mirror each other, so a new kind needs a case in
// both, besides the label and decoder switches. An order book does not decode to a ResultTable, so
// decode_push_table answers it with a Failure.
Decoded<ResultTable> decode_push_table(PushKind kind, std::string_view body) {
  switch (kind) {
    case PushKind::QUOTE:
      return decode_quote_push(body);
    case PushKind::ORDER:
      return decode_order_push(body);
    case PushKind::DEAL:
      return decode_fill_push(body);
    case PushKind::CUR_KLINE:
      return decode_kline_push(body);
    case PushKind::ORDER_BOOK:
      break;
  }
  return Failure{std::string(push_what(kind)) + ": not a table push"};
}

std::string_view push_what(PushKind kind) noexcept {
  switch (kind) {
    case PushKind::QUOTE:
      return "quote push";
    case PushKind::ORDER_BOOK:
      return "order-book push";
    case PushKind::ORDER:
      return "order push";
    case PushKind::DEAL:
      return "deal push";
    case PushKind::CUR_KLINE:
      return "K-line push";
  }
  // Reached by a value that no case names, so error texts still get a label.
  return "push";
}

ProtoId push_proto(PushKind kind) noexcept {
  switch (kind) {
    case PushKind::QUOTE:
      return ProtoId::Qot_UpdateBasicQot;
    case PushKind::ORDER_BOOK:
      return ProtoId::Qot_UpdateOrderBook;
    case PushKind::ORDER:
      return ProtoId::Trd_UpdateOrder;
    case PushKind::DEAL:
      return ProtoId::Trd_UpdateOrderFill;
    case PushKind::CUR_KLINE:
      return ProtoId::Qot_UpdateKL;
  }
  // This fallback does not round-trip: push_kind_of has no case for Notify and returns nullopt.
  return ProtoId::Notify;
}

std::optional<PushKind> push_kind_of(std::uint32_t proto_id) noexcept {
  switch (static_cast<ProtoId>(proto_id)) {
    case ProtoId::Qot_UpdateBasicQot:
      return PushKind::QUOTE;
    case ProtoId::Qot_UpdateOrderBook:
      return PushKind::ORDER_BOOK;
    case ProtoId::Trd_UpdateOrder:
      return PushKind::ORDER;
    case ProtoId::Trd_UpdateOrderFill:
      return PushKind::DEAL;
    case ProtoId::Qot_UpdateKL:
      return PushKind::CUR_KLINE;
    default:
      return std::nullopt;
  }
}

}  // namespace futu::opend
