// The store of plain values (the quote store): readers copy or borrow values while a writer
// replaces them in recycled nodes, so a torn value, a node written while a read still copies it,
// or a value freed early (AddressSanitizer) would show here; slots made before their first value,
// fills that throw, and a table grown under many keys.
#include "korvel_trader/concurrent/value_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kt = korvel_trader;

namespace {

// A value every part of which comes from one counter: a reader can tell a whole one from a mix.
// The text is sometimes short (held in the string itself), sometimes long (on the heap), so that
// a value's reused memory changes shape from one put to the next.
struct Counted {
  long n = 0;
  double twice = 0.0;
  std::string text;
  long check = 1;  // n * 7 + 1
};

std::string text_of(long n) {
  return std::string(static_cast<std::size_t>(n % 40), static_cast<char>('a' + n % 26));
}

void fill_counted(Counted& c, long n) {
  c.n = n;
  c.twice = 2.0 * static_cast<double>(n);
  c.text = text_of(n);
  c.check = n * 7 + 1;
}

bool whole(const Counted& c) {
  return c.twice == 2.0 * static_cast<double>(c.n) && c.check == c.n * 7 + 1 &&
         c.text == text_of(c.n);
}

using CountedStore = kt::gateways::ValueStore<int, Counted>;

// One writer replaces the values of a few keys (half through slots, filled in place, half by
// value) while readers copy them (get) and borrow them (read) flat out: every value seen is whole,
// a borrowed value does not change while it is lent, and no key's counter goes backwards.
TEST(ValueStoreConcurrency, ReadersCopyAndBorrowWholeValuesWhileTheWriterReplacesThem) {
  constexpr int kKeys = 6;
  constexpr long kRounds = 20000;
  CountedStore store;
  std::vector<CountedStore::Slot> slots;
  for (int k = 0; k < kKeys; k += 2) slots.push_back(store.slot(k));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> seen_values{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<long> last(kKeys, 0);
      long seen = 0;
      while (!done.load(std::memory_order_acquire)) {
        for (int k = 0; k < kKeys; ++k) {
          long n = -1;
          if ((k + r) % 2 == 0) {
            const auto v = store.get(k);
            if (!v) continue;
            if (!whole(*v)) failures.fetch_add(1);
            n = v->n;
          } else {
            store.read(k, [&](const Counted& v) {
              const Counted at_start = v;
              for (int spin = 0; spin < 50; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
              if (!whole(at_start) || v.n != at_start.n || v.text != at_start.text)
                failures.fetch_add(1);
              n = at_start.n;
            });
            if (n < 0) continue;
          }
          if (n < last[static_cast<std::size_t>(k)]) failures.fetch_add(1);
          last[static_cast<std::size_t>(k)] = n;
          ++seen;
        }
      }
      seen_values.fetch_add(seen);
    });
  }
  for (long n = 1; n <= kRounds; ++n) {
    for (int k = 0; k < kKeys; ++k) {
      if (k % 2 == 0) {
        store.put_at(slots[static_cast<std::size_t>(k / 2)],
                     [n](Counted& c) { fill_counted(c, n); });
      } else {
        Counted c;
        fill_counted(c, n);
        store.put(k, std::move(c));
      }
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.size(), static_cast<std::size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    const auto v = store.get(k);
    ASSERT_TRUE(v.has_value()) << k;
    EXPECT_EQ(v->n, kRounds);
    EXPECT_TRUE(whole(*v));
  }
  RecordProperty("values_seen", static_cast<int>(seen_values.load()));
}

// A read in progress holds back the reuse of every node replaced while it lasts, however many puts
// come: the value it borrowed stays as it was (a node written under it would change it).
TEST(ValueStoreConcurrency, ABorrowedValueStaysWhileManyPutsPass) {
  CountedStore store;
  const auto slot = store.slot(1);
  store.put_at(slot, [](Counted& c) { fill_counted(c, 1); });
  std::atomic<int> step{0};  // 1: the value is borrowed; 2: let it go
  std::atomic<bool> unchanged{false};
  std::thread reader([&] {
    store.read(1, [&](const Counted& v) {
      step.store(1, std::memory_order_release);
      while (step.load(std::memory_order_acquire) != 2) std::this_thread::yield();
      unchanged.store(v.n == 1 && whole(v));
    });
  });
  while (step.load(std::memory_order_acquire) != 1) std::this_thread::yield();
  const long puts = static_cast<long>(10 * CountedStore::kReleaseBatch);
  for (long n = 2; n <= puts; ++n) {
    store.put_at(slot, [n](Counted& c) { fill_counted(c, n); });
    store.put(2, Counted{n, 2.0 * static_cast<double>(n), text_of(n), n * 7 + 1});
  }
  step.store(2, std::memory_order_release);
  reader.join();
  EXPECT_TRUE(unchanged.load());
  const auto v = store.get(1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->n, puts);
}

// A slot made before its key's first value: the key is absent until a put; a fill that throws
// publishes nothing and leaves the earlier value (and the count of keys) as it was; a put through
// the slot and one by key reach the same value.
TEST(ValueStore, SlotsBeforeValuesAndFillsThatThrow) {
  CountedStore store;
  const auto slot = store.slot(7);
  EXPECT_TRUE(slot);
  EXPECT_FALSE(CountedStore::Slot{});
  EXPECT_FALSE(store.get(7).has_value());
  EXPECT_FALSE(store.contains(7));
  EXPECT_FALSE(store.read(7, [](const Counted&) { ADD_FAILURE() << "lent an absent value"; }));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.items().empty());

  EXPECT_THROW(store.put_at(slot,
                            [](Counted& c) {
                              c.n = 99;  // half written, then the fill fails
                              throw std::runtime_error("bad cell");
                            }),
               std::runtime_error);
  EXPECT_FALSE(store.contains(7));
  EXPECT_EQ(store.size(), 0u);

  store.put_at(slot, [](Counted& c) { fill_counted(c, 5); });
  EXPECT_TRUE(store.contains(7));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_THROW(store.put_with(7, std::hash<int>{}(7),
                              [](Counted& c) {
                                c.n = 98;
                                throw std::runtime_error("bad cell");
                              }),
               std::runtime_error);
  // Many puts after the failed one: the node it half wrote is reused and written whole.
  for (long n = 6; n < 200; ++n) store.put_at(slot, [n](Counted& c) { fill_counted(c, n); });
  auto v = store.get(7);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->n, 199);
  EXPECT_TRUE(whole(*v));
  store.put(7, Counted{3, 6.0, text_of(3), 22});  // by key: the same entry as the slot's
  EXPECT_EQ(store.get(7)->n, 3);
  EXPECT_EQ(store.slot(7) ? store.get(7)->n : -1, 3);
  EXPECT_EQ(store.size(), 1u);
}

struct SameHash {
  std::size_t operator()(int) const noexcept { return 42; }
};

// Keys added by slot and by put grow the table many times; every key keeps its own value and
// appears once in items; keys with a slot but no value stay out of the count and of items.
template <class Hash>
void check_many_keys(int n) {
  kt::gateways::ValueStore<int, long, Hash> store;
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      (void)store.slot(i);  // some keys get a slot only
      continue;
    }
    store.put(i, i * 10L);
  }
  for (int i = 0; i < n; ++i) {
    const auto v = store.get(i);
    if (i % 3 == 0) {
      ASSERT_FALSE(v.has_value()) << i;
    } else {
      ASSERT_TRUE(v.has_value()) << i;
      ASSERT_EQ(*v, i * 10L);
    }
  }
  EXPECT_FALSE(store.get(n).has_value());
  const auto items = store.items();
  EXPECT_EQ(items.size(), store.size());
  EXPECT_EQ(store.size(), static_cast<std::size_t>(n - (n + 2) / 3));
  std::set<int> keys;
  for (const auto& [k, v] : items) {
    EXPECT_EQ(v, k * 10L);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), items.size());
}

TEST(ValueStore, ManyKeysWithGoodAndBadHashes) {
  {
    SCOPED_TRACE("std::hash");
    check_many_keys<std::hash<int>>(60000);
  }
  {
    SCOPED_TRACE("every key collides");
    check_many_keys<SameHash>(1200);
  }
}

// Writers of several threads put new keys and known keys at once (the table grows under them):
// each key is added once and holds one of the values put.
TEST(ValueStoreConcurrency, SeveralWritersAddAndReplaceKeys) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 3000;
  CountedStore store;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kKeys; ++i) {
        store.put_with(i, std::hash<int>{}(i), [&](Counted& c) { fill_counted(c, t * kKeys + i); });
        if (const auto v = store.get(i / 2); v && !whole(*v)) ADD_FAILURE() << "torn " << i / 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(store.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    const auto v = store.get(i);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(whole(*v));
    EXPECT_EQ(v->n % kKeys, i);
  }
}

}  // namespace
