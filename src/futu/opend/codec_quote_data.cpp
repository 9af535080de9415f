// Codec: quote data between messages and tables (quotes, K-lines, static info) or order books.
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace qc = pb::qot_common;
using detail::Cols;
using detail::guarded;
using detail::names_of;
using google::protobuf::RepeatedPtrField;

namespace {

// "2024-05-02 10:00:01.500" -> {"2024-05-02", "10:00:01.500"}.
std::pair<std::string_view, std::string_view> split_time(std::string_view t) {
  // Only the first space splits. Without one the whole text counts as the date: "2024-05-02" gives
  // {"2024-05-02", ""}. Both parts are views into t's characters and must not outlive them.
  const std::size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return {t, {}};
  return {t.substr(0, sp), t.substr(sp + 1)};
}

}  // namespace

Decoded<ResultTable> quotes_to_table(const RepeatedPtrField<qc::BasicQot>& quotes) {
  return guarded<Decoded<ResultTable>>("quotes", [&]() -> Decoded<ResultTable> {
    // Built on the first call and shared by all later ones; initialisation of a function's static
    // is thread-safe.
    static const std::vector<std::string> kNames = names_of(kQuoteColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(quotes.size()));
    for (const qc::BasicQot& q : quotes) {
      // The views point into q's own string, which stays in place while the row is built.
      const auto [date, time] = split_time(q.updatetime());
      // Cells are matched to columns by position, so this order must follow kQuoteColumns; a
      // change in one needs the same change in the other. A quote without a status is shown as
      // "NORMAL".
      t.add_row({Value(prefixed_code(q.security())), Value(date), Value(time), Value(q.curprice()),
                 Value(q.openprice()), Value(q.highprice()), Value(q.lowprice()),
                 Value(q.lastcloseprice()), Value(static_cast<long long>(q.volume())),
                 Value(q.turnover()), Value(q.turnoverrate()), Value(q.amplitude()),
                 Value(q.issuspended()), Value(q.pricespread()),
                 Value(q.has_secstatus() ? sec_status_name(q.secstatus()) : "NORMAL")});
    }
    return t;
  });
}

// Appends one message per row to whatever out already holds. On failure the rows added so far stay
// in out, so the caller must discard it.
Status table_to_quotes(const ResultTable& table, RepeatedPtrField<qc::BasicQot>* out) {
  return guarded<Status>("quotes", [&]() -> Status {
    const Cols c(table, "quotes");
    // Columns are found by name once, before the loop, so the table may hold them in another order
    // than quotes_to_table writes.
    const std::size_t code = c.need("code"), date = c.need("data_date"), time = c.need("data_time"),
                      last = c.need("last_price"), open = c.need("open_price"),
                      high = c.need("high_price"), low = c.need("low_price"),
                      prev = c.need("prev_close_price"), vol = c.need("volume"),
                      turnover = c.need("turnover"), rate = c.need("turnover_rate"),
                      amp = c.need("amplitude"), susp = c.need("suspension"),
                      spread = c.need("price_spread"), status = c.need("sec_status");
    // Optional because quotes_to_table puts no listing date in its rows; without the column the
    // wire field is set to an empty string.
    const auto listing = c.opt("listing_date");
    out->Reserve(out->size() + static_cast<int>(table.rows()));
    for (std::size_t r = 0; r < table.rows(); ++r) {
      auto s = to_security(c.s(r, code));
      // The code below relies on c.fail not returning, since it takes the value of s without
      // another check. Rows are counted from 0 in the message.
      if (!s) c.fail("row " + std::to_string(r) + ": " + s.error());
      qc::BasicQot* q = out->Add();
      *q->mutable_security() = std::move(s).value();
      q->set_issuspended(c.b(r, susp));
      q->set_listtime(listing ? c.s(r, *listing) : std::string());
      q->set_pricespread(c.f(r, spread));
      const std::string& d = c.s(r, date);
      const std::string& tm = c.s(r, time);
      // The reverse of split_time: "2024-05-02" and "10:00:01.500" are joined by one space, while
      // an empty time leaves the date alone with no trailing space.
      q->set_updatetime(tm.empty() ? d : d + " " + tm);
      q->set_highprice(c.f(r, high));
      q->set_openprice(c.f(r, open));
      q->set_lowprice(c.f(r, low));
      q->set_curprice(c.f(r, last));
      q->set_lastcloseprice(c.f(r, prev));
      q->set_volume(c.i(r, vol));
      q->set_turnover(c.f(r, turnover));
      q->set_turnoverrate(c.f(r, rate));
      q->set_amplitude(c.f(r, amp));
      q->set_secstatus(sec_status_from_name(c.s(r, status)));
    }
    return {};
  });
}

Decoded<ResultTable> klines_to_table(const qc::Security& security,
                                     const RepeatedPtrField<qc::KLine>& bars) {
  return guarded<Decoded<ResultTable>>("bars", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kKlineColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(bars.size()));
    // One message carries bars of one security, so its code is formed once and repeated in each
    // row.
    const std::string code = prefixed_code(security);
    for (const qc::KLine& k : bars) {
      // The order follows kKlineColumns, with close directly after open and before high and low.
      // The wire's change rate and blank mark get no cell here.
      t.add_row({Value(code), Value(k.time()), Value(k.openprice()), Value(k.closeprice()),
                 Value(k.highprice()), Value(k.lowprice()),
                 Value(static_cast<long long>(k.volume())), Value(k.turnover()), Value(k.pe()),
                 Value(k.turnoverrate()), Value(k.lastcloseprice())});
    }
    return t;
  });
}

// Writes the bars of a single security. The code argument decides which one; when it is empty, the
// first row does. On failure security and out may be partly filled, so the caller must drop them.
Status table_to_klines(const ResultTable& table, qc::Security* security,
                       RepeatedPtrField<qc::KLine>* out, std::string_view code) {
  return guarded<Status>("bars", [&]() -> Status {
    const Cols c(table, "bars");
    const std::size_t code_c = c.need("code"), time = c.need("time_key"), open = c.need("open"),
                      close = c.need("close"), high = c.need("high"), low = c.need("low"),
                      vol = c.need("volume"), turnover = c.need("turnover"),
                      pe = c.need("pe_ratio"), rate = c.need("turnover_rate"),
                      last = c.need("last_close");
    const auto change = c.opt("change_rate");
    std::string first(code);
    if (first.empty()) {
      // With neither a code nor a row there is nothing to name the security, and reading row 0
      // below would go past the end of the table.
      if (table.rows() == 0) c.fail("an empty table needs the security's code");
      first = c.s(0, code_c);
    }
    auto s = to_security(first);
    // No row number in this message, as the code may have come from the argument.
    if (!s) c.fail(s.error());
    *security = std::move(s).value();
    out->Reserve(out->size() + static_cast<int>(table.rows()));
    for (std::size_t r = 0; r < table.rows(); ++r) {
      // The comparison is by text, so a row must spell the code exactly as first does. Row 0 is
      // checked as well, which matters when the code came from the argument.
      if (c.s(r, code_c) != first) {
        c.fail("row " + std::to_string(r) + " is of " + quoted(c.s(r, code_c)) + ", not " +
               quoted(first) + " (one security per message)");
      }
      qc::KLine* k = out->Add();
      k->set_time(c.s(r, time));
      // The table has no column for blank bars, so every row goes out as a bar with data.
      k->set_isblank(false);
      k->set_highprice(c.f(r, high));
      k->set_openprice(c.f(r, open));
      k->set_lowprice(c.f(r, low));
      k->set_closeprice(c.f(r, close));
      k->set_lastcloseprice(c.f(r, last));
      k->set_volume(c.i(r, vol));
      k->set_turnover(c.f(r, turnover));
      k->set_turnoverrate(c.f(r, rate));
      k->set_pe(c.f(r, pe));
      // A change_rate column wins when the table has one. Otherwise the rate is worked out from
      // the row's close and last_close, so a table made by klines_to_table can be encoded too.
      k->set_changerate(change ? c.f(r, *change) : kline_change_rate(c.f(r, close), c.f(r, last)));
    }
    return {};
  });
}

Decoded<ResultTable> capital_distribution_to_table(
    const pb::qot_get_capital_distribution::S2C& s2c) {
  return guarded<Decoded<ResultTable>>("capital distribution", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kCapitalDistributionColumns);
    ResultTable t(kNames);
    // The two 0.0 cells stand for the super orders in and out, which the message does not tell
    // apart from the big ones. Cells must follow the order of kCapitalDistributionColumns.
    t.add_row({Value(0.0), Value(s2c.capitalinbig()), Value(s2c.capitalinmid()),
               Value(s2c.capitalinsmall()), Value(0.0), Value(s2c.capitaloutbig()),
               Value(s2c.capitaloutmid()), Value(s2c.capitaloutsmall()), Value(s2c.updatetime())});
    return t;
  });
}

Decoded<pb::qot_get_capital_distribution::S2C> table_to_capital_distribution(
    const ResultTable& table) {
  using R = Decoded<pb::qot_get_capital_distribution::S2C>;
  return guarded<R>("capital distribution", [&]() -> R {
    const Cols c(table, "capital distribution");
    // The message has room for one set of figures, so an empty table is refused just like one with
    // several rows.
    if (table.rows() != 1) c.fail(std::to_string(table.rows()) + " rows, expected 1");
    pb::qot_get_capital_distribution::S2C s;
    // The wire has no class above "big": super orders are counted among the big ones.
    auto super = [&](std::string_view name) {
      // A table without the super columns is accepted, and the missing amount counts as 0.
      const auto i = c.opt(name);
      return i ? c.f(0, *i) : 0.0;
    };
    // With 5 in super and 10 in big the wire carries 15, and decoding gives back 0 and 15: the
    // split is lost but the sum is kept.
    s.set_capitalinbig(super("capital_in_super") + c.f(0, c.need("capital_in_big")));
    s.set_capitalinmid(c.f(0, c.need("capital_in_mid")));
    s.set_capitalinsmall(c.f(0, c.need("capital_in_small")));
    s.set_capitaloutbig(super("capital_out_super") + c.f(0, c.need("capital_out_big")));
    s.set_capitaloutmid(c.f(0, c.need("capital_out_mid")));
    s.set_capitaloutsmall(c.f(0, c.need("capital_out_small")));
    s.set_updatetime(c.s(0, c.need("update_time")));
    return s;
  });
}

Decoded<ResultTable> static_info_to_table(const RepeatedPtrField<qc::SecurityStaticInfo>& infos) {
  return guarded<Decoded<ResultTable>>("static info", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kStaticInfoColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(infos.size()));
    for (const qc::SecurityStaticInfo& i : infos) {
      // Only the basic part of each entry is read; the rest of the message does not reach the
      // table.
      const qc::SecurityStaticBasic& b = i.basic();
      // Cells follow the order of kStaticInfoColumns. An entry that does not say whether it is
      // delisted counts as not delisted.
      t.add_row({Value(prefixed_code(b.security())), Value(b.name()), Value(b.lotsize()),
                 Value(security_type_name(b.sectype())), Value(static_cast<long long>(b.id())),
                 Value(b.listtime()), Value(b.has_delisting() && b.delisting())});
    }
    return t;
  });
}

Status table_to_static_info(const ResultTable& table,
                            RepeatedPtrField<qc::SecurityStaticInfo>* out) {
  return guarded<Status>("static info", [&]() -> Status {
    const Cols c(table, "static info");
    const std::size_t code = c.need("code"), name = c.need("name"), lot = c.need("lot_size"),
                      type = c.need("stock_type"), id = c.need("stock_id"),
                      listing = c.need("listing_date"), delisting = c.need("delisting");
    for (std::size_t r = 0; r < table.rows(); ++r) {
      auto s = to_security(c.s(r, code));
      if (!s) c.fail("row " + std::to_string(r) + ": " + s.error());
      const std::int64_t lot_size = c.i(r, lot);
      // The table gives 64 bits and the wire takes 32, so the range is checked before the cast
      // below: 2147483647 passes, 2147483648 is refused. Zero is allowed. The check also comes
      // before out->Add(), so a refused row leaves no entry behind.
      if (lot_size < 0 || lot_size > 0x7fffffff) {
        c.fail("row " + std::to_string(r) + ": lot_size " + std::to_string(lot_size) +
               " is out of range");
      }
      qc::SecurityStaticBasic* b = out->Add()->mutable_basic();
      *b->mutable_security() = std::move(s).value();
      b->set_id(c.i(r, id));
      b->set_lotsize(static_cast<std::int32_t>(lot_size));
      // Turns the name back into the wire's type, the counterpart of security_type_name in
      // static_info_to_table.
      b->set_sectype(security_type_from_name(c.s(r, type)));
      b->set_name(c.s(r, name));
      b->set_listtime(c.s(r, listing));
      b->set_delisting(c.b(r, delisting));
    }
    return {};
  });
}

// Shared by the two overloads below, whose messages differ in type but carry the same five parts.
Decoded<OrderBookPush> order_book_from_wire(const qc::Security& security,
                                            const RepeatedPtrField<qc::OrderBook>& asks,
                                            const RepeatedPtrField<qc::OrderBook>& bids,
                                            const std::string& svr_recv_time_bid,
                                            const std::string& svr_recv_time_ask) {
  // Checked before anything is reserved or copied, so an oversized book costs no memory for
  // levels. Exactly kMaxOrderBookLevels on a side still passes, and one side over the limit
  // refuses the whole book.
  if (static_cast<std::size_t>(asks.size()) > kMaxOrderBookLevels ||
      static_cast<std::size_t>(bids.size()) > kMaxOrderBookLevels) {
    return Failure{"order book: " + std::to_string(asks.size()) + " ask and " +
                   std::to_string(bids.size()) + " bid levels, more than " +
                   std::to_string(kMaxOrderBookLevels) + " per side"};
  }
  OrderBookPush book;
  book.code = prefixed_code(security);
  book.svr_recv_time_bid = svr_recv_time_bid;
  book.svr_recv_time_ask = svr_recv_time_ask;
  book.Ask.reserve(static_cast<std::size_t>(asks.size()));
  // Levels keep the order of the message; nothing is sorted here. The braces fill a Level by
  // position: price, volume, number of orders.
  for (const qc::OrderBook& l : asks) book.Ask.push_back({l.price(), l.volume(), l.oredercount()});
  book.Bid.reserve(static_cast<std::size_t>(bids.size()));
  for (const qc::OrderBook& l : bids) book.Bid.push_back({l.price(), l.volume(), l.oredercount()});
  return book;
}

// For the answer to an order book request.
Decoded<OrderBookPush> order_book_from_wire(const pb::qot_get_order_book::S2C& s2c) {
  return order_book_from_wire(s2c.security(), s2c.orderbookasklist(), s2c.orderbookbidlist(),
                              s2c.svrrecvtimebid(), s2c.svrrecvtimeask());
}

// For a pushed book, the same message type that order_book_to_wire produces.
Decoded<OrderBookPush> order_book_from_wire(const pb::qot_update_order_book::S2C& s2c) {
  return order_book_from_wire(s2c.security(), s2c.orderbookasklist(), s2c.orderbookbidlist(),
                              s2c.svrrecvtimebid(), s2c.svrrecvtimeask());
}

// The reverse of order_book_from_wire, with the same limit per side, so a book that is too deep is
// refused here before it is sent. The first failure ends the work and no partial message is
// returned.
Decoded<pb::qot_update_order_book::S2C> order_book_to_wire(const OrderBookPush& book) {
  auto s = to_security(book.code);
  if (!s) return Failure{"order book: " + s.error()};
  if (book.Ask.size() > kMaxOrderBookLevels || book.Bid.size() > kMaxOrderBookLevels) {
    return Failure{"order book: more than " + std::to_string(kMaxOrderBookLevels) +
                   " levels on a side"};
  }
  pb::qot_update_order_book::S2C s2c;
  *s2c.mutable_security() = std::move(s).value();
  auto put = [](RepeatedPtrField<qc::OrderBook>* side,
                const std::vector<OrderBookPush::Level>& ls) -> bool {
    side->Reserve(static_cast<int>(ls.size()));
    for (const auto& l : ls) {
      // The count of orders is wider in the book than on the wire, so a value outside 32 bits
      // stops the side instead of being cut by the cast below. Levels already added do not matter,
      // as the caller of put then drops the whole message.
      if (l.orders < INT32_MIN || l.orders > INT32_MAX) return false;
      qc::OrderBook* o = side->Add();
      o->set_price(l.price);
      o->set_volume(l.volume);
      o->set_oredercount(static_cast<std::int32_t>(l.orders));
    }
    return true;
  };
  // Asks go first, and bids are not tried once the asks have failed.
  if (!put(s2c.mutable_orderbookasklist(), book.Ask) ||
      !put(s2c.mutable_orderbookbidlist(), book.Bid)) {
    return Failure{"order book: a level's number of orders does not fit 32 bits"};
  }
  // An empty time is left unset rather than written as empty text; encode_order_book_answer relies
  // on this when it tests the has_ flags.
  if (!book.svr_recv_time_bid.empty()) s2c.set_svrrecvtimebid(book.svr_recv_time_bid);
  if (!book.svr_recv_time_ask.empty()) s2c.set_svrrecvtimeask(book.svr_recv_time_ask);
  return s2c;
}

}  // namespace futu::opend
