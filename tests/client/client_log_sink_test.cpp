// The client layer's lines through a replaced log sink: a lost connection and its recovery reach
// the sink with their levels, and nothing is written to standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "futu/client.hpp"
#include "korvel_trader/log.hpp"
#include "support/captured_output.hpp"
#include "support/fake_daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace klog = korvel_trader::log;

// Drops a quote context's first connection while reconnecting is on, then checks what the replaced
// log sink was given. The sink copies each record into a Line under a mutex and wakes the test,
// which waits up to 60 seconds for the reconnected line. The client is closed and the sink reset
// before the collected lines are checked.
struct Line {
  klog::Level level;
  klog::Source source;
  std::string text;
};

TEST(ClientLogSink, ALostConnectionAndItsRecoveryReachTheSinkWithTheirLevels) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Line> lines;
  klog::set_sink([&](const klog::Record& r) {
    std::lock_guard lock(mu);
    lines.push_back({r.level, r.source, std::string(r.text)});
    cv.notify_all();
  });
  client_test::FakeDaemon d;
  const std::string where = "127.0.0.1:" + std::to_string(d.port());
  futu::ClientSettings s;
  s.reconnect = true;
  s.reconnect_backoff_min = 10ms;
  s.reconnect_backoff_max = 50ms;
  std::string err;
  bool recovered = false;
  {
    test_support::Captured captured(test_support::Stream::STDERR);
    futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
    q.start();
    // connection(0) returns after the daemon has sent its handshake answer, so the drop ends an
    // accepted connection instead of making the first handshake fail.
    d.connection(0)->drop();
    {
      std::unique_lock lock(mu);
      recovered = cv.wait_for(lock, 60s, [&] {
        for (const auto& l : lines)
          if (l.text.starts_with("futu client: reconnected to ")) return true;
        return false;
      });
    }
    q.close();
    err = captured.text();
  }
  // The reset comes before the first ASSERT: a failed ASSERT returns from the test, which would
  // leave the sink with references to the destroyed mutex, condition variable and vector.
  klog::reset_sink();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(err, "");
  std::lock_guard lock(mu);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, klog::Level::warning);
  EXPECT_EQ(lines[0].source, klog::Source::client);
  EXPECT_EQ(lines[0].text, "futu client: connection to " + where +
                               " lost: the daemon closed the connection; reconnecting");
  EXPECT_EQ(lines.back().level, klog::Level::info);
  EXPECT_EQ(lines.back().source, klog::Source::client);
  EXPECT_TRUE(lines.back().text.starts_with("futu client: reconnected to " + where))
      << lines.back().text;
}

}  // namespace
