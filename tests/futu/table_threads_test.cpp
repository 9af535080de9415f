// Decoded tables handed between threads: each thread keeps a cell buffer for its next table, and a
// table decoded on one thread is often dropped on another (an engine thread keeping a push's
// table). Run under ThreadSanitizer and AddressSanitizer, these catch a buffer shared between
// threads or reused while a table still holds it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/codec.hpp"

namespace {

using futu::ResultTable;
using futu::Value;

// A quote table of `rows` rows whose cells depend on `seed`.
ResultTable table_of(int seed, std::size_t rows) {
  std::vector<std::string> names;
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  ResultTable t(names);
  for (std::size_t r = 0; r < rows; ++r) {
    const int v = seed + static_cast<int>(r);
    t.add_row({Value("HK.0" + std::to_string(1000 + v % 100)), Value("2024-05-02"),
               Value(std::string(static_cast<std::size_t>(v % 40), '1')), Value(350.0 + v),
               Value(1.0), Value(2.0), Value(0.5), Value(1.5), Value(std::int64_t{v}),
               Value(1.0e6 + v), Value(0.1), Value(0.2), Value(v % 2 == 0), Value(0.01),
               Value("NORMAL")});
  }
  return t;
}

// Tables passed from one thread to the other, in order.
class Handoff {
 public:
  void put(ResultTable t, int seed) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(t), seed});
    cv_.notify_one();
  }
  std::pair<ResultTable, int> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<ResultTable, int>> queue_;
};

TEST(TableThreads, TablesDecodedOnOneThreadAreReadAndDroppedOnAnother) {
  constexpr int kTables = 2000;
  // Push-sized tables (kept buffers) and larger ones (released to the heap), alternately.
  const auto rows_of = [](int i) -> std::size_t { return i % 5 == 4 ? 40 : 1 + i % 3; };
  std::vector<std::string> bodies;
  for (int i = 0; i < kTables; ++i) {
    bodies.push_back(futu::encode_push(futu::PushKind::QUOTE, table_of(i, rows_of(i))));
  }
  Handoff to_b, to_a;
  std::vector<std::string> failures_a, failures_b;
  // Each thread decodes half the tables and sends them to the other, which checks and drops them;
  // each also drops its own decoded tables now and then, and keeps a few alive meanwhile.
  const auto run = [&](int parity, Handoff& send, Handoff& receive,
                       std::vector<std::string>& failures) {
    std::vector<ResultTable> kept;
    for (int i = parity; i < kTables; i += 2) {
      auto t = futu::opend::decode_quote_push(bodies[static_cast<std::size_t>(i)]);
      if (!t) {
        failures.push_back(t.error());
        send.put(ResultTable(), i);
        continue;
      }
      if (i % 7 == 0) {
        kept.push_back(t.value());  // a copy, kept for a while
        if (kept.size() > 5) kept.erase(kept.begin());
      }
      send.put(std::move(t).value(), i);
    }
    for (int i = 1 - parity; i < kTables; i += 2) {
      auto [t, seed] = receive.take();
      if (t != table_of(seed, rows_of(seed))) failures.push_back("table " + std::to_string(seed));
    }
  };
  std::thread a([&] { run(0, to_b, to_a, failures_a); });
  std::thread b([&] { run(1, to_a, to_b, failures_b); });
  a.join();
  b.join();
  EXPECT_TRUE(failures_a.empty()) << failures_a.front();
  EXPECT_TRUE(failures_b.empty()) << failures_b.front();
}

}  // namespace
