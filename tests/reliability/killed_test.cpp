// The daemon program killed (SIGKILL) mid-stream and started again on the same port with its
// state file: calls in flight return within their timeout plus a second, the gateway reconnects
// by itself, and every fill made while it was away reaches deals exactly once (the client
// reconciles by the daemon's order and fill lists) with the order ending filled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <future>
#include <set>

#include "support.hpp"

extern char** environ;

namespace {

using namespace reliability;
using testing::HasSubstr;

// The daemon program as a child process; its first line of standard output names its port.
class DaemonProcess {
 public:
  // `push_interval_ms`: the market's step (kHeldMarketIntervalMs: it holds still).
  DaemonProcess(int port, const std::string& state_file, int push_interval_ms) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{OPEND_SIM_BINARY,
                                  "--port",
                                  port_text,
                                  "--state-file",
                                  state_file,
                                  "--push-interval-ms",
                                  std::to_string(push_interval_ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, OPEND_SIM_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // "opend-sim listening on 127.0.0.1:40123"
    std::string line;
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("opend-sim listening on ", 0) == 0 && colon != std::string::npos)
      port_ = std::stoi(line.substr(colon + 1));
  }
  ~DaemonProcess() { kill(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  int port() const { return port_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(ReliabilityKilled, DaemonProgramKilledAndStartedAgain) {
  TempFile state("rel-killed-state");
  // The first daemon's market holds still: the resting order cannot fill before the kill.
  auto first = std::make_unique<DaemonProcess>(0, state.path(), kHeldMarketIntervalMs);
  const int port = first->port();
  ASSERT_GT(port, 0) << "the daemon program did not start";
  configure_gateway(port, opend_sim::default_config().unlock_password);
  Capture err(2);
  Capture out(1);
  const auto timeout = 2s;
  auto gw = make_gateway(client_settings(timeout));
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  ASSERT_TRUE(updated(*gw, [&] { return gw->get_orderbook(tencent()) != nullptr; }));
  const double bid = gw->get_orderbook(tencent())->bid(1).price;
  auto resting = order(tencent(), bid, 1, kt::OrderType::LIMIT);
  const std::string id = gw->place_order(resting);
  ASSERT_FALSE(id.empty());

  // Engine calls keep going through the kill; none blocks beyond its timeout plus a second.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  auto caller = std::async(std::launch::async, [&] {
    std::chrono::steady_clock::duration longest{};
    while (!stop) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)gw->get_broker_balance();
      longest = std::max(longest, std::chrono::steady_clock::now() - t0);
      ++calls;
    }
    return longest;
  });
  auto stop_caller = [&] {
    stop = true;
    return caller.get();
  };
  // The calls are under way (answered ones) when the daemon is killed.
  if (!eventually([&] { return calls > 0; })) {
    stop_caller();
    FAIL() << "no call was answered before the kill";
  }
  first->kill();
  if (!err.wait_for("connection to 127.0.0.1:" + std::to_string(port) + " lost: ")) {
    stop_caller();
    FAIL() << "the loss of the killed daemon was not reported";
  }
  if (resting->status() != kt::OrderStatus::SUBMITTED) {
    stop_caller();
    FAIL() << "the order is " << kt::to_string(resting->status()) << " before the kill";
  }
  // While the gateway is away its order fills, in one fill or several (the state file carries
  // them).
  std::vector<std::string> fills;
  {
    opend_sim::Config cfg = daemon_config();
    cfg.state_file = state.path();
    opend_sim::Daemon away(cfg);
    auto& b = away.broker();
    auto filled = [&] { return daemon_order_status(b, futu::TrdEnv::REAL, id) == "FILLED_ALL"; };
    for (int i = 0; i < 200000 && !filled(); ++i) b.step();
    if (!filled()) {
      stop_caller();
      FAIL() << "the market stepped by hand did not fill the resting order";
    }
    b.take_events();
    fills = daemon_deals(b, futu::TrdEnv::REAL, id);
    away.save_state();
  }
  DaemonProcess second(port, state.path(), daemon_config().push_interval_ms);
  if (second.port() != port) {
    stop_caller();
    GTEST_SKIP() << "the port cannot be taken again";
  }
  // The order's latest state and every fill made meanwhile, reconciled.
  EXPECT_TRUE(err.wait_for("reconnected to 127.0.0.1:" + std::to_string(port) +
                           "; trade pushes reconciled (1 order update, " +
                           std::to_string(fills.size()) + (fills.size() == 1 ? " fill" : " fills") +
                           " missed)"));
  EXPECT_TRUE(updated(*gw, [&] { return resting->status() == kt::OrderStatus::FILLED; }));
  const std::set<std::string> expected(fills.begin(), fills.end());
  auto deals_of_order = [&] {
    std::set<std::string> got;
    double total = 0;
    for (const auto& [did, d] : gw->deals.items())
      if (d->orderid == id) {
        got.insert(did);
        total += d->filled_quantity;
      }
    return std::pair(got, total);
  };
  EXPECT_TRUE(updated(*gw, [&] { return deals_of_order().first == expected; }))
      << deals_of_order().first.size() << " deals of " << expected.size();
  EXPECT_NEAR(deals_of_order().second, 1.0, 1e-9);
  EXPECT_LE(stop_caller(), timeout + 1s);
  // Subscriptions restored: quotes move again.
  const auto before = gw->updates.count(kt::gateways::UpdateKind::quote);
  EXPECT_TRUE(updated(*gw, [&] {
    return gw->updates.count(kt::gateways::UpdateKind::quote) != before &&
           gw->get_quote(tencent()).has_value();
  }));
  gw->close();
}

}  // namespace
