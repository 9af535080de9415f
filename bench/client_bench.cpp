// The TCP client's costs over loopback: a request's round trip against the embedded simulated
// daemon and against a minimal scripted daemon, beside a raw TCP ping-pong of the same frame
// sizes (TCP_NODELAY, same process); and push throughput from the socket to a handler.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "client/fake_daemon.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "futu/wire/codec.hpp"

#if __has_include("opend_sim/daemon.hpp")
#include "opend_sim/daemon.hpp"
#define KORVEL_BENCH_HAS_SIM 1
#endif

namespace {

using bench_support::PingPong;
using bench_support::write_all;

// The frames of one accinfo_query round trip, as the client and a daemon write them.
struct FrameSizes {
  std::size_t request = 0;
  std::size_t answer = 0;
};

futu::ResultTable accinfo_table() {
  return client_test::table_of(futu::kAccInfoColumns, "HKD");
}

FrameSizes accinfo_sizes() {
  futu::wire::Request req;
  req.set_serial(123456);
  *req.mutable_accinfo_query() = futu::wire::to_wire_accinfo(futu::TrdEnv::SIMULATE);
  FrameSizes s;
  s.request = futu::wire::encode_frame(futu::wire::frame_of(req)).size();
  s.answer = futu::wire::encode_frame(
                 futu::wire::frame_of(futu::wire::make_response(123456, accinfo_table())))
                 .size();
  return s;
}

void BM_RawTcpPingPong(benchmark::State& state) {
  const FrameSizes sizes = accinfo_sizes();
  PingPong pp(sizes.request, sizes.answer);
  for (auto _ : state) {
    // Each round trip builds its request, as the client builds its frame.
    std::string req(sizes.request, 'q');
    benchmark::DoNotOptimize(req.data());
    if (!pp.round_trip()) state.SkipWithError("ping-pong failed");
  }
  state.counters["req_bytes"] = static_cast<double>(sizes.request);
  state.counters["ans_bytes"] = static_cast<double>(sizes.answer);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

// A daemon reduced to the protocol: one connection on one thread, the handshake, and every
// request answered at once with a prebuilt account table (only the serial changes).
class MinimalDaemon {
 public:
  MinimalDaemon() {
    sockaddr_in a{};
    listen_ = bench_support::loopback_listener(a);
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~MinimalDaemon() {
    if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    server_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    fd_ = ::accept(listen_, nullptr, nullptr);
    if (fd_.load() < 0) return;
    bench_support::set_nodelay(fd_);
    futu::wire::Frame answer = futu::wire::frame_of(futu::wire::make_response(0, accinfo_table()));
    futu::wire::FrameDecoder decoder;
    std::string buf(65536, '\0');
    std::string out;
    while (true) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      out.clear();
      decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                   [&](std::string_view payload) {
                     auto f = futu::wire::parse_frame(payload);
                     if (!f) return;
                     if (f->has_hello()) {
                       (void)futu::wire::append_frame(out, futu::wire::make_hello_ack(1, 0));
                     } else if (f->has_request()) {
                       answer.mutable_response()->set_serial(f->request().serial());
                       (void)futu::wire::append_frame(out, answer);
                     }
                   });
      if (!out.empty() && !write_all(fd_, out.data(), out.size())) return;
    }
  }

  int listen_ = -1;
  std::atomic<int> fd_{-1};
  int port_ = 0;
  std::thread server_;
};

// The client against the minimal daemon: the client's own share of a round trip.
void BM_ClientRoundTripMinimalDaemon(benchmark::State& state) {
  MinimalDaemon d;
  futu::ClientSettings s;
  s.callers_read = state.range(0) != 0;
  s.spin_wait = std::chrono::microseconds(state.range(1));
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), s);
  for (auto _ : state) {
    auto r = t.accinfo_query(futu::TrdEnv::SIMULATE);
    if (!r.ok()) state.SkipWithError(r.msg.c_str());
  }
}
// The arguments: whether the caller reads its answer itself (callers_read), and how long it polls
// before sleeping (spin_wait, microseconds). {0, 50}: only the reader thread reads, the caller
// wakes from it (the client before callers read); {1, 200}: the defaults.
BENCHMARK(BM_ClientRoundTripMinimalDaemon)
    ->ArgNames({"callers_read", "spin_us"})
    ->Args({0, 50})
    ->Args({1, 0})
    ->Args({1, 200})
    ->UseRealTime();

// Several threads sharing one context.
void BM_ClientRoundTripMinimalDaemonShared(benchmark::State& state) {
  static std::unique_ptr<client_test::FakeDaemon> d;
  static std::unique_ptr<futu::OpenSecTradeContext> t;
  static const futu::ResultTable table = accinfo_table();
  if (state.thread_index() == 0) {
    d = std::make_unique<client_test::FakeDaemon>(
        [](client_test::FakeConn& c, const futu::wire::Request& r) {
          c.answer(futu::wire::make_response(r.serial(), table));
        });
    t = std::make_unique<futu::OpenSecTradeContext>("127.0.0.1", d->port());
  }
  for (auto _ : state) {
    auto r = t->accinfo_query(futu::TrdEnv::SIMULATE);
    if (!r.ok()) state.SkipWithError(r.msg.c_str());
  }
  if (state.thread_index() == 0) {
    t.reset();
    d.reset();
  }
}
BENCHMARK(BM_ClientRoundTripMinimalDaemonShared)->Threads(4)->UseRealTime();

#ifdef KORVEL_BENCH_HAS_SIM
void BM_ClientRoundTripSimDaemon(benchmark::State& state) {
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.push_interval_ms = 1000;
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  futu::OpenSecTradeContext t("127.0.0.1", daemon.port());
  for (auto _ : state) {
    auto r = t.accinfo_query(futu::TrdEnv::SIMULATE);
    if (!r.ok()) state.SkipWithError(r.msg.c_str());
  }
}
BENCHMARK(BM_ClientRoundTripSimDaemon)->UseRealTime();
#endif

// Counts the quote pushes it parses.
class CountingQuotes : public futu::StockQuoteHandlerBase {
 public:
  futu::PushResult on_recv_rsp(std::string_view raw) override {
    auto r = StockQuoteHandlerBase::on_recv_rsp(raw);
    if (count_.fetch_add(1, std::memory_order_release) + 1 == target_.load()) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    return r;
  }
  void expect(std::uint64_t n) { target_.store(n); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_.load(std::memory_order_acquire) >= target_.load(); });
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Counts pushes without parsing them: the transport's share of the push path.
class CountingRaw : public futu::HandlerBase {
 public:
  futu::PushKind kind() const noexcept override { return futu::PushKind::QUOTE; }
  futu::PushResult on_recv_rsp(std::string_view) override {
    if (count_.fetch_add(1, std::memory_order_release) + 1 == target_.load()) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    return {futu::RET_OK, std::string()};
  }
  void expect(std::uint64_t n) { target_.store(n); }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_.load(std::memory_order_acquire) >= target_.load(); });
  }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Pushes from the socket to the handler (the base parsing each quote table): one iteration is a
// burst of 10000 one-row quote pushes.
template <class Handler>
void BM_ClientPushThroughput(benchmark::State& state) {
  client_test::FakeDaemon d;
  futu::OpenQuoteContext q("127.0.0.1", d.port());
  auto h = std::make_shared<Handler>();
  q.set_handler(h);
  q.start();
  auto conn = d.connection(0);
  const std::string body = futu::encode_push(
      futu::PushKind::QUOTE, client_test::table_of(futu::kQuoteColumns, "HK.00700"));
  std::string burst;
  constexpr int kBurst = 10000;
  for (int i = 0; i < kBurst; ++i)
    (void)futu::wire::append_frame(
        burst, futu::wire::frame_of(futu::wire::make_push(futu::PushKind::QUOTE, 0, body)));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    sent += kBurst;
    h->expect(sent);
    conn->send_raw(burst);
    h->wait();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["push_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_TEMPLATE(BM_ClientPushThroughput, CountingQuotes)
    ->Name("BM_ClientPushThroughput/parsed")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ClientPushThroughput, CountingRaw)
    ->Name("BM_ClientPushThroughput/unparsed")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
