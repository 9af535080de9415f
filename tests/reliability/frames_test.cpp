// Bad frames from the daemon: a frame with a wrong SHA1, an oversized and a cut frame close the
// connection with one clear error and no large allocation; an answer whose body is not the
// protocol's message fails its request with a clear error and the connection stays; a stream
// written one byte at a time decodes exactly as whole frames do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "support.hpp"

// The largest single allocation made while tracking is on (every thread of the process).
namespace {
// Off by default, so allocations of test setup and reporting leave the peak alone; only the span
// between the two assignments in the test is measured.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
// All the replaced operator new forms below end here, so the embedded daemon's allocations count
// as well as the client's. The size is recorded before malloc runs, so a huge request shows up
// even if it fails.
void* tracked_alloc(std::size_t n) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a size at
    // least as large. With n = 500 and seen = 100, a rival store of 800 makes the exchange fail,
    // seen becomes 800 and 500 is dropped.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which would be taken for exhaustion here; operator new must return
  // a non-null pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  return tracked_alloc(n);
}
void* operator new[](std::size_t n) {
  return tracked_alloc(n);
}
// Must stay paired with the malloc in tracked_alloc; the array and sized forms are replaced too,
// so that each kind of delete reaches free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace reliability;
using testing::HasSubstr;

// Counts the client's log prefix rather than newlines, so other output on standard error does not
// disturb the count.
std::size_t lines_of_client(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("futu client: "); at != std::string::npos;
       at = text.find("futu client: ", at + 1))
    ++n;
  return n;
}

TEST(ReliabilityFrames, BadFramesFailWithOneClearErrorAndNoLargeAllocation) {
  struct Case {
    const char* name;
    opend_sim::FrameFault fault;
    // A fragment that must appear in the error; it stops before the parts that vary, such as the
    // serial number.
    const char* expected;
    bool closes;  // the connection cannot go on (and standard error says so once)
  };
  const Case cases[] = {
      {"malformed", opend_sim::FrameFault::MALFORMED, "Trd_GetFunds: unparsable body of ", false},
      {"wrong SHA1", opend_sim::FrameFault::BAD_SHA1,
       "bad frame from the daemon: frame of Trd_GetFunds (2101), serial ", true},
      {"oversized", opend_sim::FrameFault::OVERSIZED,
       "bad frame from the daemon: frame header of Trd_GetFunds (2101), serial ", true},
      {"truncated", opend_sim::FrameFault::HALF_FRAME,
       "the daemon closed the connection in the middle of a frame", true},
  };
  opend_sim::Daemon daemon(daemon_config());
  daemon.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    futu::ClientSettings s = client_settings(10min);  // only the bad frame can end the call
    // A client that reconnected could be connected again by the time is_connected() is checked,
    // and could log further lines.
    s.reconnect = false;
    futu::OpenSecTradeContext t("127.0.0.1", daemon.port(), s);
    ASSERT_TRUE(t.is_connected());
    Capture err(2);
    // Armed only after the connection is up, and for this one protocol, so the opening exchange is
    // not the one spoiled.
    daemon.faults().arm(c.fault, "Trd_GetFunds");
    // The peak is cleared before tracking starts; otherwise a size left by an earlier case would
    // be judged again.
    g_largest = 0;
    g_tracking = true;
    const auto r = t.accinfo_query(futu::TrdEnv::SIMULATE);
    // Switched off before the matchers run, since they allocate too.
    g_tracking = false;
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr(c.expected));
    EXPECT_EQ(t.is_connected(), !c.closes);
    // The limit is 1 MiB (1,048,576 bytes), exclusive: an allocation of exactly that size fails.
    EXPECT_LT(g_largest.load(), std::size_t{1} << 20) << "an allocation of " << g_largest;
    // A connection that stays serves the next request.
    if (!c.closes) {
      EXPECT_TRUE(t.accinfo_query(futu::TrdEnv::SIMULATE).ok());
    }
    // Closed before the captured text is read, so a line written during the close is counted as
    // well.
    t.close();
    const std::string text = err.text();
    if (c.closes) {
      EXPECT_EQ(lines_of_client(text), 1u) << text;
      EXPECT_THAT(text, HasSubstr(std::string("lost: ") + c.expected));
    } else {
      EXPECT_EQ(lines_of_client(text), 0u) << text;
    }
  }
}

// Forwards one connection to the daemon; what the daemon sends goes on one byte per write.
class TricklingProxy {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // thread starts last, when the socket is listening and port_ is set.
  explicit TricklingProxy(int daemon_port) : daemon_port_(daemon_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The polls in run() time out after 20 ms, so the flag is noticed even on an idle connection.
  // The listening socket is closed only after the join because the thread may still be polling it.
  ~TricklingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  TricklingProxy(const TricklingProxy&) = delete;
  TricklingProxy& operator=(const TricklingProxy&) = delete;
  int port() const { return port_; }
  std::size_t writes() const { return writes_; }

 private:
  void run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) client = ::accept(listen_, nullptr, nullptr);
    }
    if (client < 0) return;
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(daemon_port_));
    ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without TCP_NODELAY the kernel could hold back single bytes while earlier ones are
    // unacknowledged and merge them into larger segments.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      // Compared with zero rather than POLLIN, because hang-ups and errors are reported unasked;
      // the recv that follows then returns 0 or less and ends the loop.
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Only this direction is split: a read of 3 bytes becomes three sends and adds 3 to
        // writes_. Requests go up in the blocks they were read in.
        for (ssize_t i = 0; i < n; ++i) {
          ::send(client, buf + i, 1, MSG_NOSIGNAL);
          ++writes_;
        }
      }
    }
    ::close(up);
    ::close(client);
  }
  int daemon_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads it while the forwarding thread is still counting.
  std::atomic<std::size_t> writes_{0};
  std::thread thread_;
};

TEST(ReliabilityFrames, AStreamWrittenOneByteAtATimeDecodesAsWholeFrames) {
  // A fixed clock: the history is the same for both connections.
  const opend_sim::Clock fixed = [] {
    using namespace std::chrono;
    // 2 June 2025, 17:00 local time, later than the requested range, which ends on 30 May.
    return opend_sim::DateTime(time_point_cast<microseconds>(local_days{2025y / 6 / 2} + 17h));
  };
  opend_sim::Daemon daemon(daemon_config(), fixed);
  daemon.start();
  // Declared after the daemon and before the contexts, so destruction runs from clients to proxy
  // to daemon.
  TricklingProxy proxy(daemon.port());
  futu::OpenQuoteContext direct("127.0.0.1", daemon.port(), client_settings(20s));
  futu::OpenQuoteContext trickled("127.0.0.1", proxy.port(), client_settings(20s));
  ASSERT_TRUE(trickled.is_connected()) << trickled.last_error();
  for (const auto ktype : {futu::KLType::K_DAY, futu::KLType::K_60M}) {
    futu::HistoryKlineArgs a;
    a.code = "HK.00700";
    a.start = "2025-04-01";
    a.end = "2025-05-30";
    a.ktype = ktype;
    // The range has 44 weekdays, so one bar per weekday stays under 60, while hourly bars can
    // exceed it and leave a further page.
    a.max_count = 60;
    const auto whole = direct.request_history_kline(a);
    const auto pieces = trickled.request_history_kline(a);
    ASSERT_TRUE(whole.ret == futu::RET_OK) << whole.msg;
    ASSERT_TRUE(pieces.ret == futu::RET_OK) << pieces.msg;
    // Two empty tables would also compare equal, so the reference must hold rows.
    EXPECT_GT(whole.data.rows(), 0u);
    EXPECT_EQ(pieces.data, whole.data);
    // Only the presence of a next page is compared, not the key's content.
    EXPECT_EQ(pieces.page_req_key.has_value(), whole.page_req_key.has_value());
  }
  // Shows that the answers really passed through the proxy in single bytes; a direct connection
  // would leave the count at zero.
  EXPECT_GT(proxy.writes(), 1000u);
  trickled.close();
  direct.close();
}

}  // namespace
