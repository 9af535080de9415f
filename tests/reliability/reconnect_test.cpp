// The gateway over the TCP client against an embedded daemon that fails: killed and restarted,
// a placement answer lost, connections cut while trade pushes flow, trade writes replayed on the
// wire, a daemon that hangs. The broker numbers no pushes: after a reconnect the client reads the
// order and fill lists and delivers what it missed, so the daemon's lists are what every check
// here compares with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "futu/opend/frame.hpp"
#include "opend/trd_place_order.pb.h"
#include "support.hpp"
#include "support/test_clock.hpp"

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

// The part of the trade connection's recovery line that counts what it reconciled.
std::string reconciled(std::size_t orders, std::size_t fills) {
  return "trade pushes reconciled (" + std::to_string(orders) +
         (orders == 1 ? " order update, " : " order updates, ") + std::to_string(fills) +
         (fills == 1 ? " fill" : " fills") + " missed)";
}

// The deal IDs the gateway holds of an order.
std::set<std::string> gateway_deals(const kt::gateways::BaseGateway& gw,
                                    const std::string& order_id) {
  std::set<std::string> out;
  for (const auto& [did, d] : gw.deals.items())
    if (d->orderid == order_id) out.insert(did);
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
  // The first daemon's market holds still: the resting orders cannot fill before the daemon dies.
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
  // Resting orders (at the best bid) that will fill while the client is away.
  std::vector<std::pair<kt::OrderPtr, std::string>> resting;
  for (const auto& s : {tencent(), alibaba()}) {
    ASSERT_TRUE(updated(*gw, [&] { return gw->get_orderbook(s) != nullptr; })) << s->code;
    auto o = order(s, gw->get_orderbook(s)->bid(1).price, 1, kt::OrderType::LIMIT);
    const std::string id = gw->place_order(o);
    ASSERT_FALSE(id.empty()) << s->code;
    resting.emplace_back(o, id);
  }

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
  for (const auto& [o, id] : resting)
    ASSERT_EQ(o->status(), kt::OrderStatus::SUBMITTED) << id << " filled before the daemon died";
  ASSERT_EQ(blocked.wait_for(2s + 1s), std::future_status::ready);
  EXPECT_FALSE(blocked.get().has_value());
  ASSERT_TRUE(err.wait_for("connection to " + where(port) + " lost: "));
  EXPECT_THAT(err.text(), HasSubstr("; reconnecting\n"));
  // While the gateway is away the daemon is back (same state file) and the orders fill, each in
  // one fill or several.
  std::map<std::string, std::set<std::string>> fills;  // order ID -> the daemon's deal IDs
  std::size_t fill_count = 0;
  {
    opend_sim::Config again = cfg;
    again.port = port;
    opend_sim::Daemon away(again);
    auto& b = away.broker();
    auto all_filled = [&] {
      return std::all_of(resting.begin(), resting.end(), [&](const auto& r) {
        return daemon_order_status(b, futu::TrdEnv::REAL, r.second) == "FILLED_ALL";
      });
    };
    // The market is stepped by hand until it reaches the orders' prices (a few hundred steps at
    // most for a price at the best bid; each step is cheap).
    for (int i = 0; i < 200000 && !all_filled(); ++i) b.step();
    b.take_events();
    ASSERT_TRUE(all_filled()) << "the market stepped by hand did not fill the resting orders";
    for (const auto& [o, id] : resting) {
      const auto deals = daemon_deals(b, futu::TrdEnv::REAL, id);
      fills[id].insert(deals.begin(), deals.end());
      ASSERT_EQ(fills[id].size(), deals.size()) << "a deal ID listed twice";
      fill_count += deals.size();
    }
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
  // The trade connection reconciles: each order's latest state and every fill made meanwhile.
  ASSERT_TRUE(err.wait_for("reconnected to " + where(port) + "; " +
                           reconciled(resting.size(), fill_count)));
  ASSERT_TRUE(err.wait_for("subscription"));
  // Every fill made while away reaches deals exactly once; the orders end filled.
  for (const auto& [o, id] : resting) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(updated(*gw, [&] { return o->status() == kt::OrderStatus::FILLED; }))
        << kt::to_string(o->status());
    EXPECT_TRUE(updated(*gw, [&] { return gateway_deals(*gw, id) == fills[id]; }))
        << gateway_deals(*gw, id).size() << " deals of " << fills[id].size();
    EXPECT_NEAR(total_lots(*gw, id), 1.0, 1e-9);
  }
  // The subscriptions are back: quotes move again.
  const auto before = gw->updates.count(kt::gateways::UpdateKind::quote);
  EXPECT_TRUE(updated(*gw, [&] {
    return gw->updates.count(kt::gateways::UpdateKind::quote) != before &&
           gw->get_quote(tencent()).has_value();
  }));
  // The gateway works on, without being constructed again; nothing is delivered twice since.
  EXPECT_TRUE(gw->get_broker_balance().has_value());
  for (const auto& [o, id] : resting) EXPECT_EQ(gateway_deals(*gw, id), fills[id]) << id;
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
  ASSERT_TRUE(updated(*gw, [&] { return gw->get_orderbook(tencent()) != nullptr; }));
  // The daemon places the order and the connection is cut before the answer leaves.
  daemon.faults().arm(opend_sim::FrameFault::LOST_ANSWER, "Trd_PlaceOrder");
  auto o = order(tencent(), 0.0, 1, kt::OrderType::MARKET);
  const std::string id = gw->place_order(o);
  ASSERT_FALSE(id.empty()) << err.text();
  EXPECT_EQ(daemon.faults().fired(), 1u);
  // The placement is not sent again: the next connection's order list shows its remark.
  EXPECT_TRUE(err.wait_for("1 placement found by remark"));
  ASSERT_TRUE(updated(*gw, [&] { return o->status() == kt::OrderStatus::FILLED; }));
  // One order at the daemon, the one answered: one lot held, not two.
  const auto orders =
      daemon.broker().order_list_query(futu::TradeKind::SECURITIES, futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(orders.ok()) << orders.msg;
  ASSERT_EQ(orders.data.rows(), 1u);
  EXPECT_EQ(orders.data.at(0, "order_id").as_text("order_id"), id);
  EXPECT_FALSE(orders.data.at(0, "remark").as_text("remark").empty());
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

TEST(Reliability, TradePushesMissedInCutsAreDeliveredOnceInOrder) {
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
  ASSERT_TRUE(updated(*gw, [&] { return gw->get_orderbook(tencent()) != nullptr; }));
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
  // The daemon's fills, oldest first: those pushed and those the client reconciled after a cut.
  const auto expected = daemon_deals(daemon.broker(), futu::TrdEnv::REAL);
  ASSERT_FALSE(expected.empty());
  // Every fill the daemon made reaches the gateway once, in the daemon's order.
  ASSERT_TRUE(updated(*gw,
                      [&] {
                        const auto arrived = gw->deal_arrivals();
                        return std::find(arrived.begin(), arrived.end(), expected.back()) !=
                               arrived.end();
                      }))
      << gw->deal_arrivals().size() << " of " << expected.size();
  EXPECT_EQ(gw->deal_arrivals(), expected);
  for (const auto& [o, id] : placed) {
    ASSERT_TRUE(updated(*gw, [&] { return o->status() == kt::OrderStatus::FILLED; })) << id;
    EXPECT_NEAR(total_lots(*gw, id), 1.0, 1e-9) << id;
  }
  // No placement was sent twice: the daemon holds the orders the gateway registered, no more.
  const auto orders =
      daemon.broker().order_list_query(futu::TradeKind::SECURITIES, futu::TrdEnv::REAL);
  ASSERT_TRUE(orders.ok()) << orders.msg;
  EXPECT_EQ(orders.data.rows(), placed.size());
  EXPECT_EQ(gw->orders.items().size(), placed.size());
  gw->close();
}

// Forwards every connection to the daemon and writes each trade write (Trd_PlaceOrder,
// Trd_ModifyOrder) twice, as a network replaying a frame would. It counts the daemon's refusals of
// such writes as replays.
class ReplayingProxy {
 public:
  explicit ReplayingProxy(int daemon_port) : daemon_port_(daemon_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ReplayingProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : forwarders_) t.join();
    ::close(listen_);
  }
  ReplayingProxy(const ReplayingProxy&) = delete;
  ReplayingProxy& operator=(const ReplayingProxy&) = delete;
  int port() const { return port_; }
  // Trade writes sent twice, and the daemon's answers refusing one as a replay.
  int replayed() const { return replayed_; }
  int refused_as_replays() const { return refused_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  static bool trade_write(std::uint32_t proto_id) {
    return proto_id == futu::opend::to_u32(futu::opend::ProtoId::Trd_PlaceOrder) ||
           proto_id == futu::opend::to_u32(futu::opend::ProtoId::Trd_ModifyOrder);
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      forwarders_.emplace_back([this, client] { forward(client); });
    }
  }
  void forward(int client) {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(daemon_port_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(client);
      return;
    }
    futu::opend::FrameReader requests, answers;
    char buf[65536];
    bool open = true;
    while (!stop_ && open) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        std::string out;
        open =
            n > 0 && requests.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                                   [&](const futu::opend::FrameView& f) {
                                     futu::opend::append_frame(out, f.proto_id, f.serial, f.body);
                                     if (!trade_write(f.proto_id)) return;
                                     futu::opend::append_frame(out, f.proto_id, f.serial, f.body);
                                     ++replayed_;
                                   });
        open = open && send_all(up, out);
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        const std::string_view bytes(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        open = n > 0 && answers.feed(bytes, [&](const futu::opend::FrameView& f) {
          // Both protocols' answers begin alike (retType, retMsg): one message reads either.
          futu::pb::trd_place_order::Response r;
          if (trade_write(f.proto_id) &&
              r.ParseFromArray(f.body.data(), static_cast<int>(f.body.size())) &&
              r.rettype() != 0 && r.retmsg().find("refused as a replay") != std::string::npos)
            ++refused_;
        });
        open = open && send_all(client, bytes);
      }
    }
    ::close(up);
    ::close(client);
  }
  int daemon_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> replayed_{0};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::vector<std::thread> forwarders_;  // (the acceptor's; joined after it)
};

TEST(Reliability, TradeWritesReplayedOnTheWireAreIgnoredByTheDaemon) {
  // Market orders fill at once against the book, the resting one stays: the market holds still.
  opend_sim::Daemon daemon(held_market_config());
  daemon.start();
  ReplayingProxy proxy(daemon.port());
  configure_gateway(proxy.port(), daemon_config().unlock_password);
  Capture err(2);
  std::unique_ptr<kg::FutuGateway> gw;
  {
    Capture out(1);
    gw = make_gateway(client_settings(5s));
  }
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  ASSERT_TRUE(updated(*gw, [&] { return gw->get_orderbook(tencent()) != nullptr; }));
  constexpr int kMarketOrders = 3;
  std::vector<std::pair<kt::OrderPtr, std::string>> filled;
  for (int i = 0; i < kMarketOrders; ++i) {
    auto o = order(tencent(), 0.0, 1, kt::OrderType::MARKET);
    const std::string id = gw->place_order(o);
    ASSERT_FALSE(id.empty()) << err.text();
    filled.emplace_back(o, id);
  }
  const auto book = gw->get_orderbook(tencent());
  auto resting = order(tencent(), book->bid(book->bid_depth()).price, 1, kt::OrderType::LIMIT);
  const std::string resting_id = gw->place_order(resting);
  ASSERT_FALSE(resting_id.empty());
  ASSERT_TRUE(updated(*gw, [&] { return resting->status() == kt::OrderStatus::SUBMITTED; }));
  gw->cancel_order(resting_id);
  ASSERT_TRUE(updated(*gw, [&] { return resting->status() == kt::OrderStatus::CANCELLED; }))
      << kt::to_string(resting->status());
  // Every trade write reached the daemon twice and the second was refused, placing nothing.
  EXPECT_EQ(proxy.replayed(), kMarketOrders + 2);
  EXPECT_TRUE(eventually([&] { return proxy.refused_as_replays() == kMarketOrders + 2; }))
      << proxy.refused_as_replays() << " of " << kMarketOrders + 2 << " refused";
  auto& b = daemon.broker();
  const auto orders = b.order_list_query(futu::TradeKind::SECURITIES, futu::TrdEnv::REAL);
  ASSERT_TRUE(orders.ok()) << orders.msg;
  EXPECT_EQ(orders.data.rows(), static_cast<std::size_t>(kMarketOrders + 1));
  EXPECT_EQ(daemon_order_status(b, futu::TrdEnv::REAL, resting_id), "CANCELLED_ALL");
  const auto positions = b.position_list_query(futu::TradeKind::SECURITIES, futu::TrdEnv::REAL);
  ASSERT_TRUE(positions.ok()) << positions.msg;
  ASSERT_EQ(positions.data.rows(), 1u);
  EXPECT_DOUBLE_EQ(positions.data.at(0, "qty").as_double("qty"), 100.0 * kMarketOrders);
  // The gateway registered each order once and each fills once.
  EXPECT_EQ(gw->orders.items().size(), static_cast<std::size_t>(kMarketOrders + 1));
  for (const auto& [o, id] : filled) {
    ASSERT_TRUE(updated(*gw, [&] { return o->status() == kt::OrderStatus::FILLED; })) << id;
    EXPECT_EQ(gateway_deals(*gw, id).size(), daemon_deals(b, futu::TrdEnv::REAL, id).size()) << id;
    EXPECT_NEAR(total_lots(*gw, id), 1.0, 1e-9) << id;
  }
  gw->close();
}

TEST(Reliability, HungDaemonIsDetectedWithinTwoKeepaliveIntervals) {
  // The keepalive rule, the request's timeout and the back-off on a clock the test moves.
  opend_sim::Daemon daemon(daemon_config());
  daemon.start();
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = client_settings(10min);  // only the detection can end the call
  s.keepalive_interval = 150ms;
  s.clock = clock;
  Capture err(2);
  futu::OpenSecTradeContext t("127.0.0.1", daemon.port(), s);
  ASSERT_TRUE(t.is_connected());
  daemon.faults().hang(true);
  const auto asked = clock->time();
  auto blocked =
      std::async(std::launch::async, [&] { return t.accinfo_query(futu::TrdEnv::SIMULATE); });
  ASSERT_TRUE(clock->awaited(asked + 10min));  // the request waits for its answer
  clock->advance(300ms);                       // two intervals without a frame
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
  const auto r = blocked.get();
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  // The silence measured on the clock: two intervals.
  const auto silence = [](const std::string& text) -> long {
    std::smatch m;
    static const std::regex kSilence("nothing received from the daemon for ([0-9]+) ms");
    return std::regex_search(text, m, kSilence) ? std::stol(m[1]) : -1;
  };
  EXPECT_EQ(silence(r.msg), 300) << r.msg;
  const std::string lost = "connection to " + where(daemon.port()) + " lost: ";
  ASSERT_TRUE(err.wait_for(lost + "nothing received from the daemon for ")) << err.text();
  const std::string text = err.text();
  const std::string line =
      text.substr(text.find(lost), text.find('\n', text.find(lost)) - text.find(lost));
  EXPECT_EQ(silence(line), 300) << line;
  EXPECT_THAT(line, testing::EndsWith(" ms; reconnecting")) << line;
  // The daemon wakes up: the client is back after the shortest back-off.
  daemon.faults().hang(false);
  ASSERT_TRUE(clock->awaited(clock->time() + s.reconnect_backoff_min));
  clock->advance(s.reconnect_backoff_min);
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  const auto again = t.accinfo_query(futu::TrdEnv::SIMULATE);
  EXPECT_TRUE(again.ok()) << again.msg;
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
