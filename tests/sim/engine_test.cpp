// The broker engine without a network: validation, matching, order life cycles, accounts,
// unlock, subscriptions, order and fill lists, placement limits.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "futu/opend/frame.hpp"
#include "opend/qot_update_kl.pb.h"
#include "opend_sim/broker.hpp"
#include "opend_sim/history.hpp"
#include "sim_test_support.hpp"

namespace {

using futu::OrderStatus;
using futu::OrderType;
using futu::TradeKind;
using futu::TrdEnv;
using futu::TrdSide;
using opend_sim::Broker;
using opend_sim::DateTime;
using opend_sim::Event;
using opend_sim::EventKind;
using sim_test::num;
using sim_test::text;

// Runs a Broker directly, on a clock that moves only when a test moves it. Orders are answered in
// the call, and their later states are collected from the event queue, so no test has to wait for
// real time to pass.
class SimEngineTest : public ::testing::Test {
 protected:
  // Wednesday 14 January 2026, 10:30, lies in the Hong Kong morning session.
  SimEngineTest() : clock_(sim_test::at(2026, 1, 14, 10, 30)) {
    // The tests place orders faster than the broker's limits let a client (a test of the limits
    // sets them).
    cfg_.place_limit = {};
    cfg_.modify_limit = {};
  }

  // Builds the broker at its first use from cfg_ as it then stands. A test therefore changes cfg_
  // before its first call, or resets broker_ afterwards to get a new broker, with fresh accounts,
  // from the changed settings.
  Broker& broker() {
    if (!broker_) broker_ = std::make_unique<Broker>(cfg_, clock_.clock());
    return *broker_;
  }

  // Takes quantity before price, while PlaceOrderArgs has price first; keep this in mind when
  // reading the calls. Without further arguments the order is a paper limit buy.
  futu::PlaceOrderArgs order(std::string code, double qty, double price,
                             TrdSide side = TrdSide::BUY, OrderType type = OrderType::NORMAL,
                             TrdEnv env = TrdEnv::SIMULATE) {
    return {price, qty, std::move(code), side, type, env};
  }

  // The code must be a known one, as the optional is dereferenced unchecked. Looking at the book
  // also lays it out, so an order placed next at this price meets the same level.
  double best_ask(const std::string& code) { return broker().order_book(code)->Ask.at(0).price; }
  double best_bid(const std::string& code) { return broker().order_book(code)->Bid.at(0).price; }

  // Takes everything out of the broker's queue and keeps only orders and deals. Each call thus
  // gives what happened since the last one, and market pushes waiting in the queue are lost to the
  // test.
  std::vector<Event> trade_events() {
    std::vector<Event> out;
    for (auto& e : broker().take_events())
      if (e.kind == EventKind::ORDER || e.kind == EventKind::DEAL) out.push_back(std::move(e));
    return out;
  }

  // Gives the states of the order events in the order they were queued, skipping deals. It does
  // not tell orders apart, so it suits tests with one order at work.
  static std::vector<std::string> statuses(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs)
      if (e.kind == EventKind::ORDER) out.push_back(text(e.table, "order_status"));
    return out;
  }

  opend_sim::Config cfg_ = opend_sim::default_config();
  sim_test::TestClock clock_;
  // Declared last, so it is destroyed first, while the clock it reads still exists.
  std::unique_ptr<Broker> broker_;
};

// Mixes what an event says, whatever its encoding: its kind and code, then the cells of its quote
// or trade row (by column, in the order of the client's column lists), or its book's levels.
struct EventMixer {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  // Each call continues from the hash so far, so the order of the calls is part of the result. The
  // multiplication wraps modulo 2^64, as unsigned arithmetic does.
  void mix(std::string_view bytes) {
    // The bytes are read as unsigned char, since a negative char would be sign-extended and change
    // the upper bits of the hash.
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  }
  // std::to_string writes six decimals, so 350.2 is mixed as 350.200000 and differences beyond the
  // sixth decimal do not count.
  void number(double v) { mix(std::to_string(v)); }
  // Reads row 0 by column name, so the table's own column order is of no account, but adding a
  // column to the list or reordering it changes the hash.
  void cells(const futu::ResultTable& t, std::span<const futu::ColumnSpec> columns) {
    for (const auto& c : columns) {
      const auto& v = t.at(0, c.name);
      // The kind is asked before the value is read, and what is neither text, bool nor integer is
      // taken as a double. An integer 100 is mixed as 100, a double as 100.000000, so a change of
      // kind shows up as well.
      if (v.is_text()) {
        mix(v.as_text());
      } else if (v.is_bool()) {
        mix(v.as_bool() ? "true" : "false");
      } else if (v.is_int()) {
        mix(std::to_string(v.as_int()));
      } else {
        number(v.as_double());
      }
    }
  }
  void book(const futu::OrderBookPush& b) {
    mix(b.code);
    mix(b.svr_recv_time_bid);
    mix(b.svr_recv_time_ask);
    // Bids are mixed before asks, each side from its first level on; a level moved to another
    // place changes the hash.
    for (const auto* side : {&b.Bid, &b.Ask})
      for (const auto& l : *side) {
        number(l.price);
        number(static_cast<double>(l.volume));
        number(static_cast<double>(l.orders));
      }
  }
};

struct RejectCase {
  const char* what;
  TradeKind market;
  futu::PlaceOrderArgs args;
  // Whether to unlock trading first. REAL orders that should fail for another reason need it, or
  // they would stop at the lock.
  bool unlock;
  const char* message;  // a piece of the failure message
};

TEST_F(SimEngineTest, RefusesWhatABrokerRefuses) {
  // NaN needs a case of its own: every ordered comparison with it is false, so a check like qty <=
  // 0 would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each order breaks one rule the case is about. A million shares at 350 cost 350 million against
  // 10 million in cash, and 0.000011 bitcoin is 1.1 steps of 1e-05.
  const RejectCase cases[] = {
      {"unknown code", TradeKind::SECURITIES, order("HK.99999", 100, 10), false,
       "unknown code HK.99999"},
      {"not a lot multiple", TradeKind::SECURITIES, order("HK.00700", 150, 350), false,
       "not a multiple of the lot size 100 of HK.00700"},
      {"lot 400", TradeKind::SECURITIES, order("HK.00005", 100, 60), false, "lot size 400"},
      {"zero qty", TradeKind::SECURITIES, order("HK.00700", 0, 350), false, "qty must be"},
      {"negative qty", TradeKind::SECURITIES, order("HK.00700", -100, 350), false, "qty must be"},
      {"NaN qty", TradeKind::SECURITIES, order("HK.00700", nan, 350), false, "qty must be"},
      {"infinite qty", TradeKind::SECURITIES, order("HK.00700", inf, 350), false, "qty must be"},
      {"fractional shares", TradeKind::SECURITIES, order("US.AAPL", 1.5, 230), false,
       "whole number of shares"},
      {"zero limit price", TradeKind::SECURITIES, order("HK.00700", 100, 0), false,
       "price must be > 0"},
      {"negative limit price", TradeKind::SECURITIES, order("HK.00700", 100, -1), false,
       "price must be > 0"},
      {"NaN price", TradeKind::SECURITIES, order("HK.00700", 100, nan), false,
       "price must be a finite number"},
      {"REAL before unlock", TradeKind::SECURITIES,
       order("HK.00700", 100, 350, TrdSide::BUY, OrderType::NORMAL, TrdEnv::REAL), false,
       "trading is locked"},
      {"crypto in SIMULATE", TradeKind::CRYPTO, order("CC.BTCUSD", 0.001, 95000), true,
       "no paper environment"},
      {"main-contract code", TradeKind::FUTURES, order("HK.HSImain", 1, 25000), false,
       "main-contract code"},
      {"futures on a securities connection", TradeKind::SECURITIES, order("HK.HSI2601", 1, 25000),
       false, "cannot be traded on a SECURITIES"},
      {"stock on a crypto connection", TradeKind::CRYPTO,
       order("HK.00700", 100, 350, TrdSide::BUY, OrderType::NORMAL, TrdEnv::REAL), true,
       "cannot be traded on a CRYPTO"},
      {"fractional contracts", TradeKind::FUTURES, order("HK.HSI2601", 1.5, 25000), false,
       "whole number of contracts"},
      {"crypto below its step", TradeKind::CRYPTO,
       order("CC.BTCUSD", 0.000011, 95000, TrdSide::BUY, OrderType::NORMAL, TrdEnv::REAL), true,
       "not a multiple of 1e-05"},
      {"unsupported order type", TradeKind::SECURITIES,
       order("HK.00700", 100, 350, TrdSide::BUY, OrderType::STOP), false,
       "unsupported order_type STOP"},
      {"no trade side", TradeKind::SECURITIES, order("HK.00700", 100, 350, TrdSide::NONE), false,
       "unsupported trd_side NONE"},
      {"more than the cash", TradeKind::SECURITIES, order("HK.00700", 1'000'000, 350), false,
       "insufficient buying power"},
      {"selling crypto not held", TradeKind::CRYPTO,
       order("CC.BTCUSD", 1, 95000, TrdSide::SELL, OrderType::NORMAL, TrdEnv::REAL), true,
       "insufficient position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new broker for each case, since an unlock in an earlier case would otherwise make a later
    // REAL order pass the lock.
    broker_.reset();
    if (c.unlock) {
      ASSERT_TRUE(broker().unlock_trade("123456").ok());
    }
    auto r = broker().place_order(c.market, c.args);
    EXPECT_NE(r.ret, futu::RET_OK);
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << r.msg;
    // A refusal is told in the answer alone: no order is created, so no event may be queued.
    EXPECT_TRUE(trade_events().empty());
  }
}

// A limit buy at the best ask trades at once. The answer shows the order as it was accepted, and
// the fill follows as an event.
TEST_F(SimEngineTest, MarketableLimitBuyFillsAtTheAskAndMovesCashAndPosition) {
  const double ask = best_ask("HK.00700");
  auto r = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, ask));
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_TRUE(sim_test::has_columns(r.data, futu::kOrderColumns));
  const std::string id = text(r.data, "order_id");
  EXPECT_FALSE(id.empty());
  // Still SUBMITTED, although the fill is already waiting in the queue: a caller learns of it from
  // the events and not from this row.
  EXPECT_EQ(text(r.data, "order_status"), "SUBMITTED");

  auto evs = trade_events();
  EXPECT_EQ(statuses(evs), (std::vector<std::string>{"SUBMITTED", "FILLED_ALL"}));
  const auto& last = evs.back().table;
  EXPECT_TRUE(sim_test::has_columns(last, futu::kOrderColumns));
  EXPECT_EQ(text(last, "order_id"), id);
  EXPECT_DOUBLE_EQ(num(last, "dealt_qty"), 100);
  EXPECT_DOUBLE_EQ(num(last, "dealt_avg_price"), ask);
  EXPECT_EQ(text(last, "trd_env"), "SIMULATE");

  auto pos = broker().position_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
  ASSERT_TRUE(pos.ok());
  ASSERT_EQ(pos.data.rows(), 1u);
  EXPECT_EQ(text(pos.data, "code"), "HK.00700");
  EXPECT_EQ(text(pos.data, "position_side"), "LONG");
  EXPECT_DOUBLE_EQ(num(pos.data, "qty"), 100);
  EXPECT_DOUBLE_EQ(num(pos.data, "cost_price"), ask);

  auto acc = broker().accinfo_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
  ASSERT_TRUE(acc.ok());
  // The cash falls by the price times the quantity and nothing else, to within a cent, so no fee
  // is taken from it.
  EXPECT_NEAR(num(acc.data, "cash"), 10'000'000 - 100 * ask, 0.01);
  // The real environment's account is untouched.
  auto real = broker().accinfo_query(TradeKind::SECURITIES, TrdEnv::REAL);
  EXPECT_DOUBLE_EQ(num(real.data, "cash"), 10'000'000);
  EXPECT_EQ(broker().position_list_query(TradeKind::SECURITIES, TrdEnv::REAL).data.rows(), 0u);
}

// Buys exactly the first two ask levels with a limit at the second price, which gives one fill per
// level.
TEST_F(SimEngineTest, AnOrderBeyondTheBestLevelFillsInTwoPartsWithCumulativeQuantities) {
  auto book = *broker().order_book("HK.00700");
  const auto level1 = book.Ask.at(0).volume;
  const auto qty = level1 + book.Ask.at(1).volume;  // whole lots: levels hold whole lots
  auto r = broker().place_order(TradeKind::SECURITIES,
                                order("HK.00700", static_cast<double>(qty), book.Ask.at(1).price));
  ASSERT_TRUE(r.ok()) << r.msg;
  auto evs = trade_events();
  // An ASSERT, because the lines below index evs up to 2. Paper trading queues no deals, so the
  // indexes of the events are those of the states.
  ASSERT_EQ(statuses(evs), (std::vector<std::string>{"SUBMITTED", "FILLED_PART", "FILLED_ALL"}));
  EXPECT_DOUBLE_EQ(num(evs[1].table, "dealt_qty"), static_cast<double>(level1));
  EXPECT_DOUBLE_EQ(num(evs[1].table, "dealt_avg_price"), book.Ask.at(0).price);
  EXPECT_DOUBLE_EQ(num(evs[2].table, "dealt_qty"), static_cast<double>(qty));
  // The expected average is weighted by volume. With 300 at 350.2 and 500 at 350.4 it would be
  // (105060 + 175200) / 800 = 350.325.
  const double avg = (static_cast<double>(level1) * book.Ask[0].price +
                      static_cast<double>(book.Ask[1].volume) * book.Ask[1].price) /
                     static_cast<double>(qty);
  EXPECT_NEAR(num(evs[2].table, "dealt_avg_price"), avg, 1e-6);
}

TEST_F(SimEngineTest, MarketOrdersFillCompletelyAndSellsOpenShortStockPositions) {
  auto r = broker().place_order(TradeKind::SECURITIES,
                                order("HK.09988", 500, 0.01, TrdSide::SELL, OrderType::MARKET));
  ASSERT_TRUE(r.ok()) << r.msg;
  auto st = statuses(trade_events());
  ASSERT_FALSE(st.empty());
  // Only the last state is checked, since the number of partial fills depends on how deep the
  // book's levels are.
  EXPECT_EQ(st.back(), "FILLED_ALL");
  auto pos = broker().position_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
  ASSERT_EQ(pos.data.rows(), 1u);
  EXPECT_EQ(text(pos.data, "position_side"), "SHORT");
  // The quantity of a short position is positive; the direction is in position_side alone.
  EXPECT_DOUBLE_EQ(num(pos.data, "qty"), 500);
}

TEST_F(SimEngineTest, RestingLimitOrderCancelsOnceAndUnknownOrFinishedOrdersAreRefused) {
  const double bid = best_bid("HK.00700");
  // Ten below the best bid the order cannot trade, so it stays open to be cancelled.
  auto r = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, bid - 10));
  ASSERT_TRUE(r.ok());
  const std::string id = text(r.data, "order_id");
  EXPECT_EQ(statuses(trade_events()), (std::vector<std::string>{"SUBMITTED"}));

  auto c = broker().modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL, id, 0, 0,
                                 TrdEnv::SIMULATE);
  ASSERT_TRUE(c.ok()) << c.msg;
  // The earlier trade_events() emptied the queue, so the cancellation is the only event left.
  EXPECT_EQ(statuses(trade_events()), (std::vector<std::string>{"CANCELLED_ALL"}));

  struct {
    const char* what;
    std::string id;
    TrdEnv env;
    const char* message;
  } refusals[] = {
      {"cancelled twice", id, TrdEnv::SIMULATE, "already CANCELLED_ALL"},
      {"unknown id", "123", TrdEnv::SIMULATE, "unknown order id 123"},
      {"other environment", id, TrdEnv::REAL, "unknown order id"},
      {"garbage id", std::string("\x01\xff", 2), TrdEnv::SIMULATE, "unknown order id"},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.what);
    auto again = broker().modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL, f.id, 0,
                                       0, f.env);
    EXPECT_FALSE(again.ok());
    EXPECT_NE(again.msg.find(f.message), std::string::npos) << again.msg;
  }
  EXPECT_TRUE(trade_events().empty());

  // A filled order cannot be cancelled either.
  auto filled =
      broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, best_ask("HK.00700")));
  auto fc = broker().modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                                  text(filled.data, "order_id"), 0, 0, TrdEnv::SIMULATE);
  EXPECT_NE(fc.msg.find("already FILLED_ALL"), std::string::npos) << fc.msg;
}

TEST_F(SimEngineTest, RestingOrderFillsWhenTheMarketComesToIt) {
  const double bid = best_bid("HK.00700");
  // A buy at the best bid does not reach the ask, so it waits until a market step brings the price
  // down to it.
  auto r = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, bid));
  ASSERT_TRUE(r.ok());
  // Drops the SUBMITTED event, so the loop ends on a change made by a step and not on the
  // placement.
  trade_events();
  std::vector<std::string> st;
  // Stops at the first step that changes the order. The bound keeps a market that never comes back
  // from looping for ever.
  for (int i = 0; i < 5000 && st.empty(); ++i) {
    broker().step();
    st = statuses(trade_events());
  }
  ASSERT_FALSE(st.empty()) << "the order never filled";
  EXPECT_EQ(st.back(), "FILLED_ALL");
}

TEST_F(SimEngineTest, DealsArePushedOnlyInTheRealEnvironment) {
  auto sim = broker().place_order(TradeKind::SECURITIES,
                                  order("HK.00700", 100, 0.01, TrdSide::BUY, OrderType::MARKET));
  ASSERT_TRUE(sim.ok());
  for (const auto& e : trade_events()) EXPECT_EQ(e.kind, EventKind::ORDER);

  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  // The book is read after the paper order, so its volumes are those the real order will meet.
  auto book = *broker().order_book("HK.00700");
  // Taking exactly two levels makes two fills, hence the two distinct deal ids expected below.
  const auto qty = book.Ask[0].volume + book.Ask[1].volume;
  auto real = broker().place_order(TradeKind::SECURITIES,
                                   order("HK.00700", static_cast<double>(qty), 0.01, TrdSide::BUY,
                                         OrderType::MARKET, TrdEnv::REAL));
  ASSERT_TRUE(real.ok()) << real.msg;
  double dealt = 0;
  std::set<std::string> deal_ids;
  for (const auto& e : trade_events()) {
    if (e.kind != EventKind::DEAL) continue;
    EXPECT_TRUE(sim_test::has_columns(e.table, futu::kDealColumns));
    EXPECT_EQ(text(e.table, "order_id"), text(real.data, "order_id"));
    EXPECT_EQ(text(e.table, "trd_env"), "REAL");
    dealt += num(e.table, "qty");
    deal_ids.insert(text(e.table, "deal_id"));
  }
  EXPECT_EQ(deal_ids.size(), 2u);
  // Deal quantities are per fill and add up to the order, unlike dealt_qty in an order row, which
  // is cumulative.
  EXPECT_DOUBLE_EQ(dealt, static_cast<double>(qty));
}

TEST_F(SimEngineTest, UnlockChecksThePasswordsMd5AndNeverEchoesIt) {
  // Set before the first broker() call, which builds the broker from these settings.
  cfg_.unlock_password = "s3cret-pw";
  auto wrong = broker().unlock_trade("guess-pw");
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.msg.find("unlock failed: wrong password"), std::string::npos);
  // The message may contain neither the guess nor the configured password, as it can end up in a
  // client's logs.
  EXPECT_EQ(wrong.msg.find("guess-pw"), std::string::npos);
  EXPECT_EQ(wrong.msg.find("s3cret-pw"), std::string::npos);
  // One character short and one too long: a matching beginning is not enough.
  EXPECT_FALSE(broker().unlock_trade("s3cret-p").ok());
  EXPECT_FALSE(broker().unlock_trade("s3cret-pw!").ok());
  // This overload takes the MD5 digest in hex and not the password, so an empty digest and one
  // lacking its first digit are both refused.
  EXPECT_FALSE(broker().unlock_trade(true, "").ok());
  EXPECT_FALSE(broker().unlock_trade(true, futu::opend::md5_hex("s3cret-pw").substr(1)).ok());
  EXPECT_FALSE(broker().unlocked());
  // The digest in upper case is the same digest.
  std::string upper = futu::opend::md5_hex("s3cret-pw");
  // std::toupper needs a value in the range of unsigned char, hence the cast before the call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(broker().unlock_trade(true, upper).ok());
  EXPECT_TRUE(broker().unlocked());
  // The daemon unlocks as a whole: every market trades for real now; locking needs no password.
  broker().unlock_trade(false, "");
  EXPECT_FALSE(broker().unlocked());
  EXPECT_TRUE(broker().unlock_trade(true, futu::opend::md5_hex("s3cret-pw")).ok());
  EXPECT_TRUE(broker()
                  .place_order(TradeKind::FUTURES, order("HK.HSI2601", 1, 1, TrdSide::BUY,
                                                         OrderType::NORMAL, TrdEnv::REAL))
                  .ok());
}

// The main-contract code is a second name for the same market. Its quote carries the name that was
// asked for but the price of the exact contract, and positions are kept under the exact code.
TEST_F(SimEngineTest, FuturesTradeUnderExactCodesWhileMainCodesServeQuotes) {
  ASSERT_TRUE(broker().quote("HK.HSImain").has_value());
  EXPECT_EQ(text(*broker().quote("HK.HSImain"), "code"), "HK.HSImain");
  EXPECT_DOUBLE_EQ(num(*broker().quote("HK.HSImain"), "last_price"),
                   num(*broker().quote("HK.HSI2601"), "last_price"));
  auto r = broker().place_order(TradeKind::FUTURES,
                                order("HK.HSI2601", 2, 0.01, TrdSide::SELL, OrderType::MARKET));
  ASSERT_TRUE(r.ok()) << r.msg;
  auto pos = broker().position_list_query(TradeKind::FUTURES, TrdEnv::SIMULATE);
  ASSERT_EQ(pos.data.rows(), 1u);
  EXPECT_EQ(text(pos.data, "code"), "HK.HSI2601");
  EXPECT_EQ(text(pos.data, "position_side"), "SHORT");
  EXPECT_DOUBLE_EQ(num(pos.data, "qty"), 2);
  auto acc = broker().accinfo_query(TradeKind::FUTURES, TrdEnv::SIMULATE);
  // An open futures position ties up margin, for a short as much as for a long.
  EXPECT_GT(num(acc.data, "maintenance_margin"), 0);
}

TEST_F(SimEngineTest, CryptoTradesFractionalQuantitiesInTheRealEnvironmentOnly) {
  // Queries are refused as well as orders: there is no paper crypto account to report on.
  EXPECT_FALSE(broker().accinfo_query(TradeKind::CRYPTO, TrdEnv::SIMULATE).ok());
  EXPECT_FALSE(broker().position_list_query(TradeKind::CRYPTO, TrdEnv::SIMULATE).ok());
  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  // 0.00042 is 42 steps of 1e-05, so the quantity passes the step check that refuses 0.000011.
  auto r = broker().place_order(TradeKind::CRYPTO, order("CC.BTCUSD", 0.00042, 0.01, TrdSide::BUY,
                                                         OrderType::MARKET, TrdEnv::REAL));
  ASSERT_TRUE(r.ok()) << r.msg;
  auto evs = trade_events();
  EXPECT_EQ(statuses(evs).back(), "FILLED_ALL");
  auto pos = broker().position_list_query(TradeKind::CRYPTO, TrdEnv::REAL);
  ASSERT_EQ(pos.data.rows(), 1u);
  EXPECT_NEAR(num(pos.data, "qty"), 0.00042, 1e-12);
  // Selling what is held is fine; selling more is not.
  EXPECT_TRUE(broker()
                  .place_order(TradeKind::CRYPTO, order("CC.BTCUSD", 0.00042, 0.01, TrdSide::SELL,
                                                        OrderType::MARKET, TrdEnv::REAL))
                  .ok());
  // The holding was just sold, so even a single step of 0.00001 is too much: crypto cannot be sold
  // short, unlike the stock above.
  EXPECT_FALSE(broker()
                   .place_order(TradeKind::CRYPTO, order("CC.BTCUSD", 0.00001, 0.01, TrdSide::SELL,
                                                         OrderType::MARKET, TrdEnv::REAL))
                   .ok());
}

TEST_F(SimEngineTest, TablesCarryTheirColumnsAndKinds) {
  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  broker().place_order(TradeKind::SECURITIES,
                       order("HK.00700", 200, 0.01, TrdSide::BUY, OrderType::MARKET));
  auto sim = broker().accinfo_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
  ASSERT_TRUE(sim.ok());
  EXPECT_TRUE(sim_test::has_columns(sim.data, futu::kAccInfoColumns));
  // The paper account has no value for these two columns and gives text instead of a number. In
  // REAL the same columns hold floats, so a reader has to ask for the kind first.
  EXPECT_EQ(text(sim.data, "max_power_short"), "N/A");
  EXPECT_EQ(text(sim.data, "net_cash_power"), "N/A");
  auto real = broker().accinfo_query(TradeKind::SECURITIES, TrdEnv::REAL);
  EXPECT_TRUE(real.data.at(0, "max_power_short").is_float());
  EXPECT_TRUE(real.data.at(0, "net_cash_power").is_float());
  EXPECT_EQ(text(real.data, "currency"), "HKD");

  auto pos = broker().position_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
  EXPECT_TRUE(sim_test::has_columns(pos.data, futu::kPositionColumns));
  auto quote = *broker().quote("HK.00700");
  EXPECT_TRUE(sim_test::has_columns(quote, futu::kQuoteColumns));
  // Quote and book times come from the injected clock, which makes them exact here.
  EXPECT_EQ(text(quote, "data_date"), "2026-01-14");
  EXPECT_EQ(text(quote, "data_time"), "10:30:00");
  EXPECT_EQ(text(quote, "sec_status"), "NORMAL");
  auto book = *broker().order_book("HK.00700");
  EXPECT_EQ(book.Bid.size(), 10u);
  EXPECT_EQ(book.Ask.size(), 10u);
  EXPECT_EQ(book.svr_recv_time_bid, "2026-01-14 10:30:00.000");
  // The best bid must stay below the best ask, and each level further down must be strictly worse
  // than the one before it, so no price occurs twice on a side.
  EXPECT_LT(book.Bid[0].price, book.Ask[0].price);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_LT(book.Bid[i].price, book.Bid[i - 1].price);
    EXPECT_GT(book.Ask[i].price, book.Ask[i - 1].price);
  }
  auto cap = broker().get_capital_distribution("HK.00700");
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(cap.data.rows(), 1u);
  EXPECT_TRUE(sim_test::has_columns(cap.data, futu::kCapitalDistributionColumns));
  EXPECT_EQ(text(cap.data, "update_time"), "2026-01-14 10:30:00");
}

TEST_F(SimEngineTest, CurrentKlineGivesExactlyNumBarsEndingWithTheBarInProgress) {
  clock_.set(sim_test::at(2026, 1, 14, 10, 30, 20));
  auto one = broker().get_cur_kline("HK.00700", 1, futu::SubType::K_1M, futu::AuType::QFQ);
  ASSERT_TRUE(one.ok()) << one.msg;
  ASSERT_EQ(one.data.rows(), 1u);
  EXPECT_TRUE(sim_test::has_columns(one.data, futu::kKlineColumns));
  // A minute bar is named by its end: at 10:30:20 the bar in progress runs from 10:30 to 10:31.
  EXPECT_EQ(text(one.data, "time_key"), "2026-01-14 10:31:00");
  auto five = broker().get_cur_kline("HK.HSImain", 5, futu::SubType::K_DAY, futu::AuType::NONE);
  ASSERT_EQ(five.data.rows(), 5u);
  EXPECT_EQ(text(five.data, "code"), "HK.HSImain");
  // Day bars carry their own date at midnight. The five are the 8th, 9th, 12th, 13th and 14th of
  // January, as the weekend of the 10th and 11th has none.
  EXPECT_EQ(text(five.data, "time_key", 0), "2026-01-08 00:00:00");
  EXPECT_EQ(text(five.data, "time_key", 4), "2026-01-14 00:00:00");
  // Zero, a negative number and 1001 lie outside the accepted range and are refused, not cut down
  // to fit.
  for (int bad : {0, -1, 1001}) {
    auto r = broker().get_cur_kline("HK.00700", bad, futu::SubType::K_1M, futu::AuType::QFQ);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_FALSE(broker().get_cur_kline("HK.00700", 1, futu::SubType::QUOTE, futu::AuType::QFQ).ok());
  EXPECT_NE(broker()
                .get_cur_kline("XX.1", 1, futu::SubType::K_1M, futu::AuType::QFQ)
                .msg.find("unknown code XX.1"),
            std::string::npos);
}

TEST_F(SimEngineTest, OrdersKeepTheirRemarksAndTheListsHoldEveryOrderAndFill) {
  ASSERT_TRUE(broker().unlock_trade("123456").ok());
  // A buy at a price of 1 is far below the market, so it rests and stays in the list as an open
  // order.
  auto resting = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1), "key-1");
  ASSERT_TRUE(resting.ok()) << resting.msg;
  EXPECT_EQ(text(resting.data, "remark"), "key-1");
  auto filled = broker().place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 100, 0.01, TrdSide::BUY, OrderType::MARKET, TrdEnv::REAL), "key-2");
  ASSERT_TRUE(filled.ok()) << filled.msg;
  broker().place_order(TradeKind::FUTURES, order("HK.HSI2601", 1, 1), "key-3");
  for (const auto& e : trade_events())
    if (e.kind == EventKind::ORDER) {
      // The remark has to be on each order event, since a client may use it to match pushes to its
      // own orders.
      EXPECT_EQ(text(e.table, "remark").substr(0, 4), "key-");
    }
  EXPECT_FALSE(
      broker()
          .place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1), std::string(65, 'r'))
          .ok());

  auto paper = broker().order_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
  ASSERT_TRUE(paper.ok());
  // One row only: the real order, the futures order and the one refused for its 65-character
  // remark do not belong in this list.
  ASSERT_EQ(paper.data.rows(), 1u);
  EXPECT_TRUE(sim_test::has_columns(paper.data, futu::kOrderColumns));
  EXPECT_EQ(text(paper.data, "order_id"), text(resting.data, "order_id"));
  EXPECT_EQ(text(paper.data, "remark"), "key-1");
  auto real = broker().order_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
  ASSERT_EQ(real.data.rows(), 1u);
  EXPECT_EQ(text(real.data, "order_status"), "FILLED_ALL");
  EXPECT_EQ(text(real.data, "remark"), "key-2");
  EXPECT_EQ(broker().order_list_query(TradeKind::FUTURES, TrdEnv::SIMULATE).data.rows(), 1u);
  EXPECT_EQ(broker().order_list_query(TradeKind::CRYPTO, TrdEnv::REAL).data.rows(), 0u);

  // Fills: the real ones, adding up to the order; the paper environment has none.
  auto fills = broker().deal_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
  ASSERT_TRUE(fills.ok());
  ASSERT_GE(fills.data.rows(), 1u);
  EXPECT_TRUE(sim_test::has_columns(fills.data, futu::kDealColumns));
  double qty = 0;
  for (std::size_t r = 0; r < fills.data.rows(); ++r) {
    EXPECT_EQ(text(fills.data, "order_id", r), text(filled.data, "order_id"));
    qty += num(fills.data, "qty", r);
  }
  // The number of fills is left open, but together they make up the 100 shares ordered.
  EXPECT_EQ(qty, 100);
  EXPECT_EQ(broker().deal_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE).data.rows(), 0u);
}

TEST_F(SimEngineTest, PlacementLimitsCountPerAccountAndCanBeLifted) {
  // The 30-second limit comes first: three orders per 30 seconds, two per second.
  cfg_.place_limit = {3, 2};
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1)).ok());
  auto refused = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1));
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.msg.find("at most 2 orders per second"), std::string::npos) << refused.msg;
  EXPECT_TRUE(trade_events().size() == 2u);
  // The real account and the futures account count on their own.
  EXPECT_TRUE(broker().place_order(TradeKind::FUTURES, order("HK.HSI2601", 1, 1)).ok());
  // Only accepted orders count. The two from the start and this one make three; had the refused
  // attempt counted too, this order would already be over the 30-second limit.
  clock_.advance(std::chrono::milliseconds(1001));
  EXPECT_TRUE(broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1)).ok());
  clock_.advance(std::chrono::milliseconds(1001));
  auto thirty = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1));
  EXPECT_NE(thirty.msg.find("at most 3 orders per 30 seconds"), std::string::npos) << thirty.msg;
  // The clock now stands at 31.002 s. The latest accepted order was at 1.001 s, more than 30
  // seconds ago, so the window is empty again.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_TRUE(broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1)).ok());

  cfg_.place_limit = {};
  // Makes the next broker() call build a new broker with the limits lifted; fifty orders then pass
  // with the clock standing still.
  broker_.reset();
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1)).ok());
}

// ---- Subscriptions -----------------------------------------------------------------------------

TEST_F(SimEngineTest, SubscribeValidatesCodesSubTypesAndQuota) {
  // The quota counts pairs of code and sub-type. Three codes with two types are six pairs, two
  // more than allowed.
  cfg_.subscription_quota = 4;
  using futu::SubType;
  futu::SubscribeOptions opt;
  struct {
    const char* what;
    std::vector<std::string> codes;
    std::vector<SubType> types;
    const char* message;
  } refusals[] = {
      {"unknown code", {"HK.00700", "HK.12345"}, {SubType::QUOTE}, "unknown code HK.12345"},
      {"no codes", {}, {SubType::QUOTE}, "code_list is empty"},
      {"no sub-types", {"HK.00700"}, {}, "subtype_list is empty"},
      {"NONE", {"HK.00700"}, {SubType::NONE}, "sub-type NONE"},
      {"over quota",
       {"HK.00700", "HK.09988", "HK.00005"},
       {SubType::QUOTE, SubType::ORDER_BOOK},
       "quota"},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.what);
    auto r = broker().subscribe(1, f.codes, f.types, opt);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.msg.find(f.message), std::string::npos) << r.msg;
  }
  // The refusals above must have left nothing behind, not even for the valid HK.00700 listed
  // beside an unknown code. The next call needs all four pairs of the quota and would fail if any
  // had been used up.
  EXPECT_TRUE(broker().take_events().empty());
  EXPECT_TRUE(
      broker().subscribe(1, {"HK.00700", "HK.HSImain"}, {SubType::K_1M, SubType::QUOTE}, opt).ok());
  // Re-subscribing the same pairs costs no quota; a fifth pair does.
  EXPECT_TRUE(broker().subscribe(1, {"HK.00700"}, {SubType::QUOTE}, opt).ok());
  EXPECT_FALSE(broker().subscribe(1, {"HK.00700"}, {SubType::ORDER_BOOK}, opt).ok());
  // The quota is per subscriber.
  EXPECT_TRUE(broker().subscribe(2, {"HK.00700"}, {SubType::ORDER_BOOK}, opt).ok());
}

// Every K-line push, at the subscription and after each step, is the frame of the bar in
// progress then, made from the price model as get_cur_kline makes it: steps within one minute
// push the same bar, a step in the next minute the next one-minute bar and the day bar grown by a
// minute (HK and its futures' main code in session, a US stock whose market is shut).
TEST_F(SimEngineTest, KLinePushesAreTheBarInProgressAtEveryStep) {
  using futu::SubType;
  const std::vector<std::string> codes{"HK.00700", "HK.HSImain", "US.AAPL"};
  const std::vector<SubType> types{SubType::K_1M, SubType::K_DAY, SubType::K_5M};
  // Builds a price model from the same security settings and seed as the broker's, so expected
  // bars are computed apart from the broker and can be compared byte for byte.
  auto model_of = [&](const std::string& code) {
    for (const auto& s : cfg_.securities)
      if (s.code == code || s.main_code == code) return opend_sim::PriceModel(s, cfg_.seed);
    throw std::invalid_argument("no security " + code);
  };
  // The frame of each (code, sub-type) at the clock's time, forward-adjusted.
  auto expected_frames = [&] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& code : codes) {
      const auto model = model_of(code);
      for (SubType type : types) {
        const opend_sim::BarCalendar cal(*opend_sim::kline_minutes(type), model.schedule());
        // Bars follow the market's own local time, so the clock's time is converted for each
        // schedule; for the US stock that is New York time.
        const DateTime now = opend_sim::market_time(model.schedule(), clock_.now());
        const auto bar = opend_sim::kline_table(code, model, cal, cal.current(now), 1,
                                                opend_sim::epoch_minute(now));
        const auto body = futu::opend::encode_kline_push(bar, type, futu::AuType::QFQ, code);
        EXPECT_TRUE(body.ok()) << body.error();
        std::string frame;
        // The whole frame is rebuilt, header included, with the serial number used for pushes,
        // because the comparison below is on the raw bytes.
        futu::opend::append_frame(frame, futu::opend::to_u32(futu::opend::ProtoId::Qot_UpdateKL),
                                  futu::opend::kPushSerialNo, *body);
        // A set, so the order in which the sub-types are pushed does not matter.
        out[code].insert(frame);
      }
    }
    return out;
  };
  // Compares the frames queued since the last check with those expected at the clock's present
  // time, then returns them so the caller can compare one step with another. It empties the queue,
  // so each step needs its own check.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const auto expected = expected_frames();
    std::map<std::string, std::set<std::string>> pushed;
    for (const auto& e : broker().take_events())
      if (e.kind == EventKind::KLINE) pushed[e.code].insert(std::string(e.frame.bytes()));
    // On a difference, each code's frames by their bar's time and close (the bytes say little).
    auto shown = [](const std::map<std::string, std::set<std::string>>& frames) {
      std::string out;
      for (const auto& [code, set] : frames) {
        for (const auto& f : set) {
          futu::pb::qot_update_kl::Response r;
          // The protobuf body starts after the fixed-size header.
          const bool ok = r.ParseFromString(f.substr(futu::opend::kHeaderSize));
          out += code + (ok ? "" : " (unreadable)");
          for (const auto& k : r.s2c().kllist())
            out += " " + k.time() + " close " + std::to_string(k.closeprice());
          out += " type " + std::to_string(r.s2c().kltype()) + "; ";
        }
      }
      return out;
    };
    // Compared with == inside EXPECT_TRUE, so a failure prints the readable summary and not the
    // frames' bytes.
    EXPECT_TRUE(pushed == expected)
        << "pushed: " << shown(pushed) << "\nexpected: " << shown(expected);
    return pushed;
  };
  clock_.set(sim_test::at(2026, 1, 14, 10, 30, 20));  // Wednesday, in the morning session
  ASSERT_TRUE(broker().subscribe(3, codes, types, futu::SubscribeOptions{}).ok());
  const auto first = check("the subscription's first push");
  clock_.advance(std::chrono::seconds(10));
  broker().step();
  EXPECT_TRUE(check("a step in the same minute") == first) << "another bar in the same minute";
  clock_.advance(std::chrono::seconds(29));  // 10:30:59
  broker().step();
  check("the minute's last step");
  clock_.advance(std::chrono::seconds(6));  // 10:31:05
  broker().step();
  EXPECT_TRUE(check("a step in the next minute") != first) << "the same bars in the next minute";
  clock_.advance(std::chrono::minutes(4));  // 10:35:05: the next five-minute bar
  broker().step();
  check("a step in the next five minutes");
  // Nothing trades during the break, yet the subscribed codes are still pushed, and the frames
  // must match the model then too.
  clock_.set(sim_test::at(2026, 1, 14, 12, 10, 30));  // the lunch break
  broker().step();
  check("a step in the lunch break");
}

TEST_F(SimEngineTest, FirstPushAndMarketStepsReachOnlyTheirSubscribers) {
  using futu::SubType;
  futu::SubscribeOptions first;
  ASSERT_TRUE(
      broker()
          .subscribe(7, {"HK.00700", "HK.HSImain"}, {SubType::QUOTE, SubType::ORDER_BOOK}, first)
          .ok());
  auto evs = broker().take_events();
  // Two codes with two sub-types each, code by code: 0 and 1 belong to HK.00700, 2 and 3 to
  // HK.HSImain, the quote before the book.
  ASSERT_EQ(evs.size(), 4u);
  for (const auto& e : evs) EXPECT_EQ(*e.targets, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(evs[2].code, "HK.HSImain");
  EXPECT_EQ(text(sim_test::quote_of(evs[2]), "code"), "HK.HSImain");
  EXPECT_EQ(sim_test::book_of(evs[3]).code, "HK.HSImain");

  futu::SubscribeOptions quiet;
  // Leaves out only the push at subscribing; subscriber 8 does get the quotes of later steps.
  quiet.is_first_push = false;
  ASSERT_TRUE(broker().subscribe(8, {"HK.00700"}, {SubType::QUOTE}, quiet).ok());
  EXPECT_TRUE(broker().take_events().empty());
  futu::SubscribeOptions no_push;
  // Subscribed, but never pushed to: neither now nor by a step.
  no_push.subscribe_push = false;
  ASSERT_TRUE(broker().subscribe(9, {"HK.09988"}, {SubType::QUOTE}, no_push).ok());
  EXPECT_TRUE(broker().take_events().empty());

  broker().step();
  std::map<std::string, std::vector<std::uint64_t>> quote_targets;
  for (const auto& e : broker().take_events())
    if (e.kind == EventKind::QUOTE) quote_targets[e.code] = *e.targets;
  // One event serves both subscribers, with both ids in its target list, so a quote is not queued
  // twice.
  EXPECT_EQ(quote_targets["HK.00700"], (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(quote_targets["HK.HSImain"], (std::vector<std::uint64_t>{7}));
  // Without anyone to push to, no event is made at all.
  EXPECT_FALSE(quote_targets.contains("HK.09988"));

  broker().drop_subscriber(7);
  broker().step();
  for (const auto& e : broker().take_events()) {
    // HK.00700 still goes to subscriber 8, so events may come; only the dropped id must be gone
    // from their targets.
    for (auto t : *e.targets) {
      EXPECT_NE(t, 7u);
    }
  }
}

TEST_F(SimEngineTest, MarketStepsAreDeterministicForASeed) {
  // Each run has a broker of its own with the same settings and a clock standing still, so the
  // seed is the only thing that differs.
  auto run = [&](std::uint64_t seed) {
    cfg_.seed = seed;
    Broker b(cfg_, clock_.clock());
    std::vector<double> prices;
    for (int i = 0; i < 50; ++i) {
      b.step();
      prices.push_back(num(*b.quote("HK.00700"), "last_price"));
    }
    return prices;
  };
  EXPECT_EQ(run(1), run(1));
  EXPECT_NE(run(1), run(2));
}

TEST_F(SimEngineTest, PushedMarketDataIsTheStateOfItsStepAndWatchingDoesNotMoveThePrices) {
  using futu::SubType;
  futu::SubscribeOptions quiet;
  quiet.is_first_push = false;
  const std::vector<std::string> watched{"HK.00700", "HK.HSImain", "CC.BTCUSD"};
  Broker& seen = broker();
  ASSERT_TRUE(seen.subscribe(1, watched, {SubType::QUOTE, SubType::ORDER_BOOK}, quiet).ok());
  ASSERT_TRUE(seen.subscribe(2, {"HK.00700"}, {SubType::ORDER_BOOK}, quiet).ok());
  // Both brokers get the same seed and clock, so any difference in price could only come from the
  // subscriptions.
  Broker unseen(cfg_, clock_.clock());  // the same market, nobody subscribed
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    seen.step();
    unseen.step();
    auto evs = seen.take_events();
    ASSERT_EQ(evs.size(), 6u);  // a quote and a book per watched code, in the universe's order
    for (const auto& e : evs) {
      // One buffer holds the step's frames, each pushed once whatever its number of targets.
      EXPECT_EQ(e.frame.buffer, evs.front().frame.buffer);
      if (e.kind == EventKind::QUOTE) {
        // The events are taken right after the step, so the broker's present quote is still the
        // one the frame was made from, and the two must be equal in every cell.
        EXPECT_EQ(sim_test::quote_of(e), *seen.quote(e.code));
        EXPECT_EQ(*e.targets, (std::vector<std::uint64_t>{1}));
      } else {
        EXPECT_EQ(sim_test::book_of(e), *seen.order_book(e.code));
        EXPECT_EQ(*e.targets, e.code == "HK.00700" ? (std::vector<std::uint64_t>{1, 2})
                                                   : (std::vector<std::uint64_t>{1}));
      }
    }
    for (const auto& s : cfg_.securities) {
      // Compared exactly. Making books for subscribers must not use up random values that the
      // prices depend on, or the two markets would drift apart from that step on.
      ASSERT_EQ(num(*seen.quote(s.code), "last_price"), num(*unseen.quote(s.code), "last_price"))
          << s.code;
      // A book looked at while nobody watches it is laid out around the same price.
      const auto a = *seen.order_book(s.code), b = *unseen.order_book(s.code);
      ASSERT_EQ(a.Bid.size(), b.Bid.size());
      // Only prices are compared, not volumes or order counts.
      for (std::size_t l = 0; l < a.Bid.size(); ++l) ASSERT_EQ(a.Bid[l].price, b.Bid[l].price);
      ASSERT_EQ(a.Ask.front().price, b.Ask.front().price);
    }
  }
}

}  // namespace

// An order row's times are written as the daemon writes every time with milliseconds (down to
// the millisecond, truncated), at the ends of days, months and years and around a leap day.
TEST_F(SimEngineTest, OrderTimesAreWrittenToTheMillisecond) {
  using namespace std::chrono;
  // The digits below a millisecond are cut off, never rounded: 123456 microseconds give .123, 999
  // give .000, and 999999 just before midnight give .999 and stay in the same day. 7000 give .007,
  // which checks the leading zeros.
  const DateTime times[] = {
      sim_test::at(2026, 1, 14, 10, 30) + microseconds(123'456),
      sim_test::at(2026, 1, 14, 23, 59, 59) + microseconds(999'999),
      sim_test::at(2024, 2, 29, 9, 30, 5) + microseconds(7'000),
      sim_test::at(1999, 12, 31, 0, 0, 0),
      sim_test::at(2000, 1, 1, 12, 0, 1) + microseconds(999),
      sim_test::at(9999, 12, 31, 16, 5, 9) + microseconds(10'000),
  };
  for (const DateTime t : times) {
    const std::string want = opend_sim::format_datetime_ms(t);
    SCOPED_TRACE(want);
    // The list also goes back in time, from 2026 to 2024 and 1999, so the broker must write the
    // clock's time as it is and not assume that it grows.
    clock_.set(t);
    auto placed = broker().place_order(TradeKind::SECURITIES, order("HK.00700", 100, 1));
    ASSERT_TRUE(placed.ok()) << placed.msg;
    EXPECT_EQ(text(placed.data, "create_time"), want);
    EXPECT_EQ(text(placed.data, "updated_time"), want);
    // A cancellation writes updated_time anew; the clock has not moved, so the same text is
    // expected.
    auto cancelled = broker().modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                                           text(placed.data, "order_id"), 0, 0, TrdEnv::SIMULATE);
    ASSERT_TRUE(cancelled.ok()) << cancelled.msg;
    EXPECT_EQ(text(cancelled.data, "updated_time"), want);
  }
}

// The market of a seed stays that market: 3,000 steps of seed 42 (books watched, a book looked at
// now and then while nobody watches it, resting orders filling as the price comes to them) give
// the pushes and books they gave when US stocks came to follow New York time and crypto its
// midnight-to-midnight day (HK prices and books stayed as they were), hashed. Any faster way of
// making the steps must draw the very same values.
TEST_F(SimEngineTest, TheMarketOfASeedStaysThatMarket) {
  futu::SubscribeOptions quiet;
  quiet.is_first_push = false;
  Broker& b = broker();
  ASSERT_TRUE(b.subscribe(1, {"HK.00700", "HK.HSImain", "CC.BTCUSD", "US.AAPL"},
                          {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, quiet)
                  .ok());
  EventMixer m;
  int fills = 0;
  for (int step = 0; step < 3000; ++step) {
    // Happens at steps 0, 500 and so on to 2500: six times with two codes, so twelve orders, of
    // which eleven have filled by the end.
    if (step % 500 == 0) {  // a resting buy a little below the market, and one on an unwatched code
      for (const char* code : {"HK.00700", "HK.09988"}) {
        const double last = num(*b.quote(code), "last_price");
        ASSERT_TRUE(
            b.place_order(TradeKind::SECURITIES, order(code, 100, std::round(last * 0.998 * 5) / 5))
                .ok());
      }
    }
    // 3000 steps of 200 ms are ten minutes, so the run ends at 10:40, within the morning session.
    clock_.advance(std::chrono::milliseconds(200));
    b.step();
    for (const auto& e : b.take_events()) {
      m.mix(e.code);
      switch (e.kind) {
        case EventKind::QUOTE:
          // The kind's name goes in as text, so the hash does not depend on the enumerators'
          // numeric values.
          m.mix("QUOTE");
          m.cells(sim_test::quote_of(e), futu::kQuoteColumns);
          break;
        case EventKind::ORDER_BOOK:
          m.mix("ORDER_BOOK");
          m.book(sim_test::book_of(e));
          break;
        case EventKind::ORDER:
          m.mix("ORDER");
          m.cells(e.table, futu::kOrderColumns);
          if (text(e.table, "order_status") == "FILLED_ALL") ++fills;
          break;
        case EventKind::DEAL:
          m.mix("DEAL");
          m.cells(e.table, futu::kDealColumns);
          break;
        default:
          break;
      }
    }
    // A book nobody subscribed to, looked at on every seventh step. The look is part of the
    // recorded sequence, so changing how often it happens changes the hash.
    if (step % 7 == 0) m.book(*b.order_book("HK.00005"));
  }
  EXPECT_EQ(fills, 11);
  // Covers formatting and column lists as well as prices. The count of fills above is checked
  // apart, which helps to tell a changed market from a changed way of writing it.
  EXPECT_EQ(m.h, 8016851668707828204u);
}

// The broker reads its injected clock before it takes its lock: a clock may itself wait for the
// broker (here: another thread asking it for its state) without the two waiting for each other.
TEST(SimEngineClockTest, TheClockIsNeverCalledUnderTheBrokersLock) {
  sim_test::TestClock time(sim_test::at(2026, 1, 14, 10, 30));
  std::unique_ptr<Broker> b;
  std::string called_in;  // the operation under way, for the message
  std::vector<std::string> under_lock;
  struct Joined {  // an asker still waits while the lock is held: joined once it is not
    std::vector<std::thread> threads;
    // The askers are declared after the broker and so are destroyed before it: the threads are
    // joined while the broker they call still exists.
    ~Joined() {
      for (auto& t : threads) t.join();
    }
  } askers;
  // At each reading of the clock, another thread asks the broker for its state. If the broker held
  // its lock here, that thread could not answer until the clock returned, so a missing answer
  // marks the operation as wrong. The wait has a limit, so the test reports this and does not
  // hang.
  auto clock = [&] {
    // Still null while the broker is being constructed, when there is nobody to ask yet.
    if (b) {
      // Shared with the thread, which may set the promise only after this call has given up
      // waiting and returned.
      auto asked = std::make_shared<std::promise<void>>();
      auto answered = asked->get_future();
      askers.threads.emplace_back([&b, asked] {
        (void)b->state_changes();
        asked->set_value();
      });
      // Generous: the broker's lock is free unless the clock was called under it.
      if (answered.wait_for(std::chrono::seconds{10}) != std::future_status::ready)
        under_lock.push_back(called_in);
    }
    return time.now();
  };
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.place_limit = {};
  cfg.modify_limit = {};
  b = std::make_unique<Broker>(cfg, clock);
  // Notes the name of the next operation, so it must be called before each one; the clock reads it
  // when it is called from inside.
  auto in = [&](const char* what) { called_in = what; };
  in("subscribe");
  ASSERT_TRUE(b->subscribe(1, {"HK.00700"}, {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK},
                           futu::SubscribeOptions{})
                  .ok());
  in("step");
  b->step();
  in("quote");
  ASSERT_TRUE(b->quote("HK.00700").has_value());
  in("order_book");
  ASSERT_TRUE(b->order_book("HK.00700").has_value());
  in("get_cur_kline");
  EXPECT_TRUE(b->get_cur_kline("HK.00700", 5, futu::SubType::K_1M, futu::AuType::QFQ).ok());
  in("get_capital_distribution");
  EXPECT_TRUE(b->get_capital_distribution("HK.00700").ok());
  in("plan_history_kline");
  futu::HistoryKlineArgs h;
  h.code = "HK.00700";
  h.start = h.end = "2026-01-13";
  EXPECT_TRUE(b->plan_history_kline(1, h).page.ok());
  in("place_order");
  futu::PlaceOrderArgs p;
  p.code = "HK.00700";
  p.qty = 100;
  // The lowest bid level is below the market, so the order rests and is still open for the
  // cancellation that follows.
  p.price = b->order_book("HK.00700")->Bid.back().price;
  p.trd_env = TrdEnv::SIMULATE;
  const auto placed = b->place_order(TradeKind::SECURITIES, p);
  ASSERT_TRUE(placed.ok()) << placed.msg;
  in("modify_order");
  EXPECT_TRUE(b->modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                              text(placed.data, "order_id"), 0, 0, TrdEnv::SIMULATE)
                  .ok());
  in("now");
  (void)b->now();
  // The front() is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(under_lock.empty()) << "the clock was called under the broker's lock in "
                                  << under_lock.front();
}
