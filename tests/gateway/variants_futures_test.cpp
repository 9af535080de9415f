// FutuFuturesGateway's inherited trading on a futures connection: Hong Kong main-contract codes
// go out as exact contract codes and come back to the main-contract security.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "variants_fixture.hpp"

namespace variants_test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

// Each test gets a fresh fixture: a futures gateway in simulate mode, wired to a mock connector.
// Tests set expectations on the futures trade context, act through the gateway or a registered
// push handler, then check the arguments sent and the orders, positions or deals that result.
class FuturesGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel_trader_config::set_TIME_STEP(60000);
    // Done before the gateway is built, so any settings it reads are these entries and not ones
    // left by an earlier test.
    install_gateways(default_gateways());
    connector = std::make_shared<futu_mocks::MockConnector>();
    gw = std::make_unique<kg::FutuFuturesGateway>(
        std::vector<kt::SecurityPtr>{hsi, mhi_plain}, "fut", std::nullopt, std::nullopt,
        kt::gateways::BaseFees::model(), kt::Options{}, connector);
    gw->set_trade_mode(kt::TradeMode::SIMULATE);
  }

  futu_mocks::MockTradeContext& trade() { return *connector->future_trade; }

  // The expiry supplies the contract month: HK.HSImain with 20260129 goes out as HK.HSI2601.
  const kt::SecurityPtr hsi = hsi_main("20260129");
  // A futures code without "main" is sent as it is.
  const kt::SecurityPtr mhi_plain = std::make_shared<kt::Futures>(
      "HK.MHI2602", "MHI Feb", 10, kt::Exchange::HKFE, std::string("20260226"));
  std::shared_ptr<futu_mocks::MockConnector> connector;
  std::unique_ptr<kg::FutuFuturesGateway> gw;
};

TEST_F(FuturesGatewayTest, PlacesMainContractUnderTheExactContractCode) {
  EXPECT_CALL(*connector->sec_trade, place_order(_)).Times(0);
  EXPECT_CALL(*connector->crypto_trade, place_order(_)).Times(0);
  struct Case {
    kt::SecurityPtr security;
    double quantity;
    std::string code;
    double qty;
  };
  // The fraction is cut, not rounded: 2.7 becomes 2, where rounding to nearest would give 3.
  for (const Case& c :
       {Case{hsi, 2.7, "HK.HSI2601", 2.0}, Case{mhi_plain, 3.0, "HK.MHI2602", 3.0}}) {
    SCOPED_TRACE(c.code);
    auto order = std::make_shared<kt::Order>(c.security, 20000.0, c.quantity, kt::Direction::SHORT,
                                             kt::OrderType::LIMIT);
    futu::PlaceOrderArgs args;
    // The action keeps a pointer to this pass's args, so the expectation must be cleared before
    // the pass ends and args goes out of scope.
    EXPECT_CALL(trade(), place_order(_)).WillOnce(DoAll(SaveArg<0>(&args), Return(placed("F1"))));
    EXPECT_EQ(gw->place_order(order), "F1");
    EXPECT_EQ(args.code, c.code);
    EXPECT_EQ(args.qty, c.qty);  // whole contracts, no lot scaling
    EXPECT_EQ(args.trd_side, futu::TrdSide::SELL);
    EXPECT_EQ(args.trd_env, futu::TrdEnv::SIMULATE);
    // Both passes are answered with F1, so the second also needs the new order to replace the
    // first under that id.
    EXPECT_EQ(gw->orders.get("F1"), order);
    ::testing::Mock::VerifyAndClearExpectations(&trade());
  }
}

TEST_F(FuturesGatewayTest, PositionsUnderTheExactCodeMapBackToTheMainContract) {
  EXPECT_CALL(trade(), position_list_query(futu::TrdEnv::SIMULATE))
      .WillOnce(Return(futu::RetTable::success(position_table({
          {"HK.HSI2601", "HSI Jan", "LONG", 2.0, 20100.0},
          {"HK.MHI2602", "MHI Feb", "SHORT", 1.0, 20050.0},
          {"HK.HHI2603", "HHI Mar", "LONG", 4.0, 7000.0},
      }))));
  auto positions = gw->get_all_broker_positions();
  // Stops the test here on an empty result, since the lines below dereference it.
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 3u);
  EXPECT_EQ((*positions)[0].security, hsi);  // HK.HSI2601 -> HK.HSImain
  EXPECT_EQ((*positions)[0].quantity, 2.0);
  // HK.MHI2602 is looked up as HK.MHImain, which the gateway does not hold.
  EXPECT_EQ((*positions)[1].security->code, "HK.MHI2602");
  // The fallback is a plain Security built for the row, even though mhi_plain is held under that
  // very code.
  EXPECT_EQ((*positions)[1].security->kind_name(), "Security");
  EXPECT_EQ((*positions)[2].security->code, "HK.HHI2603");
  EXPECT_EQ((*positions)[2].security->security_name, "HHI Mar");
}

TEST_F(FuturesGatewayTest, PushesOnTheFuturesConnectionReachTheGateway) {
  auto order =
      std::make_shared<kt::Order>(hsi, 20000.0, 1.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  // The order is placed first so that the gateway knows id 9 when the push arrives.
  EXPECT_CALL(trade(), place_order(_)).WillOnce(Return(placed("9")));
  ASSERT_EQ(gw->place_order(order), "9");
  auto handler = trade().handlers.get(futu::PushKind::ORDER);
  ASSERT_NE(handler, nullptr);
  // The pushed row carries the fixture's fixed code CC.BTCUSD, yet the HSI order must be filled,
  // so the match rests on the order id.
  auto [ret, content] = handler->on_recv_rsp(
      futu::encode_push(futu::PushKind::ORDER, order_push({.order_id = "9",
                                                           .dealt_qty = 1.0,
                                                           .dealt_avg_price = 20001.0,
                                                           .order_status = "FILLED_ALL"})));
  EXPECT_EQ(ret, futu::RET_OK);
  EXPECT_EQ(order->status(), kt::OrderStatus::FILLED);
  EXPECT_EQ(order->filled_quantity(), 1.0);  // futures keep the pushed quantity
  // No deal push is sent, so the one deal can only stem from the order push.
  EXPECT_EQ(gw->deals.size(), 1u);           // paper trading makes up the deal
}

}  // namespace
}  // namespace variants_test
