// The variant gateways end to end, over the TCP client against the embedded simulated daemon:
// a futures gateway trading the HSI main contract under its exact contract code, and a crypto
// gateway trading fractional BTC live. Both are built with their default arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "futu/futu.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "variants_fixture.hpp"

namespace {

namespace kt = korvel_trader;
namespace kg = korvel_trader::gateways::futu;

using e2e_support::updated;

class E2eVariants : public ::testing::Test {
 protected:
  void SetUp() override {
    const opend_sim::Config cfg = e2e_support::fast_push_config();
    password_ = cfg.unlock_password;
    daemon_ = e2e_support::start_daemon(cfg);
    korvel_trader_config::set_TIME_STEP(60000);
    // Only the variants' entries: neither reads "Futu".
    e2e_support::use_daemon(*daemon_, password_, {"Futufutures", "Futucrypto"});
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }

  std::vector<std::shared_ptr<const kt::Deal>> deals_of(const kg::FutuGateway& gw,
                                                        const std::string& order_id) const {
    std::vector<std::shared_ptr<const kt::Deal>> out;
    for (const auto& [id, deal] : gw.deals.items())
      if (deal->orderid == order_id) out.push_back(deal);
    return out;
  }

  double dealt(const kg::FutuGateway& gw, const std::string& order_id) const {
    double sum = 0;
    for (const auto& d : deals_of(gw, order_id)) sum += d->filled_quantity;
    return sum;
  }

  std::string password_;
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

// The daemon's exact contract for the main contract HK.HSImain expires on 20260129 (HK.HSI2601).
TEST_F(E2eVariants, FuturesTradeTheMainContractUnderItsExactCode) {
  const kt::SecurityPtr hsi = std::make_shared<const kt::Futures>(
      "HK.HSImain", "HSI main", 50, kt::Exchange::HKFE, std::string("20260129"));
  std::unique_ptr<kg::FutuFuturesGateway> gw;
  const std::string lines = variants_test::stdout_of([&] {
    gw = std::make_unique<kg::FutuFuturesGateway>(std::vector<kt::SecurityPtr>{hsi}, "e2e-fut");
  });
  EXPECT_THAT(lines, testing::HasSubstr("FUTUFUTURES successfully connected to Order and Deal."));
  EXPECT_EQ(gw->fees, kt::gateways::BaseFees::model());
  EXPECT_EQ(gw->trd_ctx->trade_kind(), futu::TradeKind::FUTURES);

  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  auto order =
      std::make_shared<kt::Order>(hsi, 0.0, 1.0, kt::Direction::LONG, kt::OrderType::MARKET);
  const std::string id = gw->place_order(order);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(updated(*gw, [&] { return order->status() == kt::OrderStatus::FILLED; }))
      << "status " << order->status();
  EXPECT_EQ(order->filled_quantity(), 1.0);
  // Paper trading: the gateway makes up the deal from the order update. The order's status is
  // updated in place before that deal is put, so the deal may show up a moment after it.
  EXPECT_TRUE(updated(*gw, [&] { return !deals_of(*gw, id).empty(); }));

  // The daemon holds the position under the exact contract code...
  const futu::RetTable held =
      daemon_->broker().position_list_query(futu::TradeKind::FUTURES, futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(held.ok()) << held.msg;
  ASSERT_EQ(held.data.rows(), 1u);
  EXPECT_EQ(held.data.first("code").as_text(), "HK.HSI2601");

  // ...and the gateway maps it back to its main-contract security.
  auto positions = gw->get_all_broker_positions();
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].security, hsi);
  EXPECT_EQ((*positions)[0].direction, kt::Direction::LONG);
  EXPECT_EQ((*positions)[0].quantity, 1.0);
  auto one = gw->get_broker_position(hsi, kt::Direction::LONG);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->security, hsi);
  gw->close();
}

TEST_F(E2eVariants, CryptoTradesFractionalQuantitiesLive) {
  const kt::SecurityPtr btc =
      std::make_shared<const kt::Commodity>("CC.BTCUSD", "BTC/USD", 1, kt::Exchange::CRYPTO);
  std::unique_ptr<kg::FutuCryptoGateway> gw;
  const std::string lines = variants_test::stdout_of([&] {
    gw = std::make_unique<kg::FutuCryptoGateway>(std::vector<kt::SecurityPtr>{btc}, "e2e-cc");
  });
  EXPECT_THAT(lines, testing::HasSubstr("FUTUCRYPTO successfully connected to Order and Deal."));
  EXPECT_THAT(lines, testing::Not(testing::HasSubstr(password_)));
  EXPECT_EQ(gw->fees, kg::FutuFeesCrypto::model());
  EXPECT_EQ(gw->trd_ctx->trade_kind(), futu::TradeKind::CRYPTO);
  EXPECT_TRUE(daemon_->broker().unlocked(futu::TradeKind::CRYPTO));

  EXPECT_THROW(gw->set_trade_mode(kt::TradeMode::SIMULATE), std::invalid_argument);
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);

  auto market =
      std::make_shared<kt::Order>(btc, 0.0, 0.00042, kt::Direction::LONG, kt::OrderType::MARKET);
  const std::string id = gw->place_order(market);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(updated(*gw, [&] { return market->status() == kt::OrderStatus::FILLED; }))
      << "status " << market->status();
  EXPECT_NEAR(market->filled_quantity(), 0.00042, 1e-12);
  ASSERT_TRUE(updated(*gw, [&] { return dealt(*gw, id) > 0.00042 - 1e-12; }));
  EXPECT_NEAR(dealt(*gw, id), 0.00042, 1e-12);

  // A quantity off the tick is rounded up to one the daemon accepts (it refuses any other).
  const double ask = daemon_->broker().order_book("CC.BTCUSD")->Ask.front().price;
  // Marketable, on the pair's 0.01 tick (the daemon refuses a price off it).
  auto limit = std::make_shared<kt::Order>(btc, std::round(ask * 1.05 * 100) / 100, 0.000011,
                                           kt::Direction::LONG, kt::OrderType::LIMIT);
  const std::string limit_id = gw->place_order(limit);
  ASSERT_FALSE(limit_id.empty());
  ASSERT_TRUE(updated(*gw, [&] { return limit->status() == kt::OrderStatus::FILLED; }))
      << "status " << limit->status();
  EXPECT_NEAR(limit->filled_quantity(), 0.00002, 1e-12);

  auto positions = gw->get_all_broker_positions();
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].security, btc);
  EXPECT_EQ((*positions)[0].direction, kt::Direction::LONG);
  EXPECT_NEAR((*positions)[0].quantity, 0.00044, 1e-12);

  auto bar = gw->get_recent_bar(btc);
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->security, btc);
  gw->close();
}

}  // namespace
