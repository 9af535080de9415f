// Order placement and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace spine_support;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

// Checks how an order becomes the request sent to the trade context, and what the gateway records
// afterwards. The mock saves the arguments of place_order and answers with an id; on success the
// order is marked SUBMITTED and stored under that id. A refusal or an unsupported input leaves the
// order CREATED and the store empty. The trade mode chooses the environment sent with each
// request, so it must be set before placing, cancelling or querying.
kt::OrderPtr make_order(kt::SecurityPtr s, double price, double qty, kt::Direction d,
                        kt::OrderType type) {
  return std::make_shared<kt::Order>(std::move(s), price, qty, d, type);
}

class TradingOrders : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // Holds both a main and an exact contract of the same future, so that rewriting the code and
    // leaving it alone can both be tested.
    gw = make_gateway({tencent, alibaba, us, hsi_main, hsi_exact});
    gw->set_trade_mode(kt::TradeMode::SIMULATE);
  }
  kt::SecurityPtr us = us_stock("US.AAPL");
  kt::SecurityPtr hsi_main = futures("HK.HSImain", "20240130");
  kt::SecurityPtr hsi_exact = futures("HK.HSI2403", "20240328");
  std::unique_ptr<TestGateway> gw;
};

TEST_F(TradingOrders, TranslatesTypePriceQuantityCodeSideAndEnvironment) {
  struct Case {
    const char* what;
    kt::SecurityPtr security;
    kt::OrderType type;
    double price;
    double quantity;
    kt::Direction direction;
    // Filled by position in the cases below: price, quantity, code, side, order type, environment.
    futu::PlaceOrderArgs expected;
  };
  auto env = futu::TrdEnv::SIMULATE;
  // Hong Kong stock quantities are multiplied by the lot size before truncation: 1.257 lots of 100
  // give 125.7 and send 125, where truncating first would send 100. The lot size comes from the
  // order's own security, as the 500-lot stock differs from the one the gateway holds. Futures
  // quantities go out unscaled. Both main contracts that are sent use the same exchange, so it is
  // the code's HK prefix that decides on rewriting, and only for futures.
  const std::vector<Case> cases{
      {"market order sends 0.01",
       tencent,
       kt::OrderType::MARKET,
       350.0,
       1,
       kt::Direction::LONG,
       {0.01, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::MARKET, env}},
      {"limit order sends its price",
       tencent,
       kt::OrderType::LIMIT,
       351.2,
       1,
       kt::Direction::SHORT,
       {351.2, 100, "HK.00700", futu::TrdSide::SELL, futu::OrderType::NORMAL, env}},
      {"2 lots of 500",
       hk_stock("HK.00700", 500),
       kt::OrderType::LIMIT,
       1.0,
       2,
       kt::Direction::LONG,
       {1.0, 1000, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"1.5 lots of 100",
       tencent,
       kt::OrderType::LIMIT,
       1.0,
       1.5,
       kt::Direction::LONG,
       {1.0, 150, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"lots multiplied before truncation",
       tencent,
       kt::OrderType::LIMIT,
       1.0,
       1.257,
       kt::Direction::LONG,
       {1.0, 125, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"non-HK truncates 10.7",
       us,
       kt::OrderType::LIMIT,
       1.0,
       10.7,
       kt::Direction::LONG,
       {1.0, 10, "US.AAPL", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"truncation toward zero",
       us,
       kt::OrderType::LIMIT,
       1.0,
       -3.9,
       kt::Direction::LONG,
       {1.0, -3, "US.AAPL", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"HK main contract rewritten",
       hsi_main,
       kt::OrderType::MARKET,
       0,
       2,
       kt::Direction::SHORT,
       {0.01, 2, "HK.HSI2401", futu::TrdSide::SELL, futu::OrderType::MARKET, env}},
      {"HK exact contract unchanged",
       hsi_exact,
       kt::OrderType::LIMIT,
       17000,
       1,
       kt::Direction::LONG,
       {17000, 1, "HK.HSI2403", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"non-HK main unchanged",
       futures("US.CLmain", "20240130"),
       kt::OrderType::LIMIT,
       70,
       1,
       kt::Direction::LONG,
       {70, 1, "US.CLmain", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
      {"a stock holding main is not a future",
       hk_stock("HK.main1", 10),
       kt::OrderType::LIMIT,
       5,
       1,
       kt::Direction::LONG,
       {5, 10, "HK.main1", futu::TrdSide::BUY, futu::OrderType::NORMAL, env}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each case keeps the store lookup below from finding an order left by an earlier
    // case.
    const std::string id = "id-" + std::to_string(++n);
    futu::PlaceOrderArgs sent;
    // SaveArg copies the request out for comparison, and the last action supplies the reply.
    EXPECT_CALL(trade(), place_order(_))
        .WillOnce(DoAll(SaveArg<0>(&sent), Return(futu::RetTable::success(placed(id)))));
    auto order = make_order(c.security, c.price, c.quantity, c.direction, c.type);
    EXPECT_EQ(gw->place_order(order), id);
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(order->status(), kt::OrderStatus::SUBMITTED);
    // The store must hold the same order object the caller has, so later status changes are seen
    // on both sides.
    EXPECT_EQ(gw->orders.get(id), order);
    testing::Mock::VerifyAndClearExpectations(&trade());
  }
}

TEST_F(TradingOrders, LiveModeSendsTheRealEnvironment) {
  // Replaces the SIMULATE mode set by the fixture, which shows that the environment follows the
  // current mode and is not fixed at construction.
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  futu::PlaceOrderArgs sent;
  EXPECT_CALL(trade(), place_order(_))
      .WillOnce(DoAll(SaveArg<0>(&sent), Return(futu::RetTable::success(placed("L1")))));
  gw->place_order(make_order(tencent, 1, 1, kt::Direction::LONG, kt::OrderType::LIMIT));
  EXPECT_EQ(sent.trd_env, futu::TrdEnv::REAL);
  // A cancel carries zero for price and quantity, and the id alone names the order. The empty
  // table in the reply is enough for success.
  EXPECT_CALL(trade(),
              modify_order(futu::ModifyOrderOp::CANCEL, "L1", 0.0, 0.0, futu::TrdEnv::REAL))
      .WillOnce(Return(futu::RetTable::success({})));
  test_support::Captured captured;
  gw->cancel_order("L1");
  EXPECT_EQ(captured.text(), "");
}

TEST_F(TradingOrders, RejectedInputsSendNothing) {
  // Set before the first attempt, so it covers all the rejected orders in this test.
  EXPECT_CALL(trade(), place_order(_)).Times(0);
  for (auto type : {kt::OrderType::STOP, kt::OrderType::STOP_LIMIT}) {
    auto order = make_order(tencent, 1, 1, kt::Direction::LONG, type);
    try {
      gw->place_order(order);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(),
                "Order type " + kt::to_string(type) + " is not supported in Futu Gateway.");
    }
    // Rejection happens before the order is touched, so the caller can still see it as not sent.
    EXPECT_EQ(order->status(), kt::OrderStatus::CREATED);
  }
  auto net = make_order(tencent, 1, 1, kt::Direction::NET, kt::OrderType::LIMIT);
  try {
    gw->place_order(net);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Direction Direction.NET is not supported.");
  }
  // The TypeError comes from rewriting the main code, which needs the missing expiry.
  EXPECT_THROW(gw->place_order(make_order(futures("HK.HSImain", std::nullopt), 1, 1,
                                          kt::Direction::LONG, kt::OrderType::LIMIT)),
               kt::TypeError);
  // Infinity has no integer value, so the quantity conversion must refuse it before a request is
  // built.
  EXPECT_THROW(gw->place_order(make_order(us, 1, std::numeric_limits<double>::infinity(),
                                          kt::Direction::LONG, kt::OrderType::LIMIT)),
               std::invalid_argument);
  EXPECT_EQ(gw->orders.size(), 0u);
}

TEST_F(TradingOrders, UnsetTradeModeFailsBeforeAnythingIsSent) {
  // This gateway has no trade mode yet, unlike the fixture's own. It uses the same connector, so
  // the expectations below apply to it too.
  auto fresh = make_gateway();
  EXPECT_CALL(trade(), place_order(_)).Times(0);
  EXPECT_CALL(trade(), modify_order(_, _, _, _, _)).Times(0);
  EXPECT_CALL(trade(), accinfo_query(_)).Times(0);
  EXPECT_CALL(trade(), position_list_query(_)).Times(0);
  EXPECT_THROW(
      fresh->place_order(make_order(tencent, 1, 1, kt::Direction::LONG, kt::OrderType::LIMIT)),
      kt::TypeError);
  EXPECT_THROW(fresh->cancel_order("1"), kt::TypeError);
  EXPECT_THROW(fresh->get_broker_balance(), kt::TypeError);
  EXPECT_THROW(fresh->get_all_broker_positions(), kt::TypeError);
}

TEST_F(TradingOrders, RefusedPlacementWritesItsLineAndRegistersNothing) {
  EXPECT_CALL(trade(), place_order(_))
      .WillOnce(Return(futu::RetTable::failure("lot size mismatch")));
  auto order = make_order(tencent, 350, 2, kt::Direction::LONG, kt::OrderType::LIMIT);
  test_support::Captured captured;
  // A refusal by the broker is reported by an empty id and a logged line, not by an exception, so
  // callers have to check the returned id.
  EXPECT_EQ(gw->place_order(order), "");
  EXPECT_EQ(captured.text(), "[place_order](" + order->repr() + ") failed: lot size mismatch\n");
  EXPECT_EQ(order->status(), kt::OrderStatus::CREATED);
  EXPECT_EQ(gw->orders.size(), 0u);
}

TEST_F(TradingOrders, CancellationSendsCancelAndARefusalIsOnlyALine) {
  EXPECT_CALL(trade(),
              modify_order(futu::ModifyOrderOp::CANCEL, "12345", 0.0, 0.0, futu::TrdEnv::SIMULATE))
      .WillOnce(Return(futu::RetTable::failure("order already filled")));
  auto order = make_order(tencent, 1, 1, kt::Direction::LONG, kt::OrderType::LIMIT);
  order->set_status(kt::OrderStatus::SUBMITTED);
  // Puts the order straight into the store, so the test needs no placement and starts from a known
  // status.
  gw->orders.put("12345", order);
  test_support::Captured captured;
  gw->cancel_order("12345");
  EXPECT_EQ(captured.text(), "[cancel_order](12345) failed: order already filled\n");
  // A refused cancel leaves the status as it was, and the caller learns of the refusal only from
  // the log line.
  EXPECT_EQ(order->status(), kt::OrderStatus::SUBMITTED);
}

}  // namespace
