// The daemon's side of reliable connections, over real sockets: resumption in the handshake (no
// live push overtakes a replayed one), fresh snapshots for a reconnection's subscriptions, the
// fault switches, placements whose answer was lost, restarts with a state file (in-process and
// the opend-sim program killed), keepalive under a push flood, and no growth of descriptors or
// threads over many connections.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opend_sim/daemon.hpp"
#include "raw_client.hpp"
#include "sim_test_support.hpp"
#include "support/captured_output.hpp"

namespace {

namespace wire = futu::wire;
using namespace std::chrono_literals;
using futu::TradeKind;
using futu::TrdEnv;
using opend_sim::FrameFault;
using sim_test::RawClient;

futu::PlaceOrderArgs market_buy(std::string code, double qty, TrdEnv env = TrdEnv::SIMULATE) {
  return {0, qty, std::move(code), futu::TrdSide::BUY, futu::OrderType::MARKET, env};
}

// A limit buy far below the market: it rests (one order push).
futu::PlaceOrderArgs resting_buy(opend_sim::Broker& b, const std::string& code) {
  const double low = b.order_book(code)->Bid.back().price * 0.5;
  return {std::round(low), 100, code, futu::TrdSide::BUY, futu::OrderType::NORMAL,
          TrdEnv::SIMULATE};
}

wire::Request place_request(RawClient& c, std::uint64_t serial, const futu::PlaceOrderArgs& a,
                            const std::string& key) {
  auto r = c.request(serial);
  *r.mutable_place_order() = wire::to_wire(a, key);
  return r;
}

// The trade pushes received until `last` (inclusive) or the timeout, by number.
std::vector<std::uint64_t> trade_seqs_until(RawClient& c, std::uint64_t last,
                                            std::chrono::milliseconds timeout = 5000ms) {
  std::vector<std::uint64_t> seqs;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((seqs.empty() || seqs.back() < last) && std::chrono::steady_clock::now() < deadline) {
    auto f = c.wait_for(
        [](const wire::Frame& x) {
          return x.has_push() &&
                 (x.push().kind() == wire::PUSH_ORDER || x.push().kind() == wire::PUSH_DEAL);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                              std::chrono::steady_clock::now()));
    if (!f) break;
    seqs.push_back(f->push().seq());
  }
  return seqs;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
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
    return c;
  }();
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

// ---- Resumption ------------------------------------------------------------------------------

TEST_F(SimReliabilityTest, AResumingHandshakeGetsTheMissedPushesBeforeAnyLiveOne) {
  start();
  opend_sim::Broker& b = d().broker();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(b.place_order(TradeKind::SECURITIES, resting_buy(b, "HK.00700")).ok());
  // Live pushes keep coming from another thread (delivered with the next market step) while
  // clients reconnect; each must see an unbroken run of numbers after its own.
  std::atomic<bool> stop{false};
  std::thread placer([&] {
    while (!stop) {
      (void)b.place_order(TradeKind::SECURITIES, resting_buy(b, "HK.09988"));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (std::uint64_t after : {1u, 3u, 4u}) {
    SCOPED_TRACE(after);
    RawClient c(port());
    auto ack = c.resume(wire::SEC_TRADE, after);
    ASSERT_TRUE(ack.has_value());
    EXPECT_FALSE(ack->resume_gap());
    EXPECT_EQ(ack->replay_after_seq(), after);
    EXPECT_EQ(ack->journal_oldest_seq(), 1u);
    const std::uint64_t until = ack->last_trade_seq() + 20;
    auto seqs = trade_seqs_until(c, until);
    EXPECT_EQ(seqs, range(after + 1, until));
  }
  stop = true;
  placer.join();
}

TEST_F(SimReliabilityTest, AResumptionTheJournalCannotServeSaysSoInTheHandshake) {
  cfg_.journal_capacity = 4;
  start();
  opend_sim::Broker& b = d().broker();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(b.place_order(TradeKind::SECURITIES, resting_buy(b, "HK.00700")).ok());
  RawClient c(port());
  auto ack = c.resume(wire::SEC_TRADE, 2);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->ret(), 0);
  EXPECT_TRUE(ack->resume_gap());
  EXPECT_EQ(ack->journal_oldest_seq(), 7u);
  EXPECT_EQ(ack->replay_after_seq(), 6u);
  EXPECT_EQ(ack->resume_notice(),
            "trade pushes 3..6 are no longer in the daemon's journal (the oldest kept is 7)");
  EXPECT_EQ(trade_seqs_until(c, 10), range(7, 10));

  // A plain handshake tells the oldest number too, and sends no replay.
  RawClient plain(port());
  plain.send(wire::make_hello(wire::SEC_TRADE));
  auto f = plain.next();
  ASSERT_TRUE(f && f->has_hello_ack());
  EXPECT_EQ(f->hello_ack().last_trade_seq(), 10u);
  EXPECT_EQ(f->hello_ack().journal_oldest_seq(), 7u);
  EXPECT_FALSE(f->hello_ack().resume_gap());
  ASSERT_TRUE(plain.keepalive(1));  // no push came before the answer
}

TEST_F(SimReliabilityTest, AReconnectionsSubscriptionsBringFreshSnapshotsAtOnce) {
  cfg_.push_interval_ms = 3'600'000;  // no market step during the test
  start();
  for (bool resumed : {true, false}) {
    SCOPED_TRACE(resumed);
    RawClient c(port());
    if (resumed) {
      ASSERT_TRUE(c.resume(wire::QUOTE, 0).has_value());
    } else {
      ASSERT_TRUE(c.handshake(wire::QUOTE));
    }
    auto sub = c.request(1);
    *sub.mutable_subscribe() =
        wire::to_wire({"HK.00700", "HK.09988"}, {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK},
                      futu::SubscribeOptions{.is_first_push = false});
    c.send(std::move(sub));
    auto ka = c.request(2);
    ka.mutable_keepalive();
    c.send(std::move(ka));
    std::multiset<int> kinds;
    for (;;) {
      auto f = c.next();
      ASSERT_TRUE(f.has_value());
      if (f->has_push()) kinds.insert(f->push().kind());
      if (f->has_response() && f->response().serial() == 2) break;
    }
    if (resumed) {
      EXPECT_EQ(kinds.count(wire::PUSH_QUOTE), 2u);
      EXPECT_EQ(kinds.count(wire::PUSH_ORDER_BOOK), 2u);
    } else {
      EXPECT_TRUE(kinds.empty());
    }
  }
}

// ---- Fault switches ------------------------------------------------------------------------

TEST_F(SimReliabilityTest, ArmedFrameFaultsReplaceTheNextAnswerOnTheWire) {
  start();
  struct Case {
    FrameFault fault;
    bool decoder_fails;  // what the client's decoder makes of it
    bool closed;         // the daemon closes after it
    bool partial;        // bytes of an unfinished frame are left
  };
  const Case cases[] = {
      {FrameFault::MALFORMED, true, false, false},
      {FrameFault::OVERSIZED, true, true, false},
      {FrameFault::HALF_FRAME, false, true, true},
      {FrameFault::LOST_ANSWER, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    RawClient raw(port());
    ASSERT_TRUE(raw.handshake(wire::QUOTE));
    const auto fired = d().faults().fired();
    d().faults().arm(c.fault, "keepalive");
    // Another kind of request is not the one armed for.
    auto cap = raw.request(1);
    cap.mutable_get_capital_distribution()->set_code("HK.00700");
    raw.send(std::move(cap));
    ASSERT_TRUE(raw.answer(1).has_value());
    EXPECT_EQ(d().faults().armed(), 1u);
    EXPECT_FALSE(raw.keepalive(2, c.closed ? 5000ms : 500ms));
    EXPECT_EQ(d().faults().fired(), fired + 1);
    EXPECT_EQ(d().faults().armed(), 0u);
    EXPECT_EQ(raw.decoder().failed(), c.decoder_fails) << raw.decoder().error();
    if (c.closed) {
      EXPECT_TRUE(raw.closed_by_peer());
    }
    EXPECT_EQ(raw.decoder().buffered() > 0, c.partial);
    if (c.fault == FrameFault::OVERSIZED) {
      EXPECT_LT(raw.decoder().buffer_capacity(), std::size_t{1} << 16);  // nothing reserved
    }
  }
  // The daemon serves on.
  RawClient after(port());
  ASSERT_TRUE(after.handshake(wire::QUOTE));
  EXPECT_TRUE(after.keepalive(3));
}

TEST_F(SimReliabilityTest, InjectedFaultsReachEveryConnectionNow) {
  start();
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.handshake(wire::QUOTE));
  ASSERT_TRUE(b.handshake(wire::SEC_TRADE));
  EXPECT_EQ(d().inject(FrameFault::HALF_FRAME), 2u);
  for (RawClient* c : {&a, &b}) {
    EXPECT_TRUE(c->closed_by_peer());
    EXPECT_GT(c->decoder().buffered(), 0u);
  }
}

TEST_F(SimReliabilityTest, DelayedAnswersLeaveLaterThanAnswersAskedAfterThem) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
  // Long enough for the second request's round trip on a busy machine.
  d().faults().delay_answers(2000);
  // A placement: its order push leaves once its answer has been put off, so the push arriving
  // shows the answer is waiting for the delay before the delay is lifted.
  c.send(place_request(c, 1, resting_buy(d().broker(), "HK.00700"), "delayed-1"));
  std::vector<std::uint64_t> order;  // the answers, as they come
  auto order_push = [&](const wire::Frame& f) {
    if (f.has_response()) order.push_back(f.response().serial());
    return f.has_push() && f.push().kind() == wire::PUSH_ORDER;
  };
  ASSERT_TRUE(c.wait_for(order_push, 30s).has_value());
  d().faults().delay_answers(0);
  auto fast = c.request(2);
  fast.mutable_keepalive();
  c.send(std::move(fast));
  while (order.size() < 2) {
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    if (f->has_response()) order.push_back(f->response().serial());
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1}));

  // A delayed handshake: the HelloAck comes, late, and nothing before it.
  d().faults().delay_answers(200);
  RawClient late(port());
  late.send(wire::make_hello(wire::SEC_TRADE));
  auto first = late.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_hello_ack());
}

TEST_F(SimReliabilityTest, AHangingDaemonKeepsSocketsOpenAndAnswersNothingUntilItResumes) {
  start();
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::QUOTE));
  auto sub = c.request(1);
  *sub.mutable_subscribe() =
      wire::to_wire({"HK.00700"}, {futu::SubType::QUOTE}, futu::SubscribeOptions{});
  c.send(std::move(sub));
  ASSERT_TRUE(c.answer(1).has_value());
  d().faults().hang(true);
  // Drain what was already on its way, then nothing more comes: no answer, no push, no close.
  while (c.next(200ms)) {
  }
  EXPECT_FALSE(c.keepalive(2, 500ms));
  EXPECT_FALSE(c.eof());
  RawClient newcomer(port());
  EXPECT_TRUE(newcomer.connected());  // the kernel still accepts
  newcomer.send(wire::make_hello(wire::QUOTE));
  EXPECT_FALSE(newcomer.next(300ms).has_value());
  EXPECT_FALSE(newcomer.eof());

  d().faults().hang(false);
  // What was asked during the hang is served now.
  auto ack = newcomer.next();
  ASSERT_TRUE(ack && ack->has_hello_ack());
  EXPECT_TRUE(c.keepalive(3));
  EXPECT_TRUE(c.wait_for([](const wire::Frame& f) { return f.has_push(); }).has_value());
}

TEST_F(SimReliabilityTest, AStopEndsConnectionsWithAWordUnlessTheDaemonHangs) {
  for (bool hung : {false, true}) {
    SCOPED_TRACE(hung);
    start();
    RawClient c(port());
    ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
    if (hung) d().faults().hang(true);
    daemon_.reset();
    auto f = c.next();
    EXPECT_EQ(f.has_value(), !hung);  // the shutdown Error frame, or nothing (a killed daemon)
    if (f) {
      EXPECT_TRUE(f->has_error());
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(SimReliabilityTest, StoppedPushesLeaveAnswersAndTheJournalAlone) {
  start();
  RawClient q(port()), t(port());
  ASSERT_TRUE(q.handshake(wire::QUOTE));
  ASSERT_TRUE(t.handshake(wire::SEC_TRADE));
  auto sub = q.request(1);
  *sub.mutable_subscribe() =
      wire::to_wire({"HK.00700"}, {futu::SubType::QUOTE}, futu::SubscribeOptions{});
  q.send(std::move(sub));
  ASSERT_TRUE(q.answer(1).has_value());
  d().faults().stop_pushes(true);
  ASSERT_TRUE(q.keepalive(2));  // pushes queued before it are behind us now
  auto place = place_request(t, 1, resting_buy(d().broker(), "HK.00700"), "stop-1");
  t.send(std::move(place));
  auto placed = t.answer(1);
  ASSERT_TRUE(placed && placed->ret() == 0) << (placed ? placed->msg() : "");
  std::this_thread::sleep_for(100ms);  // some market steps
  ASSERT_TRUE(q.keepalive(3));
  // Between the two answers no push came.
  bool pushed = false;
  for (auto f = q.next(100ms); f; f = q.next(100ms)) pushed = pushed || f->has_push();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(t.wait_for([](const wire::Frame& f) { return f.has_push(); }, 200ms).has_value());
  const std::uint64_t last = d().broker().last_trade_seq(TradeKind::SECURITIES);
  EXPECT_GE(last, 1u);  // numbered and journalled all the same

  d().faults().stop_pushes(false);
  EXPECT_TRUE(q.wait_for([](const wire::Frame& f) { return f.has_push(); }).has_value());
  // A resumption brings the trade push the stop kept back.
  RawClient again(port());
  ASSERT_TRUE(again.resume(wire::SEC_TRADE, 0).has_value());
  EXPECT_EQ(trade_seqs_until(again, last), range(1, last));
}

TEST_F(SimReliabilityTest, AConnectionIsCutAfterItsFrameAllowance) {
  start();
  d().faults().drop_after_frames(3);
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::QUOTE));  // frame 1
  EXPECT_TRUE(c.keepalive(1));            // frame 2
  EXPECT_TRUE(c.keepalive(2));            // frame 3, then the cut
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_FALSE(c.decoder().failed());
  d().faults().clear();
  RawClient after(port());
  ASSERT_TRUE(after.handshake(wire::QUOTE));
  for (std::uint64_t i = 1; i <= 5; ++i) EXPECT_TRUE(after.keepalive(i));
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
      "state_file = \"/tmp/x.state\"\ncontrol_port = 0\nplacement_keys = 5\n"
      "write_slice_bytes = 4096\n");
  EXPECT_EQ(more.state_file, "/tmp/x.state");
  EXPECT_EQ(more.control_port, 0);
  EXPECT_EQ(more.placement_keys, 5u);
  EXPECT_EQ(more.write_slice_bytes, 4096u);
  for (const char* bad : {"control_port = -2\n", "placement_keys = 0\n", "write_slice_bytes = 10\n",
                          "[faults]\nhang_up = true\n", "[faults]\nhang = 3\n"})
    EXPECT_THROW(opend_sim::parse_config(bad), opend_sim::ConfigError) << bad;
  EXPECT_THROW(opend_sim::parse_config("[faults]\nanswer_delay_ms = -1\n"), opend_sim::ConfigError);
}

// A control connection: one command line out, one answer line back.
class ControlClient {
 public:
  explicit ControlClient(int port) : raw_(port) {}
  std::string command(const std::string& line) {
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
};

TEST_F(SimReliabilityTest, TheControlConnectionSwitchesFaultsByTextLines) {
  cfg_.control_port = 0;
  start();
  ASSERT_GT(d().control_port(), 0);
  ControlClient ctl(d().control_port());
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::SEC_TRADE));

  EXPECT_EQ(ctl.command("hang on"), "ok");
  EXPECT_TRUE(d().faults().plan().hang);
  EXPECT_FALSE(c.keepalive(1, 300ms));
  EXPECT_EQ(ctl.command("hang off"), "ok");
  EXPECT_TRUE(c.keepalive(2));

  EXPECT_EQ(ctl.command("arm LOST_ANSWER place_order"), "ok");
  EXPECT_EQ(ctl.command("delay 0"), "ok");
  EXPECT_EQ(ctl.command("status"),
            "ok connections=1 queued_out_bytes=0 delay=0 hang=off stop_pushes=off drop_after=0 "
            "armed=1 fired=0");
  c.send(place_request(c, 3, market_buy("HK.00700", 100), "ctl-1"));
  EXPECT_FALSE(c.answer(3).has_value());
  EXPECT_EQ(d().faults().fired(), 1u);

  RawClient a(port()), b(port());
  ASSERT_TRUE(a.handshake(wire::QUOTE));
  ASSERT_TRUE(b.handshake(wire::QUOTE));
  EXPECT_EQ(ctl.command("inject MALFORMED"), "ok 2");
  EXPECT_TRUE(a.wait_for([](const wire::Frame&) { return true; }, 2000ms) == std::nullopt);
  EXPECT_TRUE(a.decoder().failed());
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
       "error: arm takes one of MALFORMED, OVERSIZED, HALF_FRAME, LOST_ANSWER "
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

// ---- Placements whose answer was lost ------------------------------------------------------

// The distinct order ids in the market's journal.
std::set<std::string> journalled_orders(opend_sim::Broker& b, TradeKind m) {
  std::set<std::string> ids;
  auto all = b.trade_pushes_after(m, 0);
  if (all)
    for (const auto& ev : *all) ids.insert(sim_test::text(ev.table, "order_id"));
  return ids;
}

TEST_F(SimReliabilityTest, APlacementReSentAfterItsAnswerWasLostIsPlacedOnce) {
  start();
  d().faults().arm(FrameFault::LOST_ANSWER, "place_order");
  const auto args = market_buy("HK.00700", 100);
  {
    RawClient c(port());
    ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
    c.send(place_request(c, 1, args, "lost-1"));
    EXPECT_FALSE(c.answer(1).has_value());
    EXPECT_TRUE(c.eof());
  }
  ASSERT_EQ(journalled_orders(d().broker(), TradeKind::SECURITIES).size(), 1u);
  const std::string id = *journalled_orders(d().broker(), TradeKind::SECURITIES).begin();
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
  c.send(place_request(c, 2, args, "lost-1"));
  auto r = c.answer(2);
  ASSERT_TRUE(r && r->ret() == 0) << (r ? r->msg() : "");
  auto row = wire::decode_table(r->table());
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(sim_test::text(row.value(), "order_id"), id);
  EXPECT_EQ(journalled_orders(d().broker(), TradeKind::SECURITIES).size(), 1u);
  // Another key is another order.
  c.send(place_request(c, 3, args, "lost-2"));
  ASSERT_TRUE(c.answer(3).has_value());
  EXPECT_EQ(journalled_orders(d().broker(), TradeKind::SECURITIES).size(), 2u);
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

TEST_F(SimReliabilityTest, ARestartedDaemonKeepsItsAccountsAndTheClientMissesNoDeal) {
  TempFile state("opend-sim-restart");
  cfg_.state_file = state.path();
  start();
  const int first_port = port();
  std::uint64_t seen = 0;
  {
    RawClient c(first_port);
    ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
    auto u = c.request(1);
    u.mutable_unlock_trade()->set_password(cfg_.unlock_password);
    c.send(std::move(u));
    ASSERT_TRUE(c.answer(1) && true);
    // The answer of this placement is lost: the daemon placed it and then went away.
    d().faults().arm(FrameFault::LOST_ANSWER, "place_order");
    c.send(place_request(c, 2, market_buy("HK.00700", 100, TrdEnv::REAL), "restart-1"));
    EXPECT_FALSE(c.answer(2).has_value());
    auto seqs = trade_seqs_until(c, 1, 300ms);
    seen = seqs.empty() ? 0 : seqs.back();
  }
  daemon_.reset();  // stopped; the state file is written

  // While the client is away, the restarted daemon makes a deal.
  cfg_.port = first_port;
  start();
  ASSERT_EQ(port(), first_port);
  opend_sim::Broker& b = d().broker();
  EXPECT_TRUE(b.unlocked(TradeKind::SECURITIES));
  const std::uint64_t before = b.last_trade_seq(TradeKind::SECURITIES);
  ASSERT_GE(before, 3u);  // the lost placement: submitted, filled, its deal
  ASSERT_TRUE(
      b.place_order(TradeKind::SECURITIES, market_buy("HK.09988", 100, TrdEnv::REAL), "other")
          .ok());
  const std::uint64_t last = b.last_trade_seq(TradeKind::SECURITIES);

  RawClient c(port());
  auto ack = c.resume(wire::SEC_TRADE, seen);
  ASSERT_TRUE(ack.has_value());
  EXPECT_FALSE(ack->resume_gap());
  EXPECT_EQ(ack->last_trade_seq(), last);
  std::vector<std::uint64_t> deals;
  std::vector<std::uint64_t> seqs;
  while (seqs.empty() || seqs.back() < last) {
    auto f = c.wait_for([](const wire::Frame& x) { return x.has_push(); });
    ASSERT_TRUE(f.has_value());
    seqs.push_back(f->push().seq());
    if (f->push().kind() == wire::PUSH_DEAL) deals.push_back(f->push().seq());
  }
  EXPECT_EQ(seqs, range(seen + 1, last));
  // Every deal, the one made while the client was away included, exactly once.
  std::vector<std::uint64_t> journal_deals;
  const auto journal = b.trade_pushes_after(TradeKind::SECURITIES, seen);
  ASSERT_TRUE(journal.has_value());
  for (const auto& ev : *journal)
    if (ev.kind == futu::PushKind::DEAL) journal_deals.push_back(ev.seq);
  EXPECT_GE(journal_deals.size(), 2u);
  EXPECT_EQ(deals, journal_deals);
  // The lost placement, re-sent with its key, is answered and not placed again.
  c.send(place_request(c, 1, market_buy("HK.00700", 100, TrdEnv::REAL), "restart-1"));
  auto r = c.answer(1);
  ASSERT_TRUE(r && r->ret() == 0) << (r ? r->msg() : "");
  EXPECT_EQ(b.last_trade_seq(TradeKind::SECURITIES), last);
  auto pos = b.position_list_query(TradeKind::SECURITIES, TrdEnv::REAL);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos.data.rows(), 2u);
}

TEST(SimRestartTest, ACorruptStateFileIsRefusedAtConstruction) {
  TempFile state("opend-sim-corrupt");
  { std::ofstream(state.path()) << "OPENDSIM-STATE 1\nnot really"; }
  auto cfg = opend_sim::default_config();
  cfg.state_file = state.path();
  try {
    opend_sim::Daemon d(cfg);
    ADD_FAILURE() << "a corrupt state file was accepted";
  } catch (const opend_sim::ConfigError& e) {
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

TEST(SimRestartTest, TheProgramKilledAndStartedAgainKeepsOrdersAndNumbering) {
  TempFile state("opend-sim-kill");
  TempFile err("opend-sim-kill-err");
  Program first = run_program(state.path(), 0, err.path());
  ASSERT_GT(first.port, 0);
  std::string order_id;
  {
    RawClient c(first.port);
    ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
    c.send(place_request(c, 1, market_buy("HK.00700", 100), "kill-1"));
    auto r = c.answer(1);
    ASSERT_TRUE(r && r->ret() == 0);
    order_id = sim_test::text(wire::decode_table(r->table()).value(), "order_id");
  }
  ::kill(first.pid, SIGKILL);  // no clean shutdown: what was answered must already be kept
  int status = 0;
  ::waitpid(first.pid, &status, 0);

  Program second = run_program(state.path(), first.port, err.path());
  ASSERT_EQ(second.port, first.port);
  {
    RawClient c(second.port);
    auto ack = c.resume(wire::SEC_TRADE, 0);
    ASSERT_TRUE(ack.has_value());
    EXPECT_FALSE(ack->resume_gap());
    EXPECT_GE(ack->last_trade_seq(), 2u);
    auto seqs = trade_seqs_until(c, ack->last_trade_seq());
    EXPECT_EQ(seqs, range(1, ack->last_trade_seq()));
    c.send(place_request(c, 1, market_buy("HK.00700", 100), "kill-1"));
    auto r = c.answer(1);
    ASSERT_TRUE(r && r->ret() == 0);
    EXPECT_EQ(sim_test::text(wire::decode_table(r->table()).value(), "order_id"), order_id);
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
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(cfg_.securities.at(9 + k).code, "US.FLOOD" + std::to_string(k));
  start();
  std::vector<std::string> codes;
  for (const auto& s : cfg_.securities) codes.push_back(s.code);
  RawClient q(port());
  ASSERT_TRUE(q.handshake(wire::QUOTE));
  auto sub = q.request(1);
  *sub.mutable_subscribe() = wire::to_wire(codes, {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK},
                                           futu::SubscribeOptions{});
  q.send(std::move(sub));
  ASSERT_TRUE(q.answer(1) && true);

  RawClient t(port());
  ASSERT_TRUE(t.handshake(wire::SEC_TRADE));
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
  std::uint64_t serial = 2;
  int answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (q.keepalive(serial++, 10s)) ++answered;
  }
  stop = true;
  for (auto& th : traders) th.join();
  EXPECT_GT(answered, 0);
  const std::uint64_t last = d().broker().last_trade_seq(TradeKind::SECURITIES);
  EXPECT_EQ(trade_seqs_until(t, last, 10s), range(1, last));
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
  ASSERT_TRUE(q.handshake(wire::QUOTE));
  auto sub = q.request(1);
  *sub.mutable_subscribe() =
      wire::to_wire(codes, {futu::SubType::ORDER_BOOK}, futu::SubscribeOptions{});
  q.send(std::move(sub));
  ASSERT_TRUE(q.answer(1).has_value());
  // Not reading: the kernel's buffers fill, then the daemon's queue.
  for (int i = 0; i < 5000 && d().queued_out_bytes() < (std::size_t{2} << 20); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_GE(d().queued_out_bytes(), std::size_t{2} << 20);
  const std::string asked_at = opend_sim::format_datetime_ms(opend_sim::local_now());
  auto ka = q.request(2);
  ka.mutable_keepalive();
  q.send(std::move(ka));
  ASSERT_TRUE(q.answer(2).has_value());
  // What follows the answer is the backlog made before it was asked for.
  auto f = q.wait_for([](const wire::Frame& x) { return x.has_push(); });
  ASSERT_TRUE(f.has_value());
  auto book = wire::decode_order_book(f->push().body());
  ASSERT_TRUE(book.ok()) << book.error();
  EXPECT_LT(book.value().svr_recv_time_bid, asked_at);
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
    ASSERT_TRUE(c.handshake(wire::QUOTE));
  }
  settle();
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    RawClient c(port());
    ASSERT_TRUE(c.handshake(i % 2 ? wire::QUOTE : wire::SEC_TRADE));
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
    if (!c.handshake(wire::SEC_TRADE)) return;
    if (fault) d().faults().arm(*fault, "unlock_trade");
    auto u = c.request(1);
    u.mutable_unlock_trade()->set_password(pw);
    c.send(std::move(u));
    while (auto f = c.next(fault ? 1000ms : 5000ms)) {
      seen += f->SerializeAsString();
      if (f->has_response()) break;
    }
  };
  unlock(canary + "x", std::nullopt);       // wrong
  unlock(canary, std::nullopt);             // right
  unlock(canary, FrameFault::LOST_ANSWER);  // cut during the unlock
  unlock(canary, FrameFault::HALF_FRAME);   // the answer cut in half
  unlock(canary.substr(0, 5), FrameFault::MALFORMED);
  {
    RawClient bad(port());  // a malformed frame holding the password
    bad.send_raw(std::string("\0\0\0\x20", 4) + canary + std::string(32 - canary.size(), '\xff'));
    EXPECT_TRUE(bad.closed_by_peer());
  }
  daemon_.reset();
  const std::string errors = err.text();
  EXPECT_EQ(seen.find(canary.substr(0, 8)), std::string::npos);
  EXPECT_EQ(errors.find(canary.substr(0, 8)), std::string::npos) << errors;
  std::ifstream in(state.path(), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find(canary.substr(0, 8)), std::string::npos);
}

}  // namespace
