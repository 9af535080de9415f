// The keyed stores and an order's execution state under one writer and several readers, as the
// push thread and the engine use them; the store's table also with many keys, colliding hashes,
// several writers adding keys at once, and the release of replaced values. (The store of plain
// values, the quotes', in value_store_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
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
        kt::Quote q;
        q.security = s;
        q.last_price = round;
        q.volume = round * 2.0;
        q.turnover = round * 3.0;
        q.sec_status = "NORMAL";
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
    ASSERT_TRUE(q.has_value());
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

// A value that shows whether it was read whole, and under which key it was put.
struct Stamp {
  std::string key;
  long version = 0;
  long check = 0;  // version * 7 + 1
};
using StampPtr = std::shared_ptr<const Stamp>;
using StampStore = kt::gateways::KeyedStore<std::string, StampPtr>;

StampPtr stamp(const std::string& key, long version) {
  return std::make_shared<const Stamp>(Stamp{key, version, version * 7 + 1});
}

bool whole(const StampPtr& s, const std::string& key) {
  return s && s->key == key && s->check == s->version * 7 + 1;
}

std::string key_of(int writer, int i) {
  return std::to_string(writer) + "-" + std::to_string(i);
}

// Several threads add new keys (growing the table many times over) while readers look up keys
// they know were added: a key whose put happened before the reader's look-up is always found, and
// every value found is whole and under its own key.
TEST(KeyedStoreConcurrency, NewKeysFromSeveralWritersAreFoundOncePut) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20000;
  StampStore store;
  std::vector<std::atomic<int>> added(kWriters);  // keys added so far, per writer
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      unsigned seed = 12345U + static_cast<unsigned>(r);
      while (!done.load(std::memory_order_acquire)) {
        for (int w = 0; w < kWriters; ++w) {
          const int n = added[static_cast<std::size_t>(w)].load(std::memory_order_acquire);
          if (n == 0) continue;
          seed = seed * 1103515245U + 12345U;
          const int probes[] = {n - 1, static_cast<int>(seed % static_cast<unsigned>(n))};
          for (const int i : probes) {
            const auto key = key_of(w, i);
            if (!whole(store.get(key), key) || !store.contains(key)) failures.fetch_add(1);
          }
          // Being put right now, or not yet: absent, or whole under its own key.
          for (const int i : {n, n + 1}) {
            const auto ahead = key_of(w, i);
            if (const auto s = store.get(ahead); s && !whole(s, ahead)) failures.fetch_add(1);
          }
        }
        if (store.size() > static_cast<std::size_t>(kWriters * kPerWriter)) failures.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const auto key = key_of(w, i);
        store.put(key, stamp(key, i));
        added[static_cast<std::size_t>(w)].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_EQ(store.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  const auto items = store.items();
  ASSERT_EQ(items.size(), store.size());
  std::set<std::string> keys;
  for (const auto& [key, value] : items) {
    EXPECT_TRUE(whole(value, key)) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), items.size());  // each key once
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; i += 997)
      EXPECT_TRUE(whole(store.get(key_of(w, i)), key_of(w, i)));
  }
}

// A reader looks up exactly the key being added, learning it with no ordering of its own, while
// the table is built up from empty again and again (so it is replaced many times): whatever it
// finds was published whole.
TEST(KeyedStoreConcurrency, KeysAreFoundWholeWhileBeingAdded) {
  // The tables are built until the reader has found keys while they were being added (on a busy
  // machine it may not run at all during the first rounds), within kMaxStores.
  constexpr int kStores = 300;
  constexpr int kMaxStores = 3000;
  constexpr int kKeys = 200;
  std::vector<std::unique_ptr<StampStore>> stores;
  for (int i = 0; i < kMaxStores; ++i) stores.push_back(std::make_unique<StampStore>());
  std::atomic<int> round{0};
  std::atomic<int> adding{0};  // the key being added: relaxed, so it orders nothing
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> found{0};
  std::thread reader([&] {
    reading.store(true);
    while (!done.load(std::memory_order_acquire)) {
      const int r = round.load(std::memory_order_acquire);
      const auto key = std::to_string(adding.load(std::memory_order_relaxed));
      if (const auto s = stores[static_cast<std::size_t>(r)]->get(key)) {
        if (!whole(s, key)) failures.fetch_add(1);
        found.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  while (!reading.load()) std::this_thread::yield();
  int r = 0;
  for (; r < kMaxStores && (r < kStores || found.load(std::memory_order_relaxed) == 0); ++r) {
    round.store(r, std::memory_order_release);
    auto& store = *stores[static_cast<std::size_t>(r)];
    for (int i = 0; i < kKeys; ++i) {
      adding.store(i, std::memory_order_relaxed);
      const auto key = std::to_string(i);
      store.put(key, stamp(key, i));
    }
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(found.load(), 0) << "nothing found in " << r << " tables built";
}

// Several threads put the same new keys at once: each key is added once, holding one of the
// values put.
TEST(KeyedStoreConcurrency, SameNewKeysFromSeveralThreadsAreAddedOnce) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 5000;
  StampStore store;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kKeys; ++i) {
        const auto key = std::to_string(i);
        store.put(key, stamp(key, t));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(store.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(store.items().size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const auto key = std::to_string(i);
    const auto s = store.get(key);
    ASSERT_TRUE(whole(s, key)) << key;
    EXPECT_GE(s->version, 0);
    EXPECT_LT(s->version, kThreads);
  }
}

// Updates of known keys race with another thread adding keys (so the table is replaced under
// them): a reader that learns a version was put never gets an older one, and nothing is torn.
TEST(KeyedStoreConcurrency, UpdatesStayVisibleWhileTheTableGrows) {
  constexpr int kHot = 8;
  constexpr long kRounds = 4000;
  constexpr int kNewKeys = 30000;
  StampStore store;
  std::vector<std::atomic<long>> published(kHot);  // the latest version put, per hot key
  for (int k = 0; k < kHot; ++k)
    store.put("hot" + std::to_string(k), stamp("hot" + std::to_string(k), 0));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<long> seen(kHot, 0);
      while (!done.load(std::memory_order_acquire)) {
        for (int k = 0; k < kHot; ++k) {
          const auto key = "hot" + std::to_string(k);
          const long floor = published[static_cast<std::size_t>(k)].load(std::memory_order_acquire);
          const auto s = store.get(key);
          if (!whole(s, key) || s->version < floor ||
              s->version < seen[static_cast<std::size_t>(k)]) {
            failures.fetch_add(1);
            continue;
          }
          seen[static_cast<std::size_t>(k)] = s->version;
        }
      }
    });
  }
  std::thread adder([&] {
    for (int i = 0; i < kNewKeys; ++i)
      store.put("new" + std::to_string(i), stamp("new" + std::to_string(i), i));
  });
  // Two writers, each owning half the hot keys.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (long v = 1; v <= kRounds; ++v) {
        for (int k = w; k < kHot; k += 2) {
          const auto key = "hot" + std::to_string(k);
          store.put(key, stamp(key, v));
          published[static_cast<std::size_t>(k)].store(v, std::memory_order_release);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  adder.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kHot + kNewKeys));
  for (int k = 0; k < kHot; ++k) {
    const auto s = store.get("hot" + std::to_string(k));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->version, kRounds);
  }
}

// A replaced value is released once no reader can hold it: none leaks, none is freed early
// (readers copy values out while the writer replaces them; AddressSanitizer would see a copy of a
// freed value). Release waits for the reads in progress and comes with later puts: once the
// readers stopped, puts release everything replaced before them. The store releases the rest when
// destroyed.
TEST(KeyedStoreConcurrency, ReplacedValuesAreReleasedOnceNoReaderHoldsThem) {
  constexpr int kKeys = 4;
  constexpr long kRounds = 5000;
  std::vector<std::weak_ptr<const Stamp>> put;
  {
    StampStore store;
    const auto put_one = [&](int k, long v) {
      const auto key = std::to_string(k);
      auto s = stamp(key, v);
      put.push_back(s);
      store.put(key, std::move(s));
    };
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (!done.load(std::memory_order_acquire)) {
          for (int k = 0; k < kKeys; ++k) {
            const auto key = std::to_string(k);
            if (const auto s = store.get(key); s && !whole(s, key)) failures.fetch_add(1);
          }
        }
      });
    }
    for (long v = 0; v < kRounds; ++v) {
      for (int k = 0; k < kKeys; ++k) put_one(k, v);
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // With no read in progress, later puts release every value replaced before them: a batch of
    // puts finds them, and each put releases a few. On a busy machine a reader can be held up
    // inside a read for the whole run, which leaves every replaced value waiting; each later put
    // replaces one more value itself, so it takes off one fewer of those.
    const std::size_t before = put.size();
    const std::size_t more =
        before / (StampStore::kReleasePerPut - 1) + 2 * StampStore::kReleaseBatch;
    for (std::size_t i = 0; i < more; ++i)
      put_one(static_cast<int>(i % kKeys), kRounds + static_cast<long>(i));
    std::size_t alive = 0;
    for (std::size_t i = 0; i < put.size(); ++i) {
      if (put[i].expired()) continue;
      ++alive;
      EXPECT_GE(i, before) << "value " << i << " is still held";
    }
    EXPECT_LE(alive, static_cast<std::size_t>(kKeys) + 2 * StampStore::kReleaseBatch);
    for (int k = 0; k < kKeys; ++k) {  // the current value of each key
      EXPECT_FALSE(put[put.size() - static_cast<std::size_t>(kKeys - k)].expired());
    }
  }
  for (const auto& w : put) EXPECT_TRUE(w.expired());
}

// A read in progress holds back the release of every value replaced while it lasts, however many
// puts come (a reader paused inside get, here a thread holding the read guard that get uses);
// once it ends, later puts release them (a batch of puts finds them, each put releases a few).
TEST(KeyedStoreConcurrency, AReadInProgressHoldsBackRelease) {
  StampStore store;
  store.put("k", stamp("k", 0));
  std::atomic<int> step{0};  // 1: the guard is held; 2: let it go
  std::thread reader([&] {
    const kt::gateways::detail::ReadGuard reading;
    step.store(1, std::memory_order_release);
    while (step.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  });
  while (step.load(std::memory_order_acquire) != 1) std::this_thread::yield();
  std::vector<std::weak_ptr<const Stamp>> replaced;
  const auto put_next = [&](long v) {
    replaced.push_back(store.get("k"));
    store.put("k", stamp("k", v));
  };
  for (long v = 1; v <= static_cast<long>(10 * StampStore::kReleaseBatch); ++v) put_next(v);
  for (const auto& w : replaced) ASSERT_FALSE(w.expired());
  step.store(2, std::memory_order_release);
  reader.join();
  const std::size_t held = replaced.size();
  // Each later put replaces one more value itself: it takes off one fewer of those held back.
  const std::size_t more = held / (StampStore::kReleasePerPut - 1) + 2 * StampStore::kReleaseBatch;
  for (std::size_t v = 0; v < more; ++v) put_next(1000 + static_cast<long>(v));
  for (std::size_t i = 0; i < held; ++i) EXPECT_TRUE(replaced[i].expired()) << i;
}

// Hashes the store must cope with: the standard one, one where every key collides, and one that
// is the key itself (low bits repeat).
struct SameHash {
  std::size_t operator()(int) const noexcept { return 42; }
};
struct IdentityHash {
  std::size_t operator()(int k) const noexcept { return static_cast<std::size_t>(k) << 8; }
};

template <class Hash>
void check_many_keys(int n) {
  using IntStore = kt::gateways::KeyedStore<int, std::shared_ptr<const int>, Hash>;
  IntStore store;
  EXPECT_EQ(store.get(0), nullptr);
  EXPECT_FALSE(store.contains(0));
  EXPECT_TRUE(store.items().empty());
  int next_check = 1;
  for (int i = 0; i < n; ++i) {
    store.put(i, std::make_shared<const int>(i));
    if (i + 1 == next_check || i + 1 == n) {  // at every size that is a power of two, and the last
      next_check *= 2;
      ASSERT_EQ(store.size(), static_cast<std::size_t>(i + 1));
      for (int k = 0; k <= i; ++k) {
        const auto v = store.get(k);
        ASSERT_NE(v, nullptr) << "key " << k << " of " << i + 1;
        ASSERT_EQ(*v, k);
      }
      ASSERT_EQ(store.get(i + 1), nullptr);
      ASSERT_FALSE(store.contains(-1));
    }
  }
  // Replacing keeps the size; every key once in items.
  for (int i = 0; i < n; i += 3) store.put(i, std::make_shared<const int>(-i));
  EXPECT_EQ(store.size(), static_cast<std::size_t>(n));
  const auto items = store.items();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(n));
  std::set<int> keys;
  for (const auto& [k, v] : items) {
    keys.insert(k);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, k % 3 == 0 ? -k : k);
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(n));
  // A null handle is a value like any other: the key is present, get gives null.
  store.put(n, nullptr);
  EXPECT_TRUE(store.contains(n));
  EXPECT_EQ(store.get(n), nullptr);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(n + 1));
}

TEST(KeyedStoreTable, ManyKeysWithGoodAndBadHashes) {
  {
    SCOPED_TRACE("std::hash");
    check_many_keys<std::hash<int>>(100000);
  }
  {
    SCOPED_TRACE("every key collides");
    check_many_keys<SameHash>(1500);
  }
  {
    SCOPED_TRACE("identity hash");
    check_many_keys<IdentityHash>(100000);
  }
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
