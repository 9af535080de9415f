// What the gateway signals for each push it applies (BaseGateway::updates), an engine waiting for
// a push on another thread, and the gateway's lines through a replaced log sink with their levels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/log.hpp"
#include "spine_support.hpp"

namespace {

using namespace spine_support;
using korvel_trader::gateways::Update;
using korvel_trader::gateways::UpdateKind;
using korvel_trader::gateways::UpdateKinds;
using ::testing::_;
using ::testing::Return;
using namespace std::chrono_literals;
namespace klog = korvel_trader::log;

futu::ResultTable quote_push(const std::string& code, double last) {
  return make_table(futu::kQuoteColumns, {{{"code", Value(code)},
                                           {"data_date", Value("2024-03-01")},
                                           {"data_time", Value("10:15:30")},
                                           {"last_price", Value(last)}}});
}

futu::OrderBookPush book_push(const std::string& code) {
  futu::OrderBookPush b;
  b.code = code;
  b.svr_recv_time_bid = b.svr_recv_time_ask = "2024-03-01 10:15:30";
  b.Bid.push_back({100.0, 1000, 1});
  b.Ask.push_back({101.0, 2000, 2});
  return b;
}

struct Seen {
  UpdateKind kind;
  std::string key;
  bool operator==(const Seen&) const = default;
};

class GatewayUpdates : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    gw = make_gateway();
    gw->set_trade_mode(kt::TradeMode::SIMULATE);
    gw->updates.set_callback([this](const Update& u) {
      std::lock_guard lock(mu);
      seen.push_back({u.kind, std::string(u.key)});
    });
  }
  void TearDown() override { klog::reset_sink(); }
  std::vector<Seen> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  kt::OrderPtr registered(const std::string& id) {
    auto o = std::make_shared<kt::Order>(tencent, 350.0, 3.0, kt::Direction::LONG,
                                         kt::OrderType::LIMIT, kt::Offset::OPEN);
    o->set_status(kt::OrderStatus::SUBMITTED);
    gw->register_order(id, o);
    return o;
  }

  std::unique_ptr<TestGateway> gw;
  std::mutex mu;
  std::vector<Seen> seen;
};

// Each applied push is signalled once, after its record is stored, with its key; a push the
// gateway drops (a code it does not serve, an order not yet registered) signals nothing until it
// is applied.
TEST_F(GatewayUpdates, EachAppliedPushSignalsItsKindAndKey) {
  gw->process_quote(quote_push("HK.00700", 350.2));
  gw->process_quote(quote_push("HK.99999", 1.0));  // not served: dropped
  gw->process_orderbook(book_push("HK.09988"));
  EXPECT_EQ(take(), (std::vector<Seen>{{UpdateKind::quote, "HK.00700"},
                                       {UpdateKind::orderbook, "HK.09988"}}));

  // An order push for an id not registered yet is kept, and signalled when it is applied.
  gw->process_order(order_push("1001", "SUBMITTED", 0));
  EXPECT_TRUE(take().empty());
  const auto order = registered("1001");
  EXPECT_EQ(take(), (std::vector<Seen>{{UpdateKind::order, "1001"}}));

  // Paper trading: a fill makes up a deal, signalled before the order.
  gw->process_order(order_push("1001", "FILLED_ALL", 300));
  auto fill = take();
  ASSERT_EQ(fill.size(), 2u);
  EXPECT_EQ(fill[0].kind, UpdateKind::deal);
  EXPECT_TRUE(gw->deals.contains(fill[0].key)) << fill[0].key;
  EXPECT_EQ(fill[1], (Seen{UpdateKind::order, "1001"}));

  gw->process_deal(deal_push("1001", "d-7", 300));
  EXPECT_EQ(take(), (std::vector<Seen>{{UpdateKind::deal, "d-7"}}));
  EXPECT_EQ(gw->updates.count(UpdateKind::quote), 1u);
  EXPECT_EQ(gw->updates.count(UpdateKind::order), 2u);
  EXPECT_EQ(gw->updates.count(UpdateKind::deal), 2u);
}

// The engine waits on its own thread for its order to fill while pushes arrive on another (the
// trade connection's dispatch thread) and quotes on a third: no polling, no sleeping.
TEST_F(GatewayUpdates, AnEngineWaitingForItsFillWakesOnTheOrderPush) {
  gw->updates.set_callback({});
  const auto order = registered("2002");
  std::atomic<bool> waiting{false};
  std::thread quotes([&] {
    for (int i = 0; i < 200; ++i) gw->process_quote(quote_push("HK.00700", 350.0 + i));
  });
  std::thread trades([&] {
    while (!waiting.load()) std::this_thread::yield();
    gw->process_order(order_push("2002", "FILLED_PART", 100));
    gw->process_order(order_push("2002", "FILLED_ALL", 300));
  });
  waiting = true;
  const bool filled = gw->updates.wait_for(
      UpdateKind::order, [&] { return order->status() == kt::OrderStatus::FILLED; }, 60s);
  trades.join();
  quotes.join();
  EXPECT_TRUE(filled);
  EXPECT_DOUBLE_EQ(order->filled_quantity(), 3.0);
  // The quote waited for is there once its count says so.
  EXPECT_TRUE(gw->updates.wait_for(
      UpdateKind::quote, [&] { return gw->get_quote(tencent).has_value(); }, 0s));
  // Nothing more comes: a wait for a deal beyond those made up ends at its deadline.
  const auto deals = gw->updates.count(UpdateKind::deal);
  EXPECT_FALSE(gw->updates.wait_for(
      UpdateKind::deal, [&] { return gw->updates.count(UpdateKind::deal) > deals; }, 20ms));
}

// The gateway's lines reach a replaced sink with their levels, and nothing is written to the
// standard streams.
TEST_F(GatewayUpdates, TheGatewaysLinesReachTheSinkWithTheirLevels) {
  struct Line {
    klog::Level level;
    klog::Source source;
    std::string text;
    bool operator==(const Line&) const = default;
  };
  std::vector<Line> lines;
  std::mutex lines_mu;
  klog::set_sink([&](const klog::Record& r) {
    std::lock_guard lock(lines_mu);
    lines.push_back({r.level, r.source, std::string(r.text)});
  });
  EXPECT_CALL(trade(), unlock_trade(_)).WillOnce(Return(futu::RetTable::failure("wrong password")));
  std::string out;
  std::unique_ptr<TestGateway> fresh;
  {
    test_support::Captured captured;
    fresh = make_gateway_loud();
    fresh->set_trade_mode(kt::TradeMode::SIMULATE);
    EXPECT_CALL(trade(), modify_order(_, _, _, _, _))
        .WillOnce(Return(futu::RetTable::failure("order already filled")));
    fresh->cancel_order("12345");
    out = captured.text();
  }
  EXPECT_EQ(out, "");
  using klog::Level;
  const auto gateway = klog::Source::gateway;
  const std::vector<Line> expected{
      {Level::info, gateway, "FUTU successfully connected to Quote and Orderbook."},
      {Level::info, gateway,
       "Successfully subscribed K_1M, QUOTE, and ORDER_BOOK for [HK.00700, HK.09988]"},
      {Level::warning, gateway, futu::pair_text(futu::RET_ERROR, "wrong password")},
      {Level::info, gateway, "FUTU successfully connected to Order and Deal."},
      {Level::warning, gateway, "[cancel_order](12345) failed: order already filled"},
  };
  std::lock_guard lock(lines_mu);
  EXPECT_EQ(lines, expected);
}

}  // namespace
