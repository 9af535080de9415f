// The daemon's own writing of quote and order-book push frames: byte for byte the frame of the
// protobuf serialisation of the same message (a differential test), read back by the frame reader
// (header, SHA1) and the generated parser to the same values.
#include "opend_sim/push_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"

namespace {

namespace opend = futu::opend;
using futu::OrderBookPush;
using opend_sim::BookView;
using opend_sim::QuoteRow;

// Builds the expected side of both tests: protobuf serialises the whole message to a string, then
// the shared framing code wraps it with the push serial number.
std::string generic_frame(opend::ProtoId id, const google::protobuf::MessageLite& m) {
  std::string out;
  opend::append_frame(out, id, opend::kPushSerialNo, m.SerializeAsString());
  return out;
}

// The body of the one frame in `bytes`, read as a client reads it.
std::string body_of(std::string_view bytes, opend::ProtoId id) {
  // Uses EXPECT because googletest's ASSERT macros need a function returning void. After a failed
  // check the body gathered so far, perhaps empty, still goes to the caller's parser.
  opend::FrameReader reader;
  std::string body;
  int frames = 0;
  EXPECT_TRUE(reader.feed(bytes, [&](const opend::FrameView& f) {
    EXPECT_EQ(f.proto_id, opend::to_u32(id));
    EXPECT_EQ(f.serial, opend::kPushSerialNo);
    // Copied into an owning string, since the result must outlive the reader, which is local to
    // this function.
    body = std::string(f.body);
    ++frames;
  })) << reader.error();
  // Catches a feed that succeeds without delivering a frame, and one that delivers several, where
  // the last body would silently win.
  EXPECT_EQ(frames, 1);
  return body;
}

QuoteRow sample_row() {
  QuoteRow r;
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

TEST(SimPushFrames, QuoteFramesAreProtobufsBytesAndDecodeToTheRow) {
  const std::string long_code(300, 'X');  // lengths above 127 take two bytes
  struct Case {
    const char* what;
    QuoteRow row;
  };
  std::vector<Case> cases;
  cases.push_back({"typical", sample_row()});
  // Each case starts from a new sample row, so it differs from the typical one only in the fields
  // its lambda sets.
  auto with = [&](const char* what, auto change) {
    QuoteRow r = sample_row();
    change(r);
    cases.push_back({what, r});
  };
  with("zero volume", [](QuoteRow& r) { r.volume = 0; });
  with("one-byte volume edge", [](QuoteRow& r) { r.volume = 63; });
  with("two-byte volume", [](QuoteRow& r) { r.volume = 64; });
  with("negative volume", [](QuoteRow& r) { r.volume = -5; });
  with("largest volume", [](QuoteRow& r) { r.volume = std::numeric_limits<std::int64_t>::max(); });
  with("smallest volume", [](QuoteRow& r) { r.volume = std::numeric_limits<std::int64_t>::min(); });
  with("zeros and minus zero", [](QuoteRow& r) {
    r.last_price = 0.0;
    // Minus zero compares equal to zero but has its sign bit set, so it takes the byte comparison
    // below to tell them apart.
    r.turnover = -0.0;
  });
  with("suspended", [](QuoteRow& r) { r.suspension = true; });
  with("empty texts", [](QuoteRow& r) {
    r.code = "";
    r.sec_status = "";
  });
  with("long code", [&](QuoteRow& r) { r.code = long_code; });

  with("a US code", [](QuoteRow& r) { r.code = "US.AAPL"; });
  with("a crypto pair", [](QuoteRow& r) { r.code = "CC.BTCUSD"; });
  with("unknown status", [](QuoteRow& r) { r.sec_status = "HALTED"; });

  // A failed ASSERT leaves the whole test, so the later cases do not run; a failed EXPECT lets the
  // loop go on. The trace names the case in either message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto message = opend_sim::basic_qot_push(c.row);
    // The six bytes already present show that the writer appends, leaves earlier content alone,
    // and returns only the number of bytes it added.
    std::string out = "before";
    const std::size_t n = opend_sim::append_quote_frame(out, c.row);
    ASSERT_EQ(out.size(), 6 + n);
    EXPECT_EQ(out.substr(0, 6), "before");
    const std::string frame = out.substr(6);
    const std::string expected = generic_frame(opend::ProtoId::Qot_UpdateBasicQot, message);
    // Must stay ahead of the mismatch call, whose three-iterator form takes the second range to be
    // at least as long as the first.
    ASSERT_EQ(frame.size(), expected.size());
    EXPECT_TRUE(frame == expected)
        << "first difference at byte "
        << std::mismatch(frame.begin(), frame.end(), expected.begin()).first - frame.begin();
    futu::pb::qot_update_basic_qot::Response back;
    ASSERT_TRUE(back.ParseFromString(body_of(frame, opend::ProtoId::Qot_UpdateBasicQot)));
    EXPECT_EQ(back.rettype(), 0);
    ASSERT_EQ(back.s2c().basicqotlist_size(), 1);
    const auto& q = back.s2c().basicqotlist(0);
    EXPECT_EQ(q.volume(), c.row.volume);
    EXPECT_EQ(q.updatetime(), std::string(c.row.data_date) + " " + std::string(c.row.data_time));
    EXPECT_EQ(q.curprice(), c.row.last_price);
    EXPECT_EQ(q.issuspended(), c.row.suspension);
    // A code without a dot is expected back whole: find gives npos, adding 1 wraps to 0, and
    // substr(0) keeps everything. The long and empty codes rely on this, while "HK.00700" gives
    // "00700".
    const std::string code(c.row.code);
    EXPECT_EQ(q.security().code(), code.substr(code.find('.') + 1));
  }
}

TEST(SimPushFrames, BookFramesAreProtobufsBytesAndDecodeToTheBook) {
  // Level i has price from + step * i, volume 100 * (i + 1) and 1 + i orders. So ladder(3, 64000,
  // -0.5) gives 64000/100/1, 63999.5/200/2 and 63999/300/3. Bids step down and asks step up, best
  // price first.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrderBookPush book;
    book.code = c.code;
    // The two times differ in the last digit so that swapping bid and ask shows up when they are
    // read back.
    book.svr_recv_time_bid = "2026-01-14 10:30:05.123";
    book.svr_recv_time_ask = "2026-01-14 10:30:05.124";
    book.Bid = c.bid;
    book.Ask = c.ask;
    // Filled by position, so the order matters. Both frames come from this one view, so a swap
    // here would still match byte for byte and only the decoded checks could reveal it.
    const BookView view{book.code, book.svr_recv_time_bid, book.svr_recv_time_ask, book.Bid,
                        book.Ask};
    std::string frame;
    const std::size_t n = opend_sim::append_book_frame(frame, view);
    EXPECT_EQ(n, frame.size());
    const std::string expected =
        generic_frame(opend::ProtoId::Qot_UpdateOrderBook, opend_sim::book_push(view));
    ASSERT_EQ(frame.size(), expected.size());
    EXPECT_TRUE(frame == expected)
        << "first difference at byte "
        << std::mismatch(frame.begin(), frame.end(), expected.begin()).first - frame.begin();
    futu::pb::qot_update_order_book::Response back;
    ASSERT_TRUE(back.ParseFromString(body_of(frame, opend::ProtoId::Qot_UpdateOrderBook)));
    // The sizes are asserted first because the loop below indexes the parsed list by the book's
    // own count.
    ASSERT_EQ(back.s2c().orderbookbidlist_size(), static_cast<int>(book.Bid.size()));
    ASSERT_EQ(back.s2c().orderbookasklist_size(), static_cast<int>(book.Ask.size()));
    for (std::size_t i = 0; i < book.Bid.size(); ++i) {
      const auto& l = back.s2c().orderbookbidlist(static_cast<int>(i));
      EXPECT_EQ(l.price(), book.Bid[i].price) << i;
      // The price check above passes for 0.0 against -0.0, so the sign is compared separately.
      EXPECT_EQ(std::signbit(l.price()), std::signbit(book.Bid[i].price)) << i;
      EXPECT_EQ(l.volume(), book.Bid[i].volume) << i;
      // Narrowed to 32 bits for the comparison; bid order counts in these cases reach at most 100,
      // so nothing is lost.
      EXPECT_EQ(l.oredercount(), static_cast<std::int32_t>(book.Bid[i].orders)) << i;
    }
    EXPECT_EQ(back.s2c().svrrecvtimebid(), book.svr_recv_time_bid);
    EXPECT_EQ(back.s2c().svrrecvtimeask(), book.svr_recv_time_ask);
    // The expected market follows from the first two letters of the code. Anything other than US
    // or CC falls through to 1, so a case with a new prefix needs its own branch here.
    EXPECT_EQ(back.s2c().security().market(), c.code.substr(0, 2) == "US"   ? 11
                                              : c.code.substr(0, 2) == "CC" ? opend::kCryptoMarket
                                                                            : 1);
  }
}

}  // namespace
