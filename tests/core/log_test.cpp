// The log sink: the default sink's streams, a replaced sink, and replacing it while threads log.
#include "korvel_trader/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_output.hpp"

namespace {

namespace klog = korvel_trader::log;
using klog::Level;
using klog::Source;
using test_support::Captured;
using test_support::Stream;

// Puts the default sink back whatever a test did.
class LogSink : public ::testing::Test {
 protected:
  void TearDown() override { klog::reset_sink(); }
};

struct Seen {
  Level level;
  Source source;
  std::string text;
  bool operator==(const Seen&) const = default;
};

// Every source and level: the stream the default sink writes it to, the line letter for letter.
TEST_F(LogSink, DefaultSinkWritesEachLineWholeOnItsStream) {
  struct Case {
    Source source;
    Level level;
    const char* line;
    bool on_stdout;
  };
  const std::vector<Case> cases{
      {Source::gateway, Level::debug, "a debug line", true},
      {Source::gateway, Level::info, "FUTU successfully connected to Quote and Orderbook.", true},
      {Source::gateway, Level::warning, "[cancel_order](12345) failed: order already filled", true},
      {Source::gateway, Level::error, "[ORDER push] 'order_id' is not a column", false},
      {Source::client, Level::info, "futu client: reconnected to 127.0.0.1:1", false},
      {Source::client, Level::warning, "futu client: connection to 127.0.0.1:1 lost: eof", false},
      {Source::client, Level::error, "futu client: the QUOTE push handler raised: x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const klog::Record r{c.level, c.source, c.line};
    EXPECT_EQ(klog::default_stream(r) == klog::Stream::standard_output, c.on_stdout);
    std::string out, err;
    {
      Captured o(Stream::STDOUT);
      Captured e(Stream::STDERR);
      klog::write(c.level, c.source, c.line);
      err = e.text();
      out = o.text();
    }
    EXPECT_EQ(out, c.on_stdout ? std::string(c.line) + "\n" : "");
    EXPECT_EQ(err, c.on_stdout ? "" : std::string(c.line) + "\n");
  }
}

// The gateway's standard-output lines still go through std::cout, so a caller that took over
// std::cout's buffer keeps receiving them.
TEST_F(LogSink, DefaultSinkWritesTheGatewaysLinesThroughStdCout) {
  std::stringstream taken;
  std::streambuf* const original = std::cout.rdbuf(taken.rdbuf());
  klog::write(Level::info, Source::gateway, "Successfully subscribed K_1M");
  klog::write(Level::warning, Source::gateway, "error: no data");
  std::cout.rdbuf(original);
  EXPECT_EQ(taken.str(), "Successfully subscribed K_1M\nerror: no data\n");
}

TEST_F(LogSink, ReplacedSinkReceivesEveryLineWithItsLevelAndSourceAndNothingIsWritten) {
  std::vector<Seen> seen;
  klog::set_sink([&](const klog::Record& r) {
    seen.push_back({r.level, r.source, std::string(r.text)});
  });
  std::string out, err;
  {
    Captured o(Stream::STDOUT);
    Captured e(Stream::STDERR);
    klog::write(Level::info, Source::gateway, "FUTU successfully connected to Order and Deal.");
    klog::write(Level::error, Source::client, "futu client: the ORDER push handler raised: x");
    err = e.text();
    out = o.text();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  const std::vector<Seen> expected{
      {Level::info, Source::gateway, "FUTU successfully connected to Order and Deal."},
      {Level::error, Source::client, "futu client: the ORDER push handler raised: x"}};
  EXPECT_EQ(seen, expected);

  // An empty sink puts the default back.
  klog::set_sink({});
  Captured o(Stream::STDOUT);
  klog::write(Level::info, Source::gateway, "back to standard output");
  EXPECT_EQ(o.text(), "back to standard output\n");
  EXPECT_EQ(seen.size(), 2u);
}

// A sink that throws, or that logs, loses no line: those lines go to the default sink; a sink
// cannot replace itself from inside (that would wait for itself).
TEST_F(LogSink, LinesASinkCannotTakeGoToTheDefaultSink) {
  klog::set_sink([](const klog::Record& r) {
    if (r.text == "throw") throw std::runtime_error("sink failed");
    if (r.text == "nested") klog::write(Level::info, Source::gateway, "written inside the sink");
    if (r.text == "replace") klog::set_sink({});
  });
  std::string out;
  {
    Captured o(Stream::STDOUT);
    klog::write(Level::info, Source::gateway, "throw");
    klog::write(Level::info, Source::gateway, "nested");
    klog::write(Level::info, Source::gateway, "taken by the sink");
    klog::write(Level::info, Source::gateway, "replace");  // set_sink throws inside: default
    out = o.text();
  }
  EXPECT_EQ(out, "throw\nwritten inside the sink\nreplace\n");
}

// Threads log while another replaces the sink over and over: every line reaches exactly one sink
// (the default one is not used: each replacement is a counting sink), calls of a sink never
// overlap, and once set_sink returns the previous sink is called no more.
TEST_F(LogSink, ReplacingTheSinkWhileThreadsLogLosesAndDuplicatesNothing) {
  constexpr int kThreads = 3;
  constexpr int kLines = 2000;
  constexpr int kSinks = 200;
  std::atomic<long> received{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> retired_calls{0};
  std::vector<std::unique_ptr<std::atomic<bool>>> retired;
  for (int i = 0; i < kSinks; ++i) retired.push_back(std::make_unique<std::atomic<bool>>(false));

  const auto sink_number = [&](int n) {
    return [&, n](const klog::Record& r) {
      if (running.fetch_add(1) != 0) overlap = true;
      if (retired[static_cast<std::size_t>(n)]->load()) retired_calls.fetch_add(1);
      if (r.text.starts_with("line ")) received.fetch_add(1);
      running.fetch_sub(1);
    };
  };
  klog::set_sink(sink_number(0));

  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      ready.fetch_add(1);
      for (int i = 0; i < kLines; ++i)
        klog::write(i % 2 ? Level::info : Level::error, t % 2 ? Source::client : Source::gateway,
                    "line " + std::to_string(i));
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  for (int n = 1; n < kSinks; ++n) {
    klog::set_sink(sink_number(n));
    retired[static_cast<std::size_t>(n - 1)]->store(true);
  }
  for (auto& w : writers) w.join();

  EXPECT_EQ(received.load(), long{kThreads} * kLines);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(retired_calls.load(), 0);
}

}  // namespace
