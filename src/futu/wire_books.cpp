// Order books straight between the wire bytes of OrderBookBody and OrderBookPush (see
// wire_reader.hpp for what the reader accepts), in one pass over the body: the checks (a code,
// at most kMaxBookLevels a side) follow the whole body's reading, so that bytes that do not parse
// fail as unparsable whatever else is wrong with them, as with protobuf.
#include <algorithm>
#include <string>

#include "futu/wire/codec.hpp"
#include "wire_reader.hpp"

namespace futu::wire {

using namespace detail;

namespace {

constexpr std::string_view kWhat = "order-book push";

std::string unparsable(std::size_t size) {
  return "order-book push: unparsable body of " + std::to_string(size) + " bytes";
}

// A BookLevel's fields (the last one given of each wins); false when unreadable. A level as
// encoders write it, price, volume and orders once each and in that order, is read by straight
// code; any other layout by the loop over its fields, which reads (and judges) every layout.
[[gnu::always_inline]] inline bool read_level(std::string_view bytes,
                                              OrderBookPush::Level& l) noexcept {
  {
    Reader r(bytes);
    std::uint32_t tag = 0;
    std::uint64_t price = 0, volume = 0, orders = 0;
    if (r.tag(tag) && tag == (1 << 3 | I64) && r.value(I64, price) && r.tag(tag) &&
        tag == (2 << 3 | VARINT) && r.value(VARINT, volume) && r.tag(tag) &&
        tag == (3 << 3 | VARINT) && r.value(VARINT, orders) && r.done()) {
      l.price = double_of(price);
      l.volume = static_cast<std::int64_t>(volume);
      l.orders = static_cast<std::int64_t>(orders);
      return true;
    }
  }
  Reader r(bytes);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.tag == (1 << 3 | I64)) {
      l.price = double_of(f.value);
    } else if (f.tag == (2 << 3 | VARINT)) {
      l.volume = static_cast<std::int64_t>(f.value);
    } else if (f.tag == (3 << 3 | VARINT)) {
      l.orders = static_cast<std::int64_t>(f.value);
    }
  }
  return true;
}

std::size_t level_size(const OrderBookPush::Level& l) noexcept {
  std::size_t n = 0;
  if (bits_of(l.price) != 0) n += 9;
  if (l.volume != 0) n += 1 + varint_size(static_cast<std::uint64_t>(l.volume));
  if (l.orders != 0) n += 1 + varint_size(static_cast<std::uint64_t>(l.orders));
  return n;
}

std::size_t book_size(const OrderBookPush& b) noexcept {
  std::size_t n = 0;
  if (!b.code.empty()) n += len_field_size(1, b.code.size());
  if (!b.svr_recv_time_bid.empty()) n += len_field_size(2, b.svr_recv_time_bid.size());
  if (!b.svr_recv_time_ask.empty()) n += len_field_size(3, b.svr_recv_time_ask.size());
  for (const auto& l : b.Bid) n += len_field_size(4, level_size(l));
  for (const auto& l : b.Ask) n += len_field_size(5, level_size(l));
  return n;
}

void write_book(Writer& w, const OrderBookPush& b) noexcept {
  if (!b.code.empty()) w.len_field(1, b.code);
  if (!b.svr_recv_time_bid.empty()) w.len_field(2, b.svr_recv_time_bid);
  if (!b.svr_recv_time_ask.empty()) w.len_field(3, b.svr_recv_time_ask);
  const auto write_side = [&w](std::uint32_t field, const std::vector<OrderBookPush::Level>& side) {
    for (const auto& l : side) {
      w.tag(field, LEN);
      w.varint(level_size(l));
      if (bits_of(l.price) != 0) {
        w.tag(1, I64);
        w.fixed64(bits_of(l.price));
      }
      if (l.volume != 0) {
        w.tag(2, VARINT);
        w.varint(static_cast<std::uint64_t>(l.volume));
      }
      if (l.orders != 0) {
        w.tag(3, VARINT);
        w.varint(static_cast<std::uint64_t>(l.orders));
      }
    }
  };
  write_side(4, b.Bid);
  write_side(5, b.Ask);
}

}  // namespace

Decoded<OrderBookPush> decode_order_book(std::string_view body) {
  if (body.size() > kMaxFrameSize) return Failure{unparsable(body.size())};
  // Sides as long as the last book's were, when the bytes can hold them (a level takes at least
  // two bytes); past kMaxBookLevels a side's levels are counted, not kept.
  thread_local std::size_t last_bids = 0, last_asks = 0;
  OrderBookPush out;
  out.Bid.reserve(std::min(last_bids, body.size() / 2));
  out.Ask.reserve(std::min(last_asks, body.size() / 2));
  std::string_view code, bid_time, ask_time;
  std::size_t bids = 0, asks = 0;
  Reader r(body);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return Failure{unparsable(body.size())};
    if (f.type() != LEN) continue;
    switch (f.number()) {
      case 1:
        code = f.bytes;
        break;
      case 2:
        bid_time = f.bytes;
        break;
      case 3:
        ask_time = f.bytes;
        break;
      case 4:
      case 5: {
        OrderBookPush::Level level;
        if (!read_level(f.bytes, level)) return Failure{unparsable(body.size())};
        const bool bid = f.number() == 4;
        if (++(bid ? bids : asks) <= kMaxBookLevels) (bid ? out.Bid : out.Ask).push_back(level);
        break;
      }
      default:
        break;
    }
  }
  if (code.empty()) return Failure{std::string(kWhat) + ": empty code"};
  for (const auto& [side, n] : {std::pair{"bid", bids}, std::pair{"ask", asks}}) {
    if (n > kMaxBookLevels) {
      return Failure{std::string(kWhat) + ": " + std::to_string(n) + " " + side +
                     " levels exceed the limit of " + std::to_string(kMaxBookLevels)};
    }
  }
  last_bids = bids;
  last_asks = asks;
  out.code = code;
  out.svr_recv_time_bid = bid_time;
  out.svr_recv_time_ask = ask_time;
  return out;
}

Decoded<OrderBookPush> decode_order_book(const OrderBookBody& body) {
  return decode_order_book(body.SerializeAsString());
}

OrderBookBody to_wire(const OrderBookPush& book) {
  OrderBookBody m;
  m.set_code(book.code);
  m.set_svr_recv_time_bid(book.svr_recv_time_bid);
  m.set_svr_recv_time_ask(book.svr_recv_time_ask);
  m.mutable_bid()->Reserve(static_cast<int>(book.Bid.size()));
  for (const auto& l : book.Bid) {
    BookLevel* b = m.add_bid();
    b->set_price(l.price);
    b->set_volume(l.volume);
    b->set_orders(l.orders);
  }
  m.mutable_ask()->Reserve(static_cast<int>(book.Ask.size()));
  for (const auto& l : book.Ask) {
    BookLevel* a = m.add_ask();
    a->set_price(l.price);
    a->set_volume(l.volume);
    a->set_orders(l.orders);
  }
  return m;
}

void append_order_book(std::string& out, const OrderBookPush& book) {
  const std::size_t start = out.size();
  out.resize(start + book_size(book));
  Writer w(out.data() + start);
  write_book(w, book);
}

Status append_push_frame(std::string& out, std::uint64_t seq, const OrderBookPush& book) {
  const PushEnvelope e = push_envelope(PUSH_ORDER_BOOK, seq, book_size(book));
  if (e.frame > kMaxFrameSize) return Failure{frame_too_large_message(e.frame, kMaxFrameSize)};
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize + e.frame);
  Writer w(out.data() + start);
  write_push_envelope(w, e);
  write_book(w, book);
  return {};
}

}  // namespace futu::wire
