// The daemon's side of reliable connections, over real sockets: what a reconnecting client finds
// (its subscriptions' snapshots at once, every order and fill it missed in the lists, a placement
// whose answer was lost found by its remark), the fault switches, restarts with a state file
// (in-process and the opend-sim program killed), keepalive under a push flood, and no growth of
// descriptors or threads over many connections.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_update_order_book.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend_sim/daemon.hpp"
#include "raw_client.hpp"
#include "sim_test_support.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace std::chrono_literals;
using futu::TradeKind;
using futu::TrdEnv;
using opend_sim::FrameFault;
using sim_test::parse;
using sim_test::RawClient;
using sim_test::RawFrame;
namespace opend = futu::opend;
namespace pb = futu::pb;
using opend::ProtoId;

constexpr std::int32_t kTrdHK = 1, kReal = 1, kPaper = 0;

futu::PlaceOrderArgs market_buy(std::string code, double qty, TrdEnv env = TrdEnv::SIMULATE) {
  return {0, qty, std::move(code), futu::TrdSide::BUY, futu::OrderType::MARKET, env};
}

// A limit buy far below the market: it rests (one order push).
futu::PlaceOrderArgs resting_buy(opend_sim::Broker& b, const std::string& code) {
  const double low = b.order_book(code)->Bid.back().price * 0.5;
  return {std::round(low), 100, code, futu::TrdSide::BUY, futu::OrderType::NORMAL,
          TrdEnv::SIMULATE};
}

// A trade connection: InitConnect and the account list.
struct Trader {
  explicit Trader(int port) : c(port) {
    if (c.init()) accounts = c.accounts();
  }
  bool ok() const { return !accounts.empty(); }
  pb::trd_common::TrdHeader header(std::int32_t env) {
    auto a = sim_test::account_in(accounts, kTrdHK, env);
    return a ? sim_test::header_of(*a) : pb::trd_common::TrdHeader{};
  }
  bool sub_push() {
    pb::trd_sub_acc_push::Request r;
    for (const auto& a : accounts) r.mutable_c2s()->add_accidlist(a.accid());
    auto a = c.call<pb::trd_sub_acc_push::Response>(ProtoId::Trd_SubAccPush, r);
    return a && a->rettype() == 0;
  }
  bool unlock(const std::string& password) {
    pb::trd_unlock_trade::Request r;
    r.mutable_c2s()->set_unlock(true);
    r.mutable_c2s()->set_pwdmd5(opend::md5_hex(password));
    auto a = c.call<pb::trd_unlock_trade::Response>(ProtoId::Trd_UnlockTrade, r);
    return a && a->rettype() == 0;
  }
  // Sends a market buy of 100 HK.00700 with this remark; its serial number.
  std::uint32_t send_buy(std::int32_t env, const std::string& remark,
                         const std::string& code = "00700") {
    pb::trd_place_order::Request r;
    auto* in = r.mutable_c2s();
    in->mutable_packetid()->set_connid(c.conn_id());
    in->mutable_packetid()->set_serialno(c.next_serial());
    *in->mutable_header() = header(env);
    in->set_trdside(1);
    in->set_ordertype(2);  // market
    in->set_code(code);
    in->set_secmarket(1);
    in->set_qty(100);
    in->set_remark(remark);
    return c.send(ProtoId::Trd_PlaceOrder, r);
  }
  std::vector<pb::trd_common::Order> orders(std::int32_t env) {
    pb::trd_get_order_list::Request r;
    *r.mutable_c2s()->mutable_header() = header(env);
    auto a = c.call<pb::trd_get_order_list::Response>(ProtoId::Trd_GetOrderList, r);
    if (!a || a->rettype() != 0) return {};
    return {a->s2c().orderlist().begin(), a->s2c().orderlist().end()};
  }
  std::vector<pb::trd_common::OrderFill> fills(std::int32_t env) {
    pb::trd_get_order_fill_list::Request r;
    *r.mutable_c2s()->mutable_header() = header(env);
    auto a = c.call<pb::trd_get_order_fill_list::Response>(ProtoId::Trd_GetOrderFillList, r);
    if (!a || a->rettype() != 0) return {};
    return {a->s2c().orderfilllist().begin(), a->s2c().orderfilllist().end()};
  }
  RawClient c;
  std::vector<pb::trd_common::TrdAcc> accounts;
};

// The orders of a list with this remark.
std::size_t with_remark(const std::vector<pb::trd_common::Order>& orders,
                        const std::string& remark) {
  return static_cast<std::size_t>(std::count_if(
      orders.begin(), orders.end(), [&](const auto& o) { return o.remark() == remark; }));
}

bool is_push(const RawFrame& f) {
  return opend::is_push(f.proto_id);
}

class SimReliabilityTest : public ::testing::Test {
 protected:
  void start() {
    daemon_ = std::make_unique<opend_sim::Daemon>(cfg_);
    daemon_->start();
  }
  opend_sim::Daemon& d() { return *daemon_; }
  int port() { return daemon_->port(); }

  opend_sim::Config cfg_ = [] {
    auto c = opend_sim::default_config();
    c.push_interval_ms = 5;
    c.place_limit = {};
    c.modify_limit = {};
    return c;
  }();
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

// ---- Reconnection --------------------------------------------------------------------------

TEST_F(SimReliabilityTest, AReconnectionFindsEveryOrderAndFillItMissedInTheLists) {
  start();
  opend_sim::Broker& b = d().broker();
  ASSERT_TRUE(b.unlock_trade(cfg_.unlock_password).ok());
  std::set<std::string> seen_ids;
  {
    Trader t(port());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.sub_push());
    auto placed = t.c.answer<pb::trd_place_order::Response>(t.send_buy(kReal, "before"));
    ASSERT_TRUE(placed && placed->rettype() == 0) << (placed ? placed->retmsg() : "");
  }
  // While no client is connected, orders are placed, filled and cancelled.
  auto away =
      b.place_order(TradeKind::SECURITIES, market_buy("HK.09988", 200, TrdEnv::REAL), "while-away");
  ASSERT_TRUE(away.ok()) << away.msg;
  auto rest = b.place_order(TradeKind::SECURITIES, resting_buy(b, "HK.00700"), "resting");
  ASSERT_TRUE(rest.ok());
  ASSERT_TRUE(b.modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                             sim_test::text(rest.data, "order_id"), 0, 0, TrdEnv::SIMULATE)
                  .ok());
  Trader t(port());
  ASSERT_TRUE(t.ok());
  auto real = t.orders(kReal);
  ASSERT_EQ(real.size(), 2u);
  EXPECT_EQ(with_remark(real, "before"), 1u);
  EXPECT_EQ(with_remark(real, "while-away"), 1u);
  for (const auto& o : real) EXPECT_EQ(o.orderstatus(), 11);  // Filled_All
  auto paper = t.orders(kPaper);
  ASSERT_EQ(paper.size(), 1u);
  EXPECT_EQ(paper[0].orderstatus(), 15);  // Cancelled_All
  // Every fill of both real orders, each once, adding up to the orders.
  std::map<std::uint64_t, double> filled;
  std::set<std::uint64_t> fill_ids;
  for (const auto& f : t.fills(kReal)) {
    EXPECT_TRUE(fill_ids.insert(f.fillid()).second) << f.fillid();
    filled[f.orderid()] += f.qty();
  }
  ASSERT_EQ(filled.size(), 2u);
  for (const auto& o : real) EXPECT_EQ(filled[o.orderid()], o.qty()) << o.remark();
  EXPECT_TRUE(t.fills(kPaper).empty());
}

TEST_F(SimReliabilityTest, SubscriptionsBringTheirSnapshotsAtOnceUnlessAskedNotTo) {
  cfg_.push_interval_ms = 3'600'000;  // no market step during the test
  start();
  for (std::optional<bool> first :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    SCOPED_TRACE(first ? (*first ? "isFirstPush true" : "isFirstPush false")
                       : "isFirstPush absent");
    RawClient c(port());
    ASSERT_TRUE(c.init());
    const std::uint32_t sub =
        c.send(ProtoId::Qot_Sub,
               sim_test::sub_request({"HK.00700", "HK.09988"},
                                     {sim_test::kSubBasic, sim_test::kSubOrderBook}, true, first));
    pb::keep_alive::Request k;
    k.mutable_c2s()->set_time(1);
    const std::uint32_t ka = c.send(ProtoId::KeepAlive, k);
    std::multiset<std::uint32_t> kinds;
    bool sub_answered = false;
    for (;;) {
      auto f = c.next();
      ASSERT_TRUE(f.has_value());
      if (is_push(*f)) kinds.insert(f->proto_id);
      if (f->serial == sub) sub_answered = true;
      if (f->serial == ka) break;
    }
    EXPECT_TRUE(sub_answered);
    const std::size_t want = first.value_or(true) ? 2 : 0;
    EXPECT_EQ(kinds.count(opend::to_u32(ProtoId::Qot_UpdateBasicQot)), want);
    EXPECT_EQ(kinds.count(opend::to_u32(ProtoId::Qot_UpdateOrderBook)), want);
  }
}

// ---- Fault switches ------------------------------------------------------------------------

TEST_F(SimReliabilityTest, ArmedFrameFaultsReplaceTheNextAnswerOnTheWire) {
  start();
  struct Case {
    FrameFault fault;
    bool reader_fails;  // what the client's frame reader makes of it
    bool closed;        // the daemon closes after it
    bool partial;       // bytes of an unfinished frame are left
  };
  const Case cases[] = {
      {FrameFault::MALFORMED, false, false, false},  {FrameFault::BAD_SHA1, true, false, false},
      {FrameFault::OVERSIZED, true, true, false},    {FrameFault::HALF_FRAME, false, true, true},
      {FrameFault::LOST_ANSWER, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    RawClient raw(port());
    ASSERT_TRUE(raw.init());
    const auto fired = d().faults().fired();
    d().faults().arm(c.fault, "KeepAlive");
    // Another kind of request is not the one armed for.
    pb::qot_get_capital_distribution::Request cap;
    *cap.mutable_c2s()->mutable_security() = sim_test::security("HK.00700");
    auto ca = raw.call<pb::qot_get_capital_distribution::Response>(
        ProtoId::Qot_GetCapitalDistribution, cap);
    ASSERT_TRUE(ca && ca->rettype() == 0);
    EXPECT_EQ(d().faults().armed(), 1u);
    EXPECT_FALSE(raw.keepalive(c.closed ? 5000ms : 500ms));
    EXPECT_EQ(d().faults().fired(), fired + 1);
    EXPECT_EQ(d().faults().armed(), 0u);
    EXPECT_EQ(raw.reader().failed(), c.reader_fails) << raw.reader().error();
    if (c.closed) {
      EXPECT_TRUE(raw.closed_by_peer());
    }
    EXPECT_EQ(raw.reader().buffered() > 0, c.partial);
    if (c.fault == FrameFault::OVERSIZED) {
      EXPECT_LT(raw.reader().buffer_capacity(), std::size_t{1} << 16);  // nothing reserved
    }
  }
  // A malformed answer leaves the connection usable: the next request is answered.
  RawClient m(port());
  ASSERT_TRUE(m.init());
  d().faults().arm(FrameFault::MALFORMED, "KeepAlive");
  pb::keep_alive::Request k;
  k.mutable_c2s()->set_time(1);
  const std::uint32_t s = m.send(ProtoId::KeepAlive, k);
  auto bad = m.wait_for([&](const RawFrame& f) { return f.serial == s; });
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(parse<pb::keep_alive::Response>(bad->body).has_value());
  EXPECT_TRUE(m.keepalive());
  // The daemon serves on.
  RawClient after(port());
  ASSERT_TRUE(after.init());
  EXPECT_TRUE(after.keepalive());
}

TEST_F(SimReliabilityTest, InjectedFaultsReachEveryConnectionNow) {
  start();
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  EXPECT_EQ(d().inject(FrameFault::HALF_FRAME), 2u);
  for (RawClient* c : {&a, &b}) {
    EXPECT_TRUE(c->closed_by_peer());
    EXPECT_GT(c->reader().buffered(), 0u);
  }
}

TEST_F(SimReliabilityTest, DelayedAnswersLeaveLaterThanAnswersAskedAfterThem) {
  start();
  Trader t(port());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.sub_push());
  // Long enough for the second request's round trip on a busy machine.
  d().faults().delay_answers(2000);
  // A placement: its order push leaves once its answer has been put off, so the push arriving
  // shows the answer is waiting for the delay before the delay is lifted.
  const std::uint32_t slow = t.send_buy(kPaper, "delayed-1");
  std::vector<std::uint32_t> order;  // the answers, as they come
  ASSERT_TRUE(t.c.wait_for(
                     [&](const RawFrame& f) {
                       if (!is_push(f)) order.push_back(f.serial);
                       return f.is(ProtoId::Trd_UpdateOrder);
                     },
                     30s)
                  .has_value());
  d().faults().delay_answers(0);
  pb::keep_alive::Request k;
  k.mutable_c2s()->set_time(1);
  const std::uint32_t fast = t.c.send(ProtoId::KeepAlive, k);
  while (order.size() < 2) {
    auto f = t.c.next();
    ASSERT_TRUE(f.has_value());
    if (!is_push(*f)) order.push_back(f->serial);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{fast, slow}));

  // A delayed InitConnect: its answer comes, late, and nothing before it.
  d().faults().delay_answers(200);
  RawClient late(port());
  EXPECT_TRUE(late.init());
}

TEST_F(SimReliabilityTest, AHangingDaemonKeepsSocketsOpenAndAnswersNothingUntilItResumes) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.init());
  auto sub = c.call<pb::qot_sub::Response>(
      ProtoId::Qot_Sub, sim_test::sub_request({"HK.00700"}, {sim_test::kSubBasic}));
  ASSERT_TRUE(sub && sub->rettype() == 0);
  d().faults().hang(true);
  // Drain what was already on its way, then nothing more comes: no answer, no push, no close.
  while (c.next(200ms)) {
  }
  EXPECT_FALSE(c.keepalive(500ms));
  EXPECT_FALSE(c.eof());
  RawClient newcomer(port());
  EXPECT_TRUE(newcomer.connected());  // the kernel still accepts
  pb::init_connect::Request init;
  init.mutable_c2s()->set_clientver(opend::kClientVersion);
  init.mutable_c2s()->set_clientid("newcomer");
  const std::uint32_t asked = newcomer.send(ProtoId::InitConnect, init);
  EXPECT_FALSE(newcomer.next(300ms).has_value());
  EXPECT_FALSE(newcomer.eof());

  d().faults().hang(false);
  // What was asked during the hang is served now.
  auto ack = newcomer.answer<pb::init_connect::Response>(asked);
  ASSERT_TRUE(ack && ack->rettype() == 0);
  EXPECT_TRUE(c.keepalive());
  EXPECT_TRUE(c.wait_for(is_push).has_value());
}

TEST_F(SimReliabilityTest, AStopEndsConnectionsAfterWhatIsQueuedAndAHangingOneSaysNothing) {
  for (bool hung : {false, true}) {
    SCOPED_TRACE(hung);
    start();
    RawClient c(port());
    ASSERT_TRUE(c.init());
    if (hung) d().faults().hang(true);
    daemon_.reset();
    EXPECT_FALSE(c.next(200ms).has_value());  // the broker's protocol has no farewell frame
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(SimReliabilityTest, StoppedPushesLeaveAnswersAndTheListsAlone) {
  start();
  RawClient q(port());
  ASSERT_TRUE(q.init());
  Trader t(port());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.sub_push());
  auto sub = q.call<pb::qot_sub::Response>(
      ProtoId::Qot_Sub, sim_test::sub_request({"HK.00700"}, {sim_test::kSubBasic}));
  ASSERT_TRUE(sub && sub->rettype() == 0);
  d().faults().stop_pushes(true);
  ASSERT_TRUE(q.keepalive());  // pushes queued before it are behind us now
  auto placed = t.c.answer<pb::trd_place_order::Response>(t.send_buy(kPaper, "stopped"));
  ASSERT_TRUE(placed && placed->rettype() == 0) << (placed ? placed->retmsg() : "");
  std::this_thread::sleep_for(100ms);  // some market steps
  ASSERT_TRUE(q.keepalive());
  // Between the two answers no push came.
  bool pushed = false;
  for (auto f = q.next(100ms); f; f = q.next(100ms)) pushed = pushed || is_push(*f);
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(t.c.wait_for(is_push, 200ms).has_value());
  EXPECT_EQ(with_remark(t.orders(kPaper), "stopped"), 1u);  // the order is there all the same

  d().faults().stop_pushes(false);
  EXPECT_TRUE(q.wait_for(is_push).has_value());
}

TEST_F(SimReliabilityTest, AConnectionIsCutAfterItsFrameAllowance) {
  start();
  d().faults().drop_after_frames(3);
  RawClient c(port());
  ASSERT_TRUE(c.init());       // frame 1
  EXPECT_TRUE(c.keepalive());  // frame 2
  EXPECT_TRUE(c.keepalive());  // frame 3, then the cut
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_FALSE(c.reader().failed());
  d().faults().clear();
  RawClient after(port());
  ASSERT_TRUE(after.init());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(after.keepalive());
}

TEST(SimReliabilityConfigTest, StandingFaultsComeFromTheConfiguration) {
  auto cfg = opend_sim::parse_config(
      "[faults]\nanswer_delay_ms = 5\nhang = false\nstop_pushes = true\ndrop_after_frames = 7\n");
  EXPECT_EQ(cfg.faults.answer_delay_ms, 5);
  EXPECT_TRUE(cfg.faults.stop_pushes);
  EXPECT_EQ(cfg.faults.drop_after_frames, 7u);
  opend_sim::Daemon d(cfg);
  EXPECT_EQ(d.faults().plan().drop_after_frames, 7u);
  auto more = opend_sim::parse_config(
      "state_file = \"/tmp/x.state\"\ncontrol_port = 0\nwrite_slice_bytes = 4096\n");
  EXPECT_EQ(more.state_file, "/tmp/x.state");
  EXPECT_EQ(more.control_port, 0);
  EXPECT_EQ(more.write_slice_bytes, 4096u);
  auto bounds = opend_sim::parse_config(
      "max_connections = 3\nmax_buffered_in_bytes = 70000\nframe_deadline_ms = 250\n"
      "control_token = \"t0k\"\n");
  EXPECT_EQ(bounds.max_connections, 3);
  EXPECT_EQ(bounds.max_buffered_in_bytes, 70000u);
  EXPECT_EQ(bounds.frame_deadline_ms, 250);
  EXPECT_EQ(bounds.control_token, "t0k");
  for (const char* bad : {"max_connections = 0\n", "max_buffered_in_bytes = 100\n",
                          "frame_deadline_ms = 0\n", "control_token = 5\n"})
    EXPECT_THROW(opend_sim::parse_config(bad), opend_sim::DaemonConfigError) << bad;
  for (const char* bad : {"control_port = -2\n", "placement_keys = 5\n", "write_slice_bytes = 10\n",
                          "[faults]\nhang_up = true\n", "[faults]\nhang = 3\n"})
    EXPECT_THROW(opend_sim::parse_config(bad), opend_sim::DaemonConfigError) << bad;
  EXPECT_THROW(opend_sim::parse_config("[faults]\nanswer_delay_ms = -1\n"),
               opend_sim::DaemonConfigError);
}

constexpr const char* kControlToken = "s3cret-Control-7f2c";

// A control connection: one command line out (after the token), one answer line back.
class ControlClient {
 public:
  explicit ControlClient(int port, std::string token = kControlToken)
      : raw_(port), token_(std::move(token)) {}
  std::string command(const std::string& line) { return line_answer(token_ + " " + line); }
  // The line as it is, no token added.
  std::string line_answer(const std::string& line) {
    raw_.send_raw(line + "\n");
    std::string answer;
    char ch = 0;
    while (answer.size() < 4096) {
      pollfd p{raw_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0 || ::recv(raw_.fd(), &ch, 1, 0) != 1) return "(no answer)";
      if (ch == '\n') return answer;
      answer += ch;
    }
    return answer;
  }
  RawClient& raw() { return raw_; }

 private:
  RawClient raw_;
  std::string token_;
};

TEST_F(SimReliabilityTest, TheControlConnectionSwitchesFaultsByTextLines) {
  cfg_.control_port = 0;
  cfg_.control_token = kControlToken;
  start();
  ASSERT_GT(d().control_port(), 0);
  ControlClient ctl(d().control_port());
  Trader t(port());
  ASSERT_TRUE(t.ok());
  RawClient& c = t.c;

  EXPECT_EQ(ctl.command("hang on"), "ok");
  EXPECT_TRUE(d().faults().plan().hang);
  EXPECT_FALSE(c.keepalive(300ms));
  EXPECT_EQ(ctl.command("hang off"), "ok");
  EXPECT_TRUE(c.keepalive());

  EXPECT_EQ(ctl.command("arm LOST_ANSWER Trd_PlaceOrder"), "ok");
  EXPECT_EQ(ctl.command("delay 0"), "ok");
  EXPECT_EQ(ctl.command("status"),
            "ok connections=1 queued_out_bytes=0 delay=0 hang=off stop_pushes=off drop_after=0 "
            "armed=1 fired=0");
  EXPECT_FALSE(c.answer<pb::trd_place_order::Response>(t.send_buy(kPaper, "ctl-1")).has_value());
  EXPECT_EQ(d().faults().fired(), 1u);

  RawClient a(port()), b(port());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  EXPECT_EQ(ctl.command("inject BAD_SHA1"), "ok 2");
  EXPECT_TRUE(a.wait_for([](const RawFrame&) { return true; }, 2000ms) == std::nullopt);
  EXPECT_TRUE(a.reader().failed());
  EXPECT_EQ(ctl.command("drop"), "ok 2");
  EXPECT_TRUE(b.closed_by_peer());

  EXPECT_EQ(ctl.command("stop_pushes on"), "ok");
  EXPECT_EQ(ctl.command("drop_after 9"), "ok");
  EXPECT_EQ(d().faults().plan().drop_after_frames, 9u);
  EXPECT_EQ(ctl.command("clear"), "ok");
  EXPECT_FALSE(d().faults().plan().stop_pushes);

  const std::pair<const char*, const char*> refused[] = {
      {"hang maybe", "error: hang takes on or off"},
      {"delay -5", "error: delay takes a whole number"},
      {"arm SOMETIMES",
       "error: arm takes one of MALFORMED, BAD_SHA1, OVERSIZED, HALF_FRAME, LOST_ANSWER "
       "and optionally a request name"},
      {"save", "error: no state_file is configured"},
      {"", "error: empty command"},
      {"reboot",
       "error: unknown command 'reboot' (hang, stop_pushes, delay, drop_after, arm, "
       "inject, drop, clear, save, status)"},
  };
  for (const auto& [line, answer] : refused) EXPECT_EQ(ctl.command(line), answer) << line;
  // An overlong line ends the control connection, not the daemon.
  ctl.raw().send_raw(std::string(5000, 'x'));
  EXPECT_TRUE(ctl.raw().closed_by_peer());
  ControlClient again(d().control_port());
  EXPECT_EQ(again.command("status").substr(0, 3), "ok ");
}

// The control interface needs its token: a line without it (or with another) does nothing and is
// refused with one line; the token is never printed; a control port without a token is refused
// at start; the token may come from the environment.
TEST_F(SimReliabilityTest, ControlCommandsWithoutTheTokenAreRefusedAndDoNothing) {
  cfg_.control_port = 0;
  {
    opend_sim::Daemon none(cfg_);
    ::unsetenv("OPEND_SIM_CONTROL_TOKEN");
    EXPECT_THROW(none.start(), opend_sim::DaemonConfigError);
  }
  cfg_.control_token = kControlToken;
  test_support::Captured err(test_support::Stream::STDERR);
  start();
  const std::string token = kControlToken;
  const std::string refused = "error: refused: a control command starts with the control token";
  ControlClient ctl(d().control_port());
  const std::string bad_lines[] = {
      "hang on",                                        // no token
      token.substr(0, token.size() - 1) + " hang on",   // a prefix of it
      token + "x hang on",                              // longer
      std::string(token.size(), 'a') + " hang on",      // the same length
      token.substr(0, token.size() - 1) + "C hang on",  // only the last byte differs
      "",
  };
  for (const auto& line : bad_lines) {
    EXPECT_EQ(ctl.line_answer(line), refused) << line;
    EXPECT_FALSE(d().faults().plan().hang) << line;
  }
  ControlClient wrong(d().control_port(), "guess");
  EXPECT_EQ(wrong.command("drop_after 3"), refused);
  EXPECT_EQ(wrong.command("status"), refused);
  EXPECT_EQ(d().faults().plan().drop_after_frames, 0u);
  EXPECT_EQ(ctl.command("hang on"), "ok");  // the same connection goes on
  EXPECT_TRUE(d().faults().plan().hang);
  EXPECT_EQ(ctl.command("clear"), "ok");
  EXPECT_EQ(ctl.command("status").find(token), std::string::npos);
  daemon_.reset();
  EXPECT_EQ(err.text().find(token), std::string::npos) << "the token was printed";

  ::setenv("OPEND_SIM_CONTROL_TOKEN", "from-the-environment", 1);
  cfg_.control_token.clear();
  start();
  ControlClient env(d().control_port(), "from-the-environment");
  EXPECT_EQ(env.command("stop_pushes on"), "ok");
  EXPECT_TRUE(d().faults().plan().stop_pushes);
  EXPECT_EQ(ControlClient(d().control_port()).command("stop_pushes off"), refused);
  EXPECT_TRUE(d().faults().plan().stop_pushes);
  daemon_.reset();  // no daemon thread reads the environment while it changes
  ::unsetenv("OPEND_SIM_CONTROL_TOKEN");
}

// ---- Placements whose answer was lost ------------------------------------------------------

TEST_F(SimReliabilityTest, APlacementWhoseAnswerWasLostIsFoundByItsRemarkAndPlacedOnce) {
  start();
  d().faults().arm(FrameFault::LOST_ANSWER, "Trd_PlaceOrder");
  {
    Trader t(port());
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(
        t.c.answer<pb::trd_place_order::Response>(t.send_buy(kPaper, "lost-1")).has_value());
    EXPECT_TRUE(t.c.eof());
  }
  Trader t(port());
  ASSERT_TRUE(t.ok());
  auto orders = t.orders(kPaper);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].remark(), "lost-1");
  // Another placement is another order; the lost one is not placed again by anything here.
  auto again = t.c.answer<pb::trd_place_order::Response>(t.send_buy(kPaper, "lost-2"));
  ASSERT_TRUE(again && again->rettype() == 0);
  EXPECT_NE(again->s2c().orderid(), orders[0].orderid());
  auto after = t.orders(kPaper);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(with_remark(after, "lost-1"), 1u);
}

// ---- Restarts ------------------------------------------------------------------------------

class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    path_ = (std::filesystem::temp_directory_path() /
             fmt_name(stem, static_cast<long>(::getpid()), counter()++))
                .string();
    std::filesystem::remove(path_);
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(path_ + ".tmp", ec);
  }
  const std::string& path() const { return path_; }

 private:
  static std::string fmt_name(const std::string& stem, long pid, int n) {
    return stem + "-" + std::to_string(pid) + "-" + std::to_string(n) + ".state";
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
};

TEST_F(SimReliabilityTest, ARestartedDaemonKeepsItsOrdersRemarksFillsAndUnlock) {
  TempFile state("opend-sim-restart");
  cfg_.state_file = state.path();
  start();
  const int first_port = port();
  {
    Trader t(first_port);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.unlock(cfg_.unlock_password));
    // The answer of this placement is lost: the daemon placed it and then went away.
    d().faults().arm(FrameFault::LOST_ANSWER, "Trd_PlaceOrder");
    EXPECT_FALSE(
        t.c.answer<pb::trd_place_order::Response>(t.send_buy(kReal, "restart-1")).has_value());
  }
  daemon_.reset();  // stopped; the state file is written

  // While the client is away, the restarted daemon makes another deal.
  cfg_.port = first_port;
  start();
  ASSERT_EQ(port(), first_port);
  opend_sim::Broker& b = d().broker();
  EXPECT_TRUE(b.unlocked());
  ASSERT_TRUE(
      b.place_order(TradeKind::SECURITIES, market_buy("HK.09988", 100, TrdEnv::REAL), "other")
          .ok());

  Trader t(port());
  ASSERT_TRUE(t.ok());
  auto orders = t.orders(kReal);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(with_remark(orders, "restart-1"), 1u);
  EXPECT_EQ(with_remark(orders, "other"), 1u);
  // Every fill, those made before the restart included, is listed once.
  std::map<std::uint64_t, double> filled;
  for (const auto& f : t.fills(kReal)) filled[f.orderid()] += f.qty();
  ASSERT_EQ(filled.size(), 2u);
  for (const auto& o : orders) EXPECT_EQ(filled[o.orderid()], 100) << o.remark();
  // Still unlocked: a real placement goes through without a new unlock.
  auto r = t.c.answer<pb::trd_place_order::Response>(t.send_buy(kReal, "after-restart"));
  ASSERT_TRUE(r && r->rettype() == 0) << (r ? r->retmsg() : "");
  auto pos = b.position_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos.data.rows(), 2u);
}

TEST(SimRestartTest, ACorruptStateFileIsRefusedAtConstruction) {
  TempFile state("opend-sim-corrupt");
  { std::ofstream(state.path()) << "OPENDSIM-STATE 2\nnot really"; }
  auto cfg = opend_sim::default_config();
  cfg.state_file = state.path();
  try {
    opend_sim::Daemon d(cfg);
    ADD_FAILURE() << "a corrupt state file was accepted";
  } catch (const opend_sim::DaemonConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(state.path()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
}

// Runs the opend-sim program; its pid and the port it printed.
struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string err_path;
};

Program run_program(const std::string& state_file, int port, const std::string& err_path) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  Program p;
  p.err_path = err_path;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(out[1], 1);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(err, 2);
    ::close(out[0]);
    const std::string port_s = std::to_string(port);
    ::execl(OPEND_SIM_PROGRAM, "opend-sim", "--port", port_s.c_str(), "--state-file",
            state_file.c_str(), "--push-interval-ms", "10", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  auto colon = line.rfind(':');
  if (colon != std::string::npos) p.port = std::atoi(line.c_str() + colon + 1);
  return p;
}

// Lines a child writes on a pipe, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() { ::close(fd_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // Reads until a line containing `what` has come (true), or the end or the timeout (false).
  bool wait_for(const std::string& what, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (text_.find(what) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& text() const { return text_; }

 private:
  int fd_;
  std::string text_;
};

// The opend-sim program with a descriptor limit of 64 and 90 connections: once out of
// descriptors it stops accepting for a back-off instead of spinning on the failing accept, says so
// in one line with a count (not one per failure), serves every waiting connection once others
// end, and says that it accepts again.
TEST(SimDescriptorTest, OutOfDescriptorsTheProgramBacksOffReportsOnceAndRecovers) {
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execl(OPEND_SIM_PROGRAM, "opend-sim", "--port", "0", "--push-interval-ms", "50",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  LineReader says(out[0]);
  LineReader errors(err[0]);
  ASSERT_TRUE(says.wait_for("listening on")) << says.text() << errors.text();
  const int port = std::atoi(says.text().c_str() + says.text().rfind(':') + 1);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 90; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  EXPECT_TRUE(errors.wait_for("accept failed")) << errors.text();
  // Descriptors free again: the 40 left fit beside the daemon's own few.
  clients.erase(clients.begin(), clients.begin() + 50);
  for (auto& c : clients) EXPECT_TRUE(c->init()) << errors.text();
  EXPECT_TRUE(errors.wait_for("accepting again after")) << errors.text();
  const std::string& e = errors.text();
  std::size_t failure_lines = 0;
  for (std::size_t at = 0; (at = e.find("accept failed", at)) != std::string::npos; ++at)
    ++failure_lines;
  EXPECT_GE(failure_lines, 1u) << e;
  EXPECT_LE(failure_lines, 3u) << e;  // one, and one more per 5 s while it lasts
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << e;
}

TEST(SimRestartTest, TheProgramKilledAndStartedAgainKeepsOrdersRemarksAndFills) {
  TempFile state("opend-sim-kill");
  TempFile err("opend-sim-kill-err");
  Program first = run_program(state.path(), 0, err.path());
  ASSERT_GT(first.port, 0);
  std::uint64_t order_id = 0;
  {
    Trader t(first.port);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.unlock("123456"));
    auto r = t.c.answer<pb::trd_place_order::Response>(t.send_buy(kReal, "kill-1"));
    ASSERT_TRUE(r && r->rettype() == 0) << (r ? r->retmsg() : "");
    order_id = r->s2c().orderid();
  }
  ::kill(first.pid, SIGKILL);  // no clean shutdown: what was answered must already be kept
  int status = 0;
  ::waitpid(first.pid, &status, 0);

  Program second = run_program(state.path(), first.port, err.path());
  ASSERT_EQ(second.port, first.port);
  {
    Trader t(second.port);
    ASSERT_TRUE(t.ok());
    auto orders = t.orders(kReal);
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].orderid(), order_id);
    EXPECT_EQ(orders[0].remark(), "kill-1");
    double filled = 0;
    for (const auto& f : t.fills(kReal)) filled += f.qty();
    EXPECT_EQ(filled, 100);
    auto r = t.c.answer<pb::trd_place_order::Response>(t.send_buy(kReal, "kill-2"));
    ASSERT_TRUE(r && r->rettype() == 0) << (r ? r->retmsg() : "");  // still unlocked
    EXPECT_NE(r->s2c().orderid(), order_id);
  }
  ::kill(second.pid, SIGTERM);
  ::waitpid(second.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A corrupt file: the program says so and exits 3, as for any bad configuration.
  { std::ofstream(state.path(), std::ios::trunc) << "garbage"; }
  Program third = run_program(state.path(), 0, err.path());
  EXPECT_EQ(third.port, 0);
  ::waitpid(third.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  std::ifstream in(err.path());
  std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(errors.find("not an opend-sim state file"), std::string::npos) << errors;
}

// ---- Load ----------------------------------------------------------------------------------

TEST_F(SimReliabilityTest, KeepaliveIsAnsweredDuringAPushFloodAndTradePushesStayInOrder) {
#if defined(__SANITIZE_THREAD__)
  cfg_ = opend_sim::flood_config(40);  // a lower rate under ThreadSanitizer
#else
  cfg_ = opend_sim::flood_config(200);
#endif
  cfg_.place_limit = {};
  cfg_.modify_limit = {};
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(cfg_.securities.at(9 + k).code, "US.FLOOD" + std::to_string(k));
  start();
  std::vector<std::string> codes;
  for (const auto& s : cfg_.securities) codes.push_back(s.code);
  RawClient q(port());
  ASSERT_TRUE(q.init());
  auto sub = q.call<pb::qot_sub::Response>(
      ProtoId::Qot_Sub,
      sim_test::sub_request(codes, {sim_test::kSubBasic, sim_test::kSubOrderBook}));
  ASSERT_TRUE(sub && sub->rettype() == 0) << (sub ? sub->retmsg() : "");

  Trader t(port());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.sub_push());
  std::atomic<bool> stop{false};
  std::vector<std::thread> traders;
  for (int k = 0; k < 3; ++k) {
    traders.emplace_back([&, k] {
      opend_sim::Broker& b = d().broker();
      int n = 0;
      while (!stop) {
        auto r =
            b.place_order(TradeKind::SECURITIES, resting_buy(b, "US.FLOOD" + std::to_string(k)));
        if (r.ok() && ++n % 2 == 0)
          (void)b.modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                               sim_test::text(r.data, "order_id"), 0, 0, TrdEnv::SIMULATE);
        (void)b.accinfo_query(TradeKind::SECURITIES, TrdEnv::SIMULATE);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  int answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (q.keepalive(10s)) ++answered;
  }
  stop = true;
  for (auto& th : traders) th.join();
  EXPECT_GT(answered, 0);
  // Every order's pushes came in the order of its changes: the last one pushed is its state in
  // the list (a cancelled order was first pushed as submitted). The list is asked for on another
  // connection: the pushes wait unread on this one.
  Trader lister(port());
  ASSERT_TRUE(lister.ok());
  const auto listed = lister.orders(kPaper);
  ASSERT_FALSE(listed.empty());
  std::map<std::uint64_t, std::int32_t> last_pushed;
  std::map<std::uint64_t, int> pushes;
  while (last_pushed.size() < listed.size() || [&] {
    for (const auto& o : listed)
      if (last_pushed[o.orderid()] != o.orderstatus()) return true;
    return false;
  }()) {
    auto p = t.c.push<pb::trd_update_order::Response>(ProtoId::Trd_UpdateOrder, 10s);
    ASSERT_TRUE(p.has_value()) << "pushes of " << last_pushed.size() << " of " << listed.size()
                               << " orders";
    const auto& o = p->s2c().order();
    if (pushes[o.orderid()]++ > 0) {
      EXPECT_EQ(last_pushed[o.orderid()], 5) << "a push after the order's last state";
    }
    last_pushed[o.orderid()] = o.orderstatus();
  }
  for (const auto& o : listed) EXPECT_EQ(last_pushed[o.orderid()], o.orderstatus());
}

TEST_F(SimReliabilityTest, AKeepaliveAnswerOvertakesTheQueuedPushBacklog) {
  cfg_.push_interval_ms = 1;
  cfg_.subscription_quota = 10'000;
  cfg_.max_queued_out_bytes = std::size_t{512} << 20;
  cfg_.securities.clear();
  std::vector<std::string> codes;
  for (int i = 0; i < 50; ++i) {
    opend_sim::SecurityConfig s;
    s.code = "US.B" + std::to_string(i);
    s.name = s.code;
    s.price = 50 + i;
    cfg_.securities.push_back(s);
    codes.push_back(s.code);
  }
  start();
  RawClient q(port());
  ASSERT_TRUE(q.init());
  auto sub = q.call<pb::qot_sub::Response>(ProtoId::Qot_Sub,
                                           sim_test::sub_request(codes, {sim_test::kSubOrderBook}));
  ASSERT_TRUE(sub && sub->rettype() == 0);
  // Not reading: the kernel's buffers fill, then the daemon's queue.
  for (int i = 0; i < 5000 && d().queued_out_bytes() < (std::size_t{2} << 20); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_GE(d().queued_out_bytes(), std::size_t{2} << 20);
  const std::string asked_at = opend_sim::format_datetime_ms(opend_sim::local_now());
  ASSERT_TRUE(q.keepalive());
  // What follows the answer is the backlog made before it was asked for.
  auto book = q.push<pb::qot_update_order_book::Response>(ProtoId::Qot_UpdateOrderBook);
  ASSERT_TRUE(book.has_value());
  EXPECT_LT(book->s2c().svrrecvtimebid(), asked_at);
}

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(SimReliabilityTest, FiftyConnectDisconnectCyclesLeaveNoDescriptorOrThread) {
  start();
  auto settle = [&] {
    for (int i = 0; i < 15000 && d().connection_count() != 0; ++i) std::this_thread::sleep_for(2ms);
  };
  {  // one cycle first, so that lazily made resources exist before counting
    RawClient c(port());
    ASSERT_TRUE(c.init());
  }
  settle();
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    RawClient c(port());
    ASSERT_TRUE(c.init());
    if (i % 2 == 0) {
      auto sub = c.call<pb::qot_sub::Response>(
          ProtoId::Qot_Sub, sim_test::sub_request({"HK.00700"}, {sim_test::kSubBasic}));
      ASSERT_TRUE(sub.has_value());
    }
    if (i % 3 == 0) d().drop_connections();
  }
  settle();
  EXPECT_EQ(d().connection_count(), 0u);
  std::size_t now_fds = fds + 1;
  for (int i = 0; i < 15000 && now_fds > fds; ++i) {  // the daemon closes its ends promptly
    now_fds = count_entries("/proc/self/fd");
    if (now_fds > fds) std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(now_fds, fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

// ---- Secrets -------------------------------------------------------------------------------

// Standard error of this process, captured into a file for the scope (shown when the test has
// failed).
class CapturedStderr {
 public:
  CapturedStderr() : file_("opend-sim-stderr") {
    saved_ = ::dup(2);
    const int fd = ::open(file_.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { test_support::show_if_failed("standard error", text()); }
  std::string text() {
    restore();
    std::ifstream in(file_.path());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TempFile file_;
  int saved_ = -1;
};

TEST_F(SimReliabilityTest, TheUnlockPasswordAppearsOnNoOutputOnAnyPath) {
  const std::string canary = "canary-pw-7Hq2";
  cfg_.unlock_password = canary;
  TempFile state("opend-sim-secret");
  cfg_.state_file = state.path();
  CapturedStderr err;
  start();
  std::string seen;
  auto unlock = [&](const std::string& pw, std::optional<FrameFault> fault) {
    RawClient c(port());
    if (!c.init()) return;
    if (fault) d().faults().arm(*fault, "Trd_UnlockTrade");
    pb::trd_unlock_trade::Request u;
    u.mutable_c2s()->set_unlock(true);
    u.mutable_c2s()->set_pwdmd5(opend::md5_hex(pw));
    const std::uint32_t s = c.send(ProtoId::Trd_UnlockTrade, u);
    while (auto f = c.next(fault ? 1000ms : 5000ms)) {
      seen += f->body;
      if (f->serial == s) break;
    }
  };
  unlock(canary + "x", std::nullopt);       // wrong
  unlock(canary, std::nullopt);             // right
  unlock(canary, FrameFault::LOST_ANSWER);  // cut during the unlock
  unlock(canary, FrameFault::HALF_FRAME);   // the answer cut in half
  unlock(canary.substr(0, 5), FrameFault::MALFORMED);
  unlock(canary, FrameFault::BAD_SHA1);
  {
    RawClient bad(port());  // a bad frame holding the password and its digest
    bad.send_raw("FT" + canary + opend::md5_hex(canary) + std::string(40, '\xff'));
    EXPECT_TRUE(bad.closed_by_peer());
  }
  {
    RawClient bad(port());  // a sound frame whose body is the password
    ASSERT_TRUE(bad.init());
    std::string frame;
    opend::append_frame(frame, ProtoId::Trd_UnlockTrade, 9, canary);
    bad.send_raw(frame);
    auto a = bad.answer<pb::keep_alive::Response>(9);
    ASSERT_TRUE(a.has_value());
    seen += a->retmsg();
  }
  daemon_.reset();
  const std::string errors = err.text();
  const std::string digest = opend::md5_hex(canary);
  for (const std::string& secret : {canary.substr(0, 8), digest.substr(0, 12)}) {
    EXPECT_EQ(seen.find(secret), std::string::npos);
    EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
  }
  std::ifstream in(state.path(), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find(canary.substr(0, 8)), std::string::npos);
  EXPECT_EQ(file.find(digest.substr(0, 12)), std::string::npos);
}

}  // namespace
