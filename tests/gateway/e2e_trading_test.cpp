// Trading end to end against the embedded simulated daemon: paper fills with simulated deals,
// cancellation, balance and positions, live trading with the daemon's deal pushes, and order
// pushes that the daemon sends before its placement answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "support/captured_output.hpp"

namespace {

namespace kt = korvel_trader;
namespace kg = korvel_trader::gateways::futu;
using ::testing::StartsWith;

using e2e_support::updated;

bool is_sim_deal(const kt::Deal& d) {
  return d.dealid.rfind("futu-sim-deal-", 0) == 0;
}

// Counts, as order pushes arrive from the client, those that find their order not registered yet
// and, per order id, the fill updates (each must give exactly one simulated deal).
// A subclass connects in its own constructor (through the base-only construction), so that no
// push reaches it before it is complete, and closes in its own destructor.
class WatchedGateway : public kg::FutuGateway {
 public:
  explicit WatchedGateway(std::vector<kt::SecurityPtr> securities_)
      : kg::FutuGateway(BaseOnly{}, std::move(securities_), "e2e-trading", kt::Options{},
                        futu::tcp_connector()) {
    store_arguments(kt::gateways::BaseFees::model(), std::nullopt, std::nullopt, {});
    open_connections(kg::FUTU(), futu::TradeKind::SECURITIES);
  }
  ~WatchedGateway() override { close(); }
  void process_order(const futu::ResultTable& t) override {
    if (on_push_thread()) {
      const std::string id = t.first("order_id").as_text("order_id");
      const std::string status = t.first("order_status").as_text("order_status");
      std::lock_guard lock(mu_);
      if (!orders.get(id)) ++early_;
      if (status == "FILLED_ALL" || status == "FILLED_PART") ++fills_[id];
    }
    kg::FutuGateway::process_order(t);
  }
  int early() const {
    std::lock_guard lock(mu_);
    return early_;
  }
  int fills(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = fills_.find(id);
    return it == fills_.end() ? 0 : it->second;
  }
  void set_engine_thread() { engine_ = std::this_thread::get_id(); }

 private:
  // Replays of kept pushes run on the placing (engine) thread; arrivals on the client's.
  bool on_push_thread() const { return std::this_thread::get_id() != engine_; }
  mutable std::mutex mu_;
  int early_ = 0;
  std::map<std::string, int> fills_;
  std::thread::id engine_ = std::this_thread::get_id();
};

class E2eTrading : public ::testing::Test {
 protected:
  void start(bool pushes_before_answer = false) {
    opend_sim::Config cfg = e2e_support::fast_push_config();
    cfg.trade_pushes_before_answer = pushes_before_answer;
    daemon_ = e2e_support::start_daemon(cfg);
    e2e_support::use_daemon(*daemon_, cfg.unlock_password);
    korvel_trader_config::set_TIME_STEP(60000);
    test_support::Captured captured;
    gw_ = std::make_unique<WatchedGateway>(std::vector<kt::SecurityPtr>{tencent_, alibaba_});
    (void)captured.text();
    ASSERT_TRUE(updated(*gw_, [&] { return gw_->get_orderbook(tencent_) != nullptr; }));
  }
  void TearDown() override {
    if (gw_) gw_->close();
    gw_.reset();
    if (daemon_) daemon_->stop();
  }

  kt::OrderPtr order(kt::SecurityPtr s, double price, double lots, kt::OrderType type) {
    return std::make_shared<kt::Order>(std::move(s), price, lots, kt::Direction::LONG, type);
  }
  std::vector<std::shared_ptr<const kt::Deal>> deals_of(const std::string& order_id) const {
    std::vector<std::shared_ptr<const kt::Deal>> out;
    for (const auto& [id, d] : gw_->deals.items())
      if (d->orderid == order_id) out.push_back(d);
    return out;
  }
  double best_ask(const kt::SecurityPtr& s) const {
    const auto b = gw_->get_orderbook(s);
    return b && b->ask_depth() > 0 ? b->ask(1).price : 0.0;
  }
  double best_bid(const kt::SecurityPtr& s) const {
    const auto b = gw_->get_orderbook(s);
    return b && b->bid_depth() > 0 ? b->bid(1).price : 0.0;
  }
  bool reaches(const kt::OrderPtr& o, kt::OrderStatus s) {
    return updated(*gw_, [&] { return o->status() == s; });
  }

  std::unique_ptr<opend_sim::Daemon> daemon_;
  std::unique_ptr<WatchedGateway> gw_;
  kt::SecurityPtr tencent_ =
      std::make_shared<const kt::Stock>("HK.00700", "TENCENT", 100, kt::Exchange::SEHK);
  kt::SecurityPtr alibaba_ =
      std::make_shared<const kt::Stock>("HK.09988", "BABA-W", 100, kt::Exchange::SEHK);
};

TEST_F(E2eTrading, PaperOrdersFillWithSimulatedDealsAndShowInTheAccount) {
  start();
  gw_->set_trade_mode(kt::TradeMode::SIMULATE);
  const auto before = gw_->get_broker_balance();
  ASSERT_TRUE(before.has_value());

  // A market order for 2 lots and a marketable limit order for 1 lot.
  auto market = order(tencent_, 0.0, 2, kt::OrderType::MARKET);
  const std::string market_id = gw_->place_order(market);
  ASSERT_FALSE(market_id.empty());
  const double ask = best_ask(alibaba_);
  ASSERT_GT(ask, 0.0);
  auto limit = order(alibaba_, std::round(ask * 1.2), 1, kt::OrderType::LIMIT);
  const std::string limit_id = gw_->place_order(limit);
  ASSERT_FALSE(limit_id.empty());

  for (const auto& [o, id, lots] :
       {std::tuple{market, market_id, 2.0}, std::tuple{limit, limit_id, 1.0}}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(reaches(o, kt::OrderStatus::FILLED));
    EXPECT_EQ(gw_->orders.get(id), o);
    EXPECT_DOUBLE_EQ(o->filled_quantity(), lots);  // shares back to lots
    EXPECT_GT(o->filled_avg_price(), 0.0);
    // Simulated deals only, the last one carrying the whole (cumulative) fill.
    ASSERT_TRUE(updated(*gw_, [&] {
      for (const auto& d : deals_of(id))
        if (d->filled_quantity == lots) return true;
      return false;
    }));
    for (const auto& d : deals_of(id)) {
      EXPECT_TRUE(is_sim_deal(*d)) << d->dealid;
      EXPECT_TRUE(kt::same_security(d->security, o->security));
      EXPECT_EQ(d->direction, kt::Direction::LONG);
    }
  }

  const auto after = gw_->get_broker_balance();
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(after->cash, before->cash);
  const auto held = gw_->get_broker_position(tencent_, kt::Direction::LONG);
  ASSERT_TRUE(held.has_value());
  EXPECT_DOUBLE_EQ(held->quantity, 200.0);  // shares, as the broker reports them
  EXPECT_EQ(held->security, tencent_);
  const auto all = gw_->get_all_broker_positions();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(E2eTrading, RestingLimitOrderIsCancelled) {
  start();
  gw_->set_trade_mode(kt::TradeMode::SIMULATE);
  const double bid = best_bid(tencent_);
  ASSERT_GT(bid, 0.0);
  auto resting = order(tencent_, std::round(bid * 0.5), 1, kt::OrderType::LIMIT);
  const std::string id = gw_->place_order(resting);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(resting->status(), kt::OrderStatus::SUBMITTED);
  test_support::Captured captured;
  gw_->cancel_order(id);
  EXPECT_EQ(captured.text(), "");
  ASSERT_TRUE(reaches(resting, kt::OrderStatus::CANCELLED));
  EXPECT_DOUBLE_EQ(resting->filled_quantity(), 0.0);
  EXPECT_TRUE(deals_of(id).empty());

  // Cancelling again is refused by the daemon: one line, nothing else.
  test_support::Captured captured2;
  gw_->cancel_order(id);
  EXPECT_THAT(captured2.text(), StartsWith("[cancel_order](" + id + ") failed: "));
}

TEST_F(E2eTrading, RefusedPlacementReturnsNoId) {
  start();
  gw_->set_trade_mode(kt::TradeMode::SIMULATE);
  // 1,000,000 lots cannot be paid for.
  auto huge = order(tencent_, 0.0, 1e6, kt::OrderType::MARKET);
  test_support::Captured captured;
  EXPECT_EQ(gw_->place_order(huge), "");
  EXPECT_THAT(captured.text(), StartsWith("[place_order](" + huge->repr() + ") failed: "));
  EXPECT_EQ(huge->status(), kt::OrderStatus::CREATED);
}

TEST_F(E2eTrading, LiveTradingGetsTheDaemonsDeals) {
  start();
  gw_->set_trade_mode(kt::TradeMode::LIVETRADE);
  auto live = order(tencent_, 0.0, 3, kt::OrderType::MARKET);
  const std::string id = gw_->place_order(live);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reaches(live, kt::OrderStatus::FILLED));
  EXPECT_DOUBLE_EQ(live->filled_quantity(), 3.0);
  // The executions add up to the order (each deal's quantity is its own, in lots).
  ASSERT_TRUE(updated(*gw_, [&] {
    double total = 0;
    for (const auto& d : deals_of(id)) total += d->filled_quantity;
    return std::abs(total - 3.0) < 1e-9;
  }));
  for (const auto& d : deals_of(id)) EXPECT_FALSE(is_sim_deal(*d)) << d->dealid;
  const auto held = gw_->get_broker_position(tencent_, kt::Direction::LONG);
  ASSERT_TRUE(held.has_value());
  EXPECT_DOUBLE_EQ(held->quantity, 300.0);
}

// The daemon sends a placement's order pushes before its answer: they overtake the registration
// and are applied once the order is registered.
TEST_F(E2eTrading, PushesBeforeTheAnswerAreAppliedOnceRegistered) {
  start(/*pushes_before_answer=*/true);
  gw_->set_trade_mode(kt::TradeMode::SIMULATE);
  for (int i = 0; i < 5; ++i) {
    auto o = order(tencent_, 0.0, 1, kt::OrderType::MARKET);
    const std::string id = gw_->place_order(o);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(reaches(o, kt::OrderStatus::FILLED));
    EXPECT_DOUBLE_EQ(o->filled_quantity(), 1.0);
    ASSERT_TRUE(updated(*gw_, [&] { return !deals_of(id).empty(); }));
    // Every fill update arrived once and was applied once, early or not.
    ASSERT_TRUE(updated(*gw_, [&] {
      return gw_->fills(id) > 0 && deals_of(id).size() == static_cast<std::size_t>(gw_->fills(id));
    }));
  }
  RecordProperty("order_pushes_before_registration", gw_->early());
}

}  // namespace
