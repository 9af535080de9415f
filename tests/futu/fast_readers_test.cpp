// The hot-push readers against the general decoders on the same bytes: every body a reader takes,
// the general decoder reads without fault to the same values; the usual shapes (the daemon's
// writers, protobuf's serialisation, reordered fields, unknown fields) are taken; the shapes left
// to the general path (a repeated field, another wire type, two quotes, a failed retType, a
// missing required field) are not; and no mutation of a body makes a reader take what the general
// decoder refuses or reads otherwise.
#include "futu/opend/fast_readers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_writers.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/qot_request_history_kl.pb.h"

namespace {

namespace opend = futu::opend;
using futu::OrderBookPush;

// ---- A small protobuf encoder for hand-made shapes ----------------------------------------------

std::string varint(std::uint64_t v) {
  std::string out;
  // Seven bits go out at a time, lowest first, with the top bit set while more follow. 300 becomes
  // AC 02; zero skips the loop and still yields one byte.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
// The tag is the field number shifted left by three, with wire type 0 in the low bits: field 1
// gives 08. From field 16 on the tag itself takes two bytes.
std::string vfield(int f, std::uint64_t v) {
  return varint(static_cast<std::uint64_t>(f) << 3) + varint(v);
}
// Wire type 1: eight bytes, lowest first. Shifting the bits out rather than copying memory gives
// that order on any host.
std::string dfield(int f, double d) {
  std::string out = varint(static_cast<std::uint64_t>(f) << 3 | 1);
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}
// Wire type 2 serves strings and nested messages alike, so calls can be nested to build a message
// inside a message.
std::string lfield(int f, const std::string& s) {
  return varint(static_cast<std::uint64_t>(f) << 3 | 2) + varint(s.size()) + s;
}

// BasicQot fields, one string each, in field order; a test reorders, repeats or drops them.
std::vector<std::string> basic_qot_fields(const std::string& code, const std::string& time) {
  // Index i holds field i + 1, which the tests rely on when they drop or insert by index: index 4
  // is the update time, field 5.
  return {lfield(1, vfield(1, 1) + lfield(2, code)),
          vfield(2, 0),
          lfield(3, ""),
          dfield(4, 0.2),
          lfield(5, time),
          dfield(6, 352.4),
          dfield(7, 349.0),
          dfield(8, 348.2),
          dfield(9, 350.6),
          dfield(10, 347.8),
          vfield(11, 1234567),
          dfield(12, 4.3e8),
          dfield(13, 0.12),
          dfield(14, 1.2)};
}
// Protobuf fields carry their own tags and lengths, so plain concatenation in whatever order still
// makes a message.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}
// Field 1 is the retType and field 4 the S2C, whose field 1 is the quote. A non-zero ret_type
// makes a failed answer with the quote still in it.
std::string quote_body(const std::string& basic_qot, std::uint64_t ret_type = 0) {
  return vfield(1, ret_type) + lfield(4, lfield(1, basic_qot));
}

// The general decoder's reading of `body` matches the fast reader's record.
void expect_same_quote(const std::string& body, const opend::QuotePushRecord& q) {
  // The ASSERTs here leave only this helper, not the calling test, so a caller that loops has to
  // look at HasFailure itself.
  const auto t = opend::decode_quote_push(body);
  ASSERT_TRUE(t.ok()) << "the fast reader took a body the general decoder refuses: " << t.error();
  ASSERT_EQ(t->rows(), 1u);
  const auto cell = [&](const char* name) -> const futu::Value& {
    return t->at(0, t->column_index(name));
  };
  EXPECT_EQ(cell("code").as_text(), opend::prefixed_code(q.market, q.code));
  const std::string& date = cell("data_date").as_text();
  const std::string& time = cell("data_time").as_text();
  // The decoder splits the update time into two columns while the record keeps the one string.
  // Joining them with a space restores it; a time without a second part is left wholly in the date
  // column.
  EXPECT_EQ(time.empty() ? date : date + " " + time, q.update_time);
  // Compares bits, not values: a mutated price may be a NaN, which would differ from itself under
  // ==, and 0.0 must not pass for -0.0.
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  EXPECT_TRUE(same(cell("last_price").as_double(), q.cur_price));
  EXPECT_TRUE(same(cell("open_price").as_double(), q.open_price));
  EXPECT_TRUE(same(cell("high_price").as_double(), q.high_price));
  EXPECT_TRUE(same(cell("low_price").as_double(), q.low_price));
  EXPECT_TRUE(same(cell("prev_close_price").as_double(), q.last_close_price));
  EXPECT_TRUE(same(cell("turnover").as_double(), q.turnover));
  EXPECT_TRUE(same(cell("turnover_rate").as_double(), q.turnover_rate));
  EXPECT_TRUE(same(cell("amplitude").as_double(), q.amplitude));
  EXPECT_TRUE(same(cell("price_spread").as_double(), q.price_spread));
  EXPECT_EQ(cell("volume").as_int(), q.volume);
  EXPECT_EQ(cell("suspension").as_bool(), q.is_suspended);
  // A body without the status field leaves has_sec_status false, and the decoder's table then
  // shows "NORMAL".
  EXPECT_EQ(cell("sec_status").as_text(),
            q.has_sec_status ? std::string(opend::sec_status_name(q.sec_status)) : "NORMAL");
}

// The writer appends a whole frame to an empty string, so cutting kHeaderSize bytes from the front
// leaves the body that the readers take.
std::string daemon_quote_body(const opend::QuoteView& v) {
  std::string frame;
  opend::append_quote_push_frame(frame, v);
  return frame.substr(opend::kHeaderSize);
}

TEST(FastQuoteReader, TakesTheUsualShapesAndReadsThemAsTheGeneralDecoder) {
  const opend::QuoteView view{"HK.00700", "2024-03-01", "10:15:01.250", 350.6,   349.0,
                              352.4,      348.2,        347.8,          1234567, 4.3e8,
                              0.12,       1.2,          true,           0.2,     "SUSPENDED"};
  std::vector<std::string> fields = basic_qot_fields("00700", "2024-03-01 10:15:01");
  std::vector<std::string> reversed(fields.rbegin(), fields.rend());
  std::vector<std::string> with_unknown = fields;
  // Lands between fields 3 and 4, with one unknown field each of the varint, length-delimited and
  // 64-bit wire types, so the reader has to skip by wire type and then go on with known fields.
  with_unknown.insert(with_unknown.begin() + 3, vfield(40, 7) + lfield(41, "x") + dfield(42, 1));
  std::vector<std::string> with_optionals = fields;
  with_optionals.push_back(vfield(15, 1) + dfield(17, 1.0) + dfield(18, 2.0) + vfield(21, 9));

  futu::ResultTable table(std::vector<std::string>{});
  {
    std::vector<std::string> names;
    for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
    table = futu::ResultTable(names);
    // Cells go in by position, so this row must follow the order of kQuoteColumns, from which the
    // names were just taken.
    table.add_row({"US.AAPL", "2024-03-01", "09:30:00", 1.5, 1.0, 2.0, 0.5, 1.25, 10LL, 100.0, 0.01,
                   0.2, false, 0.01, "NORMAL"});
  }
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"the daemon's writer", daemon_quote_body(view)},
      {"the codec's encoder", opend::encode_quote_push(table).value()},
      {"fields in field order", quote_body(joined(fields))},
      {"fields in reverse order", quote_body(joined(reversed))},
      {"unknown fields", quote_body(joined(with_unknown))},
      {"optional fields", quote_body(joined(with_optionals))},
      {"some optional fields", quote_body(joined(fields) + dfield(17, 1.0) + vfield(21, 3))},
      {"retMsg and errCode",
       vfield(1, 0) + lfield(2, "ok") + vfield(3, 0) + lfield(4, lfield(1, joined(fields)))},
      {"in field order, then an unknown field", quote_body(joined(fields) + vfield(40, 7))},
      {"in field order, sec status before the optionals",
       quote_body(joined(fields) + vfield(21, 9) + vfield(15, 1))},
      {"an unknown field after the S2C",
       vfield(1, 0) + lfield(4, lfield(1, joined(fields))) + vfield(9, 1)},
  };
  // One record for every case: what a push leaves out is not left over from the one before.
  opend::QuotePushRecord q;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asserted because a refused body leaves nothing meaningful in q to compare.
    ASSERT_TRUE(opend::read_single_quote_push(c.body, q));
    expect_same_quote(c.body, q);
  }
}

TEST(FastQuoteReader, LeavesOtherShapesToTheGeneralPath) {
  const std::vector<std::string> fields = basic_qot_fields("00700", "2024-03-01 10:15:01");
  // Takes an index, not a field number: without(8) drops field 9.
  auto without = [&](std::size_t i) {
    auto f = fields;
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(i));
    return joined(f);
  };
  // Inserts before index i, so with(9, dfield(9, 1.0)) puts the second copy straight after the
  // first, which sits at index 8.
  auto with = [&](std::size_t i, const std::string& extra) {
    auto f = fields;
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(i), extra);
    return joined(f);
  };
  // Some bodies are broken on the wire, others are valid but unusual. The group uses wire types 3
  // and 4 as start and end tags. The over-long varint has ten bytes with the continuation bit set
  // and then an eleventh, where a 64-bit value takes ten at most. The body cut to 40 bytes has
  // outer lengths that promise more than is left.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"a price given twice", quote_body(with(9, dfield(9, 1.0)))},
      {"the security given twice", quote_body(with(1, fields[0]))},
      {"a price as a varint", quote_body(without(8) + vfield(9, 350))},
      {"no update time", quote_body(without(4))},
      {"no security", quote_body(without(0))},
      {"a code without a market", quote_body(lfield(1, lfield(2, "00700")) + without(0))},
      {"an option's extra data", quote_body(joined(fields) + lfield(16, dfield(1, 1.0)))},
      {"a failed retType", quote_body(joined(fields), 1)},
      {"no retType", lfield(4, lfield(1, joined(fields)))},
      {"no s2c", vfield(1, 0)},
      {"no quote", vfield(1, 0) + lfield(4, "")},
      {"two quotes",
       vfield(1, 0) + lfield(4, lfield(1, joined(fields)) + lfield(1, joined(fields)))},
      {"a group", quote_body(joined(fields) + varint(50 << 3 | 3) + varint(50 << 3 | 4))},
      {"cut short", quote_body(joined(fields)).substr(0, 40)},
      {"an over-long varint", quote_body(joined(fields) + varint(40 << 3) +
                                         std::string(10, '\xff') + std::string(1, '\x01'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opend::QuotePushRecord q;
    EXPECT_FALSE(opend::read_single_quote_push(c.body, q));
  }
}

TEST(FastQuoteReader, NoMutationIsTakenThatTheGeneralDecoderReadsOtherwise) {
  // A fixed seed, so a failing round number from the trace names the same body on the next run.
  std::mt19937_64 rng(20);
  const std::string base = quote_body(joined(basic_qot_fields("00700", "2024-03-01 10:15:01")));
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // One to three edits, each working on the result of the one before: overwrite a byte, erase up
    // to four, or insert one. Erasing or inserting also makes the enclosing lengths wrong, which
    // exercises the bounds checks. An erase near the end is clipped to what is there.
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0:
          body[at] = static_cast<char>(rng());
          break;
        case 1:
          body.erase(at, 1 + rng() % 4);
          break;
        default:
          body.insert(at, 1, static_cast<char>(rng()));
      }
      // The next edit takes a position modulo the size, so the body must not stay empty.
      if (body.empty()) body = base;
    }
    opend::QuotePushRecord q;
    // A refusal is no failure here, whatever the reason: the property concerns only bodies that
    // are taken.
    if (!opend::read_single_quote_push(body, q)) continue;
    ++taken;
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same_quote(body, q);
    // Stops at the first bad round, which keeps one fault from being reported thousands of times.
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(taken, 100);  // the mutations reach past the first check
}

// ---- Order books --------------------------------------------------------------------------

void expect_same_book(const std::string& body, const opend::OrderBookPushRecord& b) {
  // Decodes the same bytes by the general path first; its book is the reference for both sides and
  // both times.
  const auto book = opend::decode_order_book_push(body);
  ASSERT_TRUE(book.ok()) << "the fast reader took a body the general decoder refuses: "
                         << book.error();
  EXPECT_EQ(book->code, opend::prefixed_code(b.market, b.code));
  EXPECT_EQ(book->svr_recv_time_bid, b.svr_recv_time_bid);
  EXPECT_EQ(book->svr_recv_time_ask, b.svr_recv_time_ask);
  // Only the first ask_count levels of the room were filled by the reader; the rest is unused
  // space and must stay out of the comparison. The bid side below works the same way.
  EXPECT_EQ(book->Ask,
            std::vector<OrderBookPush::Level>(
                b.ask_room.begin(), b.ask_room.begin() + static_cast<std::ptrdiff_t>(b.ask_count)));
  EXPECT_EQ(book->Bid,
            std::vector<OrderBookPush::Level>(
                b.bid_room.begin(), b.bid_room.begin() + static_cast<std::ptrdiff_t>(b.bid_count)));
}

// Room for 64 levels a side, which the caller supplies before reading. The object is kept in scope
// next to its record until the comparison is done, since the levels are read through the record.
struct BookRoom {
  std::array<OrderBookPush::Level, 64> asks{};
  std::array<OrderBookPush::Level, 64> bids{};
  opend::OrderBookPushRecord record() {
    opend::OrderBookPushRecord r;
    r.ask_room = asks;
    r.bid_room = bids;
    return r;
  }
};

TEST(FastOrderBookReader, ReadsAsTheGeneralDecoderAndLeavesOtherShapesToIt) {
  OrderBookPush book{"HK.00700", "2024-03-01 10:15:00.100", "2024-03-01 10:15:00.200", {}, {}};
  // Bids step down from 350.0 and asks up from 350.2. The last number of an ask runs from -2 to
  // -11, so negative values pass through the writer and both decoders too.
  for (int l = 0; l < 10; ++l) {
    book.Bid.push_back({350.0 - 0.2 * l, 1000 + 100 * l, 3 + l});
    book.Ask.push_back({350.2 + 0.2 * l, 900 + 100 * l, -2 - l});
  }
  std::string frame;
  // Built from the same book that the codec's encoder case uses, so the two writers are tested on
  // equal content.
  opend::append_order_book_push_frame(
      frame, opend::OrderBookView{book.code, book.svr_recv_time_bid, book.svr_recv_time_ask,
                                  book.Bid, book.Ask});
  const std::string level = dfield(1, 1.5) + vfield(2, 10) + vfield(3, 2);
  const std::string security = lfield(1, vfield(1, 1) + lfield(2, "00700"));
  // Wraps an S2C in a successful answer. Within it field 1 is the security, 2 and 3 are the two
  // sides, and 4 to 7 carry the times and time stamps.
  const auto body_of = [](const std::string& s2c) { return vfield(1, 0) + lfield(4, s2c); };

  // The order of fields does not decide whether a body is taken, and unknown fields are skipped. A
  // level is refused when a field repeats, when a required one is absent, or when it has a detail
  // list, even an empty one.
  const struct {
    const char* name;
    std::string body;
    bool taken;
  } cases[] = {
      {"the daemon's writer", frame.substr(opend::kHeaderSize), true},
      {"the codec's encoder", opend::encode_order_book_push(book).value(), true},
      {"no levels, no times", body_of(security), true},
      {"sides interleaved, time stamps",
       body_of(lfield(3, level) + security + lfield(2, level) + dfield(5, 1.0) + lfield(3, level)),
       true},
      {"a level's fields reordered",
       body_of(security + lfield(2, vfield(3, 2) + dfield(1, 1.5) + vfield(2, 10))), true},
      {"in order, times and time stamps",
       body_of(security + lfield(2, level) + lfield(3, level) + lfield(4, "2024-03-01 10:15:00") +
               dfield(5, 1.0) + lfield(6, "2024-03-01 10:15:01") + dfield(7, 2.0)),
       true},
      {"the times first", body_of(lfield(6, "2024-03-01 10:15:01") + security + lfield(2, level)),
       true},
      {"in order, then an unknown field", body_of(security + lfield(3, level) + vfield(9, 1)),
       true},
      {"a level with an unknown field last", body_of(security + lfield(2, level + vfield(9, 1))),
       true},
      {"a level's price twice", body_of(security + lfield(2, level + dfield(1, 2.5))), false},
      {"a level's detail list", body_of(security + lfield(2, level + lfield(4, ""))), false},
      {"a level without its volume", body_of(security + lfield(2, dfield(1, 1.5) + vfield(3, 2))),
       false},
      {"an empty code", body_of(lfield(1, vfield(1, 1) + lfield(2, ""))), false},
      {"no security", body_of(lfield(2, level)), false},
      {"the security twice", body_of(security + security), false},
      {"deeper than the room", body_of([&] {
         std::string s = security;
         // One level more than the 64 there is room for: the reader must refuse the whole body
         // rather than return a shortened side.
         for (int i = 0; i < 65; ++i) s += lfield(2, level);
         return s;
       }()),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each case, so levels from an earlier body cannot hide one that was not
    // written.
    BookRoom room;
    auto r = room.record();
    // Checks both directions: a wrongly taken body fails here just as a wrongly refused one does.
    ASSERT_EQ(opend::read_order_book_push(c.body, r), c.taken);
    if (c.taken) expect_same_book(c.body, r);
  }

  std::mt19937_64 rng(3013);
  // The base is the writer's ten-level frame without its header, so most positions fall inside
  // levels and their lengths. One edit is made per round, and the base is never empty, so the
  // modulo is valid.
  const std::string base = frame.substr(opend::kHeaderSize);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = base;
    const std::size_t at = rng() % body.size();
    if (rng() % 2)
      body[at] = static_cast<char>(rng());
    else
      body.erase(at, 1 + rng() % 3);
    BookRoom room;
    auto r = room.record();
    if (!opend::read_order_book_push(body, r)) continue;
    ++taken;
    SCOPED_TRACE("round " + std::to_string(round));
    expect_same_book(body, r);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(taken, 100);
}

// ---- History pages ------------------------------------------------------------------------

// The general decoder's reading of a history answer: protobuf's parse, then the page's table.
futu::HistoryKlineRet general_history(const std::string& body) {
  futu::HistoryKlineRet out;
  auto a = opend::decode_answer<futu::pb::qot_request_history_kl::Response>(body,
                                                                            "Qot_RequestHistoryKL");
  // Copied before the check, so that a failed answer keeps its own code rather than a general
  // error.
  out.ret = a.ret;
  if (!a.ok()) {
    out.msg = a.msg;
    return out;
  }
  // A second point of failure: an answer can parse and still hold bars that cannot be made into a
  // table, which is reported as RET_ERROR.
  auto t = opend::klines_to_table(a.s2c.security(), a.s2c.kllist());
  if (!t) {
    out.ret = futu::RET_ERROR;
    out.msg = t.error();
    return out;
  }
  out.data = std::move(t).value();
  // Present but empty differs from absent: an empty key gives an optional holding "", and a
  // missing one leaves it without a value.
  if (a.s2c.has_nextreqkey()) out.page_req_key = a.s2c.nextreqkey();
  return out;
}

// One line per row, with each cell's repr followed by a space, so kind and value both count: 3 and
// 3.0 differ. A table without rows gives empty text whatever its columns are, which is why column
// names are compared separately.
std::string cells_text(const futu::ResultTable& t) {
  std::string out;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c < t.column_names().size(); ++c) out += t.at(r, c).repr() + " ";
    out += "\n";
  }
  return out;
}

void expect_same_page(const std::string& body, const futu::HistoryKlineRet& fast) {
  const futu::HistoryKlineRet general = general_history(body);
  // Asserted first, since a refused answer has no table worth comparing.
  ASSERT_EQ(general.ret, futu::RET_OK)
      << "the fast reader took an answer the general decoder refuses: " << general.msg;
  EXPECT_EQ(fast.ret, futu::RET_OK);
  // (Cells compared by their text: a mutated price may be a NaN, which equals nothing.)
  EXPECT_EQ(cells_text(fast.data), cells_text(general.data));
  EXPECT_EQ(fast.data.column_names(), general.data.column_names());
  EXPECT_EQ(fast.page_req_key, general.page_req_key);
  // And the decoder clients call reads it so too.
  const futu::HistoryKlineRet decoded = opend::decode_history_kline_answer(body);
  EXPECT_EQ(cells_text(decoded.data), cells_text(general.data));
  EXPECT_EQ(decoded.page_req_key, general.page_req_key);
}

// The typed decoder req_historical_bars's pages come through: the same answer as the general
// decoder, its page as rows when read straight (their table the general one), else as a table;
// and its page reader takes exactly what the table reader takes.
void expect_typed_as_general(const std::string& body) {
  // Takes refused bodies as well as good ones, so the code and message of a failure must match
  // too.
  const futu::HistoryKlineRet general = general_history(body);
  const futu::HistoryKlineRet typed = opend::decode_history_kline_page(body);
  EXPECT_EQ(typed.ret, general.ret);
  EXPECT_EQ(typed.msg, general.msg);
  EXPECT_EQ(typed.page_req_key, general.page_req_key);
  // Rows read straight come with their own copy of the text in page->text, and the table is built
  // from the two together. Otherwise the table is already in data.
  const futu::ResultTable table =
      typed.page ? opend::history_page_table(*typed.page, typed.page->text) : typed.data;
  EXPECT_EQ(cells_text(table), cells_text(general.data));
  if (general.ok()) {
    EXPECT_EQ(table.column_names(), general.data.column_names());
  }
  // rows() has to give the same count whether the answer holds a page or a table.
  EXPECT_EQ(typed.rows(), general.data.rows());

  futu::HistoryKlinePage page;
  // A marker value: after a refused read it must still be there, which shows that the reader does
  // not touch the key unless it takes the body.
  std::optional<std::string> key = "unchanged";
  futu::HistoryKlineRet fast;
  const bool taken = opend::read_history_kline_page(body, page, key);
  // Ties three decisions together: the page reader, the table reader and the presence of
  // typed.page must agree on whether the body is read straight.
  EXPECT_EQ(taken, opend::read_history_kline_answer(body, fast));
  EXPECT_EQ(taken, typed.page.has_value());
  if (taken) {
    // Here the page was read directly from body, so body is passed as the text its rows refer to.
    EXPECT_EQ(cells_text(opend::history_page_table(page, body)), cells_text(general.data));
    EXPECT_EQ(key, general.page_req_key);
  } else {
    EXPECT_EQ(key, "unchanged");
  }
}

TEST(FastHistoryReader, ReadsPagesAsTheGeneralDecoder) {
  std::vector<opend::KLineView> bars;
  std::vector<std::string> times;
  // The strings are finished before the first bar is built on them, because a growing vector can
  // move its strings and leave a view dangling. Minutes run from 10 to 49, so they need no
  // padding.
  for (int i = 0; i < 40; ++i) times.push_back("2024-03-01 10:" + std::to_string(10 + i) + ":00");
  for (int i = 0; i < 40; ++i)
    bars.push_back(opend::KLineView{times[static_cast<std::size_t>(i)], 1.0 + i, 2.0 + i, 3.0 + i,
                                    0.5 + i, 1000 + i, 1e6 + i, 12.5, 0.01 * i, 0.9 + i});
  // Gives the body of a page with the first n bars, n being at most 40. Passing nullopt leaves the
  // next key out, which marks the last page.
  const auto page = [&](std::size_t n, std::optional<std::string_view> key) {
    std::string frame;
    EXPECT_TRUE(
        opend::append_history_answer_frame(frame, 5, "HK.00700", std::span(bars).first(n), key)
            .ok());
    return frame.substr(opend::kHeaderSize);
  };
  // A sparse bar: just fields 1, 2, 4, 8 and 13 of the known ones, then an unknown field 30.
  const std::string kline = lfield(1, "2024-03-01 10:00:00") + vfield(2, 0) + dfield(4, 1.5) +
                            vfield(8, 77) + dfield(13, 1.7e9) + vfield(30, 1);
  const std::string security = lfield(1, vfield(1, 11) + lfield(2, "AAPL"));
  const auto answer = [](const std::string& s2c) { return vfield(1, 0) + lfield(4, s2c); };
  // A bar laid out as the daemon's writer lays it out (read by straight-line code: time, isBlank,
  // the prices 3..7, volume 8, 9..12), or with field `swap_at` and the next one changing places.
  const auto usual = [](int swap_at = 0) {
    // Thirteen slots let the index equal the field number, with slot 0 unused. swap_at must
    // therefore stay between 1 and 11.
    std::string fields[13];
    fields[1] = lfield(1, "2024-03-01 10:00:00");
    fields[2] = vfield(2, 0);
    // The value follows from the field number, so a mix-up shows: field 4 is 1.0, field 5 is 1.25
    // and the volume is 308.
    for (int f = 3; f <= 12; ++f) fields[f] = f == 8 ? vfield(8, 300 + f) : dfield(f, 0.25 * f);
    // Only the order on the wire changes; tags and values travel together, so the decoded bar
    // stays the same.
    if (swap_at != 0) std::swap(fields[swap_at], fields[swap_at + 1]);
    std::string out;
    for (int f = 1; f <= 12; ++f) out += fields[f];
    return out;
  };
  // The over-long isBlank writes the tag 10, then 80, and continues with the usual bar from its
  // zero value byte, so zero takes two bytes and later fields shift by one. The cut bar loses
  // three bytes before its length is computed, so the outer lengths still hold and just the last
  // double is short. A negative retType is sign-extended to 64 bits and takes ten bytes. A retMsg
  // is refused even when the answer succeeded.
  const struct {
    const char* name;
    std::string body;
    bool taken;
  } cases[] = {
      {"a page with a next key", page(40, "key-1"), true},
      {"the last page", page(7, std::nullopt), true},
      {"no bars", page(0, std::nullopt), true},
      {"optional fields absent, unknown ones",
       answer(security + lfield(2, kline) + lfield(2, kline)), true},
      {"an empty next key", answer(security + lfield(3, "")), true},
      {"bars in the writer's layout", answer(security + lfield(2, usual()) + lfield(2, usual())),
       true},
      {"two prices swapped", answer(security + lfield(2, usual(4))), true},
      {"volume and turnover swapped", answer(security + lfield(2, usual(8))), true},
      {"the writer's layout then a timestamp and an unknown field",
       answer(security + lfield(2, usual() + dfield(13, 1.7e9) + vfield(30, 1))), true},
      {"the writer's layout with an over-long isBlank",
       answer(security +
              lfield(2, lfield(1, "2024-03-01 10:00:00") + "\x10\x80" +
                            usual().substr(lfield(1, "2024-03-01 10:00:00").size() + 1))),
       true},
      {"the writer's layout with changeRate twice",
       answer(security + lfield(2, usual() + dfield(12, 1.0))), false},
      {"the writer's layout cut in its last price",
       answer(security + lfield(2, usual().substr(0, usual().size() - 3))), false},
      {"a failed retType",
       vfield(1, static_cast<std::uint64_t>(-1)) + lfield(2, "no") + lfield(4, security), false},
      {"a retMsg", vfield(1, 0) + lfield(2, "fine") + lfield(4, security), false},
      {"no security", answer(lfield(2, kline)), false},
      {"a bar without its time", answer(security + lfield(2, vfield(2, 0))), false},
      {"a bar's price twice", answer(security + lfield(2, kline + dfield(4, 2.0))), false},
      {"two next keys", answer(security + lfield(3, "a") + lfield(3, "b")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    futu::HistoryKlineRet fast;
    // Compares with the expected decision, so bodies meant for the general path must really be
    // refused.
    ASSERT_EQ(opend::read_history_kline_answer(c.body, fast), c.taken);
    if (c.taken) expect_same_page(c.body, fast);
    // Either way the decoder clients call answers as the general one.
    const auto general = general_history(c.body);
    const auto decoded = opend::decode_history_kline_answer(c.body);
    EXPECT_EQ(decoded.ret, general.ret);
    EXPECT_EQ(decoded.msg, general.msg);
    EXPECT_EQ(cells_text(decoded.data), cells_text(general.data));
    expect_typed_as_general(c.body);
  }

  std::mt19937_64 rng(3103);
  // A small page, so that edits often hit the envelope, the security and the key as well as the
  // bars.
  const std::string base = page(5, "key");
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = base;
    const std::size_t at = rng() % body.size();
    if (rng() % 2)
      body[at] = static_cast<char>(rng());
    else
      body.erase(at, 1 + rng() % 3);
    SCOPED_TRACE("round " + std::to_string(round));
    // Runs before the fast reader's decision is known, so refused mutations are compared too:
    // their errors must match those of the general decoder.
    expect_typed_as_general(body);
    if (::testing::Test::HasFailure()) return;
    futu::HistoryKlineRet fast;
    // From here on only bodies that were read straight count, and these must also give the same
    // page through the table reader.
    if (!opend::read_history_kline_answer(body, fast)) continue;
    ++taken;
    expect_same_page(body, fast);
    if (::testing::Test::HasFailure()) return;
  }
  // Guards against a loop that passes only because nearly everything was refused.
  EXPECT_GT(taken, 100);
}

}  // namespace
