// The handler bases: a push's Response body in, (ret, content) out, never a throw.
#include "futu/handlers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/common.hpp"
#include "futu/opend/codec.hpp"

namespace {

using futu::PushKind;
using futu::PushResult;
using futu::ResultTable;
using futu::Value;
namespace opend = futu::opend;

// Rows are given by position, so the names must keep the order of the column array, with the extra
// ones at the end.
template <std::size_t N>
std::vector<std::string> names(const std::array<futu::ColumnSpec, N>& cols,
                               std::vector<std::string> extra = {}) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.emplace_back(c.name);
  for (auto& e : extra) out.push_back(std::move(e));
  return out;
}

// Prices and volumes differ by row, so mixed-up rows are noticed, and the suspension flag
// alternates. The row number is the code's last digit, so up to ten rows keep five-digit codes.
// Zero rows still give all the columns.
ResultTable quotes(int rows) {
  ResultTable t(names(futu::kQuoteColumns));
  for (int r = 0; r < rows; ++r) {
    t.add_row({Value("HK.0070" + std::to_string(r)), Value("2024-05-02"), Value("10:00:01"),
               Value(350.5 + r), Value(348.0), Value(352.0), Value(347.5), Value(349.0),
               Value(1000 + r), Value(4.5e8), Value(0.25), Value(1.25), Value(r % 2 == 0),
               Value(0.2), Value("NORMAL")});
  }
  return t;
}

// The id has to be a decimal number, or encoding refuses the table. The remark column is included
// because the decoded push carries one and whole tables are compared.
ResultTable order(const std::string& id, const std::string& status) {
  ResultTable t(names(futu::kOrderColumns, {"remark"}));
  t.add_row({Value("BUY"), Value("NORMAL"), Value(status), Value(id), Value("HK.00700"),
             Value("Tencent"), Value(100.0), Value(350.5), Value("2024-05-02 10:00:00"),
             Value("2024-05-02 10:00:01"), Value(0.0), Value(0.0), Value(""), Value("SIMULATE"),
             Value("")});
  return t;
}

// Ends with the status column that a decoded deal push has beyond the client's deal columns.
ResultTable deal(const std::string& id) {
  ResultTable t(names(futu::kDealColumns, {"status"}));
  t.add_row({Value("US.AAPL"), Value("Apple"), Value(id), Value("12"), Value(10.0), Value(170.0),
             Value("SELL"), Value("2024-05-02 10:00:03"), Value("REAL"), Value("OK")});
  return t;
}

// The row number is the last digit of the minute, so at most ten rows give well-formed times. Row
// 0 has a volume of 0, which must come back as a value.
ResultTable kline_push(int rows) {
  ResultTable t(names(futu::kCurKlinePushColumns));
  for (int r = 0; r < rows; ++r) {
    t.add_row({Value("HK.00700"), Value("2024-05-02 10:0" + std::to_string(r) + ":00"),
               Value(350.0), Value(351.0), Value(352.0), Value(349.0), Value(100 * r), Value(1.0e4),
               Value(0.0), Value(0.0), Value(350.5), Value("K_1M")});
  }
  return t;
}

// Records a test failure if the result is not an error, then returns its message, or an empty
// string when the result holds something else, so callers can compare without a check of their
// own.
std::string error_of(const PushResult& r) {
  EXPECT_EQ(r.first, futu::RET_ERROR);
  const auto* msg = std::get_if<std::string>(&r.second);
  return msg ? *msg : std::string();
}

// One handler with a table its push can carry. The last field is the prefix of the handler's own
// error messages, while the name only labels the test trace.
struct TableHandlerCase {
  std::string name;
  std::shared_ptr<futu::HandlerBase> handler;
  PushKind kind;
  ResultTable table;
  std::string what;
};

// The list is copied out of an initializer list, which needs copyable cases; shared_ptr allows
// that where unique_ptr would not.
std::vector<TableHandlerCase> table_handlers() {
  return {
      {"quote", std::make_shared<futu::StockQuoteHandlerBase>(), PushKind::QUOTE, quotes(3),
       "quote push"},
      {"order", std::make_shared<futu::TradeOrderHandlerBase>(), PushKind::ORDER,
       order("12", "FILLED_PART"), "order push"},
      {"deal", std::make_shared<futu::TradeDealHandlerBase>(), PushKind::DEAL, deal("501"),
       "deal push"},
      {"K-line", std::make_shared<futu::CurKlineHandlerBase>(), PushKind::CUR_KLINE, kline_push(2),
       "K-line push"},
  };
}

TEST(TableHandlers, ValidPushGivesTheTable) {
  for (const auto& c : table_handlers()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.handler->kind(), c.kind);
    const PushResult r = c.handler->on_recv_rsp(futu::encode_push(c.kind, c.table));
    // The streamed error_of runs only if the assertion fails, so a good result never reaches its
    // check for RET_ERROR.
    ASSERT_EQ(r.first, futu::RET_OK) << error_of(r);
    const auto* got = std::get_if<ResultTable>(&r.second);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.table);
  }
  // A quote push without quotes is an empty table of the quote columns.
  futu::StockQuoteHandlerBase h;
  const PushResult r = h.on_recv_rsp(futu::encode_push(PushKind::QUOTE, quotes(0)));
  ASSERT_EQ(r.first, futu::RET_OK) << error_of(r);
  EXPECT_EQ(std::get<ResultTable>(r.second), quotes(0));
}

TEST(TableHandlers, APushReportingAFailureAnswersItsMessage) {
  for (const auto& c : table_handlers()) {
    SCOPED_TRACE(c.name);
    // The daemon's text comes back without a prefix; only an empty one is replaced by a message
    // made from the push's name and the retType.
    EXPECT_EQ(error_of(c.handler->on_recv_rsp(opend::encode_failure(-1, "daemon says no"))),
              "daemon says no");
    EXPECT_EQ(error_of(c.handler->on_recv_rsp(opend::encode_failure(-100, ""))),
              c.what + ": failed (retType -100)");
  }
}

TEST(TableHandlers, MalformedBytesGiveAnErrorNamingThePush) {
  const std::vector<std::string> bodies{
      std::string("\xff\xff\xff\xff", 4),
      std::string("\x0a\x05", 2),  // truncated length-delimited field
      std::string(),               // no retType
  };
  for (const auto& c : table_handlers()) {
    for (const std::string& body : bodies) {
      const std::string msg = error_of(c.handler->on_recv_rsp(body));
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(msg.rfind(c.what + ": ", 0), 0u) << c.name << ": " << msg;
    }
  }
}

TEST(TableHandlers, RandomBytesNeverThrow) {
  // The fixed seed makes every run produce the same bodies, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (const auto& c : table_handlers()) {
    const std::string valid = futu::encode_push(c.kind, c.table);
    for (int i = 0; i < 2000; ++i) {
      // Each round damages a fresh copy; otherwise the changes would pile up and soon nothing
      // would get past the first bytes.
      std::string body = valid;
      const auto op = rng() % 3;  // flip, cut or extend
      if (op == 0) {
        for (int k = 0; k < 3; ++k) body[rng() % body.size()] = static_cast<char>(rng());
      } else if (op == 1) {
        // The remainder is below the size, so at least one byte goes and the body may end up
        // empty.
        body.resize(rng() % body.size());
      } else {
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<char>(rng()));
      }
      PushResult r;
      EXPECT_NO_THROW(r = c.handler->on_recv_rsp(body));
      // A damaged body can still be a valid message, so both outcomes are accepted, provided that
      // the content fits the return code.
      if (r.first == futu::RET_OK) {
        EXPECT_NE(std::get_if<ResultTable>(&r.second), nullptr);
      } else {
        EXPECT_FALSE(error_of(r).empty());
      }
    }
  }
}

// Bids fall from 300.0 and asks rise from 300.2 in steps of 0.2, so the sides never cross. Bid
// level 2 is 299.6 with 200 and 2, and level 0 holds zeros that must survive the trip.
futu::OrderBookPush sample_book(std::size_t bids, std::size_t asks) {
  futu::OrderBookPush b;
  b.code = "HK.00700";
  b.svr_recv_time_bid = "2024-03-01 10:15:30.123";
  b.svr_recv_time_ask = "2024-03-01 10:15:30.456";
  for (std::size_t i = 0; i < bids; ++i) {
    b.Bid.push_back({300.0 - 0.2 * static_cast<double>(i), static_cast<std::int64_t>(100 * i),
                     static_cast<std::int64_t>(i)});
  }
  for (std::size_t i = 0; i < asks; ++i) {
    b.Ask.push_back({300.2 + 0.2 * static_cast<double>(i), static_cast<std::int64_t>(200 + i), 1});
  }
  return b;
}

TEST(OrderBookHandler, ValidPushGivesTheBook) {
  futu::OrderBookHandlerBase h;
  EXPECT_EQ(h.kind(), PushKind::ORDER_BOOK);
  // Uneven sides, an empty book, and a side at exactly the limit, which is still accepted.
  for (const auto& book :
       {sample_book(10, 3), sample_book(0, 0), sample_book(opend::kMaxOrderBookLevels, 1)}) {
    const PushResult r = h.on_recv_rsp(futu::encode_push(book));
    ASSERT_EQ(r.first, futu::RET_OK) << error_of(r);
    EXPECT_EQ(std::get<futu::OrderBookPush>(r.second), book);
  }
}

TEST(OrderBookHandler, BadPushesGiveAnError) {
  futu::OrderBookHandlerBase h;
  // More levels than the limit, made past our own encoder's check.
  futu::pb::qot_update_order_book::Response rsp;
  ASSERT_TRUE(rsp.ParseFromString(futu::encode_push(sample_book(1, 1))));
  // One bid is there already, so adding a copy for each permitted level makes 1001.
  for (std::size_t i = 0; i < opend::kMaxOrderBookLevels; ++i) {
    *rsp.mutable_s2c()->add_orderbookbidlist() = rsp.s2c().orderbookbidlist(0);
  }
  EXPECT_EQ(error_of(h.on_recv_rsp(rsp.SerializeAsString())),
            "order-book push: 1 ask and 1001 bid levels, more than 1000 per side");
  // The surplus bids are still in the message, so the expected text also fixes the order of the
  // checks: the code comes before the level counts.
  rsp.mutable_s2c()->mutable_security()->set_code("");
  EXPECT_EQ(error_of(h.on_recv_rsp(rsp.SerializeAsString())), "order-book push: empty code");
  EXPECT_EQ(error_of(h.on_recv_rsp(std::string("\xff\xff", 2))),
            "order-book push: unparsable body of 2 bytes");
  EXPECT_EQ(error_of(h.on_recv_rsp(opend::encode_failure(-1, "book gone"))), "book gone");
}

TEST(EncodePush, RefusesWhatCannotTravel) {
  // A book is not a table; this kind goes through the overload taking an OrderBookPush.
  EXPECT_THROW((void)futu::encode_push(PushKind::ORDER_BOOK, ResultTable{}), std::invalid_argument);
  // An order push carries a single order, so a second row is refused rather than dropped.
  ResultTable two = ResultTable::concat({order("1", "SUBMITTED"), order("2", "SUBMITTED")});
  EXPECT_THROW((void)futu::encode_push(PushKind::ORDER, two), std::invalid_argument);
  // Order IDs travel as numbers, so one with a letter cannot be sent.
  EXPECT_THROW((void)futu::encode_push(PushKind::ORDER, order("A1", "SUBMITTED")),
               std::invalid_argument);
  futu::OrderBookPush no_code = sample_book(1, 1);
  no_code.code.clear();
  EXPECT_THROW((void)futu::encode_push(no_code), std::invalid_argument);
}

}  // namespace
