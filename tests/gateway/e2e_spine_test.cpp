// The gateway spine end to end: a FutuGateway over the TCP client against the embedded simulated
// daemon on a loopback port. Connection lines, pushed quotes and order books reaching the stores
// while the engine reads them, a wrong unlock password, a refused subscription, and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "support/captured_output.hpp"

namespace {

namespace kt = korvel_trader;
namespace kg = korvel_trader::gateways::futu;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using e2e_support::eventually;
using e2e_support::updated;

class E2eSpine : public ::testing::Test {
 protected:
  void SetUp() override {
    const opend_sim::Config cfg = e2e_support::fast_push_config();
    password_ = cfg.unlock_password;
    daemon_ = e2e_support::start_daemon(cfg);
    use_password(password_);
    korvel_trader_config::set_TIME_STEP(60000);
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }
  void use_password(const std::string& pw) { e2e_support::use_daemon(*daemon_, pw); }
  std::unique_ptr<kg::FutuGateway> connect(std::vector<kt::SecurityPtr> securities) {
    return std::make_unique<kg::FutuGateway>(std::move(securities), "e2e-spine", std::nullopt,
                                             std::nullopt, kt::gateways::BaseFees::model(),
                                             kt::Options{}, futu::tcp_connector());
  }

  std::string password_;
  std::unique_ptr<opend_sim::Daemon> daemon_;
  kt::SecurityPtr tencent_ =
      std::make_shared<const kt::Stock>("HK.00700", "TENCENT", 100, kt::Exchange::SEHK);
  kt::SecurityPtr alibaba_ =
      std::make_shared<const kt::Stock>("HK.09988", "BABA-W", 100, kt::Exchange::SEHK);
};

TEST_F(E2eSpine, ConnectsWithItsLinesAndStoresPushedQuotesAndBooksWhileTheEngineReads) {
  test_support::Captured captured;
  auto gw = connect({tencent_, alibaba_});
  const std::string out = captured.text();
  EXPECT_EQ(out,
            "FUTU successfully connected to Quote and Orderbook.\n"
            "Successfully subscribed K_1M, QUOTE, and ORDER_BOOK for [HK.00700, HK.09988]\n"
            "(0, None)\n"
            "FUTU successfully connected to Order and Deal.\n");
  EXPECT_THAT(out, Not(HasSubstr(password_)));

  // The engine reads on its own thread while pushes arrive on the client's thread.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread engine([&] {
    while (!stop) {
      for (const auto& s : {tencent_, alibaba_}) {
        if (const auto q = gw->get_quote(s)) {
          EXPECT_TRUE(kt::same_security(q->security, s));
          EXPECT_GT(q->last_price, 0.0);
        }
        const auto b = gw->get_orderbook(s);
        if (b && b->bid_depth() > 0 && b->ask_depth() > 0) {
          EXPECT_LT(b->bid(1).price, b->ask(1).price);
        }
      }
      ++reads;
    }
  });
  const bool all_stored = updated(*gw, [&] {
    return gw->get_quote(tencent_) && gw->get_quote(alibaba_) && gw->get_orderbook(tencent_) &&
           gw->get_orderbook(alibaba_);
  });
  // Pushes keep coming: a later quote replaces the first one (the daemon's market moves its
  // time, price or volume with every step).
  const auto first = gw->get_quote(tencent_);
  const bool replaced = updated(*gw, [&] {
    const auto now = gw->get_quote(tencent_);
    return first && now &&
           (now->datetime != first->datetime || now->last_price != first->last_price ||
            now->volume != first->volume);
  });
  const bool engine_read = eventually([&] { return reads > 0; });  // it ran (a busy machine)
  stop = true;
  engine.join();
  ASSERT_TRUE(all_stored);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(engine_read);

  const auto q = gw->get_quote(tencent_);
  EXPECT_EQ(q->exchange, kt::Exchange::SEHK);
  EXPECT_EQ(q->security, tencent_);
  const auto b = gw->get_orderbook(alibaba_);
  EXPECT_GT(b->bid_depth(), 0u);
  EXPECT_GT(b->ask_depth(), 0u);
  EXPECT_EQ(b->security, alibaba_);

  gw->close();
  EXPECT_TRUE(eventually([&] { return daemon_->connection_count() == 0; }));
  // After close nothing more is stored: no quote update within five of the daemon's push intervals.
  const auto stored = gw->updates.count(kt::gateways::UpdateKind::quote);
  const auto last = gw->get_quote(tencent_);
  EXPECT_FALSE(updated(
      *gw, [&] { return gw->updates.count(kt::gateways::UpdateKind::quote) != stored; },
      std::chrono::milliseconds(100)));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(gw->get_quote(tencent_)->datetime, last->datetime);
  EXPECT_EQ(gw->get_quote(tencent_)->volume, last->volume);
}

TEST_F(E2eSpine, WrongPasswordIsOnlyTheUnlockLine) {
  use_password("not-the-password-4711");
  test_support::Captured captured;
  auto gw = connect({tencent_});
  const std::string out = captured.text();
  EXPECT_THAT(out, HasSubstr("\n(-1, '"));
  EXPECT_THAT(out, HasSubstr("wrong password')\nFUTU successfully connected to Order and Deal.\n"));
  EXPECT_THAT(out, Not(HasSubstr("not-the-password-4711")));
  EXPECT_EQ(daemon_->connection_count(), 2u);
  gw->close();
}

TEST_F(E2eSpine, RefusedSubscriptionEndsConstruction) {
  auto unknown = std::make_shared<const kt::Stock>("HK.99999", "NONE", 100, kt::Exchange::SEHK);
  test_support::Captured captured;
  try {
    connect({tencent_, unknown});
    ADD_FAILURE() << "the daemon should refuse HK.99999";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), StartsWith("Subscription Error: "));
  }
  EXPECT_EQ(captured.text(), "FUTU successfully connected to Quote and Orderbook.\n");
  // No trade connection was opened; the failed gateway's quote connection went with it.
  EXPECT_TRUE(eventually([&] { return daemon_->connection_count() == 0; }));
}

}  // namespace
