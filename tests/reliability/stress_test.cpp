// A push flood from the daemon while engine threads read the stores, place and cancel orders:
// no crash, and every order the gateway registered is consistent at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "support.hpp"

#if defined(__SANITIZE_THREAD__)
#define RELIABILITY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELIABILITY_TSAN 1
#endif
#endif

namespace {

using namespace reliability;

#ifdef RELIABILITY_TSAN
constexpr auto kRun = 500ms;
constexpr int kMaxOrdersPerThread = 60;
#else
constexpr auto kRun = 2s;
constexpr int kMaxOrdersPerThread = 1500;
#endif

TEST(ReliabilityStress, PushFloodWhileEngineThreadsReadPlaceAndCancel) {
  opend_sim::Config cfg = daemon_config();
  cfg.push_interval_ms = 1;  // a quote and a book push per security per millisecond
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  configure_gateway(daemon.port(), cfg.unlock_password);
  const kt::SecurityPtr hsbc =
      std::make_shared<const kt::Stock>("HK.00005", "HSBC", 400, kt::Exchange::SEHK);
  const std::vector<kt::SecurityPtr> securities{tencent(), alibaba(), hsbc};
  Capture err(2);
  std::unique_ptr<kg::FutuGateway> gw;
  {
    Capture out(1);
    gw = make_gateway(client_settings(10s), securities);
  }
  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  for (const auto& s : securities)
    ASSERT_TRUE(updated(*gw, [&] { return gw->get_orderbook(s) != nullptr; })) << s->code;

  struct Placed {
    kt::OrderPtr order;
    std::string id;
    bool cancelled = false;
  };
  std::mutex mu;
  std::vector<Placed> placed;
  std::atomic<int> attempts{0}, refused{0}, reads{0};
  const auto end = std::chrono::steady_clock::now() + kRun;
  auto engine = [&](int which) {
    // At least one pass each, however late a busy machine starts the thread.
    for (int n = 0; n < kMaxOrdersPerThread && (n == 0 || std::chrono::steady_clock::now() < end);
         ++n) {
      for (const auto& s : securities) {
        const auto q = gw->get_quote(s);
        const auto b = gw->get_orderbook(s);
        if (q) {
          EXPECT_GT(q->last_price, 0.0);
        }
        if (b && b->bid_depth() > 0 && b->ask_depth() > 0) {
          EXPECT_LE(b->bid(1).price, b->ask(1).price);
        }
        ++reads;
      }
      const auto& s = securities[static_cast<std::size_t>(which + n) % securities.size()];
      const auto book = gw->get_orderbook(s);
      kt::OrderPtr o;
      const bool rest = n % 2 == 1;
      if (rest && book && book->bid_depth() > 0)
        o = order(s, book->bid(book->bid_depth()).price, 1, kt::OrderType::LIMIT);
      else
        o = order(s, 0.0, 1, kt::OrderType::MARKET,
                  n % 4 == 0 ? kt::Direction::LONG : kt::Direction::SHORT);
      ++attempts;
      const std::string id = gw->place_order(o);
      if (id.empty()) {
        ++refused;
        continue;
      }
      Placed p{o, id};
      if (o->order_type == kt::OrderType::LIMIT) {
        gw->cancel_order(id);
        p.cancelled = true;
      }
      std::lock_guard lock(mu);
      placed.push_back(std::move(p));
    }
  };
  {
    Capture out(1);  // refusals and cancel failures are reported on standard output
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(engine, i);
    for (auto& t : threads) t.join();
  }
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(static_cast<std::size_t>(attempts - refused), placed.size());
  EXPECT_EQ(gw->orders.items().size(), placed.size());
  for (const auto& p : placed) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(gw->orders.get(p.id), p.order);
    // Market orders fill; cancelled ones end cancelled or filled (the market may reach them
    // first); nothing is left half-way.
    ASSERT_TRUE(updated(*gw, [&] {
      const auto st = p.order->status();
      return st == kt::OrderStatus::FILLED || st == kt::OrderStatus::CANCELLED ||
             (!p.cancelled && st == kt::OrderStatus::FAILED);
    })) << kt::to_string(p.order->status());
    EXPECT_LE(p.order->filled_quantity(), p.order->quantity + 1e-9);
    if (p.order->status() == kt::OrderStatus::FILLED) {
      EXPECT_NEAR(p.order->filled_quantity(), p.order->quantity, 1e-9);
    }
  }
  gw->close();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
