// Order and deal pushes, paper-trading deals, and pushes that overtake their order's placement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace spine_support;
using ::testing::_;
using ::testing::Invoke;
using ::testing::StartsWith;

// Accepts the lowercase text form of a version 4 UUID. The length is checked first, so the fixed
// indexes 14 and 19 used at the end are in range for every string that gets that far. Uppercase
// hex digits are refused.
bool is_uuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 holds the variant, whose top two bits must be 10,
  // which leaves 8 (1000), 9, a and b (1011).
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Copies the shared pointers out of the store so that a test can index and sort them. The result
// has the store's own iteration order, so a test that needs time order must sort it.
std::vector<std::shared_ptr<const kt::Deal>> all_deals(const kt::gateways::DealStore& store) {
  std::vector<std::shared_ptr<const kt::Deal>> out;
  for (auto& [id, d] : store.items()) out.push_back(d);
  return out;
}

// Fixture for pushes handed straight to the gateway. A test registers an order under a broker id,
// feeds a one-row table to process_order or process_deal, then reads the order and the gateway's
// deals store. The gateway starts in paper mode, where fill updates also produce simulated deals;
// a test about live trading has to switch the mode itself.
class TradingPushes : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // The securities are member initialisers and so exist before SetUp runs. The gateway is built
    // here instead, after the base fixture has prepared what make_gateway needs.
    gw = make_gateway({tencent, us, hsi});
    gw->set_trade_mode(kt::TradeMode::SIMULATE);
  }
  // Puts an order into the state a successful placement leaves it in, without calling the broker.
  // The quantity of 3 lots matches the pushes of 300 shares at lot size 100 used in the tests.
  kt::OrderPtr registered(const std::string& id, kt::SecurityPtr s,
                          kt::Direction d = kt::Direction::LONG) {
    auto o = std::make_shared<kt::Order>(std::move(s), 350.0, 3.0, d, kt::OrderType::LIMIT,
                                         kt::Offset::OPEN);
    // The status must be set before register_order, because registering replays pushes kept for
    // this id. Set afterwards, SUBMITTED would overwrite a replayed FILLED.
    o->set_status(kt::OrderStatus::SUBMITTED);
    gw->register_order(id, o);
    return o;
  }
  kt::SecurityPtr us = us_stock("US.AAPL");
  kt::SecurityPtr hsi = futures("HK.HSImain", "20240130");
  std::unique_ptr<TestGateway> gw;
};

TEST_F(TradingPushes, OrderUpdatesWriteTheExecutionStateWithLotScaling) {
  struct Case {
    const char* what;
    kt::SecurityPtr security;
    double dealt_qty;
    double expected_filled;
  };
  // Only the Hong Kong stock is converted from shares to lots: 300 / 100 = 3.0 and 250 / 100 =
  // 2.5, so part lots are kept and not rounded. The US stock and the future keep the pushed
  // number.
  const std::vector<Case> cases{
      {"HK stock 300 shares of lot 100", hk_stock("HK.00700", 100), 300, 3.0},
      {"HK stock 250 shares of lot 100", hk_stock("HK.00700", 100), 250, 2.5},
      {"non-HK stock as reported", us, 7, 7.0},
      {"HK future as reported", hsi, 4, 4.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new id for each case keeps the orders apart, so an update cannot be credited to the order
    // of an earlier case.
    const std::string id = "o" + std::to_string(++n);
    auto order = registered(id, c.security);
    gw->process_order(order_push(id, "SUBMITTED", c.dealt_qty, 351.5, "2024-03-01 10:15:30"));
    const auto e = order->snapshot();
    EXPECT_DOUBLE_EQ(e.filled_quantity, c.expected_filled);
    EXPECT_DOUBLE_EQ(e.filled_avg_price, 351.5);
    EXPECT_EQ(e.updated_time, kt::try_parsing_datetime("2024-03-01 10:15:30"));
    EXPECT_EQ(e.status, kt::OrderStatus::SUBMITTED);
    // The stored pointer is still the caller's order: an update changes the object in place, so
    // whoever holds the order sees the new state.
    EXPECT_EQ(gw->orders.get(id), order);
  }
  EXPECT_EQ(gw->deals.size(), 0u);  // SUBMITTED makes no deal
}

TEST_F(TradingPushes, PaperTradingMakesOneDealPerFilledOrPartFilledUpdate) {
  // SHORT differs from the helper's default direction, so a deal that did not copy its direction
  // from the order would be noticed.
  auto order = registered("42", tencent, kt::Direction::SHORT);
  gw->process_order(order_push("42", "FILLED_PART", 100, 350.0, "2024-03-01 10:00:00"));
  // Repeats the previous update with a later time and nothing newly filled. It still makes a deal,
  // as simulated deals follow updates and not changes in quantity.
  gw->process_order(order_push("42", "FILLED_PART", 100, 350.0, "2024-03-01 10:00:01"));
  gw->process_order(order_push("42", "FILLED_ALL", 300, 350.5, "2024-03-01 10:00:02"));
  // The cancel carries a filled quantity of 300 but is not a fill status. It changes the order and
  // makes no deal, which is why three deals follow from four updates.
  gw->process_order(order_push("42", "CANCELLED_ALL", 300, 350.5, "2024-03-01 10:00:03"));
  auto deals = all_deals(gw->deals);
  ASSERT_EQ(deals.size(), 3u);
  // Nothing is assumed about the store's order. The updates are one second apart, so sorting by
  // time gives exactly one sequence to compare with.
  std::sort(deals.begin(), deals.end(),
            [](const auto& a, const auto& b) { return a->updated_time < b->updated_time; });
  // A simulated deal carries the order's total filled so far, in lots: 100 / 100 = 1, again 1,
  // then 300 / 100 = 3. Increments would have been 1, 0 and 2.
  const std::vector<double> cumulative{1.0, 1.0, 3.0};
  for (std::size_t i = 0; i < deals.size(); ++i) {
    const auto& d = *deals[i];
    EXPECT_THAT(d.dealid, StartsWith("futu-sim-deal-"));
    // The prefix "futu-sim-deal-" is 14 characters long, so the rest of the id must be the UUID
    // alone.
    EXPECT_TRUE(is_uuid4(d.dealid.substr(14))) << d.dealid;
    EXPECT_EQ(gw->deals.get(d.dealid), deals[i]);
    EXPECT_EQ(d.orderid, "42");
    EXPECT_EQ(d.security, tencent);
    EXPECT_EQ(d.direction, kt::Direction::SHORT);
    EXPECT_EQ(d.offset, kt::Offset::OPEN);
    EXPECT_EQ(d.order_type, kt::OrderType::LIMIT);
    EXPECT_DOUBLE_EQ(d.filled_quantity, cumulative[i]);
  }
  EXPECT_DOUBLE_EQ(deals[2]->filled_avg_price, 350.5);
  // These two deals differ only in time, yet need separate ids because the store looks deals up by
  // id.
  EXPECT_NE(deals[0]->dealid, deals[1]->dealid);
  EXPECT_EQ(order->status(), kt::OrderStatus::CANCELLED);
}

TEST_F(TradingPushes, LiveTradingMakesNoDealFromOrderUpdates) {
  // Replaces the paper mode set by the fixture. In live mode an order update moves the order's own
  // state, while deals come from deal pushes.
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  auto order = registered("7", us);
  gw->process_order(order_push("7", "FILLED_ALL", 5, 10.0));
  EXPECT_EQ(order->status(), kt::OrderStatus::FILLED);
  EXPECT_EQ(gw->deals.size(), 0u);
}

TEST_F(TradingPushes, OnlyTheFirstRowIsRead) {
  auto first = registered("1", us);
  auto second = registered("2", us);
  // Both rows name a registered order and would fill it. The second order staying SUBMITTED
  // therefore shows that its row was ignored, not that its id was unknown.
  auto t = make_table(futu::kOrderColumns, {{{"order_id", Value("1")},
                                             {"order_status", Value("FILLED_ALL")},
                                             {"dealt_qty", Value(3.0)},
                                             {"updated_time", Value("2024-03-01 10:00:00")}},
                                            {{"order_id", Value("2")},
                                             {"order_status", Value("FILLED_ALL")},
                                             {"dealt_qty", Value(3.0)},
                                             {"updated_time", Value("2024-03-01 10:00:00")}}});
  gw->process_order(t);
  EXPECT_EQ(first->status(), kt::OrderStatus::FILLED);
  EXPECT_EQ(second->status(), kt::OrderStatus::SUBMITTED);
}

// Paper deal ids are random: many fills, on the push thread and on another thread at once, give
// distinct ids, and every random digit takes many values (a generator stuck on a value, or two
// threads on one sequence, would show).
TEST_F(TradingPushes, PaperDealIdsAreDistinctAndRandomAcrossThreads) {
  // Two threads give 3,000 ids. With uniform digits, the chance that a position misses one of its
  // 16 values is about 16 * (15/16)^3000, so the check on digits below does not fail by bad luck.
  constexpr int kFills = 1500;
  // All pushes of one order have the same content, so the ids are the only thing that can tell
  // their deals apart. Each thread works on its own order.
  auto fill_many = [&](const std::string& order_id) {
    for (int i = 0; i < kFills; ++i)
      gw->process_order(order_push(order_id, "FILLED_PART", 100, 350.0, "2024-03-01 10:00:00"));
  };
  // Both orders are registered before the second thread starts, so the pushes are applied at once
  // and none is kept for later.
  registered("a", tencent);
  registered("b", tencent);
  std::thread other([&] { fill_many("b"); });
  fill_many("a");
  // The store is read only after this join, when all 3,000 deals are in it. The thread also uses
  // locals of this test by reference and must end before they do.
  other.join();
  const auto deals = all_deals(gw->deals);
  ASSERT_EQ(deals.size(), 2u * kFills);
  std::set<std::string> ids;
  // One set for each character position of the UUID, collecting the characters seen there over all
  // deals.
  std::vector<std::set<char>> digits(36);
  for (const auto& d : deals) {
    ids.insert(d->dealid);
    const std::string uuid = d->dealid.substr(14);
    ASSERT_TRUE(is_uuid4(uuid)) << d->dealid;
    for (std::size_t i = 0; i < uuid.size(); ++i) digits[i].insert(uuid[i]);
  }
  EXPECT_EQ(ids.size(), deals.size());
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 13 || i == 14 || i == 18 || i == 23) continue;  // dashes and the version
    EXPECT_GE(digits[i].size(), i == 19 ? 4u : 16u) << "digit " << i;  // 19: the variant, 8-b
  }
}

TEST_F(TradingPushes, UnrecognisedStatusLeavesEarlierFieldsWrittenAndMakesNoDeal) {
  auto order = registered("9", tencent);
  // The lowercase "filled_all" is refused although "FILLED_ALL" is accepted elsewhere, so status
  // names are matched with regard to case.
  for (const char* status : {"CANCELLING_ALL", "FILL_CANCELLED", "filled_all", "BOGUS"}) {
    SCOPED_TRACE(status);
    try {
      gw->process_order(order_push("9", status, 200, 349.0, "2024-03-01 11:00:00"));
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Order status " + std::string(status) + " is not recognized.");
    }
    const auto ex = order->snapshot();
    // Quantity (200 / 100 = 2), price and time are written before the status is converted. They
    // stay when the conversion throws, while the status keeps its registered value.
    EXPECT_DOUBLE_EQ(ex.filled_quantity, 2.0);
    EXPECT_DOUBLE_EQ(ex.filled_avg_price, 349.0);
    EXPECT_EQ(ex.updated_time, kt::try_parsing_datetime("2024-03-01 11:00:00"));
    EXPECT_EQ(ex.status, kt::OrderStatus::SUBMITTED);
  }
  EXPECT_EQ(gw->deals.size(), 0u);
  // A bad time stops the update after the quantity.
  EXPECT_THROW(gw->process_order(order_push("9", "FILLED_ALL", 300, 1.0, "not a time")),
               std::invalid_argument);
  // The quantity is already the new 300 / 100 = 3, but the price is still 349 and not 1.0. The
  // time is thus parsed after the quantity is written and before the price is.
  EXPECT_DOUBLE_EQ(order->filled_quantity(), 3.0);
  EXPECT_DOUBLE_EQ(order->filled_avg_price(), 349.0);
  EXPECT_EQ(order->status(), kt::OrderStatus::SUBMITTED);
}

TEST_F(TradingPushes, DealPushesBecomeDealsWithoutChangingTheOrder) {
  struct Case {
    kt::SecurityPtr security;
    double qty;
    double expected;
  };
  // Here too the lot size divides Hong Kong stock quantities only: 500 / 500 = 1 and 250 / 100 =
  // 2.5, with the US stock and the future left as pushed.
  const std::vector<Case> cases{
      {hk_stock("HK.00700", 500), 500, 1.0},
      {hk_stock("HK.00700", 100), 250, 2.5},
      {us, 12, 12.0},
      {hsi, 2, 2.0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "d-order-" + std::to_string(++n);
    const std::string deal_id = "deal-" + std::to_string(n);
    // The deal push is built without a direction, so the SHORT expected on the deal below can only
    // come from the registered order.
    auto order = registered(id, c.security, kt::Direction::SHORT);
    // Taken before the deal arrives, to compare with afterwards: a deal push must leave status and
    // filled quantity to the order pushes.
    const auto before = order->snapshot();
    gw->process_deal(deal_push(id, deal_id, c.qty, 351.0, "2024-03-01 10:16:00"));
    const auto d = gw->deals.get(deal_id);
    // Ends the test on a missing deal, since the next lines dereference the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_DOUBLE_EQ(d->filled_quantity, c.expected);
    EXPECT_DOUBLE_EQ(d->filled_avg_price, 351.0);
    EXPECT_EQ(d->updated_time, kt::try_parsing_datetime("2024-03-01 10:16:00"));
    EXPECT_EQ(d->dealid, deal_id);
    EXPECT_EQ(d->orderid, id);
    EXPECT_EQ(d->direction, kt::Direction::SHORT);
    EXPECT_EQ(d->offset, kt::Offset::OPEN);
    EXPECT_TRUE(kt::same_security(d->security, c.security));
    const auto after = order->snapshot();
    EXPECT_EQ(after.status, before.status);
    EXPECT_DOUBLE_EQ(after.filled_quantity, before.filled_quantity);
  }
}

// ---- Pushes that overtake the placement answer -------------------------------------------

// The mock's place_order delivers the order's pushes through the registered handlers from another
// thread and waits until they have been handled (kept) before answering.
class EarlyPushes : public TradingPushes {
 protected:
  // Sets up one placement that answers with `id` after the given pushes have been handled. Each
  // string starts with a test-only tag, O for an order push or D for a deal push, followed by the
  // encoded message.
  void answer_after_pushes(const std::string& id, std::vector<std::string> raw_pushes) {
    // The id and the pushes are captured by value, because the action runs during a later
    // place_order call, when this helper has already returned.
    EXPECT_CALL(trade(), place_order(_)).WillOnce(Invoke([this, id, raw_pushes](const auto&) {
      // The placing thread waits in this action until the pushes are handled. A gateway that held
      // a lock over the broker call which its push handlers also need would hang here.
      std::thread push_thread([this, raw_pushes] {
        for (const auto& raw : raw_pushes) {
          const bool is_deal = raw.rfind("D", 0) == 0;
          const auto h =
              trade().handlers.get(is_deal ? futu::PushKind::DEAL : futu::PushKind::ORDER);
          // The tag is cut off before the message reaches the handler. RET_OK is expected although
          // the order is not registered yet: keeping a push does not count as a failure towards
          // the client.
          EXPECT_EQ(h->on_recv_rsp(raw.substr(1)).first, futu::RET_OK);
        }
      });
      push_thread.join();
      return futu::RetTable::success(placed(id));
    }));
  }
  // The tag lets one list mix order and deal pushes while keeping their relative order.
  static std::string order_raw(const futu::ResultTable& t) {
    return "O" + futu::encode_push(futu::PushKind::ORDER, t);
  }
  static std::string deal_raw(const futu::ResultTable& t) {
    return "D" + futu::encode_push(futu::PushKind::DEAL, t);
  }
};

TEST_F(EarlyPushes, KeptPushesAreAppliedOnceInOrderWhenTheOrderIsRegistered) {
  // The deal lies between two order updates, so the replay has to follow arrival order across both
  // kinds of push.
  answer_after_pushes("555", {order_raw(order_push("555", "FILLED_PART", 100, 350.0)),
                              deal_raw(deal_push("555", "5551", 100)),
                              order_raw(order_push("555", "FILLED_ALL", 300, 350.2))});
  auto order =
      std::make_shared<kt::Order>(tencent, 350.0, 3.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  EXPECT_EQ(gw->place_order(order), "555");
  const auto e = order->snapshot();
  EXPECT_EQ(e.status, kt::OrderStatus::FILLED);  // the last push, not SUBMITTED
  EXPECT_DOUBLE_EQ(e.filled_quantity, 3.0);
  // The price of the last push wins, which would be 350.0 if the kept updates were replayed in the
  // wrong order.
  EXPECT_DOUBLE_EQ(e.filled_avg_price, 350.2);
  // Two simulated deals (one per fill update) and the pushed deal: each exactly once.
  ASSERT_EQ(gw->deals.size(), 3u);
  ASSERT_NE(gw->deals.get("5551"), nullptr);
  // 100 shares / lot 100 = 1.0. The pushed deal is stored even though the gateway is in paper mode
  // and makes its own deals as well.
  EXPECT_DOUBLE_EQ(gw->deals.get("5551")->filled_quantity, 1.0);

  // Nothing stays kept: a later push applies directly, once.
  gw->process_order(order_push("555", "FILLED_ALL", 300, 350.2));
  // One more fill update gives exactly one more simulated deal. Had the kept pushes been replayed
  // a second time, the count would be above 4.
  EXPECT_EQ(gw->deals.size(), 4u);
}

// A push that arrives while the kept ones are being replayed queues behind them.
class ReplayHookGateway : public TestGateway {
 public:
  using TestGateway::TestGateway;
  // Runs the hook, if one is set, before the base class handles the table. A push injected by the
  // hook therefore arrives while the current one is still unapplied.
  void process_order(const futu::ResultTable& t) override {
    // The hook is taken out and cleared before it is called. The push it injects comes through
    // this same method, finds no hook and goes straight to the base class instead of recursing.
    if (std::function<void()> hook = std::exchange(during_replay, nullptr)) hook();
    TestGateway::process_order(t);
  }
  // Not guarded by a lock. The test sets it and uses it from threads that are started and joined
  // in turn, which gives the accesses a fixed order.
  std::function<void()> during_replay;
};

TEST_F(EarlyPushes, APushArrivingDuringTheReplayIsAppliedAfterTheKeptOnes) {
  // A gateway of its own on the fixture's connection, so the expectation set on trade() also
  // receives this gateway's placement.
  ReplayHookGateway hooked({tencent}, "futu", std::nullopt, std::nullopt,
                           kt::gateways::BaseFees::model(), {}, conn);
  hooked.set_trade_mode(kt::TradeMode::LIVETRADE);
  EXPECT_CALL(trade(), place_order(_)).WillOnce(Invoke([&](const auto&) {
    // The order is not registered and no hook is set yet, so this push is simply kept.
    std::thread([&] { hooked.process_order(order_push("900", "FILLED_PART", 100, 1.0)); }).join();
    // Armed once the first push is kept: it fires on the placing thread, inside the replay.
    hooked.during_replay = [&] {
      // Joining inside the hook makes the replay wait for the injected push to be taken in. This
      // returns only if the replay holds no lock that process_order needs.
      std::thread([&] { hooked.process_order(order_push("900", "FILLED_ALL", 300, 2.0)); }).join();
    };
    return futu::RetTable::success(placed("900"));
  }));
  auto order =
      std::make_shared<kt::Order>(tencent, 1.0, 3.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  EXPECT_EQ(hooked.place_order(order), "900");
  // Applied at once, the injected fill would have been followed by the kept part fill, leaving
  // PART_FILLED with 1 lot at 1.0. Queued behind it, it ends as FILLED with 300 / 100 = 3 lots at
  // 2.0.
  EXPECT_EQ(order->status(), kt::OrderStatus::FILLED);
  EXPECT_DOUBLE_EQ(order->filled_quantity(), 3.0);
  EXPECT_DOUBLE_EQ(order->filled_avg_price(), 2.0);
}

TEST_F(EarlyPushes, AFailingKeptPushIsReportedAndDoesNotReachThePlacingCaller) {
  // Called directly: the client's parser may already refuse an unknown status name.
  EXPECT_CALL(trade(), place_order(_)).WillOnce(Invoke([this](const auto&) {
    std::thread([this] {
      // The failing push comes first, so the good one behind it shows whether the replay goes on
      // after an error.
      gw->process_order(order_push("66", "NOT_A_STATUS", 100, 1.0));
      gw->process_order(order_push("66", "FILLED_PART", 100, 1.0));
    }).join();
    return futu::RetTable::success(placed("66"));
  }));
  auto order =
      std::make_shared<kt::Order>(tencent, 1.0, 3.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  // Capturing must begin before the placement, because the failure is written to stderr while
  // place_order is still running.
  test_support::Captured captured(test_support::Stream::STDERR);
  EXPECT_EQ(gw->place_order(order), "66");
  EXPECT_THAT(captured.text(),
              ::testing::HasSubstr("Order status NOT_A_STATUS is not recognized."));
  // The second kept push was applied in spite of the first one's failure, and the order was still
  // registered and its id returned.
  EXPECT_EQ(order->status(), kt::OrderStatus::PART_FILLED);
}

TEST_F(EarlyPushes, KeepingIsBoundedAndDropsTheOldest) {
  // With 5 pushes over the limit, u0 to u4 are pushed out and u5 is the oldest one left.
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < TestGateway::kMaxEarlyPushes + extra; ++i)
    gw->process_order(order_push("u" + std::to_string(i), "FILLED_ALL", 1, 1.0));
  // No order is known for these ids, so the fills are only kept. A simulated deal is made when the
  // order they belong to is registered.
  EXPECT_EQ(gw->deals.size(), 0u);
  // The oldest `extra` were dropped; the newest are still kept.
  auto dropped = registered("u0", us);
  // u4 and u5 lie on either side of the limit, so keeping one push too many or too few would show
  // in one of them.
  auto dropped_last = registered("u" + std::to_string(extra - 1), us);
  auto kept_first = registered("u" + std::to_string(extra), us);
  auto kept_last = registered("u" + std::to_string(TestGateway::kMaxEarlyPushes + extra - 1), us);
  EXPECT_EQ(dropped->status(), kt::OrderStatus::SUBMITTED);
  EXPECT_EQ(dropped_last->status(), kt::OrderStatus::SUBMITTED);
  EXPECT_EQ(kept_first->status(), kt::OrderStatus::FILLED);
  EXPECT_EQ(kept_last->status(), kt::OrderStatus::FILLED);
  // Two of the four registered orders had a kept fill, and each replay made one simulated deal.
  EXPECT_EQ(gw->deals.size(), 2u);
}

// Many orders placed by an engine thread while the push thread streams their updates, some
// before and some after each placement answer: every order ends with its last update applied
// exactly once, and the engine's reads of the orders never race the push thread.
TEST_F(EarlyPushes, ConcurrentPlacementsAndPushesConverge) {
  constexpr int kOrders = 60;
  // The handler is fetched once, and each push thread gets its own copy of the shared pointer.
  const auto order_h = trade().handlers.get(futu::PushKind::ORDER);
  ASSERT_TRUE(order_h);
  std::atomic<int> next_id{0};
  std::vector<std::thread> pushers;
  std::mutex pushers_mu;
  EXPECT_CALL(trade(), place_order(_)).WillRepeatedly(Invoke([&](const auto&) {
    const std::string id = std::to_string(100 + next_id++);
    // The updates race the answer: they run on their own thread, unsynchronised.
    std::lock_guard lock(pushers_mu);
    // Handler and id are captured by value, because the thread goes on after this action has
    // returned and its locals are gone.
    pushers.emplace_back([order_h, id] {
      // Both updates of an order come from one thread, so the part fill always precedes the full
      // fill. The final state is then the same however placement and pushes interleave.
      order_h->on_recv_rsp(
          futu::encode_push(futu::PushKind::ORDER, order_push(id, "FILLED_PART", 100, 1.0)));
      order_h->on_recv_rsp(
          futu::encode_push(futu::PushKind::ORDER, order_push(id, "FILLED_ALL", 200, 1.5)));
    });
    return futu::RetTable::success(placed(id));
  }));
  std::vector<kt::OrderPtr> orders;
  for (int i = 0; i < kOrders; ++i) {
    auto o =
        std::make_shared<kt::Order>(tencent, 1.0, 2.0, kt::Direction::LONG, kt::OrderType::LIMIT);
    ASSERT_FALSE(gw->place_order(o).empty());
    orders.push_back(o);
    for (const auto& seen : orders) (void)seen->snapshot();  // engine reads
  }
  {
    // All placements are over at this point, so no thread is added while the list is being joined.
    // After the joins the orders are in their final state.
    std::lock_guard lock(pushers_mu);
    for (auto& t : pushers) t.join();
  }
  for (const auto& o : orders) {
    EXPECT_EQ(o->status(), kt::OrderStatus::FILLED);
    EXPECT_DOUBLE_EQ(o->filled_quantity(), 2.0);
  }
  // Each order gets two fill updates in paper mode, so 60 orders give 120 simulated deals: none
  // lost at the switch from kept to direct handling, and none applied twice.
  EXPECT_EQ(gw->deals.size(), 2u * kOrders);
}

}  // namespace
