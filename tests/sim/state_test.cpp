// The state file: a broker's trading state (accounts, orders with their remarks, fills, the unlock
// state) saved and loaded into a fresh broker, and files that are refused (with a message naming
// the file and the fault) while the state stays as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "opend_sim/broker.hpp"
#include "sim_state.pb.h"
#include "sim_test_support.hpp"

namespace {

using futu::OrderType;
using futu::TradeKind;
using futu::TrdEnv;
using futu::TrdSide;
using opend_sim::Broker;
using sim_test::num;
using sim_test::text;

class SimStateTest : public ::testing::Test {
 protected:
  SimStateTest() : clock_(sim_test::at(2026, 1, 14, 10, 30)) {
    cfg_.place_limit = {};
    cfg_.modify_limit = {};
  }

  std::unique_ptr<Broker> make() { return std::make_unique<Broker>(cfg_, clock_.clock()); }

  static futu::PlaceOrderArgs order(std::string code, double qty, double price, TrdSide side,
                                    OrderType type, TrdEnv env) {
    return {price, qty, std::move(code), side, type, env};
  }

  // A broker with a filled REAL buy (fills), a resting SIMULATE order, remarks on both, and the
  // trading unlocked.
  std::unique_ptr<Broker> traded() {
    auto b = make();
    EXPECT_TRUE(b->unlock_trade(cfg_.unlock_password).ok());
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

TEST_F(SimStateTest, ARestartedBrokerKeepsAccountsOrdersRemarksAndFills) {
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
  EXPECT_TRUE(b->unlocked());

  // The orders, with their remarks, statuses and times, and the fills are listed as before.
  for (TrdEnv env : {TrdEnv::REAL, TrdEnv::SIMULATE}) {
    auto oa = a->order_list_query(TradeKind::SECURITIES, env);
    auto ob = b->order_list_query(TradeKind::SECURITIES, env);
    ASSERT_TRUE(oa.ok() && ob.ok());
    ASSERT_EQ(oa.data.rows(), 1u);
    EXPECT_EQ(ob.data, oa.data);
    auto fa = a->deal_list_query(TradeKind::SECURITIES, env);
    auto fb = b->deal_list_query(TradeKind::SECURITIES, env);
    EXPECT_EQ(fb.data, fa.data);
  }
  EXPECT_EQ(text(b->order_list_query(TradeKind::SECURITIES, TrdEnv::SIMULATE).data, "remark"),
            "key-resting");
  EXPECT_GE(b->deal_list_query(TradeKind::SECURITIES, TrdEnv::REAL).data.rows(), 1u);

  // The resting order still rests and can be cancelled; a new order gets a new id.
  auto cancel = b->modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL, resting_id_, 0,
                                0, TrdEnv::SIMULATE);
  ASSERT_TRUE(cancel.ok()) << cancel.msg;
  EXPECT_EQ(text(cancel.data, "order_status"), "CANCELLED_ALL");
  EXPECT_EQ(text(cancel.data, "remark"), "key-resting");
  auto fresh = b->place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 100, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::REAL), "key-new");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(text(fresh.data, "order_id"), text(filled_answer_, "order_id"));
  EXPECT_NE(text(fresh.data, "order_id"), resting_id_);
  // New fills get new IDs too.
  std::set<std::string> fill_ids;
  auto fills = b->deal_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
  for (std::size_t r = 0; r < fills.data.rows(); ++r)
    EXPECT_TRUE(fill_ids.insert(text(fills.data, "deal_id", r)).second);
}

// Rewrites the payload of a valid state file (keeping the envelope sound).
std::string with_payload(const std::string& payload) {
  std::string out = "OPENDSIM-STATE 2\n";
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

// SELL_SHORT and BUY_BACK trade as a sell and a buy and are written back as placed: in the
// answer, the order and deal pushes, the order and fill lists, across the state file. A file of
// an earlier version (no side) reads as BUY/SELL by direction; a side against its direction is
// refused.
TEST_F(SimStateTest, AnOrdersSideIsKeptInItsRowsFillsAndTheStateFile) {
  auto a = make();
  ASSERT_TRUE(a->unlock_trade(cfg_.unlock_password).ok());
  auto back = a->place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 200, 0, TrdSide::BUY_BACK, OrderType::MARKET, TrdEnv::REAL), "k-back");
  ASSERT_TRUE(back.ok()) << back.msg;
  EXPECT_EQ(text(back.data, "trd_side"), "BUY_BACK");
  const double high = a->order_book("HK.00700")->Ask.back().price + 10;
  auto shorted = a->place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 100, high, TrdSide::SELL_SHORT, OrderType::NORMAL, TrdEnv::REAL),
      "k-short");
  ASSERT_TRUE(shorted.ok()) << shorted.msg;
  EXPECT_EQ(text(shorted.data, "trd_side"), "SELL_SHORT");
  std::size_t order_pushes = 0, deal_pushes = 0;
  for (const auto& ev : a->take_events()) {
    if (ev.kind == opend_sim::EventKind::ORDER) {
      ++order_pushes;
      const std::string side = text(ev.table, "trd_side");
      EXPECT_TRUE(side == "BUY_BACK" || side == "SELL_SHORT") << side;
    } else if (ev.kind == opend_sim::EventKind::DEAL) {
      ++deal_pushes;
      EXPECT_EQ(text(ev.table, "trd_side"), "BUY_BACK");
    }
  }
  EXPECT_GE(order_pushes, 2u);
  EXPECT_GE(deal_pushes, 1u);

  auto sides = [](Broker& b) {
    std::multiset<std::string> out;
    const auto orders = b.order_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
    for (std::size_t r = 0; r < orders.data.rows(); ++r)
      out.insert("order " + text(orders.data, "trd_side", r));
    const auto fills = b.deal_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
    for (std::size_t r = 0; r < fills.data.rows(); ++r)
      out.insert("fill " + text(fills.data, "trd_side", r));
    return out;
  };
  const auto before = sides(*a);
  EXPECT_TRUE(before.contains("order BUY_BACK") && before.contains("order SELL_SHORT") &&
              before.contains("fill BUY_BACK"));
  const std::string bytes = a->save_state();
  auto b = make();
  b->load_state(bytes, "state.bin");
  EXPECT_EQ(sides(*b), before);

  opend_sim::state::SimState parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes.substr(17 + 16)));
  opend_sim::state::SimState old = parsed;
  for (auto& o : *old.mutable_orders()) o.clear_side();
  for (auto& f : *old.mutable_fills()) f.clear_side();
  auto c = make();
  c->load_state(with_payload(old.SerializeAsString()), "old.bin");
  const auto by_direction = sides(*c);
  EXPECT_TRUE(by_direction.contains("order BUY") && by_direction.contains("order SELL") &&
              by_direction.contains("fill BUY"))
      << testing::PrintToString(by_direction);

  opend_sim::state::SimState against = parsed;
  against.mutable_orders(0)->set_side("SELL");
  auto d = make();
  try {
    d->load_state(with_payload(against.SerializeAsString()), "bad.bin");
    ADD_FAILURE() << "accepted";
  } catch (const opend_sim::DaemonConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("side SELL does not match its direction (buy)"),
              std::string::npos)
        << e.what();
  }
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
      {"repeated order", edited([](auto& s) { *s.add_orders() = s.orders(0); }), "repeated"},
      {"long remark",
       edited([](auto& s) { s.mutable_orders(0)->set_remark(std::string(65, 'r')); }), "remark"},
      {"fill of an unknown code", edited([](auto& s) { s.mutable_fills(0)->set_code("HK.99999"); }),
       "HK.99999"},
      {"fill environment", edited([](auto& s) { s.mutable_fills(0)->set_env("PAPER"); }),
       "fill environment: unknown name 'PAPER'"},
      {"fill quantity", edited([](auto& s) { s.mutable_fills(0)->set_qty(-1); }),
       "invalid numbers"},
      {"no such account", edited([](auto& s) { s.mutable_accounts(0)->set_market("BONDS"); }),
       "account market: unknown name 'BONDS'"},
  };
  auto b = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      b->load_state(c.bytes, "/tmp/sim-state.bin");
      ADD_FAILURE() << "accepted";
    } catch (const opend_sim::DaemonConfigError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("state file /tmp/sim-state.bin"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    }
    // Nothing of the refused file was taken.
    EXPECT_EQ(b->order_list_query(TradeKind::SECURITIES, TrdEnv::REAL).data.rows(), 0u);
    EXPECT_EQ(b->deal_list_query(TradeKind::SECURITIES, TrdEnv::REAL).data.rows(), 0u);
    EXPECT_FALSE(b->unlocked());
  }
  // The good file still loads into the same broker.
  b->load_state(good, "/tmp/sim-state.bin");
  EXPECT_EQ(b->order_list_query(TradeKind::SECURITIES, TrdEnv::REAL).data,
            a->order_list_query(TradeKind::SECURITIES, TrdEnv::REAL).data);
  // A file of the daemon's earlier format is refused, not misread.
  try {
    b->load_state("OPENDSIM-STATE 1\n" + good.substr(17), "old.state");
    ADD_FAILURE() << "accepted";
  } catch (const opend_sim::DaemonConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("not an opend-sim state file"), std::string::npos)
        << e.what();
  }
}

// Files that parse and name only what the configuration trades, but hold the same record twice or
// IDs the broker would give again: taking them would drop a record silently (an account, a
// position), list a fill twice under one ID (a client keeping each deal once loses one), or let a
// new order replace a loaded one in the broker's table while its lists still point at the old.
TEST_F(SimStateTest, AFileWithRepeatedRecordsOrIdsTheBrokerWouldGiveAgainIsRefused) {
  auto a = traded();
  const std::string good = a->save_state();
  opend_sim::state::SimState parsed;
  ASSERT_TRUE(parsed.ParseFromString(good.substr(17 + 16)));
  ASSERT_GE(parsed.fills_size(), 1);
  int holder = -1;  // an account with a position
  for (int i = 0; i < parsed.accounts_size(); ++i)
    if (parsed.accounts(i).positions_size() > 0) holder = i;
  ASSERT_GE(holder, 0);
  auto edited = [&](const std::function<void(opend_sim::state::SimState&)>& edit) {
    opend_sim::state::SimState s = parsed;
    edit(s);
    return with_payload(s.SerializeAsString());
  };
  const std::string held_code = parsed.accounts(holder).positions(0).code();
  struct Case {
    std::string name;
    std::string bytes;
    std::string expect;  // part of the message
  };
  const std::vector<Case> cases = {
      {"repeated fill", edited([](auto& s) { *s.add_fills() = s.fills(0); }),
       "fill id '" + parsed.fills(0).id() + "' is repeated"},
      {"order numbered past the next", edited([](auto& s) { s.set_next_order(1); }),
       "is numbered at or past the next order number 1"},
      {"fill numbered past the next", edited([](auto& s) { s.set_next_deal(0); }),
       "is numbered at or past the next deal number 1"},
      {"next order number at the wrap", edited([](auto& s) { s.set_next_order(~0ULL); }),
       "beyond any the daemon gives"},
      {"account twice", edited([&](auto& s) { *s.add_accounts() = s.accounts(holder); }),
       "account is in the file twice"},
      {"position twice", edited([&](auto& s) {
         auto* acc = s.mutable_accounts(holder);
         *acc->add_positions() = acc->positions(0);
       }),
       "holds " + held_code + " twice"},
      {"position of the least units", edited([&](auto& s) {
         s.mutable_accounts(holder)->mutable_positions(0)->set_units(
             std::numeric_limits<std::int64_t>::min());
       }),
       "the position in " + held_code + " holds invalid numbers"},
  };
  auto b = make();
  const std::string before = b->save_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      b->load_state(c.bytes, "/tmp/sim-state.bin");
      ADD_FAILURE() << "accepted";
    } catch (const opend_sim::DaemonConfigError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("state file /tmp/sim-state.bin: "), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    }
    EXPECT_TRUE(b->save_state() == before) << "the refused file changed the state";
  }
  // The written file names its next numbers past every ID in it: it loads, and new orders and
  // fills get IDs of their own.
  b->load_state(good, "/tmp/sim-state.bin");
  auto fresh = b->place_order(
      TradeKind::SECURITIES,
      order("HK.00700", 100, 0, TrdSide::BUY, OrderType::MARKET, TrdEnv::REAL), "key-new");
  ASSERT_TRUE(fresh.ok()) << fresh.msg;
  std::set<std::string> ids;
  const auto orders = b->order_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
  for (std::size_t r = 0; r < orders.data.rows(); ++r)
    EXPECT_TRUE(ids.insert(text(orders.data, "order_id", r)).second)
        << text(orders.data, "order_id", r);
  EXPECT_EQ(orders.data.rows(), 2u);
}

TEST_F(SimStateTest, TheFileHoldsNoPassword) {
  cfg_.unlock_password = "canary-Zq81-unlock";
  auto a = traded();
  EXPECT_EQ(a->save_state().find("canary-Zq81-unlock"), std::string::npos);
}

}  // namespace
