// The gateway over the TCP client against an embedded daemon that fails: killed and restarted,
// a placement answer lost, connections cut while trade pushes flow, a daemon that hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "support.hpp"

namespace {

using namespace reliability;
using testing::HasSubstr;

std::string where(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Counts, per deal id and order id, the trade pushes arriving from the client (replays of kept
// early pushes run on the engine thread and are not arrivals).
class CountingGateway : public kg::FutuGateway {
 public:
  explicit CountingGateway(const futu::ClientSettings& s)
      : kg::FutuGateway(BaseOnly{}, {tencent(), alibaba()}, "reliability", kt::Options{},
                        futu::tcp_connector(s)) {
    store_arguments(kt::gateways::BaseFees::model(), std::nullopt, std::nullopt, {});
    open_connections(kg::FUTU(), futu::TradeKind::SECURITIES);
  }
  ~CountingGateway() override { close(); }
  void process_deal(const futu::ResultTable& t) override {
    if (std::this_thread::get_id() != engine_) {
      std::lock_guard lock(mu_);
      deal_arrivals_.push_back(t.first("deal_id").as_text("deal_id"));
    }
    kg::FutuGateway::process_deal(t);
  }
  std::vector<std::string> deal_arrivals() const {
    std::lock_guard lock(mu_);
    return deal_arrivals_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> deal_arrivals_;
  std::thread::id engine_ = std::this_thread::get_id();
};

std::vector<std::string> journal_deals(opend_sim::Broker& b, std::uint64_t after) {
  std::vector<std::string> out;
  auto events = b.trade_pushes_after(futu::TradeKind::SECURITIES, after);
  if (!events) return out;
  for (const auto& e : *events)
    if (e.kind == futu::PushKind::DEAL)
      for (std::size_t r = 0; r < e.table.rows(); ++r)
        out.push_back(e.table.at(r, "deal_id").as_text("deal_id"));
  return out;
}

double total_lots(const kt::gateways::BaseGateway& gw, const std::string& order_id) {
  double total = 0;
  for (const auto& [id, d] : gw.deals.items())
    if (d->orderid == order_id) total += d->filled_quantity;
  return total;
}

TEST(Reliability, DaemonKilledAndRestartedMidStream) {
  TempFile state("rel-state");
  // The first daemon's market holds still: the resting order cannot fill before the daemon dies.
  opend_sim::Config cfg = held_market_config();
  cfg.state_file = state.path();
  auto daemon = std::make_unique<opend_sim::Daemon>(cfg);
  daemon->start();
  const int port = daemon->port();
  configure_gateway(port, cfg.unlock_password);
  Capture err(2);
  std::unique_ptr<kg::FutuGateway> gw;
  {
    Capture out(1);
    gw = make_gateway(client_settings(2s));
  }
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  ASSERT_TRUE(eventually([&] { return gw->get_orderbook(tencent()) != nullptr; }));
  const auto bid = gw->get_orderbook(tencent())->bid(1).price;
  // A resting order (at the best bid) that will fill while the client is away.
  auto resting = order(tencent(), bid, 1, kt::OrderType::LIMIT);
  const std::string id = gw->place_order(resting);
  ASSERT_FALSE(id.empty());

  // A call blocked in the daemon when it dies returns within its timeout plus a second (or, had
  // it not reached the daemon yet, fails at once: either way within the bound).
  daemon->faults().delay_answers(60000);
  Capture out(1);  // the gateway reports the failed query
  std::atomic<bool> calling{false};
  auto blocked = std::async(std::launch::async, [&] {
    calling = true;
    return gw->get_broker_balance();
  });
  ASSERT_TRUE(eventually([&] { return calling.load(); }));
  daemon->stop();
  daemon.reset();
  ASSERT_EQ(resting->status(), kt::OrderStatus::SUBMITTED) << "filled before the daemon died";
  ASSERT_EQ(blocked.wait_for(2s + 1s), std::future_status::ready);
  EXPECT_FALSE(blocked.get().has_value());
  ASSERT_TRUE(err.wait_for("connection to " + where(port) + " lost: "));
  EXPECT_THAT(err.text(), HasSubstr("; reconnecting\n"));
  // The connection is lost: the last trade push the client has seen is the one it resumes after.
  const std::uint64_t seen = trade_client(*gw).last_trade_push_seq();
  // While the gateway is away the daemon is back (same state file) and the order fills.
  {
    opend_sim::Config again = cfg;
    again.port = port;
    opend_sim::Daemon away(again);
    auto& b = away.broker();
    // The market is stepped by hand until it reaches the order's price (a few hundred steps at
    // most for a price at the best bid; each step is cheap).
    for (int i = 0; i < 200000 && journal_deals(b, seen).empty(); ++i) b.step();
    b.take_events();
    ASSERT_FALSE(journal_deals(b, seen).empty());
    away.save_state();
  }
  // The daemon started again moves its market (the subscriptions restored are seen to work).
  daemon = std::make_unique<opend_sim::Daemon>([&] {
    opend_sim::Config again = cfg;
    again.port = port;
    again.push_interval_ms = daemon_config().push_interval_ms;
    return again;
  }());
  try {
    daemon->start();
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "the port cannot be taken again: " << e.what();
  }
  const auto expected = journal_deals(daemon->broker(), seen);
  ASSERT_TRUE(err.wait_for("reconnected to " + where(port) + "; trade pushes resumed after #" +
                           std::to_string(seen)));
  ASSERT_TRUE(err.wait_for("subscription"));
  EXPECT_THAT(err.text(), HasSubstr("reconnected to " + where(port) + "; "));
  // The deal made while away reaches deals exactly once, the order is filled.
  ASSERT_TRUE(eventually([&] { return resting->status() == kt::OrderStatus::FILLED; }));
  ASSERT_TRUE(eventually([&] { return std::abs(total_lots(*gw, id) - 1.0) < 1e-9; }));
  std::size_t deals_of_order = 0;
  for (const auto& [did, d] : gw->deals.items())
    if (d->orderid == id) ++deals_of_order;
  EXPECT_EQ(deals_of_order, expected.size());
  // The subscriptions are back: quotes move again.
  const auto before = gw->get_quote(tencent());
  EXPECT_TRUE(eventually([&] { return gw->get_quote(tencent()) != before; }));
  // The gateway works on, without being constructed again.
  EXPECT_TRUE(gw->get_broker_balance().has_value());
  gw->close();
}

TEST(Reliability, PlacementAnswerLostIsPlacedOnceAndRegisteredOnce) {
  opend_sim::Daemon daemon(daemon_config());
  daemon.start();
  configure_gateway(daemon.port(), daemon_config().unlock_password);
  Capture err(2);
  std::unique_ptr<kg::FutuGateway> gw;
  {
    Capture out(1);
    gw = make_gateway(client_settings(5s));
  }
  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  ASSERT_TRUE(eventually([&] { return gw->get_orderbook(tencent()) != nullptr; }));
  daemon.faults().arm(opend_sim::FrameFault::LOST_ANSWER, "place_order");
  auto o = order(tencent(), 0.0, 1, kt::OrderType::MARKET);
  const std::string id = gw->place_order(o);
  ASSERT_FALSE(id.empty()) << err.text();
  EXPECT_EQ(daemon.faults().fired(), 1u);
  EXPECT_TRUE(err.wait_for("1 placement sent again with the same client key"));
  ASSERT_TRUE(eventually([&] { return o->status() == kt::OrderStatus::FILLED; }));
  // One order at the daemon: one lot held, not two.
  auto positions =
      daemon.broker().position_list_query(futu::TradeKind::SECURITIES, futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(positions.ok()) << positions.msg;
  ASSERT_EQ(positions.data.rows(), 1u);
  EXPECT_DOUBLE_EQ(positions.data.at(0, "qty").as_double("qty"), 100.0);
  // Registered once.
  EXPECT_EQ(gw->orders.items().size(), 1u);
  EXPECT_EQ(gw->orders.get(id), o);
  gw->close();
}

TEST(Reliability, ReplayedTradePushesAreDeliveredOnceInOrder) {
  // Market orders fill at once against the book: nothing here waits for the market.
  opend_sim::Daemon daemon(held_market_config());
  daemon.start();
  configure_gateway(daemon.port(), daemon_config().unlock_password);
  Capture err(2);
  std::unique_ptr<CountingGateway> gw;
  {
    Capture out(1);
    gw = std::make_unique<CountingGateway>(client_settings(5s));
  }
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  ASSERT_TRUE(eventually([&] { return gw->get_orderbook(tencent()) != nullptr; }));
  const std::uint64_t start = trade_client(*gw).last_trade_push_seq();
  // Connections cut again and again while live orders fill and push. The cuts are paced by
  // events, not by time, so that every run cuts as often: a cut waits for the gateway to be back
  // (both connections) and for a placement begun since the cut before; a placement waits for the
  // cuts due by then (one every kOrders / kCuts placements). A cut meets placements and their
  // pushes under way.
  constexpr int kCuts = 10;
  constexpr int kOrders = 40;
  std::atomic<int> begun{0};
  std::atomic<int> cuts{0};
  std::atomic<bool> stuck{false};
  // The gateway back after the last cut: the daemon has its two new connections (a cut removes
  // the old ones at once), and the trade context has taken its new one up.
  auto back = [&] { return daemon.connection_count() == 2 && trade_client(*gw).is_connected(); };
  std::thread cutter([&] {
    int cut_at = 0;
    while (cuts < kCuts && !stuck) {
      if (!eventually(
              [&] { return stuck || (daemon.connection_count() == 2 && begun > cut_at); })) {
        stuck = true;
        return;
      }
      const int b = begun;
      if (daemon.drop_connections() > 0) {
        cut_at = b;
        ++cuts;
      }
    }
  });
  std::vector<std::pair<kt::OrderPtr, std::string>> placed;
  for (int i = 0; i < kOrders && !stuck; ++i) {
    if (!eventually([&] { return stuck || (cuts >= i * kCuts / kOrders && back()); })) stuck = true;
    if (stuck) break;
    auto o = order(tencent(), 0.0, 1, kt::OrderType::MARKET);
    ++begun;
    const std::string id = gw->place_order(o);
    if (!id.empty()) placed.emplace_back(o, id);
  }
  cutter.join();
  ASSERT_FALSE(stuck) << "the gateway was not back within the bound after cut " << cuts.load()
                      << "; placements begun: " << begun.load();
  ASSERT_EQ(cuts.load(), kCuts);
  ASSERT_FALSE(placed.empty());
  EXPECT_TRUE(err.wait_for("reconnected to " + where(daemon.port())));
  // One more placement, with no cut: its deal is the daemon's last. Pushes are handed on in
  // order, so once it has arrived every push before it has arrived too (a duplicate included).
  ASSERT_TRUE(eventually(back));
  auto last = order(tencent(), 0.0, 1, kt::OrderType::MARKET);
  const std::string last_id = gw->place_order(last);
  ASSERT_FALSE(last_id.empty()) << err.text();
  placed.emplace_back(last, last_id);
  const auto expected = journal_deals(daemon.broker(), start);
  ASSERT_FALSE(expected.empty());
  // Every deal push the daemon made reaches the gateway once, in the daemon's order.
  ASSERT_TRUE(eventually([&] {
    const auto arrived = gw->deal_arrivals();
    return std::find(arrived.begin(), arrived.end(), expected.back()) != arrived.end();
  })) << gw->deal_arrivals().size()
      << " of " << expected.size();
  EXPECT_EQ(gw->deal_arrivals(), expected);
  for (const auto& [o, id] : placed) {
    ASSERT_TRUE(eventually([&] { return o->status() == kt::OrderStatus::FILLED; })) << id;
    EXPECT_NEAR(total_lots(*gw, id), 1.0, 1e-9) << id;
  }
  gw->close();
}

TEST(Reliability, HungDaemonIsDetectedWithinTwoKeepaliveIntervals) {
  opend_sim::Daemon daemon(daemon_config());
  daemon.start();
  futu::ClientSettings s = client_settings(10min);  // only the detection can end the call
  s.keepalive_interval = 150ms;
  Capture err(2);
  futu::OpenSecTradeContext t("127.0.0.1", daemon.port(), s);
  ASSERT_TRUE(t.is_connected());
  daemon.faults().hang(true);
  auto blocked =
      std::async(std::launch::async, [&] { return t.accinfo_query(futu::TrdEnv::SIMULATE); });
  // Generous: the detection itself takes two intervals (300 ms).
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  const auto r = blocked.get();
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("nothing received from the daemon for 300 ms"));
  EXPECT_TRUE(err.wait_for("connection to " + where(daemon.port()) +
                           " lost: nothing received from the daemon for 300 ms; reconnecting\n"));
  // The daemon wakes up: the client is back.
  daemon.faults().hang(false);
  ASSERT_TRUE(eventually([&] { return t.is_connected(); }));
  EXPECT_TRUE(eventually([&] { return t.accinfo_query(futu::TrdEnv::SIMULATE).ok(); }));
  t.close();
}

TEST(Reliability, FileDescriptorsAndThreadsDoNotGrowOverConnectCycles) {
  opend_sim::Daemon daemon(daemon_config());
  daemon.start();
  Capture err(2);
  auto cycle = [&] {
    futu::OpenQuoteContext q("127.0.0.1", daemon.port(), client_settings());
    futu::OpenSecTradeContext t("127.0.0.1", daemon.port(), client_settings());
    ASSERT_TRUE(q.is_connected());
    ASSERT_TRUE(t.is_connected());
    q.start();
    t.start();
    ASSERT_TRUE(q.subscribe({"HK.00700"}, {futu::SubType::QUOTE}, {}).ok());
    q.close();
    t.close();
  };
  auto settled = [&] { return eventually([&] { return daemon.connection_count() == 0; }); };
  cycle();  // first use: lazily made process-wide state
  ASSERT_TRUE(settled());
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(settled());
  // The daemon closes its side a moment later: wait for the counts to come back.
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds + 2; }))
      << count_entries("/proc/self/fd") << " fds, " << fds << " before";
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= threads + 1; }))
      << count_entries("/proc/self/task") << " threads, " << threads << " before";
}

}  // namespace
