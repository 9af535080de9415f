// Quote and order-book pushes into the gateway's stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"

namespace {

using namespace spine_support;

// Builds one pushed row as name and value pairs. Only code, last price, date and time vary; the
// other cells are fixed and non-zero, with suspension true, so a field left at zero or false would
// be noticed.
Row quote_row(const std::string& code, double last, const std::string& date = "2024-03-01",
              const std::string& time = "10:15:30") {
  return {{"code", Value(code)},          {"data_date", Value(date)},
          {"data_time", Value(time)},     {"last_price", Value(last)},
          {"open_price", Value(1.0)},     {"high_price", Value(2.0)},
          {"low_price", Value(0.5)},      {"prev_close_price", Value(0.9)},
          {"volume", Value(12345)},       {"turnover", Value(99.5)},
          {"turnover_rate", Value(0.25)}, {"amplitude", Value(3.5)},
          {"suspension", Value(true)},    {"price_spread", Value(0.2)},
          {"sec_status", Value("NORMAL")}};
}

// Prices move away from the middle by 1.0 per level. Bid index 0 is 100.0, volume 1000, count 1,
// and index 9 is 91.0, 1009, 10; ask index 2 is 103.0, 2002, 12. A count of zero leaves that side
// empty.
futu::OrderBookPush book_push(const std::string& code, const std::string& bid_time,
                              const std::string& ask_time, std::size_t bids, std::size_t asks) {
  futu::OrderBookPush b;
  b.code = code;
  b.svr_recv_time_bid = bid_time;
  b.svr_recv_time_ask = ask_time;
  for (std::size_t i = 0; i < bids; ++i)
    b.Bid.push_back({100.0 - static_cast<double>(i), static_cast<std::int64_t>(1000 + i),
                     static_cast<std::int64_t>(i + 1)});
  for (std::size_t i = 0; i < asks; ++i)
    b.Ask.push_back({101.0 + static_cast<double>(i), static_cast<std::int64_t>(2000 + i),
                     static_cast<std::int64_t>(10 + i)});
  return b;
}

using SpineQuotes = GatewayFixture;

TEST_F(SpineQuotes, FirstRowBecomesTheStoredQuote) {
  auto gw = make_gateway();
  // Both rows carry codes the gateway serves, so the missing second quote can only mean that the
  // row was not read, not that its code was unknown.
  gw->process_quote(
      make_table(futu::kQuoteColumns, {quote_row("HK.00700", 350.2), quote_row("HK.09988", 80.0)}));
  const auto q = gw->get_quote(tencent);
  // ASSERT stops the test here, because the lines below dereference the optional.
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(gw->get_quote(alibaba).has_value());  // only the first row is read
  EXPECT_EQ(q->security, tencent);
  EXPECT_EQ(q->exchange, kt::Exchange::SEHK);
  EXPECT_EQ(q->datetime, kt::try_parsing_datetime("2024-03-01 10:15:30"));
  EXPECT_DOUBLE_EQ(q->last_price, 350.2);
  EXPECT_DOUBLE_EQ(q->open_price, 1.0);
  EXPECT_DOUBLE_EQ(q->high_price, 2.0);
  EXPECT_DOUBLE_EQ(q->low_price, 0.5);
  EXPECT_DOUBLE_EQ(q->prev_close_price, 0.9);
  EXPECT_DOUBLE_EQ(q->volume, 12345.0);
  EXPECT_DOUBLE_EQ(q->turnover, 99.5);
  EXPECT_DOUBLE_EQ(q->turnover_rate, 0.25);
  EXPECT_DOUBLE_EQ(q->amplitude, 3.5);
  EXPECT_TRUE(q->suspension);
  EXPECT_DOUBLE_EQ(q->price_spread, 0.2);
  EXPECT_EQ(q->sec_status, "NORMAL");
  // The store is keyed by value: an equal security finds it.
  const auto by_equal = gw->get_quote(hk_stock("HK.00700", 100));
  ASSERT_TRUE(by_equal.has_value());
  // The stored quote holds the gateway's own security object, not the equal one used as the lookup
  // key.
  EXPECT_EQ(by_equal->security, tencent);
  EXPECT_EQ(by_equal->datetime, q->datetime);
  EXPECT_DOUBLE_EQ(by_equal->last_price, 350.2);
}

// The fraction of a second must survive the join: the stored time has to equal the parsed
// "2024-03-01 10:15:30.250".
TEST_F(SpineQuotes, DateAndTimeAreJoinedByOneBlank) {
  auto gw = make_gateway();
  gw->process_quote(
      make_table(futu::kQuoteColumns, {quote_row("HK.00700", 1.0, "2024-03-01", "10:15:30.250")}));
  ASSERT_TRUE(gw->get_quote(tencent).has_value());
  EXPECT_EQ(gw->get_quote(tencent)->datetime, kt::try_parsing_datetime("2024-03-01 10:15:30.250"));
}

// A run of pushes as a session sends them (the push thread remembers the last date it read): each
// time is exactly the joined text's, or the same error, whatever came before it.
TEST_F(SpineQuotes, EachPushesTimeReadsAsItsJoinedTextAfterAnyOther) {
  // One gateway on one thread serves the whole run, so whatever date was remembered from one push
  // is still there for the next. The order of the table matters: good times, errors and date
  // changes follow each other on purpose.
  auto gw = make_gateway();
  const struct {
    const char* date;
    const char* time;
  } pushes[] = {
      {"2024-03-01", "10:15:30"},   {"2024-03-01", "10:15:31"},
      {"2024-03-01", "10:15:31.5"}, {"2024-03-01", "23:59:59.999999"},
      {"2024-03-01", "00:00:00"},   {"2024-03-01", "24:00:00"},  // an error, after the same date
      {"2024-03-01", "10:15"},      {"2024-03-01", "10:15:30.1234567"},
      {"2024-03-01", ""},           {"2024-03-02", "09:30:00"},  // the next day
      {"2024-03-01", "16:00:00"},   {"2024-02-30", "10:00:00"},  // not a day
      {"2024-02-29", "10:00:00"},   {"2023-02-29", "10:00:00"},  // a leap day, then none
      {"2024/03/01", "10:00:00"},   {"2024-03-01", "10:00:00.12"},
  };
  for (const auto& p : pushes) {
    const std::string joined = std::string(p.date) + " " + p.time;
    SCOPED_TRACE(joined);
    // The parser itself supplies the expected outcome, so exactly one of these is filled in: a
    // time when the joined text parses, or the message when it does not.
    std::optional<kt::DateTime> expected;
    std::string error;
    try {
      expected = kt::try_parsing_datetime(joined);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const auto table =
        make_table(futu::kQuoteColumns, {quote_row("HK.00700", 1.0, p.date, p.time)});
    try {
      gw->process_quote(table);
      // Reaching this line means the push was accepted, which is wrong if the parser refused the
      // same text.
      ASSERT_TRUE(expected.has_value()) << "stored, where the joined text reads as: " << error;
      EXPECT_EQ(gw->get_quote(tencent)->datetime, *expected);
    } catch (const std::exception& e) {
      EXPECT_FALSE(expected.has_value()) << "refused: " << e.what();
      // The message must match as well, so a time read with a remembered date fails with the same
      // words as the full text.
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

TEST_F(SpineQuotes, PushesThatStoreNothing) {
  auto gw = make_gateway();
  // Unknown code: silently dropped.
  gw->process_quote(make_table(futu::kQuoteColumns, {quote_row("HK.00005", 1.0)}));
  // No rows: nothing to store, no error.
  gw->process_quote(make_table(futu::kQuoteColumns, {}));
  // The store is counted directly, which also rules out an entry under some other key.
  EXPECT_EQ(gw->quote.size(), 0u);

  // A bad cell or a missing column is an error naming it; nothing is stored.
  Row bad_time = quote_row("HK.00700", 1.0, "2024-03-01", "25:99:00");
  // The date is valid but hour 25 and minute 99 are not, so the time part alone must cause the
  // refusal.
  EXPECT_THROW(gw->process_quote(make_table(futu::kQuoteColumns, {bad_time})),
               std::invalid_argument);
  Row text_price = quote_row("HK.00700", 1.0);
  // This adds a second last_price pair after the numeric one. The expected error appears only if
  // make_table lets the later pair win.
  text_price.emplace_back("last_price", Value("N/A"));
  auto t = make_table(futu::kQuoteColumns, {text_price});
  try {
    gw->process_quote(t);
    ADD_FAILURE();
  } catch (const kt::TypeError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("last_price"));
  }
  // Only code and data_date are kept. The code still finds a served security, so the KeyError
  // comes from reading the absent columns and not from the lookup.
  auto no_volume =
      make_table(futu::kQuoteColumns, {quote_row("HK.00700", 1.0)}).select({"code", "data_date"});
  EXPECT_THROW(gw->process_quote(no_volume), kt::KeyError);
  // None of the three failures may leave a partly filled quote behind.
  EXPECT_FALSE(gw->get_quote(tencent).has_value());
}

// The push paths find securities through an index of their codes: every code of every length
// reaches its own security, including long codes that agree in their first and last eight bytes,
// and a code the gateway does not serve reaches none.
TEST_F(SpineQuotes, EachPushReachesTheSecurityOfItsExactCode) {
  // Lengths run from 1 to 27 characters, with 16 and 17 next to each other. The X and Y codes
  // differ only in their ninth character, between the same first eight, "HK.00700", and last
  // eight, "00002601", so the middle must be compared too.
  const std::vector<std::string> codes{"A",
                                       "US.A",
                                       "US.B",
                                       "US.AAPL",
                                       "HK.00700",
                                       "HK.00701",
                                       "HK.HSI2601",
                                       "HK.MHI2601",
                                       "HK.0070000000000",
                                       "HK.00700000000000",
                                       "HK.00700X00002601",
                                       "HK.00700Y00002601",
                                       "HK.00700 LONG NAME 00002601"};
  std::vector<kt::SecurityPtr> securities;
  for (const auto& code : codes) securities.push_back(hk_stock(code));
  auto gw = make_gateway(securities);
  // The index marks each security: price i + 1 and i bid levels. A push that reached the wrong
  // security would show a foreign number in the checks below. For i = 0 the book has no bids and
  // one ask.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    gw->process_quote(
        make_table(futu::kQuoteColumns, {quote_row(codes[i], static_cast<double>(i + 1))}));
    gw->process_orderbook(book_push(codes[i], "2024-03-01 10:00:00", "2024-03-01 10:00:00", i, 1));
  }
  // These are near misses of served codes: a prefix such as "US.AAP", a different ninth character,
  // and one changed letter deep inside the long name.
  for (const std::string unserved :
       {"", "B", "US.AAP", "HK.0070", "HK.00700Z00002601", "HK.00700 LONG NAMX 00002601"}) {
    gw->process_quote(make_table(futu::kQuoteColumns, {quote_row(unserved, -1.0)}));
    gw->process_orderbook(book_push(unserved, "2024-03-01 10:00:00", "2024-03-01 10:00:00", 1, 1));
    EXPECT_EQ(gw->get_security(unserved), nullptr) << unserved;
  }
  // The sizes equal the number of codes, so the unserved pushes added no entries; the price checks
  // below would show a -1.0 that had overwritten one.
  EXPECT_EQ(gw->quote.size(), codes.size());
  EXPECT_EQ(gw->orderbook.size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(gw->get_security(codes[i]), securities[i]);
    const auto q = gw->get_quote(securities[i]);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->security, securities[i]);
    EXPECT_DOUBLE_EQ(q->last_price, static_cast<double>(i + 1));
    const auto b = gw->get_orderbook(securities[i]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bid_depth(), i);
  }
}

using SpineBooks = GatewayFixture;

// The book takes the later of its two receive times. In the last case the sides differ only in
// tenths of a second, so fractions take part in the comparison.
TEST_F(SpineBooks, TimeIsTheLaterSideWithTiesToTheBid) {
  struct Case {
    const char* bid;
    const char* ask;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"2024-03-01 10:00:00", "2024-03-01 10:00:01", "2024-03-01 10:00:01"},
      {"2024-03-01 10:00:01", "2024-03-01 10:00:01", "2024-03-01 10:00:01"},
      {"2024-03-01 10:00:02", "2024-03-01 10:00:01", "2024-03-01 10:00:02"},
      {"2024-03-01 10:00:00.100", "2024-03-01 10:00:00.200", "2024-03-01 10:00:00.200"},
  };
  // The gateway is shared, so each book replaces the one before. The last case is earlier than the
  // third and must still be stored: a push is not dropped for being older.
  auto gw = make_gateway();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bid);
    gw->process_orderbook(book_push("HK.00700", c.bid, c.ask, 1, 1));
    const auto b = gw->get_orderbook(tencent);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->datetime, kt::try_parsing_datetime(c.expected));
  }
}

TEST_F(SpineBooks, TenBidAndThreeAskLevelsFromLevelOne) {
  auto gw = make_gateway();
  gw->process_orderbook(book_push("HK.09988", "2024-03-01 10:00:00", "2024-03-01 10:00:00", 10, 3));
  const auto b = gw->get_orderbook(alibaba);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->security, alibaba);
  EXPECT_EQ(b->exchange, kt::Exchange::SEHK);
  EXPECT_EQ(b->bid_depth(), 10u);
  EXPECT_EQ(b->ask_depth(), 3u);
  // Field names count levels from 1, so level n is element n - 1 of the push: bid_price_10 is
  // 100.0 - 9 = 91.0.
  EXPECT_DOUBLE_EQ(b->get_field("bid_price_1"), 100.0);
  EXPECT_DOUBLE_EQ(b->get_field("bid_volume_1"), 1000.0);
  EXPECT_DOUBLE_EQ(b->get_field("bid_num_1"), 1.0);
  EXPECT_DOUBLE_EQ(b->get_field("bid_price_10"), 91.0);
  EXPECT_DOUBLE_EQ(b->get_field("bid_num_10"), 10.0);
  EXPECT_DOUBLE_EQ(b->get_field("ask_price_3"), 103.0);
  EXPECT_DOUBLE_EQ(b->get_field("ask_volume_3"), 2002.0);
  EXPECT_DOUBLE_EQ(b->get_field("ask_num_3"), 12.0);
  // A level beyond the depth reads as an empty BookLevel with zero fields, not as an error.
  EXPECT_EQ(b->ask(4), kt::BookLevel{});
  EXPECT_DOUBLE_EQ(b->get_field("ask_price_4"), 0.0);
  EXPECT_EQ(b->bid(11), kt::BookLevel{});
}

TEST_F(SpineBooks, EmptySidesUnknownCodesAndBadTimes) {
  auto gw = make_gateway();
  // A book with one empty side is still stored, with depth 0 on that side.
  gw->process_orderbook(book_push("HK.00700", "2024-03-01 10:00:00", "2024-03-01 10:00:00", 0, 2));
  auto b = gw->get_orderbook(tencent);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bid_depth(), 0u);
  EXPECT_EQ(b->ask_depth(), 2u);

  // A push for an unknown code is dropped without an error, so the size stays at the one book
  // stored above.
  gw->process_orderbook(book_push("HK.00005", "2024-03-01 10:00:00", "2024-03-01 10:00:00", 1, 1));
  EXPECT_EQ(gw->orderbook.size(), 1u);

  // One unreadable side is enough to refuse the whole book, even though the ask time is valid.
  EXPECT_THROW(gw->process_orderbook(book_push("HK.09988", "bad", "2024-03-01 10:00:00", 1, 1)),
               std::invalid_argument);
  EXPECT_EQ(gw->get_orderbook(alibaba), nullptr);
}

// The adapters deliver pushes on the client's thread while the engine reads the stores.
TEST_F(SpineQuotes, PushThreadStoresWhileTheEngineReads) {
  auto gw = make_gateway();
  // The pushes go through the registered handlers in encoded form, as the client would deliver
  // them, rather than straight into process_quote. Both handlers are checked before the thread
  // starts.
  const auto quote_h = quote().handlers.get(futu::PushKind::QUOTE);
  const auto book_h = quote().handlers.get(futu::PushKind::ORDER_BOOK);
  ASSERT_TRUE(quote_h && book_h);
  constexpr int kPushes = 300;
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    for (int i = 1; i <= kPushes; ++i) {
      // The price is the push number, rising from 1 to 300, which lets the reader check the order.
      const auto table = make_table(futu::kQuoteColumns, {quote_row("HK.00700", i)});
      quote_h->on_recv_rsp(futu::encode_push(futu::PushKind::QUOTE, table));
      book_h->on_recv_rsp(futu::encode_push(
          book_push("HK.09988", "2024-03-01 10:00:00", "2024-03-01 10:00:00", 5, 5)));
    }
    // Set only after the last push, so the reading loop overlaps the whole run.
    done = true;
  });
  double last_seen = 0.0;
  while (!done) {
    // Empty until the first push arrives. The loop uses EXPECT and not ASSERT, because an early
    // return would destroy a thread that has not been joined, and that ends the program.
    if (const auto q = gw->get_quote(tencent)) {
      EXPECT_GE(q->last_price, last_seen);  // pushes are applied in order
      last_seen = q->last_price;
      EXPECT_EQ(q->sec_status, "NORMAL");
    }
    if (const auto b = gw->get_orderbook(alibaba)) {
      // The reader sees either no book or a complete one with five bids, never one still being
      // filled.
      EXPECT_EQ(b->bid_depth(), 5u);
    }
  }
  // Joining first guarantees that every push has been applied, so the final price must be exactly
  // 300.
  pusher.join();
  ASSERT_TRUE(gw->get_quote(tencent).has_value());
  EXPECT_DOUBLE_EQ(gw->get_quote(tencent)->last_price, kPushes);
}

}  // namespace
