// The keyed stores and an order's execution state under one writer and several readers, as the
// push thread and the engine use them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/gateways/base_gateway.hpp"

namespace kt = korvel_trader;

namespace {

std::vector<kt::SecurityPtr> make_securities(int n) {
  std::vector<kt::SecurityPtr> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_shared<const kt::Stock>("HK.0" + std::to_string(1000 + i), "S", 100,
                                                    kt::Exchange::SEHK));
  }
  return out;
}

// Every quote a reader sees is whole: its fields were written together by the writer, and for each
// security the sequence numbers seen never go backwards.
TEST(KeyedStoreConcurrency, ReadersSeeWholeRecordsInOrder) {
  constexpr int kSecurities = 8;
  constexpr int kRounds = 3000;
  const auto securities = make_securities(kSecurities);
  kt::gateways::QuoteStore store;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<double> last_seen(kSecurities, -1.0);
      while (!done.load(std::memory_order_acquire)) {
        for (int i = 0; i < kSecurities; ++i) {
          // An equal but distinct key object, as the engine would hold.
          auto key = std::make_shared<const kt::Stock>(
              securities[static_cast<std::size_t>(i)]->code, "S", 100, kt::Exchange::SEHK);
          auto q = store.get(key);
          if (!q) continue;
          if (q->volume != q->last_price * 2 || q->turnover != q->last_price * 3 ||
              q->last_price < last_seen[static_cast<std::size_t>(i)]) {
            failures.fetch_add(1);
          }
          last_seen[static_cast<std::size_t>(i)] = q->last_price;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& s : securities) {
        auto q = std::make_shared<kt::Quote>();
        q->security = s;
        q->last_price = round;
        q->volume = round * 2.0;
        q->turnover = round * 3.0;
        q->sec_status = "NORMAL";
        store.put(s, std::move(q));
      }
    }
  });
  writer.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kSecurities));
  for (const auto& s : securities) {
    const auto q = store.get(s);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->last_price, kRounds - 1);
  }
}

TEST(KeyedStoreConcurrency, OrdersAndDealsFromSeveralThreads) {
  kt::gateways::BaseGateway gw(make_securities(1), "futu");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto d = std::make_shared<kt::Deal>();
        d->dealid = id;
        gw.deals.put(id, d);
        auto o = std::make_shared<kt::Order>(gw.securities[0], 1.0, 1.0, kt::Direction::LONG,
                                             kt::OrderType::LIMIT);
        gw.orders.put(id, o);
        // Read back someone else's entries while they are being written.
        (void)gw.deals.get(std::to_string((t + 1) % kThreads) + "-" + std::to_string(i));
        (void)gw.orders.items();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(gw.deals.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(gw.orders.size(), static_cast<std::size_t>(kThreads * kPerThread));
  const auto deal = gw.deals.get("3-499");
  ASSERT_NE(deal, nullptr);
  EXPECT_EQ(deal->dealid, "3-499");
}

// The push thread updates an order in place while the engine reads it: every snapshot is one of
// the states written, never a mix.
TEST(OrderConcurrency, SnapshotsAreConsistentWhileThePushThreadWrites) {
  auto order =
      std::make_shared<kt::Order>(nullptr, 10.0, 1000.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  constexpr int kUpdates = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      double last_filled = 0.0;
      while (!done.load(std::memory_order_acquire)) {
        const auto e = order->snapshot();
        const double q = e.filled_quantity;
        const bool whole =
            e.filled_avg_price == q / 10.0 &&
            e.updated_time == kt::DateTime{} + std::chrono::seconds(static_cast<long>(q)) &&
            e.status == (q >= kUpdates ? kt::OrderStatus::FILLED
                         : q == 0      ? kt::OrderStatus::CREATED
                                       : kt::OrderStatus::PART_FILLED);
        if (!whole || q < last_filled) failures.fetch_add(1);
        last_filled = q;
        (void)order->status();
        (void)order->filled_avg_price();
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i <= kUpdates; ++i) {
      order->update({i >= kUpdates ? kt::OrderStatus::FILLED : kt::OrderStatus::PART_FILLED,
                     static_cast<double>(i), i / 10.0, kt::DateTime{} + std::chrono::seconds(i)});
    }
    // The single setters are safe alongside readers too.
    order->set_status(kt::OrderStatus::FILLED);
    order->set_updated_time(kt::DateTime{} + std::chrono::seconds(kUpdates));
  });
  writer.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(order->status(), kt::OrderStatus::FILLED);
  EXPECT_EQ(order->filled_quantity(), kUpdates);
}

}  // namespace
