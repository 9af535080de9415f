// The hand-written frame writers of the daemon's hot paths: byte for byte the frame of protobuf's
// serialisation of the same message (a differential test) and of the codec's encoding of the same
// values, read back by the frame reader (header, SHA1) and the generated parser to those values.
#include "futu/opend/fast_writers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"

namespace {

namespace opend = futu::opend;
namespace qc = futu::pb::qot_common;
using futu::OrderBookPush;
using futu::ResultTable;
using futu::Value;
using opend::KLineView;
using opend::OrderBookView;
using opend::QuoteView;

// The expected bytes for a body that some other encoder made: append_frame puts the header in
// front of it, so a comparison with a fast writer covers header and body together.
std::string framed(opend::ProtoId id, std::uint32_t serial, std::string_view body) {
  std::string out;
  opend::append_frame(out, id, serial, body);
  return out;
}
// Fit for pushes alone, since the serial is fixed to kPushSerialNo. Answers carry the serial of
// their request and go through framed() directly.
std::string generic_frame(opend::ProtoId id, const google::protobuf::MessageLite& m) {
  return framed(id, opend::kPushSerialNo, m.SerializeAsString());
}

// Where two frames first differ, for a failure message.
std::string first_difference(const std::string& a, const std::string& b) {
  // The search stops at the shorter length, so std::mismatch can't run past the end of b. When one
  // frame is a prefix of the other, the reported byte is the shorter size: 90 bytes against a
  // matching 95 gives byte 90.
  const auto n = std::min(a.size(), b.size());
  const auto at = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(at.first - a.begin());
}

// The body of the one frame in `bytes`, read as a client reads it.
std::string body_of(std::string_view bytes, opend::ProtoId id, std::uint32_t serial) {
  opend::FrameReader reader;
  std::string body;
  int frames = 0;
  // The checks run inside the callback, once per frame the reader hands over. The body is copied
  // into a string because the result is used after the reader and its view are gone.
  EXPECT_TRUE(reader.feed(bytes, [&](const opend::FrameView& f) {
    EXPECT_EQ(f.proto_id, opend::to_u32(id));
    EXPECT_EQ(f.serial, serial);
    body = std::string(f.body);
    ++frames;
  })) << reader.error();
  // An incomplete frame would leave the count at 0 without the reader having to report an error,
  // and trailing bytes that form another frame would make it 2. Both fail here.
  EXPECT_EQ(frames, 1);
  return body;
}

// Fills an output parameter because ASSERT_TRUE needs a function returning void. On a bad code it
// leaves this function alone: the caller goes on with an unset security, and the test is already
// marked as failed.
void set_security(qc::Security& s, std::string_view prefixed) {
  auto w = opend::to_wire_security(prefixed);
  ASSERT_TRUE(w.ok()) << w.error();
  s.set_market(w->market);
  s.set_code(w->code);
}

// The reference messages, built field by field with the generated setters.
futu::pb::qot_update_basic_qot::Response quote_message(const QuoteView& r) {
  futu::pb::qot_update_basic_qot::Response p;
  p.set_rettype(0);
  qc::BasicQot& q = *p.mutable_s2c()->add_basicqotlist();
  set_security(*q.mutable_security(), r.code);
  q.set_issuspended(r.suspension);
  // Setting an empty string still marks a proto2 field as present, so protobuf writes its tag and
  // a zero length. The fast writer has to put out the same two parts for the frames to match.
  q.set_listtime("");
  q.set_pricespread(r.price_spread);
  // Date and time are joined by one space, "2026-01-14" and "10:30:05" giving "2026-01-14
  // 10:30:05". Without a time the date stands alone, with no trailing space.
  q.set_updatetime(r.data_time.empty() ? std::string(r.data_date)
                                       : std::string(r.data_date) + " " + std::string(r.data_time));
  // The setters may be called in a different order from the fields' numbers, as here with high
  // before open: the generated serialiser decides the order of the bytes, not these calls.
  q.set_highprice(r.high_price);
  q.set_openprice(r.open_price);
  q.set_lowprice(r.low_price);
  q.set_curprice(r.last_price);
  q.set_lastcloseprice(r.prev_close_price);
  q.set_volume(r.volume);
  q.set_turnover(r.turnover);
  q.set_turnoverrate(r.turnover_rate);
  q.set_amplitude(r.amplitude);
  // The number comes from the library's own mapping, so the status cases check that the writers
  // agree with it. No test here pins the number for a given name.
  q.set_secstatus(opend::sec_status_from_name(r.sec_status));
  return p;
}

// The same row as input for the codec, which takes a table and not a view. The fifteen cells are
// matched to kQuoteColumns by position, so a change in the order of those columns must be repeated
// here, or values land under the wrong names.
ResultTable quote_table(const QuoteView& r) {
  std::vector<std::string> names;
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  ResultTable t(std::move(names));
  t.add_row({Value(std::string(r.code)), Value(std::string(r.data_date)),
             Value(std::string(r.data_time)), Value(r.last_price), Value(r.open_price),
             Value(r.high_price), Value(r.low_price), Value(r.prev_close_price), Value(r.volume),
             Value(r.turnover), Value(r.turnover_rate), Value(r.amplitude), Value(r.suspension),
             Value(r.price_spread), Value(std::string(r.sec_status))});
  return t;
}

// Works from the view handed to the fast writer, so both start from the same levels and times.
futu::pb::qot_update_order_book::Response book_message(const OrderBookView& b) {
  futu::pb::qot_update_order_book::Response p;
  p.set_rettype(0);
  auto* s2c = p.mutable_s2c();
  set_security(*s2c->mutable_security(), b.code);
  auto add = [](auto* list, std::span<const OrderBookPush::Level> side) {
    for (const auto& l : side) {
      auto* x = list->Add();
      x->set_price(l.price);
      x->set_volume(l.volume);
      // The count is 64 bits wide in the level and 32 in the message, and the cast keeps the low
      // 32 bits. The smallest 64-bit integer, used in one case below, therefore becomes 0.
      x->set_oredercount(static_cast<std::int32_t>(l.orders));
    }
  };
  add(s2c->mutable_orderbookasklist(), b.ask);
  add(s2c->mutable_orderbookbidlist(), b.bid);
  // An empty receive time leaves its field out of the message altogether, unlike the list time of
  // a quote, which is written though empty.
  if (!b.svr_recv_time_bid.empty()) s2c->set_svrrecvtimebid(std::string(b.svr_recv_time_bid));
  if (!b.svr_recv_time_ask.empty()) s2c->set_svrrecvtimeask(std::string(b.svr_recv_time_ask));
  return p;
}

// A plausible row in which the numeric fields differ from one another, so a writer that swaps two
// prices gives other bytes. The texts are literals and stay valid in whatever copies the cases
// make.
QuoteView sample_row() {
  QuoteView r;
  r.code = "HK.00700";
  r.data_date = "2026-01-14";
  r.data_time = "10:30:05";
  r.last_price = 351.2;
  r.open_price = 349.8;
  r.high_price = 352.4;
  r.low_price = 348.6;
  r.prev_close_price = 350.0;
  r.volume = 12'345'600;
  r.turnover = 4.33e9;
  r.turnover_rate = 0.12346;
  r.amplitude = 1.086;
  r.suspension = false;
  r.price_spread = 0.2;
  r.sec_status = "NORMAL";
  return r;
}

TEST(FastWriters, QuoteFramesAreProtobufsAndTheCodecsBytesAndDecodeToTheRow) {
  const std::string long_code = "HK." + std::string(300, 'X');  // lengths above 127 take two bytes
  struct Case {
    const char* what;
    QuoteView row;
  };
  std::vector<Case> cases;
  cases.push_back({"typical", sample_row()});
  // Each call starts from a fresh sample_row(), so a case differs from the typical row in its own
  // change alone and the changes don't add up.
  auto with = [&](const char* what, auto change) {
    QuoteView r = sample_row();
    change(r);
    cases.push_back({what, r});
  };
  with("zero volume", [](QuoteView& r) { r.volume = 0; });
  with("one-byte volume edge", [](QuoteView& r) { r.volume = 63; });
  with("two-byte volume", [](QuoteView& r) { r.volume = 64; });
  with("negative volume", [](QuoteView& r) { r.volume = -5; });
  with("largest volume", [](QuoteView& r) { r.volume = std::numeric_limits<std::int64_t>::max(); });
  with("smallest volume",
       [](QuoteView& r) { r.volume = std::numeric_limits<std::int64_t>::min(); });
  // Minus zero equals zero when compared as a number, so a lost sign would pass a value check. It
  // shows in the byte comparison, because the sign is a bit of the encoded double. Both zeros must
  // also be written and not skipped as defaults.
  with("zeros and minus zero", [](QuoteView& r) {
    r.last_price = 0.0;
    r.turnover = -0.0;
  });
  with("suspended", [](QuoteView& r) { r.suspension = true; });
  // Takes the branch in which the update time is the bare date, together with a status name of no
  // characters.
  with("empty texts (the date alone as updateTime)", [](QuoteView& r) {
    r.data_time = "";
    r.sec_status = "";
  });
  // The code sits inside the security, that inside the quote and that inside s2c, so 300
  // characters push the enclosing lengths above 127 too. A writer that reserves one byte for a
  // length fails here.
  with("long code", [&](QuoteView& r) { r.code = long_code; });
  with("a status with its own value", [](QuoteView& r) { r.sec_status = "SUSPENDED"; });

  with("a US code", [](QuoteView& r) { r.code = "US.AAPL"; });
  with("a crypto pair", [](QuoteView& r) { r.code = "CC.BTCUSD"; });
  with("unknown status", [](QuoteView& r) { r.sec_status = "HALTED"; });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer starts with six bytes of other content, so a writer that clears it, or that fills
    // in header fields counted from the start of the buffer and not of the frame, is caught.
    std::string out = "before";
    const std::size_t n = opend::append_quote_push_frame(out, c.row);
    // The returned size counts the frame without what stood before it. This is an ASSERT because
    // substr(6) below would throw on a shorter string.
    ASSERT_EQ(out.size(), 6 + n);
    EXPECT_EQ(out.substr(0, 6), "before");
    const std::string frame = out.substr(6);
    // Written without its SHA1 and sealed: the same bytes.
    std::string later = "before";
    ASSERT_EQ(opend::append_quote_push_frame(later, c.row, opend::Sha1Field::left_to_seal), n);
    // The digest field must hold twenty zero bytes until the frame is sealed, and the size n is
    // already the final one, so sealing changes bytes in place and moves nothing.
    EXPECT_EQ(later.substr(6 + opend::kOffSha1, 20), std::string(20, '\0'));
    // seal_frame gets the address of the frame's first byte and no length, so the pointer has to
    // skip the six leading bytes. It must also run after the frame is complete, as the digest
    // depends on the body.
    opend::seal_frame(later.data() + 6);
    EXPECT_TRUE(later == out) << first_difference(later, out);
    const std::string expected =
        generic_frame(opend::ProtoId::Qot_UpdateBasicQot, quote_message(c.row));
    EXPECT_TRUE(frame == expected) << first_difference(frame, expected);
    // A second, independent reference: the codec encodes the table form of the row, and its body
    // gets the same header. Agreement with both ties the three encoders together.
    const auto codec = opend::encode_quote_push(quote_table(c.row));
    ASSERT_TRUE(codec.ok()) << codec.error();
    const std::string by_codec =
        framed(opend::ProtoId::Qot_UpdateBasicQot, opend::kPushSerialNo, *codec);
    EXPECT_TRUE(frame == by_codec) << first_difference(frame, by_codec);
    futu::pb::qot_update_basic_qot::Response back;
    // Parsing fails on malformed bytes and also when a required proto2 field is missing. The
    // checks after it compare with the input row, so they would notice a mistake that the writer
    // and both references had in common.
    ASSERT_TRUE(back.ParseFromString(
        body_of(frame, opend::ProtoId::Qot_UpdateBasicQot, opend::kPushSerialNo)));
    EXPECT_EQ(back.rettype(), 0);
    ASSERT_EQ(back.s2c().basicqotlist_size(), 1);
    const auto& q = back.s2c().basicqotlist(0);
    EXPECT_EQ(q.volume(), c.row.volume);
    EXPECT_EQ(q.updatetime(), c.row.data_time.empty() ? std::string(c.row.data_date)
                                                      : std::string(c.row.data_date) + " " +
                                                            std::string(c.row.data_time));
    // Exact equality is right for these doubles, since they travel as their eight bytes and are
    // not rounded or printed on the way.
    EXPECT_EQ(q.curprice(), c.row.last_price);
    EXPECT_EQ(q.issuspended(), c.row.suspension);
    const std::string code(c.row.code);
    // The wire code has no market prefix: "HK.00700" comes back as "00700".
    EXPECT_EQ(q.security().code(), code.substr(code.find('.') + 1));
  }
}

// A code the protocol has no market for is the caller's fault: refused, nothing written.
TEST(FastWriters, PushOfACodeWithoutAKnownMarketThrowsAndWritesNothing) {
  // Four ways to be wrong: nothing at all, no dot, a prefix without a market, and a known prefix
  // with no code after the dot.
  for (const char* code : {"", "00700", "XX.00700", "HK."}) {
    SCOPED_TRACE(code);
    QuoteView q = sample_row();
    q.code = code;
    std::string out = "kept";
    EXPECT_THROW(opend::append_quote_push_frame(out, q), std::invalid_argument);
    OrderBookView b{code, "t", "t", {}, {}};
    EXPECT_THROW(opend::append_order_book_push_frame(out, b), std::invalid_argument);
    // One check serves both writers, because they were given the same buffer in turn. It holds
    // only if the code is refused before the first byte is appended, or the buffer is restored.
    EXPECT_EQ(out, "kept");
  }
}

TEST(FastWriters, BookFramesAreProtobufsAndTheCodecsBytesAndDecodeToTheBook) {
  // Level i has price from + step * i, volume 100 * (i + 1) and 1 + i orders. ladder(3, 64000,
  // -0.5) gives 64000, 63999.5 and 63999 with volumes 100, 200, 300 and orders 1, 2, 3.
  auto ladder = [](int n, double from, double step) {
    std::vector<OrderBookPush::Level> v;
    for (int i = 0; i < n; ++i) v.push_back({from + step * i, 100 * (i + 1), 1 + i});
    return v;
  };
  struct Case {
    const char* what;
    std::string code;
    std::vector<OrderBookPush::Level> bid, ask;
  };
  const std::vector<Case> cases = {
      {"ten and ten", "HK.00700", ladder(10, 351.2, -0.2), ladder(10, 351.4, 0.2)},
      {"empty sides", "US.AAPL", {}, {}},
      {"one side", "CC.BTCUSD", ladder(3, 64000, -0.5), {}},
      {"zeros are written too (proto2 fields are set)",
       "HK.HSImain",
       {{0.0, 0, 0}, {-0.0, 5, 0}, {21000, 0, 3}},
       {{21001, 1, 1}}},
      {"large and negative numbers",
       "HK.00005",
       {{1e12, std::numeric_limits<std::int64_t>::max(), 1}},
       {{0.01, -1, std::numeric_limits<std::int64_t>::min()}}},
      {"hundred levels a side (long lengths)", "HK.09988", ladder(100, 80, -0.05),
       ladder(100, 80.05, 0.05)},
  };
  struct Times {
    const char* bid;
    const char* ask;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both times, the ask time alone, and neither: with the six books that makes eighteen runs,
    // covering the optional fields present and absent.
    for (const Times& times : {Times{"2026-01-14 10:30:05.123", "2026-01-14 10:30:05.124"},
                               Times{"", "2026-01-14 10:30:05.124"}, Times{"", ""}}) {
      SCOPED_TRACE(std::string("times '") + times.bid + "', '" + times.ask + "'");
      // This object owns the texts and levels, and it is also the codec's input. The view below
      // refers to its members, so it must outlive the view and its vectors must not be changed
      // while the view is in use.
      OrderBookPush book;
      book.code = c.code;
      book.svr_recv_time_bid = times.bid;
      book.svr_recv_time_ask = times.ask;
      book.Bid = c.bid;
      book.Ask = c.ask;
      const OrderBookView view{book.code, book.svr_recv_time_bid, book.svr_recv_time_ask, book.Bid,
                               book.Ask};
      std::string frame;
      const std::size_t n = opend::append_order_book_push_frame(frame, view);
      EXPECT_EQ(n, frame.size());
      std::string later;
      ASSERT_EQ(opend::append_order_book_push_frame(later, view, opend::Sha1Field::left_to_seal),
                n);
      // No offset here: the buffer was empty, so the frame starts at its first byte.
      opend::seal_frame(later.data());
      EXPECT_TRUE(later == frame) << first_difference(later, frame);
      const std::string expected =
          generic_frame(opend::ProtoId::Qot_UpdateOrderBook, book_message(view));
      EXPECT_TRUE(frame == expected) << first_difference(frame, expected);
      // The codec refuses a number of orders beyond 32 bits; the writer narrows it as documented.
      const bool fits =
          std::all_of(
              c.bid.begin(), c.bid.end(),
              [](const auto& l) { return l.orders >= INT32_MIN && l.orders <= INT32_MAX; }) &&
          std::all_of(c.ask.begin(), c.ask.end(),
                      [](const auto& l) { return l.orders >= INT32_MIN && l.orders <= INT32_MAX; });
      // Only the case with the smallest 64-bit number of orders skips this block. It is still
      // compared with protobuf's frame above and read back below, where the count is expected
      // after narrowing.
      if (fits) {
        const auto codec = opend::encode_order_book_push(book);
        ASSERT_TRUE(codec.ok()) << codec.error();
        const std::string by_codec =
            framed(opend::ProtoId::Qot_UpdateOrderBook, opend::kPushSerialNo, *codec);
        EXPECT_TRUE(frame == by_codec) << first_difference(frame, by_codec);
      }
      futu::pb::qot_update_order_book::Response back;
      ASSERT_TRUE(back.ParseFromString(
          body_of(frame, opend::ProtoId::Qot_UpdateOrderBook, opend::kPushSerialNo)));
      // The sizes are asserted before the loop, because indexing a repeated field past its end is
      // not allowed.
      ASSERT_EQ(back.s2c().orderbookbidlist_size(), static_cast<int>(book.Bid.size()));
      ASSERT_EQ(back.s2c().orderbookasklist_size(), static_cast<int>(book.Ask.size()));
      // The bids are read back level by level. For the asks, the count here and the byte
      // comparisons above do the work.
      for (std::size_t i = 0; i < book.Bid.size(); ++i) {
        const auto& l = back.s2c().orderbookbidlist(static_cast<int>(i));
        EXPECT_EQ(l.price(), book.Bid[i].price) << i;
        // The equality above accepts 0.0 for -0.0, so the sign is compared separately. The zeros
        // case has a bid at -0.0.
        EXPECT_EQ(std::signbit(l.price()), std::signbit(book.Bid[i].price)) << i;
        EXPECT_EQ(l.volume(), book.Bid[i].volume) << i;
        EXPECT_EQ(l.oredercount(), static_cast<std::int32_t>(book.Bid[i].orders)) << i;
      }
      EXPECT_EQ(back.s2c().svrrecvtimebid(), book.svr_recv_time_bid);
      EXPECT_EQ(back.s2c().svrrecvtimeask(), book.svr_recv_time_ask);
      // The getter of an absent field returns an empty string, so the two checks above can't tell
      // absent from present but empty. These two can.
      EXPECT_EQ(back.s2c().has_svrrecvtimebid(), !book.svr_recv_time_bid.empty());
      // The market is derived from the two-letter prefix: 11 for US, kCryptoMarket for CC and 1
      // for the rest, which in these cases are HK codes.
      EXPECT_EQ(back.s2c().security().market(), c.code.substr(0, 2) == "US"   ? 11
                                                : c.code.substr(0, 2) == "CC" ? opend::kCryptoMarket
                                                                              : 1);
    }
  }
}

// Bars with the awkward values: the history answer, written from views or from entries made
// ahead, is the codec's answer for the table of the same bars (protobuf's bytes), with and
// without a next-page key.
TEST(FastWriters, HistoryAnswersAreTheCodecsBytesFromViewsAndFromEntries) {
  // Two hundred characters need a two-byte length. The string is declared before the cases and
  // outlives them, as the bar is built from a view of it.
  const std::string long_time(200, '9');
  struct Case {
    const char* what;
    std::string code;
    std::vector<KLineView> bars;
  };
  // The other prices follow from the close: 351.2 gives an open of about 351.0, a high of 351.6
  // and a low of 350.6, and a volume of 12,300 a turnover of about 4,319,760. Rounding doesn't
  // matter, since the views and the table take the same stored doubles.
  auto bar = [](std::string_view time, double close, double last_close, std::int64_t volume) {
    KLineView b;
    b.time = time;
    b.open = close - 0.2;
    b.close = close;
    b.high = close + 0.4;
    b.low = close - 0.6;
    b.volume = volume;
    b.turnover = close * static_cast<double>(volume);
    b.pe_ratio = 12.5;
    b.turnover_rate = 0.0123;
    b.last_close = last_close;
    return b;
  };
  std::vector<KLineView> many;
  // The bars share one time but differ in price and volume: closes run from 350 to about 469.8 and
  // volumes from 0 to 599, so a lost or swapped bar changes the bytes.
  for (int i = 0; i < 600; ++i) many.push_back(bar("2026-01-14 10:30:00", 350 + i * 0.2, 350, i));
  const std::vector<Case> cases = {
      {"no bars", "HK.00700", {}},
      {"one bar", "HK.00700", {bar("2026-01-14 10:30:00", 351.2, 350.0, 12'300)}},
      {"no previous close (change rate 0)", "US.AAPL", {bar("2026-01-14", 190.5, 0.0, 1)}},
      {"zeros, minus zero and extreme volumes",
       "CC.BTCUSD",
       {bar("2026-01-14 00:00:00", 0.0, -0.0, 0),
        bar("2026-01-14 00:01:00", 64000, 63000, std::numeric_limits<std::int64_t>::max()),
        bar("2026-01-14 00:02:00", 64000, 63000, std::numeric_limits<std::int64_t>::min())}},
      {"a long time text", "HK.HSImain", {bar(long_time, 21000, 20900, 5)}},
      {"six hundred bars", "HK.00005", many},
  };
  for (const auto& c : cases) {
    for (const std::optional<std::string>& key :
         {std::optional<std::string>{}, std::optional<std::string>("1f4.0.0123456789abcdef")}) {
      SCOPED_TRACE(std::string(c.what) + (key ? " with a key" : " without a key"));
      std::vector<std::string> names;
      for (const auto& col : futu::kKlineColumns) names.emplace_back(col.name);
      ResultTable t(std::move(names));
      for (const auto& b : c.bars) {
        // Eleven cells in the order of kKlineColumns, with close before high and low. The code
        // goes into each row here, while the fast writer gets it once for the whole answer.
        t.add_row({Value(c.code), Value(std::string(b.time)), Value(b.open), Value(b.close),
                   Value(b.high), Value(b.low), Value(b.volume), Value(b.turnover),
                   Value(b.pe_ratio), Value(b.turnover_rate), Value(b.last_close)});
      }
      const auto codec = opend::encode_history_kline_answer(t, c.code, key);
      ASSERT_TRUE(codec.ok()) << codec.error();
      const std::string expected = framed(opend::ProtoId::Qot_RequestHistoryKL, 77, *codec);
      const std::optional<std::string_view> key_view =
          key ? std::optional<std::string_view>(*key) : std::nullopt;

      // One byte of earlier content makes the frame start at an odd place in the buffer. It is
      // removed before the comparison.
      std::string direct = "x";
      ASSERT_TRUE(opend::append_history_answer_frame(direct, 77, c.code, c.bars, key_view).ok());
      direct.erase(0, 1);
      EXPECT_TRUE(direct == expected) << first_difference(direct, expected);

      // The entries are made without code, serial or page key, so the same bytes can be wrapped
      // into different answers. Their announced size must be exact, since a length computed from
      // it would otherwise be wrong.
      std::string entries;
      opend::append_kline_entries(entries, c.bars);
      EXPECT_EQ(entries.size(), opend::kline_entries_size(c.bars));
      std::string wrapped;
      ASSERT_TRUE(opend::append_history_answer_frame(wrapped, 77, c.code, std::string_view(entries),
                                                     key_view)
                      .ok());
      EXPECT_TRUE(wrapped == expected) << first_difference(wrapped, expected);

      const auto back = opend::decode_history_kline_answer(
          body_of(direct, opend::ProtoId::Qot_RequestHistoryKL, 77));
      ASSERT_EQ(back.ret, futu::RET_OK) << back.msg;
      // The decoded table must equal the input in columns and rows, which closes the circle from
      // bars to bytes and back.
      EXPECT_EQ(back.data, t);
      // Optionals are compared, so an answer without a key has to come back with no key and not
      // with an empty one.
      EXPECT_EQ(back.page_req_key, key);
    }
  }
}

// Unlike the quote and book pushes, which throw on a bad code, the history writer reports refusals
// in its result. The one buffer is checked after both of them.
TEST(FastWriters, HistoryAnswerRefusalsLeaveTheBufferAsItWas) {
  std::string out = "kept";
  const auto unknown = opend::append_history_answer_frame(
      out, 1, "XX.1", std::span<const KLineView>{}, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("unknown market prefix 'XX'"), std::string::npos)
      << unknown.error();
  // The entries alone already fill the limit, so the fields around them must push the body over
  // it. The letters are not valid entries, but only the length should count for this refusal.
  const std::string huge(opend::kMaxBodyBytes, 'k');
  const auto over =
      opend::append_history_answer_frame(out, 1, "HK.00700", std::string_view(huge), std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("exceeds the limit"), std::string::npos) << over.error();
  EXPECT_EQ(out, "kept");
}

}  // namespace

namespace trade {

namespace tc = futu::pb::trd_common;

// An env of 1 gives REAL and other numbers give SIMULATE. The fast writer and the codec get the
// same header object.
tc::TrdHeader header(std::int32_t env, std::uint64_t acc, std::int32_t market) {
  return opend::make_trd_header(env == 1 ? futu::TrdEnv::REAL : futu::TrdEnv::SIMULATE, acc,
                                market);
}

// An order table with the daemon's columns (the remark only when asked for).
ResultTable order_table(const std::vector<std::vector<Value>>& rows, bool remark = true) {
  std::vector<std::string> names = {
      "trd_side",     "order_type", "order_status", "order_id",     "code",      "stock_name",
      "qty",          "price",      "create_time",  "updated_time", "dealt_qty", "dealt_avg_price",
      "last_err_msg", "trd_env"};
  if (remark) names.emplace_back("remark");
  ResultTable t(names);
  // The row is taken by value, so dropping the last cell and moving the rest away leave the
  // caller's rows untouched.
  for (auto row : rows) {
    // order_row() puts the remark last, so removing the last cell keeps the row as long as the
    // fourteen names.
    if (!remark) row.pop_back();
    t.add_row(std::move(row));
  }
  return t;
}

// The cells follow the column order of order_table(). Both times and the environment are fixed, so
// trd_env says SIMULATE even where a case has a header for REAL.
std::vector<Value> order_row(std::string side, std::string type, std::string status, std::string id,
                             std::string code, std::string name, double qty, double price,
                             double dealt, double avg, std::string err, std::string remark) {
  return {Value(side),
          Value(type),
          Value(status),
          Value(id),
          Value(code),
          Value(name),
          Value(qty),
          Value(price),
          Value("2026-01-14 10:15:30.123"),
          Value("2026-01-14 10:15:31.000"),
          Value(dealt),
          Value(avg),
          Value(err),
          Value("SIMULATE"),
          Value(remark)};
}

}  // namespace trade

TEST(FastWriters, TradePushesAndOrderAnswersAreTheCodecsBytes) {
  using namespace trade;
  const std::string long_text(300, 'x');  // lengths of two varint bytes
  struct Case {
    const char* what;
    tc::TrdHeader header;
    ResultTable table;
    std::size_t row;
  };
  // The last case uses the largest unsigned 64-bit number, 18446744073709551615, as both account
  // and order ID, which a signed parse would refuse or wrap. Its row index of 1 shows that the row
  // asked for is written and not the first.
  const std::vector<Case> orders = {
      {"a resting limit buy", header(0, 281756455983234ULL, 1),
       order_table({order_row("BUY", "NORMAL", "SUBMITTED", "1000000000001", "HK.00700", "Tencent",
                              100, 350.2, 0, 0, "", "korvel_trader-1a2b3c-5f0e1d2c")}),
       0},
      {"a filled market sell of a US stock, long texts", header(1, 1, 2),
       order_table({order_row("SELL_SHORT", "MARKET", "FILLED_ALL", "2000000000042", "US.AAPL",
                              long_text, 1e6, 0, 1e6, 187.123456, long_text, long_text)}),
       0},
      {"no remark column, second row, a large ID", header(0, ~0ULL, 5),
       order_table(
           {order_row("BUY", "NORMAL", "SUBMITTED", "1", "HK.00700", "", 1, 1, 0, 0, "", ""),
            order_row("BUY_BACK", "NORMAL", "CANCELLED_PART", "18446744073709551615", "HK.HSImain",
                      "HSI", 2, 20000.5, 1, 19999.5, "", "")},
           false),
       1},
  };
  for (const auto& c : orders) {
    SCOPED_TRACE(c.what);
    const auto body = opend::encode_order_push(c.header, c.table, c.row);
    ASSERT_TRUE(body) << body.error();
    std::string fast = "kept";
    const auto n = opend::append_order_push_frame(fast, c.header, c.table, c.row);
    ASSERT_TRUE(n) << n.error();
    const std::string want =
        "kept" + framed(opend::ProtoId::Trd_UpdateOrder, opend::kPushSerialNo, *body);
    EXPECT_EQ(fast, want) << first_difference(fast, want);
    // The prefix "kept" takes four bytes, and the returned size must leave them out.
    EXPECT_EQ(*n, want.size() - 4);
  }

  ResultTable fills({"code", "stock_name", "deal_id", "order_id", "qty", "price", "trd_side",
                     "create_time", "trd_env"});
  fills.add_row({Value("HK.00700"), Value("Tencent"), Value("700000000001"), Value("1000000000003"),
                 Value(300.0), Value(350.4), Value("BUY"), Value("2026-01-14 10:15:30.123"),
                 Value("REAL")});
  // A fill with an empty order ID and an empty time: both encoders have to treat the missing order
  // alike, whether they omit a field or write it.
  fills.add_row({Value("US.AAPL"), Value(long_text), Value("9"), Value(""), Value(0.5),
                 Value(187.0), Value("SELL"), Value(""), Value("REAL")});
  // This table has a status column in place of trd_env, so both encoders must cope with either
  // column being absent.
  ResultTable with_status({"code", "stock_name", "deal_id", "order_id", "qty", "price", "trd_side",
                           "create_time", "status"});
  with_status.add_row({Value("HK.00700"), Value("Tencent"), Value("5"), Value("6"), Value(1.0),
                       Value(2.0), Value("BUY"), Value("t"), Value("CANCELLED")});
  for (const auto& [what, table, row] :
       std::vector<std::tuple<const char*, ResultTable, std::size_t>>{
           {"a fill of an order", fills, 0},
           {"a fill without its order", fills, 1},
           {"a fill with a status", with_status, 0}}) {
    SCOPED_TRACE(what);
    const auto h = header(1, 281756455983235ULL, 1);
    const auto body = opend::encode_fill_push(h, table, row);
    ASSERT_TRUE(body) << body.error();
    std::string fast;
    ASSERT_TRUE(opend::append_fill_push_frame(fast, h, table, row));
    const std::string want =
        framed(opend::ProtoId::Trd_UpdateOrderFill, opend::kPushSerialNo, *body);
    EXPECT_EQ(fast, want) << first_difference(fast, want);
  }

  // Zero shows whether an ID with the default value is still written, 1 is the shortest varint,
  // and the last has all 64 bits set and takes ten bytes.
  for (std::uint64_t id : {0ULL, 1ULL, 1000000000001ULL, ~0ULL}) {
    SCOPED_TRACE(id);
    const auto h = header(0, 12345, 1);
    std::string place, modify;
    // One writer serves both kinds of answer, chosen by the protocol ID, while the codec has a
    // function for each. Different serials would reveal an answer framed with the wrong one.
    opend::append_order_id_answer_frame(place, opend::ProtoId::Trd_PlaceOrder, 77, h, id);
    opend::append_order_id_answer_frame(modify, opend::ProtoId::Trd_ModifyOrder, 78, h, id);
    EXPECT_EQ(place,
              framed(opend::ProtoId::Trd_PlaceOrder, 77, opend::encode_place_order_answer(h, id)));
    EXPECT_EQ(modify, framed(opend::ProtoId::Trd_ModifyOrder, 78,
                             opend::encode_modify_order_answer(h, id)));
  }
  std::string place;
  // An ID of a protocol that is not an order answer is refused with an exception.
  EXPECT_THROW(
      opend::append_order_id_answer_frame(place, opend::ProtoId::KeepAlive, 1, header(0, 1, 1), 5),
      std::invalid_argument);
}

TEST(FastWriters, TradePushesOfBadRowsFailAsTheCodecAndWriteNothing) {
  using namespace trade;
  const auto h = header(0, 1, 1);
  // Each table breaks one thing, so the error can be traced to it. The last two have no row 0 to
  // encode, and the last also lacks nearly all the columns.
  const std::vector<std::pair<const char*, ResultTable>> bad = {
      {"unknown side", order_table({order_row("UP", "NORMAL", "SUBMITTED", "1", "HK.00700", "n", 1,
                                              1, 0, 0, "", "")})},
      {"an ID that is not a number", order_table({order_row("BUY", "NORMAL", "SUBMITTED", "12a",
                                                            "HK.00700", "n", 1, 1, 0, 0, "", "")})},
      {"a code without a market", order_table({order_row("BUY", "NORMAL", "SUBMITTED", "1", "00700",
                                                         "n", 1, 1, 0, 0, "", "")})},
      {"a price that is not finite",
       order_table({order_row("BUY", "NORMAL", "SUBMITTED", "1", "HK.00700", "n", 1,
                              std::numeric_limits<double>::infinity(), 0, 0, "", "")})},
      {"no rows", order_table({})},
      {"a missing column", ResultTable({"trd_side"})},
  };
  for (const auto& [what, table] : bad) {
    SCOPED_TRACE(what);
    // The codec goes first because its message is the expected one. The writer must fail with the
    // same text, so a new wording or a new order of checks in one has to be made in the other too.
    const auto body = opend::encode_order_push(h, table);
    ASSERT_FALSE(body);
    std::string out = "kept";
    const auto n = opend::append_order_push_frame(out, h, table);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), body.error());
    EXPECT_EQ(out, "kept");
  }
  ResultTable fill(
      {"code", "stock_name", "deal_id", "order_id", "qty", "price", "trd_side", "create_time"});
  // The deal ID "x" is not a number. The empty order ID is not what fails, as the fill without its
  // order in the test above is accepted.
  fill.add_row({Value("HK.00700"), Value("n"), Value("x"), Value(""), Value(1.0), Value(1.0),
                Value("BUY"), Value("t")});
  const auto body = opend::encode_fill_push(h, fill);
  ASSERT_FALSE(body);
  std::string out;
  const auto n = opend::append_fill_push_frame(out, h, fill);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), body.error());
  EXPECT_TRUE(out.empty());
}
