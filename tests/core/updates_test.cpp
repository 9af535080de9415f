// UpdateSignal: waiters woken by updates of their kinds, timeouts, the callback, and many threads
// notifying, waiting and replacing the callback at once.
#include "korvel_trader/gateways/updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel_trader/log.hpp"
#include "support/captured_output.hpp"

namespace {

namespace kg = korvel_trader::gateways;
using kg::Update;
using kg::UpdateKind;
using kg::UpdateKinds;
using kg::UpdateSignal;
using namespace std::chrono_literals;

// Long enough never to pass on a busy machine: a wait that should wake is bounded by it, never
// decided by it.
constexpr auto kBound = 60s;

TEST(UpdateSignal, AWaiterWakesOnAnUpdateOfItsKindFromAnotherThread) {
  UpdateSignal signal;
  std::atomic<bool> filled{false};
  std::atomic<bool> waiting{false};
  std::thread pusher([&] {
    while (!waiting.load()) std::this_thread::yield();
    // A quote does not make the order filled; the order update does.
    signal.notify(UpdateKind::quote, "HK.00700");
    filled = true;
    signal.notify(UpdateKind::order, "1001");
  });
  waiting = true;
  const bool ok = signal.wait_for(
      UpdateKind::order, [&] { return filled.load(); }, kBound);
  pusher.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(signal.count(UpdateKind::order), 1u);
  EXPECT_EQ(signal.count(UpdateKind::quote), 1u);
  EXPECT_EQ(signal.count(UpdateKinds::all()), 2u);
}

TEST(UpdateSignal, WaitForChangeReturnsTheNewCountOfItsKinds) {
  UpdateSignal signal;
  const UpdateKinds book_or_quote = UpdateKind::quote | UpdateKind::orderbook;
  const std::uint64_t seen = signal.count(book_or_quote);
  std::thread pusher([&] {
    signal.notify(UpdateKind::deal, "d1");  // not of the kinds waited for
    signal.notify(UpdateKind::orderbook, "HK.00700");
  });
  const std::uint64_t now =
      signal.wait_for_change(book_or_quote, seen, UpdateSignal::Clock::now() + kBound);
  pusher.join();
  EXPECT_EQ(now, seen + 1);
  EXPECT_EQ(signal.count(book_or_quote), 1u);
}

TEST(UpdateSignal, TimeoutsReturnFalseOrTheCountSeen) {
  UpdateSignal signal;
  signal.notify(UpdateKind::quote, "HK.00700");  // another kind: does not satisfy the waits below
  int asked = 0;
  EXPECT_FALSE(signal.wait_for(
      UpdateKind::deal,
      [&] {
        ++asked;
        return false;
      },
      10ms));
  EXPECT_EQ(asked, 2);  // at once, and once more at the deadline
  EXPECT_EQ(signal.wait_for_change(UpdateKind::deal, 0, UpdateSignal::Clock::now() + 10ms), 0u);
  // A condition already true returns at once, whatever the deadline.
  EXPECT_TRUE(signal.wait_until(
      UpdateKind::deal, [] { return true; }, UpdateSignal::Clock::now()));
}

TEST(UpdateSignal, TheCallbackSeesEveryUpdateWithItsKeyAndSequence) {
  UpdateSignal signal;
  struct Seen {
    UpdateKind kind;
    std::string key;
    std::uint64_t sequence;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  signal.set_callback([&](const Update& u) {
    seen.push_back({u.kind, std::string(u.key), u.sequence});
  });
  signal.notify(UpdateKind::order, "1001");
  signal.notify(UpdateKind::deal, "d-1");
  signal.notify(UpdateKind::order, "1001");
  signal.set_callback({});
  signal.notify(UpdateKind::order, "1002");  // no callback any more
  const std::vector<Seen> expected{
      {UpdateKind::order, "1001", 1}, {UpdateKind::deal, "d-1", 1}, {UpdateKind::order, "1001", 2}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(signal.count(UpdateKind::order), 3u);
}

// A callback that throws is reported through the log sink and the update still counts; a
// callback cannot replace itself from inside.
TEST(UpdateSignal, AThrowingCallbackIsReportedAndTheUpdateStillCounts) {
  UpdateSignal signal;
  std::vector<std::string> lines;
  korvel_trader::log::set_sink([&](const korvel_trader::log::Record& r) {
    if (r.level == korvel_trader::log::Level::error) lines.emplace_back(r.text);
  });
  signal.set_callback([&](const Update& u) {
    if (u.key == "replace") signal.set_callback({});
    throw std::runtime_error("engine bug");
  });
  signal.notify(UpdateKind::quote, "HK.00700");
  signal.notify(UpdateKind::quote, "replace");
  korvel_trader::log::reset_sink();
  EXPECT_EQ(signal.count(UpdateKind::quote), 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[update callback] engine bug");
  EXPECT_EQ(lines[1].rfind("[update callback] UpdateSignal::set_callback called from inside", 0),
            0u)
      << lines[1];
}

// Pushers on two threads (as a quote and a trade connection would), waiters of every kind, and an
// engine thread replacing the callback: every waiter sees its count, the callbacks' calls never
// overlap, and a replaced callback is not called after set_callback returned.
TEST(UpdateSignal, ConcurrentPushesWaitersAndCallbackReplacement) {
  UpdateSignal signal;
  constexpr int kPerPusher = 3000;
  std::atomic<int> in_callback{0};
  std::atomic<bool> overlap{false};
  std::atomic<long> called{0};
  std::atomic<int> retired_calls{0};
  constexpr int kCallbacks = 100;
  std::vector<std::unique_ptr<std::atomic<bool>>> retired;
  for (int i = 0; i < kCallbacks; ++i) retired.push_back(std::make_unique<std::atomic<bool>>());
  const auto callback = [&](int n) {
    return [&, n](const Update&) {
      if (in_callback.fetch_add(1) != 0) overlap = true;
      if (retired[static_cast<std::size_t>(n)]->load()) retired_calls.fetch_add(1);
      called.fetch_add(1);
      in_callback.fetch_sub(1);
    };
  };
  signal.set_callback(callback(0));

  std::vector<std::thread> threads;
  // Waiters: each waits until its kind has reached the full count.
  std::atomic<int> woke{0};
  for (const UpdateKind kind : {UpdateKind::quote, UpdateKind::orderbook, UpdateKind::order}) {
    threads.emplace_back([&, kind] {
      if (signal.wait_for(
              kind, [&] { return signal.count(kind) == kPerPusher; }, kBound))
        woke.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    std::uint64_t seen = 0;
    while (seen < kPerPusher)
      seen = signal.wait_for_change(UpdateKind::deal, seen, UpdateSignal::Clock::now() + kBound);
    woke.fetch_add(1);
  });
  // The quote connection's dispatch thread and the trade connection's.
  threads.emplace_back([&] {
    for (int i = 0; i < kPerPusher; ++i) {
      signal.notify(UpdateKind::quote, "HK.00700");
      signal.notify(UpdateKind::orderbook, "HK.00700");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerPusher; ++i) {
      signal.notify(UpdateKind::order, std::to_string(i));
      signal.notify(UpdateKind::deal, "d" + std::to_string(i));
    }
  });
  for (int n = 1; n < kCallbacks; ++n) {
    signal.set_callback(callback(n));
    retired[static_cast<std::size_t>(n - 1)]->store(true);
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(woke.load(), 4);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(retired_calls.load(), 0);
  EXPECT_LE(called.load(), 4L * kPerPusher);
  EXPECT_EQ(signal.count(UpdateKinds::all()), 4u * kPerPusher);
}

}  // namespace
