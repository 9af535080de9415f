// The daemon's own writing of quote and order-book push frames: the same bytes as the generic
// encoding of the same values, decoding with the ordinary decoder to the same table and book.
#include "opend_sim/push_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "futu/wire/codec.hpp"

namespace {

namespace wire = futu::wire;
using futu::OrderBookPush;
using opend_sim::BookView;
using opend_sim::QuoteRow;

std::string generic_frame(futu::PushKind kind, std::string body) {
  std::string out;
  EXPECT_TRUE(
      wire::append_frame(out, wire::frame_of(wire::make_push(kind, 0, std::move(body)))).ok());
  return out;
}

// The push a whole frame carries (length prefix checked).
wire::Push push_of(std::string_view frame) {
  EXPECT_GE(frame.size(), wire::kFrameHeaderSize);
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  const std::size_t len = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 |
                          std::size_t{p[2]} << 8 | std::size_t{p[3]};
  EXPECT_EQ(len + wire::kFrameHeaderSize, frame.size());
  auto f = wire::parse_frame(frame.substr(wire::kFrameHeaderSize));
  EXPECT_TRUE(f.ok());
  if (!f.ok() || !f.value().has_push()) {
    ADD_FAILURE() << "not a push frame";
    return {};
  }
  return f.value().push();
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

TEST(SimPushFrames, QuoteFramesAreTheGenericBytesAndDecodeToTheRow) {
  const std::string long_code(300, 'X');  // lengths above 127 take two bytes
  struct Case {
    const char* what;
    QuoteRow row;
  };
  std::vector<Case> cases;
  cases.push_back({"typical", sample_row()});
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
    r.turnover = -0.0;
  });
  with("suspended", [](QuoteRow& r) { r.suspension = true; });
  with("empty texts", [](QuoteRow& r) {
    r.code = "";
    r.sec_status = "";
  });
  with("long code", [&](QuoteRow& r) { r.code = long_code; });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const futu::ResultTable table = opend_sim::quote_table(c.row);
    std::string out = "before";
    const std::size_t n = opend_sim::append_quote_frame(out, c.row);
    ASSERT_EQ(out.size(), 6 + n);
    EXPECT_EQ(out.substr(0, 6), "before");
    const std::string frame = out.substr(6);
    EXPECT_EQ(frame, generic_frame(futu::PushKind::QUOTE,
                                   futu::encode_push(futu::PushKind::QUOTE, table)));
    const wire::Push p = push_of(frame);
    EXPECT_EQ(p.kind(), wire::PUSH_QUOTE);
    EXPECT_EQ(p.seq(), 0u);
    auto back = wire::decode_push_table(futu::PushKind::QUOTE, p.body());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), table);
    EXPECT_EQ(back.value().first("code").as_text("code"), std::string(c.row.code));
    EXPECT_EQ(back.value().first("volume").as_int("volume"), c.row.volume);
  }
}

TEST(SimPushFrames, BookFramesAreTheGenericBytesAndDecodeToTheBook) {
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
      {"zeros are not written",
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
    book.svr_recv_time_bid = "2026-01-14 10:30:05.123";
    book.svr_recv_time_ask = "2026-01-14 10:30:05.124";
    book.Bid = c.bid;
    book.Ask = c.ask;
    const BookView view{book.code, book.svr_recv_time_bid, book.svr_recv_time_ask, book.Bid,
                        book.Ask};
    std::string frame;
    const std::size_t n = opend_sim::append_book_frame(frame, view);
    EXPECT_EQ(n, frame.size());
    EXPECT_EQ(frame, generic_frame(futu::PushKind::ORDER_BOOK, futu::encode_push(book)));
    const wire::Push p = push_of(frame);
    EXPECT_EQ(p.kind(), wire::PUSH_ORDER_BOOK);
    auto back = wire::decode_order_book(p.body());
    ASSERT_TRUE(back.ok()) << back.error();
    // -0.0 is written (its bits are not zero) and reads back equal to 0.
    EXPECT_EQ(back.value(), book);
    for (std::size_t i = 0; i < book.Bid.size(); ++i)
      EXPECT_EQ(std::signbit(back.value().Bid[i].price), std::signbit(book.Bid[i].price)) << i;
  }
}

}  // namespace
