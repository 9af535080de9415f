// The state file: a broker's trading state saved and loaded into a fresh broker, resumption
// answers, and files that are refused (with a message naming the file and the fault) while the
// state stays as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "opend_sim/broker.hpp"
#include "sim_state.pb.h"
#include "sim_test_support.hpp"

namespace {

using futu::OrderType;
using futu::PushKind;
using futu::TradeKind;
using futu::TrdEnv;
using futu::TrdSide;
using opend_sim::Broker;
using sim_test::num;
using sim_test::text;

class SimStateTest : public ::testing::Test {
 protected:
  SimStateTest() : clock_(sim_test::at(2026, 1, 14, 10, 30)) {}

  std::unique_ptr<Broker> make() { return std::make_unique<Broker>(cfg_, clock_.clock()); }

  static futu::PlaceOrderArgs order(std::string code, double qty, double price, TrdSide side,
                                    OrderType type, TrdEnv env) {
    return {price, qty, std::move(code), side, type, env};
  }

  // A broker with a filled REAL buy (deals), a resting SIMULATE order, placement keys and an
  // unlocked securities account.
  std::unique_ptr<Broker> traded() {
    auto b = make();
    EXPECT_TRUE(b->unlock_trade(TradeKind::SECURITIES, cfg_.unlock_password).ok());
    auto filled = b->place_order(
        TradeKind::SECURITIES,
        order("HK.00700", 200, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::REAL), "key-filled");
    EXPECT_TRUE(filled.ok()) << filled.msg;
    const double low = b->order_book("HK.09988")->Bid.back().price - 1;
    auto resting = b->place_order(
        TradeKind::SECURITIES,
        order("HK.09988", 100, low, TrdSide::BUY, OrderType::NORMAL, TrdEnv::SIMULATE),
        "key-resting");
    EXPECT_TRUE(resting.ok()) << resting.msg;
    resting_id_ = text(resting.data, "order_id");
    filled_answer_ = filled.data;
    b->take_events();
    return b;
  }

  opend_sim::Config cfg_ = opend_sim::default_config();
  sim_test::TestClock clock_;
  std::string resting_id_;
  futu::ResultTable filled_answer_;
};

TEST_F(SimStateTest, ARestartedBrokerKeepsAccountsOrdersKeysAndJournals) {
  auto a = traded();
  const std::string bytes = a->save_state();
  auto b = make();
  b->load_state(bytes, "state.bin");

  for (TrdEnv env : {TrdEnv::REAL, TrdEnv::SIMULATE}) {
    auto acc_a = a->accinfo_query(TradeKind::SECURITIES, env);
    auto acc_b = b->accinfo_query(TradeKind::SECURITIES, env);
    ASSERT_TRUE(acc_a.ok() && acc_b.ok());
    EXPECT_EQ(num(acc_b.data, "cash"), num(acc_a.data, "cash"));
    EXPECT_EQ(num(acc_b.data, "realized_pl"), num(acc_a.data, "realized_pl"));
    auto pos_a = a->position_list_query(TradeKind::SECURITIES, env);
    auto pos_b = b->position_list_query(TradeKind::SECURITIES, env);
    ASSERT_EQ(pos_b.data.rows(), pos_a.data.rows());
    for (std::size_t r = 0; r < pos_a.data.rows(); ++r) {
      EXPECT_EQ(text(pos_b.data, "code", r), text(pos_a.data, "code", r));
      EXPECT_EQ(num(pos_b.data, "qty", r), num(pos_a.data, "qty", r));
      EXPECT_EQ(num(pos_b.data, "cost_price", r), num(pos_a.data, "cost_price", r));
    }
  }
  EXPECT_TRUE(b->unlocked(TradeKind::SECURITIES));
  EXPECT_FALSE(b->unlocked(TradeKind::FUTURES));

  // The journal and its numbering go on where they were.
  const std::uint64_t last = a->last_trade_seq(TradeKind::SECURITIES);
  ASSERT_GE(last, 3u);
  EXPECT_EQ(b->last_trade_seq(TradeKind::SECURITIES), last);
  auto ja = a->trade_pushes_after(TradeKind::SECURITIES, 0);
  auto jb = b->trade_pushes_after(TradeKind::SECURITIES, 0);
  ASSERT_TRUE(ja && jb);
  ASSERT_EQ(jb->size(), ja->size());
  for (std::size_t i = 0; i < ja->size(); ++i) {
    EXPECT_EQ((*jb)[i].seq, (*ja)[i].seq);
    EXPECT_EQ((*jb)[i].kind, (*ja)[i].kind);
    EXPECT_EQ(text((*jb)[i].table, "order_id"), text((*ja)[i].table, "order_id"));
  }

  // A placement re-sent with its key gets the first answer; nothing is placed.
  auto again = b->place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 200, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::REAL), "key-filled");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(text(again.data, "order_id"), text(filled_answer_, "order_id"));
  EXPECT_EQ(b->last_trade_seq(TradeKind::SECURITIES), last);

  // The resting order still rests and can be cancelled; a new order gets a new id.
  auto cancel = b->modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL, resting_id_, 0,
                                0, TrdEnv::SIMULATE);
  ASSERT_TRUE(cancel.ok()) << cancel.msg;
  EXPECT_EQ(text(cancel.data, "order_status"), "CANCELLED_ALL");
  EXPECT_EQ(b->last_trade_seq(TradeKind::SECURITIES), last + 1);
  auto fresh = b->place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 100, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::SIMULATE), "key-new");
  ASSERT_TRUE(fresh.ok());
  for (const auto& ev : *ja) EXPECT_NE(text(ev.table, "order_id"), text(fresh.data, "order_id"));
}

TEST_F(SimStateTest, ResumptionSaysWhatFollowsAndNamesAnyGap) {
  cfg_.journal_capacity = 3;
  auto b = make();
  for (int i = 0; i < 5; ++i) {  // 5 resting orders: pushes 1..5, the journal keeps 3..5
    const double low = b->order_book("HK.00700")->Bid.back().price - 1 - i;
    ASSERT_TRUE(b->place_order(TradeKind::SECURITIES, order("HK.00700", 100, low, TrdSide::BUY,
                                                            OrderType::NORMAL, TrdEnv::SIMULATE))
                    .ok());
  }
  ASSERT_EQ(b->last_trade_seq(TradeKind::SECURITIES), 5u);
  EXPECT_EQ(b->journal_oldest_seq(TradeKind::SECURITIES), 3u);
  struct Case {
    std::uint64_t after;
    bool gap;
    std::uint64_t replay_after;
    std::vector<std::uint64_t> seqs;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {5, false, 5, {}, ""},
      {3, false, 3, {4, 5}, ""},
      {2, false, 2, {3, 4, 5}, ""},
      {0,
       true,
       2,
       {3, 4, 5},
       "trade pushes 1..2 are no longer in the daemon's journal (the oldest kept is 3)"},
      {9,
       true,
       2,
       {3, 4, 5},
       "the daemon's trade push numbering (last 5) is behind the client's (9): the daemon lost "
       "its journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto r = b->resume_after(TradeKind::SECURITIES, c.after);
    EXPECT_EQ(r.gap, c.gap);
    EXPECT_EQ(r.replay_after, c.replay_after);
    EXPECT_EQ(r.last, 5u);
    EXPECT_EQ(r.oldest, 3u);
    EXPECT_EQ(r.notice, c.notice);
    std::vector<std::uint64_t> seqs;
    for (const auto& ev : r.events) seqs.push_back(ev.seq);
    EXPECT_EQ(seqs, c.seqs);
  }
  // A market without any push yet: nothing follows, and a client ahead of it hears of it.
  auto none = b->resume_after(TradeKind::FUTURES, 0);
  EXPECT_FALSE(none.gap);
  EXPECT_TRUE(none.events.empty());
  auto ahead = b->resume_after(TradeKind::FUTURES, 4);
  EXPECT_TRUE(ahead.gap);
  EXPECT_EQ(ahead.replay_after, 0u);
}

// Rewrites the payload of a valid state file (keeping the envelope sound).
std::string with_payload(const std::string& payload) {
  std::string out = "OPENDSIM-STATE 1\n";
  auto put = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : payload) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  put(payload.size());
  put(h);
  return out + payload;
}

TEST_F(SimStateTest, ACorruptOrUnfittingFileIsRefusedAndTheStateStays) {
  auto a = traded();
  const std::string good = a->save_state();
  opend_sim::state::SimState parsed;
  ASSERT_TRUE(parsed.ParseFromString(good.substr(17 + 16)));
  auto edited = [&](const std::function<void(opend_sim::state::SimState&)>& edit) {
    opend_sim::state::SimState s = parsed;
    edit(s);
    return with_payload(s.SerializeAsString());
  };
  std::string flipped = good;
  flipped[flipped.size() - 3] = static_cast<char>(flipped[flipped.size() - 3] ^ 0x40);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expect;  // part of the message
  };
  const std::vector<Case> cases = {
      {"empty", "", "not an opend-sim state file"},
      {"other file", "[faults]\nhang = true\n", "not an opend-sim state file"},
      {"header only", good.substr(0, 20), "truncated"},
      {"cut short", good.substr(0, good.size() - 5), "truncated"},
      {"bit flipped", flipped, "checksum"},
      {"garbage payload", with_payload(std::string(40, '\xff')), "does not parse"},
      {"unknown code", edited([](auto& s) { s.mutable_orders(0)->set_code("HK.99999"); }),
       "HK.99999"},
      {"order of another market",
       edited([](auto& s) { s.mutable_orders(0)->set_market("FUTURES"); }), "HK.00700"},
      {"unknown status", edited([](auto& s) { s.mutable_orders(0)->set_status("HALF_DONE"); }),
       "order status: unknown name 'HALF_DONE'"},
      {"dealt beyond the order", edited([](auto& s) { s.mutable_orders(0)->set_dealt(1 << 30); }),
       "invalid numbers"},
      {"journal out of order",
       edited([](auto& s) { s.mutable_journals(0)->mutable_kept(1)->set_seq(99); }),
       "out of order"},
      {"journal entry kind",
       edited([](auto& s) { s.mutable_journals(0)->mutable_kept(0)->set_kind("QUOTE"); }),
       "unknown kind 'QUOTE'"},
      {"unreadable table",
       edited([](auto& s) { s.mutable_journals(0)->mutable_kept(0)->set_table("\xff\xff"); }),
       "unreadable table"},
      {"repeated key", edited([](auto& s) { *s.add_placements() = s.placements(0); }), "repeated"},
      {"no such account", edited([](auto& s) { s.mutable_accounts(0)->set_market("BONDS"); }),
       "account market: unknown name 'BONDS'"},
  };
  auto b = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      b->load_state(c.bytes, "/tmp/sim-state.bin");
      ADD_FAILURE() << "accepted";
    } catch (const opend_sim::ConfigError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("state file /tmp/sim-state.bin"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    }
    // Nothing of the refused file was taken.
    EXPECT_EQ(b->last_trade_seq(TradeKind::SECURITIES), 0u);
    EXPECT_FALSE(b->unlocked(TradeKind::SECURITIES));
  }
  // The good file still loads into the same broker.
  b->load_state(good, "/tmp/sim-state.bin");
  EXPECT_EQ(b->last_trade_seq(TradeKind::SECURITIES), a->last_trade_seq(TradeKind::SECURITIES));
}

TEST_F(SimStateTest, PlacementKeysAreKeptForTheLatestPlacementsOnly) {
  cfg_.placement_keys = 50;
  auto b = make();
  auto place = [&](const std::string& key) {
    auto r = b->place_order(
        TradeKind::SECURITIES,
        order("HK.00700", 100, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::SIMULATE), key);
    EXPECT_TRUE(r.ok()) << r.msg;
    b->take_events();
    return text(r.data, "order_id");
  };
  const std::string first = place("k0");
  std::string second;
  for (int i = 1; i <= 50; ++i) {
    const std::string id = place("k" + std::to_string(i));
    if (i == 1) second = id;
  }
  // A saved and loaded broker remembers the same keys.
  auto loaded = make();
  loaded->load_state(b->save_state(), "keys.state");
  for (Broker* x : {b.get(), loaded.get()}) {
    auto again = x->place_order(
        TradeKind::SECURITIES,
        order("HK.00700", 100, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::SIMULATE), "k1");
    EXPECT_EQ(text(again.data, "order_id"), second);
  }
  // The oldest key is forgotten: its re-sent placement is a new order.
  EXPECT_NE(place("k0"), first);
}

TEST_F(SimStateTest, TheFileHoldsNoPassword) {
  cfg_.unlock_password = "canary-Zq81-unlock";
  auto a = traded();
  EXPECT_EQ(a->save_state().find("canary-Zq81-unlock"), std::string::npos);
}

}  // namespace
