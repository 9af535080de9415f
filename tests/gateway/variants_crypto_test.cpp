// FutuCryptoGateway's replaced operations against client doubles: fractional placement with tick
// rounding, fractional order and deal pushes (early pushes included), unadjusted recent bars and
// crypto positions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "variants_fixture.hpp"

namespace variants_test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Eq;
using ::testing::Return;
using ::testing::SaveArg;

// Fixture with a crypto gateway on mock connections. Tests place orders through the mock trade
// connection, push order and deal tables into the gateway or through its registered handlers, and
// read the orders and deals stores. The gateway also knows a stock of lot size 100 and two Hong
// Kong main contracts, so that lot scaling or a futures code rewrite taken over from the base
// class would show in the results.
class CryptoGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel_trader_config::set_TIME_STEP(60000);
    // The entries must be installed before the gateway is built, because its constructor reads
    // them.
    install_gateways(default_gateways());
    connector = std::make_shared<futu_mocks::MockConnector>();
    gw = std::make_unique<kg::FutuCryptoGateway>(
        std::vector<kt::SecurityPtr>{bitcoin, stock, main_future, abc_main}, "cc", std::nullopt,
        std::nullopt, kg::FutuFeesCrypto::model(), kt::Options{}, connector);
    // Crypto accepts live mode only. It is set for all tests, since orders and position queries
    // below expect the REAL environment.
    gw->set_trade_mode(kt::TradeMode::LIVETRADE);
    // A fixed clock makes the update time of positions a value that can be compared exactly.
    gw->set_clock([] { return at_time(2026, 1, 5, 12, 0, 0); });
  }

  // Reaches the crypto connection, which is the one this gateway places orders and queries
  // positions on.
  futu_mocks::MockTradeContext& trade() { return *connector->crypto_trade; }

  // Places an order whose placement the broker accepts under `order_id`.
  kt::OrderPtr place(const kt::SecurityPtr& security, double quantity,
                     const std::string& order_id = "A1") {
    // The price plays no part in the tests that use this helper; they differ in security, quantity
    // and id.
    auto order = std::make_shared<kt::Order>(security, 50000.0, quantity, kt::Direction::LONG,
                                             kt::OrderType::LIMIT);
    // The expectation is verified and cleared before the helper returns, so a test can place
    // several orders or set expectations of its own without meeting leftovers.
    EXPECT_CALL(trade(), place_order(_)).WillOnce(Return(placed(order_id)));
    EXPECT_EQ(gw->place_order(order), order_id);
    ::testing::Mock::VerifyAndClearExpectations(&trade());
    return order;
  }

  // The gateway gets these same objects, so tests can compare pointers to tell a known security
  // from a newly made one.
  const kt::SecurityPtr bitcoin = btc();
  const kt::SecurityPtr stock = tencent();
  const kt::SecurityPtr main_future = hsi_main();
  const kt::SecurityPtr abc_main =
      std::make_shared<kt::Futures>("HK.ABCmain", "ABC main", 10, kt::Exchange::HKFE, "20240130");
  std::shared_ptr<futu_mocks::MockConnector> connector;
  std::unique_ptr<kg::FutuCryptoGateway> gw;
};

// Makes an order that has not been placed or registered, for tests that control the placement
// themselves.
kt::OrderPtr limit_order(const kt::SecurityPtr& s, double qty,
                         kt::Direction d = kt::Direction::LONG) {
  return std::make_shared<kt::Order>(s, 50000.0, qty, d, kt::OrderType::LIMIT);
}

// ---- Placement -----------------------------------------------------------------------------

// The quantity sent is q rounded up to whole ticks of 0.00001 and read back from five decimals;
// a quantity that rounds to nothing is refused with its line and nothing is sent.
TEST_F(CryptoGatewayTest, RoundsQuantitiesUpToWholeTicks) {
  struct Case {
    double requested;
    std::optional<double> sent;  // absent: refused with the "rounds to 0" line
  };
  // 0.123456 is 12345.6 ticks and goes up to 12346, sent as 0.12346. Whole ticks such as 0.3 must
  // not gain one through binary rounding, so a tiny excess is ignored: 1e-17 is 1e-12 of a tick
  // and counts as nothing, while 2e-17 is twice that and is raised to a full tick.
  const std::vector<Case> cases{{0.123456, 0.12346},
                                {0.000011, 0.00002},
                                {0.000001, 0.00001},
                                {0.00003, 0.00003},
                                {0.1, 0.1},
                                {0.3, 0.3},
                                {1.0, 1.0},
                                {2.675, 2.675},
                                {3.14159, 3.14159},
                                {25.6789, 25.6789},
                                {7.77777777, 7.77778},
                                {1e-17, std::nullopt},
                                {2e-17, 0.00001},
                                {5e-18, std::nullopt},
                                {12345.000001, 12345.00001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto order = limit_order(bitcoin, c.requested);
    futu::PlaceOrderArgs args;
    // Stores the arguments the broker would see and accepts the order. The EXPECT_CALL below has
    // no action of its own, so Google Mock falls back to this one.
    ON_CALL(trade(), place_order(_)).WillByDefault(DoAll(SaveArg<0>(&args), Return(placed("X"))));
    // Zero calls for a refused quantity makes any attempt to send it a test failure.
    EXPECT_CALL(trade(), place_order(_)).Times(c.sent ? 1 : 0);
    std::string id;
    const std::string out = stdout_of([&] { id = gw->place_order(order); });
    if (c.sent) {
      EXPECT_EQ(id, "X");
      EXPECT_EQ(args.qty, *c.sent);  // exactly the five-decimal value
      // The static helper must give the same value as the one sent, so callers can work out the
      // quantity beforehand.
      EXPECT_EQ(kg::FutuCryptoGateway::round_quantity_to_tick(c.requested), *c.sent);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(id, "");
      // A refused order is not touched and can still be told from a submitted one by its status.
      EXPECT_EQ(order->status(), kt::OrderStatus::CREATED);
      EXPECT_EQ(out, "[place_order](" + order->repr() +
                         ") failed: quantity rounds to 0 (min tick is usually 0.00001 for BTC "
                         "pairs)\n");
    }
    ::testing::Mock::VerifyAndClearExpectations(&trade());
  }
}

TEST_F(CryptoGatewayTest, QuantityNotAboveZeroIsRefusedWithItsLine) {
  // -0.0 compares equal to 0.0 and is refused like it. -0.00001 is a whole tick in size, so its
  // sign alone decides.
  for (double q : {0.0, -0.0, -1.0, -0.00001}) {
    SCOPED_TRACE(q);
    auto order = limit_order(bitcoin, q);
    EXPECT_CALL(trade(), place_order(_)).Times(0);
    // Starts with a text that is not empty, so the empty id checked below must have been returned
    // by place_order.
    std::string id = "unset";
    const std::string out = stdout_of([&] { id = gw->place_order(order); });
    EXPECT_EQ(id, "");
    EXPECT_EQ(out, "[place_order](" + order->repr() + ") failed: quantity must be > 0\n");
    EXPECT_EQ(order->status(), kt::OrderStatus::CREATED);
    EXPECT_EQ(gw->orders.size(), 0u);
  }
}

// A quantity that is no number, or too large to become ticks, is an error and nothing is sent.
TEST_F(CryptoGatewayTest, NonFiniteQuantityFailsBeforeAnythingIsSent) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_CALL(trade(), place_order(_)).Times(0);
  // 1e304 is finite, but divided by the tick of 0.00001 it becomes 1e309, beyond the largest
  // double of about 1.8e308. It therefore fails like an infinite quantity.
  for (double q : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1e304}) {
    SCOPED_TRACE(q);
    auto order = limit_order(bitcoin, q);
    const std::string out =
        stdout_of([&] { EXPECT_THROW(gw->place_order(order), std::invalid_argument); });
    // No refusal line is printed even for -inf, so this error comes before the check that a
    // quantity is above zero.
    EXPECT_EQ(out, "");
    EXPECT_EQ(order->status(), kt::OrderStatus::CREATED);
  }
  EXPECT_THROW(kg::FutuCryptoGateway::round_quantity_to_tick(inf), std::invalid_argument);
  EXPECT_THROW(kg::FutuCryptoGateway::round_quantity_to_tick(std::nan("")), std::invalid_argument);
}

// The order type is checked first: an unsupported type fails whatever the quantity.
TEST_F(CryptoGatewayTest, UnsupportedOrderTypeFailsBeforeTheQuantityChecks) {
  EXPECT_CALL(trade(), place_order(_)).Times(0);
  for (kt::OrderType type : {kt::OrderType::STOP, kt::OrderType::STOP_LIMIT}) {
    // On a supported type, 0.0 would give the refusal line and NaN a different error. Getting the
    // order type message for all three proves that the type is checked before them.
    for (double q : {0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
      auto order = std::make_shared<kt::Order>(bitcoin, 1.0, q, kt::Direction::LONG, type);
      std::string message;
      const std::string out = stdout_of([&] {
        try {
          gw->place_order(order);
        } catch (const std::invalid_argument& e) {
          message = e.what();
        }
      });
      EXPECT_EQ(message,
                "Order type " + kt::to_string(type) + " is not supported in FutuCryptoGateway.");
      EXPECT_EQ(out, "");
    }
  }
}

// The direction is converted after the quantity checks.
TEST_F(CryptoGatewayTest, UnsupportedDirectionFailsAfterTheQuantityChecks) {
  EXPECT_CALL(trade(), place_order(_)).Times(0);
  // With a zero quantity the call returns normally with the refusal line, so the unsupported NET
  // direction was not looked at yet.
  auto zero = limit_order(bitcoin, 0.0, kt::Direction::NET);
  std::string id = "unset";
  EXPECT_THAT(stdout_of([&] { id = gw->place_order(zero); }),
              ::testing::HasSubstr("failed: quantity must be > 0"));
  EXPECT_EQ(id, "");

  // A valid quantity gets past those checks, and now the direction stops the placement with an
  // exception instead of a printed line.
  auto one = limit_order(bitcoin, 1.0, kt::Direction::NET);
  try {
    gw->place_order(one);
    ADD_FAILURE() << "placed a NET order";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Direction Direction.NET is not supported.");
  }
}

// Market and limit orders, sides, and codes: no lot scaling, no futures code rewrite.
TEST_F(CryptoGatewayTest, SendsCodeUnchangedWithTheMappedTypeSideAndLiveEnvironment) {
  struct Case {
    kt::SecurityPtr security;
    kt::OrderType type;
    kt::Direction direction;
    double price, quantity;
    futu::PlaceOrderArgs expected;
  };
  // The market order is sent with 0.01 in the price field in place of the order's own 43210.5;
  // limit orders send their price as given.
  const std::vector<Case> cases{
      {bitcoin,
       kt::OrderType::LIMIT,
       kt::Direction::LONG,
       43210.5,
       0.5,
       {43210.5, 0.5, "CC.BTCUSD", futu::TrdSide::BUY, futu::OrderType::NORMAL,
        futu::TrdEnv::REAL}},
      {bitcoin,
       kt::OrderType::MARKET,
       kt::Direction::SHORT,
       43210.5,
       0.25,
       {0.01, 0.25, "CC.BTCUSD", futu::TrdSide::SELL, futu::OrderType::MARKET, futu::TrdEnv::REAL}},
      // A lot-sized stock is not scaled: 2 stays 2, not 200 shares.
      {stock,
       kt::OrderType::LIMIT,
       kt::Direction::LONG,
       350.0,
       2.0,
       {350.0, 2.0, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::REAL}},
      // A Hong Kong main-contract code goes out as it is.
      {main_future,
       kt::OrderType::LIMIT,
       kt::Direction::SHORT,
       20000.0,
       1.5,
       {20000.0, 1.5, "HK.HSImain", futu::TrdSide::SELL, futu::OrderType::NORMAL,
        futu::TrdEnv::REAL}},
  };
  // Even the stock and the future must go out on the crypto connection, so a call on one of the
  // other two is an error.
  EXPECT_CALL(*connector->sec_trade, place_order(_)).Times(0);
  EXPECT_CALL(*connector->future_trade, place_order(_)).Times(0);
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "ID" + std::to_string(++n);
    auto order = std::make_shared<kt::Order>(c.security, c.price, c.quantity, c.direction, c.type);
    // Compares all arguments of the call at once. Google Mock tries the newest expectation first,
    // so each order meets the one of its own row.
    EXPECT_CALL(trade(), place_order(Eq(c.expected))).WillOnce(Return(placed(id)));
    EXPECT_EQ(gw->place_order(order), id);
    EXPECT_EQ(order->status(), kt::OrderStatus::SUBMITTED);
    EXPECT_EQ(gw->orders.get(id), order);
  }
}

TEST_F(CryptoGatewayTest, BrokerRefusalWritesItsLineAndRegistersNothing) {
  auto order = limit_order(bitcoin, 0.001);
  // A refusal by the broker is reported by a printed line and an empty id, not by an exception.
  EXPECT_CALL(trade(), place_order(_))
      .WillOnce(Return(futu::RetTable::failure("insufficient buying power")));
  std::string id = "unset";
  EXPECT_EQ(stdout_of([&] { id = gw->place_order(order); }),
            "[place_order](" + order->repr() + ") failed: insufficient buying power\n");
  EXPECT_EQ(id, "");
  EXPECT_EQ(order->status(), kt::OrderStatus::CREATED);
  EXPECT_EQ(gw->orders.size(), 0u);
}

// ---- Order and deal pushes -----------------------------------------------------------------

// Fills are the pushed fraction whatever the security's lot size; live mode makes no deal.
TEST_F(CryptoGatewayTest, OrderPushKeepsFractionalFillsAndMakesNoDeal) {
  // The stock has a lot size of 100, so scaling as in the base class would turn 0.00042 into
  // 0.0000042.
  for (const kt::SecurityPtr& security : {bitcoin, stock}) {
    SCOPED_TRACE(security->code);
    const std::string id = "F-" + security->code;
    auto order = place(security, 0.001, id);
    gw->process_order(order_push({.order_id = id,
                                  .dealt_qty = 0.00042,
                                  .dealt_avg_price = 43000.25,
                                  .order_status = "FILLED_PART",
                                  .updated_time = "2026-01-05 10:00:00"}));
    auto state = order->snapshot();
    // Exact equality is right here, because the pushed number is stored without any arithmetic.
    EXPECT_EQ(state.filled_quantity, 0.00042);
    EXPECT_EQ(state.filled_avg_price, 43000.25);
    EXPECT_EQ(state.status, kt::OrderStatus::PART_FILLED);
    EXPECT_EQ(state.updated_time, at_time(2026, 1, 5, 10, 0, 0));

    gw->process_order(order_push({.order_id = id,
                                  .dealt_qty = 0.001,
                                  .dealt_avg_price = 43001.0,
                                  .order_status = "FILLED_ALL"}));
    EXPECT_EQ(order->filled_quantity(), 0.001);
    EXPECT_EQ(order->status(), kt::OrderStatus::FILLED);
    EXPECT_EQ(gw->orders.get(id), order);
  }
  EXPECT_EQ(gw->deals.size(), 0u);
}

// Only the first row counts.
TEST_F(CryptoGatewayTest, OrderPushReadsOnlyTheFirstRow) {
  auto first = place(bitcoin, 0.01, "R1");
  auto second = place(bitcoin, 0.01, "R2");
  auto table = order_push({.order_id = "R1", .dealt_qty = 0.002, .order_status = "FILLED_PART"});
  auto more = order_push({.order_id = "R2", .dealt_qty = 0.003, .order_status = "FILLED_PART"});
  // Appends the second table's row to the first by column position. This works because both tables
  // come from the same helper and have the same column order.
  std::vector<futu::Value> row;
  for (std::size_t c = 0; c < more.column_names().size(); ++c) row.push_back(more.at(0, c));
  table.add_row(row);
  gw->process_order(table);
  EXPECT_EQ(first->filled_quantity(), 0.002);
  EXPECT_EQ(second->filled_quantity(), 0.0);
  EXPECT_EQ(second->status(), kt::OrderStatus::SUBMITTED);
}

// A failure part-way leaves what was written before it; the status is then unchanged.
TEST_F(CryptoGatewayTest, FailingOrderPushKeepsTheFieldsWrittenBeforeTheFailure) {
  // The pushes below give no order id, so they rely on the push helper's default being the "A1"
  // that place() uses.
  auto order = place(bitcoin, 0.01);
  for (const std::string status : {"FILL_CANCELLED", "NOT_A_STATUS"}) {
    try {
      gw->process_order(
          order_push({.dealt_qty = 0.004, .dealt_avg_price = 41000.0, .order_status = status}));
      ADD_FAILURE() << "accepted " << status;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Order status " + status + " is not recognized.");
    }
    // Quantity, price and time are in place before the status is converted and are not rolled back
    // when that throws.
    EXPECT_EQ(order->filled_quantity(), 0.004);
    EXPECT_EQ(order->filled_avg_price(), 41000.0);
    EXPECT_EQ(order->updated_time(), at_time(2026, 1, 5, 10, 0, 0));
    EXPECT_EQ(order->status(), kt::OrderStatus::SUBMITTED);
  }

  // Stops one step earlier than the unknown status: the time is parsed after the quantity is
  // written, so price and status keep their former values.
  EXPECT_THROW(gw->process_order(order_push({.dealt_qty = 0.005,
                                             .dealt_avg_price = 42000.0,
                                             .order_status = "FILLED_ALL",
                                             .updated_time = "not a time"})),
               std::invalid_argument);
  EXPECT_EQ(order->filled_quantity(), 0.005);
  EXPECT_EQ(order->filled_avg_price(), 41000.0);  // written after the time
  EXPECT_EQ(order->status(), kt::OrderStatus::SUBMITTED);
}

TEST_F(CryptoGatewayTest, DealPushMakesAFractionalDealAndLeavesTheOrderAlone) {
  // Direction, type and offset all differ from what the other orders in these tests use. The deal
  // push carries none of them, so the deal must take them from this order.
  auto order = std::make_shared<kt::Order>(stock, 350.0, 2.0, kt::Direction::SHORT,
                                           kt::OrderType::MARKET, kt::Offset::CLOSE);
  EXPECT_CALL(trade(), place_order(_)).WillOnce(Return(placed("A1")));
  ASSERT_EQ(gw->place_order(order), "A1");

  gw->process_deal(deal_push({.order_id = "A1",
                              .deal_id = "D-77",
                              .qty = 0.5,
                              .price = 351.5,
                              .create_time = "2026-01-05 10:00:01"}));
  ASSERT_EQ(gw->deals.size(), 1u);
  auto deal = gw->deals.get("D-77");
  ASSERT_NE(deal, nullptr);
  EXPECT_EQ(deal->security, stock);
  EXPECT_EQ(deal->direction, kt::Direction::SHORT);
  EXPECT_EQ(deal->offset, kt::Offset::CLOSE);
  EXPECT_EQ(deal->order_type, kt::OrderType::MARKET);
  EXPECT_EQ(deal->updated_time, at_time(2026, 1, 5, 10, 0, 1));
  EXPECT_EQ(deal->filled_avg_price, 351.5);
  EXPECT_EQ(deal->filled_quantity, 0.5);  // not divided by the lot size of 100
  EXPECT_EQ(deal->dealid, "D-77");
  EXPECT_EQ(deal->orderid, "A1");

  auto state = order->snapshot();
  // Only order pushes move the order. A deal for 0.5 leaves its filled quantity at 0 and its
  // status as placed.
  EXPECT_EQ(state.status, kt::OrderStatus::SUBMITTED);
  EXPECT_EQ(state.filled_quantity, 0.0);

  // A bad execution time stores nothing.
  EXPECT_THROW(gw->process_deal(deal_push({.deal_id = "D-78", .qty = 0.1, .create_time = "?"})),
               std::invalid_argument);
  // The time is converted before the deal is stored, so no half-filled deal can be found under
  // this id.
  EXPECT_FALSE(gw->deals.contains("D-78"));
}

// Pushes that overtake the registration (they arrive while the broker's placement answer is on
// its way) are kept and applied once the order is registered, through the crypto operations.
TEST_F(CryptoGatewayTest, PushesBeforeRegistrationAreReplayedOnRegistration) {
  // These are the handlers the gateway registered on its own connection, so the pushes take the
  // full way through decoding into the crypto operations.
  auto order_handler = trade().handlers.get(futu::PushKind::ORDER);
  auto deal_handler = trade().handlers.get(futu::PushKind::DEAL);
  ASSERT_NE(order_handler, nullptr);
  ASSERT_NE(deal_handler, nullptr);

  auto order = limit_order(stock, 0.001);
  // The pushes are delivered on the placing thread, inside the broker call. The order has no id
  // yet at that moment, so they must be kept; a plain lock held over this call and needed by the
  // handlers would block the thread on itself.
  EXPECT_CALL(trade(), place_order(_)).WillOnce([&](const futu::PlaceOrderArgs&) {
    order_handler->on_recv_rsp(futu::encode_push(
        futu::PushKind::ORDER,
        order_push({.order_id = "51", .dealt_qty = 0.00042, .order_status = "FILLED_PART"})));
    deal_handler->on_recv_rsp(futu::encode_push(
        futu::PushKind::DEAL, deal_push({.order_id = "51", .deal_id = "5101", .qty = 0.00042})));
    order_handler->on_recv_rsp(futu::encode_push(
        futu::PushKind::ORDER,
        order_push({.order_id = "51", .dealt_qty = 0.001, .order_status = "FILLED_ALL"})));
    return placed("51");
  });
  ASSERT_EQ(gw->place_order(order), "51");
  // The second order update is the later one, so 0.001 must stand and not the earlier 0.00042.
  EXPECT_EQ(order->filled_quantity(), 0.001);
  EXPECT_EQ(order->status(), kt::OrderStatus::FILLED);
  ASSERT_EQ(gw->deals.size(), 1u);  // the one real deal, no simulated one
  EXPECT_EQ(gw->deals.get("5101")->filled_quantity, 0.00042);
}

// The same race on real threads: whichever side wins, the order ends filled with its deal.
TEST_F(CryptoGatewayTest, ConcurrentPushesAndPlacementConverge) {
  auto order_handler = trade().handlers.get(futu::PushKind::ORDER);
  auto deal_handler = trade().handlers.get(futu::PushKind::DEAL);
  ASSERT_NE(order_handler, nullptr);
  constexpr int kOrders = 50;
  std::vector<kt::OrderPtr> orders;
  // The orders are created before the push thread starts, which leaves placement and pushes as the
  // only work that overlaps.
  for (int i = 0; i < kOrders; ++i) orders.push_back(limit_order(bitcoin, 0.00042));

  std::atomic<int> next_id{0};
  // Only the main thread places orders, so order i always gets the id 1000 + i. The push thread
  // counts up the same way and can name an id before the placement has returned it.
  EXPECT_CALL(trade(), place_order(_))
      .Times(kOrders)
      .WillRepeatedly(
          [&](const futu::PlaceOrderArgs&) { return placed(std::to_string(1000 + next_id++)); });
  // Started before the first placement, so pushes may come before or after the registration of
  // their order. Either way the order has to end in the same state.
  std::thread pusher([&] {
    for (int i = 0; i < kOrders; ++i) {
      const std::string id = std::to_string(1000 + i);
      order_handler->on_recv_rsp(futu::encode_push(
          futu::PushKind::ORDER,
          order_push({.order_id = id, .dealt_qty = 0.00042, .order_status = "FILLED_ALL"})));
      deal_handler->on_recv_rsp(futu::encode_push(
          futu::PushKind::DEAL,
          deal_push({.order_id = id, .deal_id = std::to_string(2000 + i), .qty = 0.00042})));
    }
  });
  for (auto& o : orders) gw->place_order(o);
  // Placements and pushes are both finished after this, so the checks below read a final state.
  pusher.join();

  for (int i = 0; i < kOrders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(orders[static_cast<std::size_t>(i)]->status(), kt::OrderStatus::FILLED);
    EXPECT_EQ(orders[static_cast<std::size_t>(i)]->filled_quantity(), 0.00042);
    auto deal = gw->deals.get(std::to_string(2000 + i));
    ASSERT_NE(deal, nullptr);
    EXPECT_EQ(deal->orderid, std::to_string(1000 + i));
  }
  // One pushed deal for each of the 50 orders: the filled updates made no deals of their own in
  // live mode.
  EXPECT_EQ(gw->deals.size(), static_cast<std::size_t>(kOrders));
}

// ---- Recent bar ----------------------------------------------------------------------------

futu::RetTable kline_rows(const std::vector<std::string>& times) {
  // The cells of a row go by position, so they must follow the column list: after code and time
  // come open, close, high and low, and then the volume.
  futu::ResultTable t(names_of(futu::kKlineColumns));
  // Rows differ in their time alone. An empty list gives a successful answer with no rows, which
  // is not the same as a failed query.
  for (const auto& tk : times)
    t.add_row({"CC.BTCUSD", tk, 43000.0, 43100.0, 43200.0, 42900.0, std::int64_t{12}, 1.0e6, 0.0,
               0.0, 42950.0});
  return futu::RetTable::success(std::move(t));
}

TEST_F(CryptoGatewayTest, RecentBarAsksForUnadjustedPrices) {
  // Exactly one bar is requested, and with AuType::NONE, so that prices come without adjustment.
  EXPECT_CALL(*connector->quote,
              get_cur_kline("CC.BTCUSD", 1, futu::SubType::K_1M, futu::AuType::NONE))
      .WillOnce(Return(kline_rows({"2026-01-05 10:01:00"})));
  auto bar = gw->get_recent_bar(bitcoin);
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->datetime, at_time(2026, 1, 5, 10, 1, 0));
  EXPECT_EQ(bar->security, bitcoin);
  EXPECT_EQ(bar->open, 43000.0);
  // The four prices all differ, so a mix-up of close and high, which are neighbours in the row,
  // would show.
  EXPECT_EQ(bar->high, 43200.0);
  EXPECT_EQ(bar->low, 42900.0);
  EXPECT_EQ(bar->close, 43100.0);
  EXPECT_EQ(bar->volume, 12.0);

  // The inherited recent-data dispatch is served by the crypto bar.
  EXPECT_CALL(*connector->quote, get_cur_kline(_, _, _, futu::AuType::NONE))
      .WillOnce(Return(kline_rows({"2026-01-05 10:02:00"})));
  // QFQ asks for forward-adjusted prices. Forbidding it proves that the inherited method reaches
  // the crypto version of get_recent_bar and not the base one.
  EXPECT_CALL(*connector->quote, get_cur_kline(_, _, _, futu::AuType::QFQ)).Times(0);
  auto data = gw->get_recent_data(bitcoin, {{"dfield", "kline"}});
  // The result is a variant inside a variant: first a single value as opposed to other kinds of
  // result, then a bar inside that value. Both are checked before the bar is read.
  const auto* value = std::get_if<kg::RecentValue>(&data);
  ASSERT_NE(value, nullptr);
  ASSERT_TRUE(std::holds_alternative<kt::Bar>(*value));
  EXPECT_EQ(std::get<kt::Bar>(*value).datetime, at_time(2026, 1, 5, 10, 2, 0));
}

TEST_F(CryptoGatewayTest, RecentBarFailuresAreTheSecuritiesGatewaysOnes) {
  // The three answers are used up in this order by the calls below: a failed query, then two rows,
  // then none.
  EXPECT_CALL(*connector->quote, get_cur_kline(_, _, _, _))
      .WillOnce(Return(futu::RetTable::failure("unknown code")))
      .WillOnce(Return(kline_rows({"2026-01-05 10:01:00", "2026-01-05 10:02:00"})))
      .WillOnce(Return(kline_rows({})));
  std::optional<kt::Bar> bar;
  EXPECT_EQ(stdout_of([&] { bar = gw->get_recent_bar(bitcoin); }),
            "[get_recent_bar](CC.BTCUSD) failed: unknown code\n");
  EXPECT_FALSE(bar.has_value());
  // Must keep the order of the prepared answers. A failed query gives a printed line and no bar,
  // while a successful one with a row count other than 1 is an exception.
  for (int rows : {2, 0}) {
    try {
      gw->get_recent_bar(bitcoin);
      ADD_FAILURE() << "accepted " << rows << " rows";
    } catch (const kt::AssertionError& e) {
      EXPECT_EQ(std::string(e.what()),
                "We only get 1 kline, but received " + std::to_string(rows) + " rows.");
    }
  }
}

// ---- Positions -----------------------------------------------------------------------------

TEST_F(CryptoGatewayTest, PositionsUseKnownSecuritiesAndMakeCryptoCommoditiesForTheRest) {
  // The test queries twice and gets equal rows both times, so differences between the two results
  // come from the gateway.
  EXPECT_CALL(trade(), position_list_query(futu::TrdEnv::REAL))
      .Times(2)
      .WillRepeatedly(Return(futu::RetTable::success(position_table({
          {"CC.BTCUSD", "Bitcoin/USD", "LONG", 0.00042, 43000.5},
          {"CC.ETHUSD", "Ether/USD", "SHORT", 1.25, 2300.0},
          {"HK.ABC2401", "ABC Jan", "LONG", 3.0, 100.0},
          {"CC.SOLUSD", "Solana/USD", "long", 7.5, 99.0},
      }))));

  auto positions = gw->get_all_broker_positions();
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 4u);
  const auto& p = *positions;

  EXPECT_EQ(p[0].security, bitcoin);  // the very object the gateway holds
  EXPECT_EQ(p[0].direction, kt::Direction::LONG);
  EXPECT_EQ(p[0].holding_price, 43000.5);
  EXPECT_EQ(p[0].quantity, 0.00042);
  // The time comes from the clock fixed in SetUp, as the rows carry none.
  EXPECT_EQ(p[0].update_time, at_time(2026, 1, 5, 12, 0, 0));

  // The security expected for a code the gateway does not hold: the name is the one in the
  // broker's row, the lot size is 1 and the exchange is CRYPTO.
  const kt::Commodity ether("CC.ETHUSD", "Ether/USD", 1, kt::Exchange::CRYPTO);
  ASSERT_NE(p[1].security, nullptr);
  EXPECT_EQ(p[1].security->kind_name(), "Commodity");
  EXPECT_TRUE(p[1].security->equals(ether));
  EXPECT_EQ(p[1].security->security_name, "Ether/USD");
  EXPECT_EQ(p[1].security->exchange, kt::Exchange::CRYPTO);
  EXPECT_EQ(p[1].security->lot_size_or_one(), 1);
  EXPECT_EQ(p[1].direction, kt::Direction::SHORT);
  EXPECT_EQ(p[1].quantity, 1.25);

  // No futures contract rewrite: HK.ABC2401 is not taken for HK.ABCmain.
  EXPECT_EQ(p[2].security->code, "HK.ABC2401");
  // abc_main has the date 20240130, so the 2401 contract is the row a main-contract rewrite would
  // match with it. Here it becomes a plain commodity under its own code.
  EXPECT_EQ(p[2].security->kind_name(), "Commodity");
  EXPECT_FALSE(same_security(p[2].security, abc_main));

  // The comparison is exact: the lowercase "long" in the last row is not equal to "LONG" and so
  // counts as short.
  EXPECT_EQ(p[3].direction, kt::Direction::SHORT);  // only "LONG" is long

  // Each query makes its own commodity.
  auto again = gw->get_all_broker_positions();
  ASSERT_TRUE(again.has_value());
  // Code that keeps positions must compare securities by value: the two objects are equal but have
  // different addresses. Securities given to the gateway keep their identity, as the last check
  // shows.
  EXPECT_NE((*again)[1].security.get(), p[1].security.get());
  EXPECT_TRUE(same_security((*again)[1].security, p[1].security));
  EXPECT_EQ((*again)[0].security, bitcoin);
}

TEST_F(CryptoGatewayTest, PositionQueryEmptyAndFailed) {
  EXPECT_CALL(trade(), position_list_query(futu::TrdEnv::REAL))
      .WillOnce(Return(futu::RetTable::success(position_table({}))))
      .WillOnce(Return(futu::RetTable::failure("account locked")));
  auto empty = gw->get_all_broker_positions();
  // An empty list means that the broker answered and nothing is held. A failed query gives no list
  // at all, so callers have to tell the two apart.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The failure is reported by a printed line and an empty optional, without an exception.
  std::optional<std::vector<kt::PositionData>> failed;
  EXPECT_EQ(stdout_of([&] { failed = gw->get_all_broker_positions(); }),
            "[get_all_broker_positions] failed: account locked\n");
  EXPECT_FALSE(failed.has_value());
}

// The inherited single-position query searches the crypto position list.
TEST_F(CryptoGatewayTest, SinglePositionQueryUsesTheCryptoList) {
  // Each single-position query asks the broker for the whole list again, so two lookups make two
  // calls.
  EXPECT_CALL(trade(), position_list_query(futu::TrdEnv::REAL))
      .Times(2)
      .WillRepeatedly(Return(futu::RetTable::success(position_table({
          {"CC.ETHUSD", "Ether/USD", "SHORT", 1.25, 2300.0},
          {"CC.ETHUSD", "Ether/USD", "SHORT", 9.0, 2400.0},
      }))));
  // The gateway does not know this object, so the position can only be found by comparing
  // securities by value.
  const auto ether =
      std::make_shared<kt::Commodity>("CC.ETHUSD", "Ether/USD", 1, kt::Exchange::CRYPTO);
  auto found = gw->get_broker_position(ether, kt::Direction::SHORT);
  ASSERT_TRUE(found.has_value());
  // Both rows match security and direction. The first one is returned with 1.25; quantities are
  // not added up.
  EXPECT_EQ(found->quantity, 1.25);
  // The direction is part of the match: a short position in the same security does not answer a
  // query for a long one.
  EXPECT_FALSE(gw->get_broker_position(ether, kt::Direction::LONG).has_value());
}

}  // namespace
}  // namespace variants_test
