// Push streams, each reported in pushes per second with the pushes sent and received counted
// ("lost" must be 0):
// - BM_PushStreamFromDaemon: the embedded simulated daemon's market steps (driven as fast as the
//   daemon takes them) to the gateway's stores over the TCP client, an engine thread reading the
//   quote store flat out; "sent" is the daemon's own count of the quote and order-book push frames
//   it wrote, "made" the driver's (steps x those pushes a step), and both must match the stores'
//   count (the gateway's K-line subscription adds a K-line push a code and step, written and
//   read too but stored elsewhere: "kline_sent");
// - BM_PushStreamReplayed: the same pushes, encoded once, written by a scripted daemon as fast as
//   the socket takes them, through the TCP client and the gateway into the stores (the client and
//   gateway's share of the stream, without the simulator's cost of making pushes);
// - BM_RawLoopbackStream: raw loopback streaming of messages of the same size (the floor).
// The daemon's own share, without the client:
// - BM_DaemonSteps: the engine's market steps making the pushes of the same subscriptions (each
//   encoded once as its frame, its SHA1 written when taken), per push, on one thread;
// - BM_DaemonPushStream: the embedded daemon making and writing those pushes to a reader that only
//   cuts the stream into frames and counts the pushes (the daemon's steps and its io thread).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "support/fake_daemon.hpp"

#if __has_include("opend_sim/daemon.hpp")
#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#define KORVEL_STREAM_BENCH_DAEMON 1
#endif

namespace {

using bench_support::QuietStdout;

namespace kt = korvel_trader;
using Clock = std::chrono::steady_clock;
using kt::gateways::futu::FutuGateway;

// The gateway itself (a class derived from it that overrides process_quote or process_orderbook
// gets its pushes as tables, through the general decoder, and so would not measure the gateway's
// own path), the quote and order-book pushes that reached its stores counted by its update
// signal: each put into those stores is signalled once, on either push path.
class CountingGateway {
 public:
  explicit CountingGateway(std::unique_ptr<FutuGateway> gw) : gw_(std::move(gw)) {}
  FutuGateway& gateway() { return *gw_; }
  // The pushes stored since the last reset().
  std::uint64_t received() const { return stored() - base_; }
  void reset() { base_ = stored(); }
  void close() { gw_->close(); }

 private:
  std::uint64_t stored() const {
    return gw_->updates.count(kt::gateways::UpdateKind::quote |
                              kt::gateways::UpdateKind::orderbook);
  }
  std::unique_ptr<FutuGateway> gw_;
  std::uint64_t base_ = 0;
};

// The daemon's stock and exact futures codes (the gateway subscribes quotes and books of each).
const std::vector<std::string>& stream_codes() {
  static const std::vector<std::string> codes{"HK.00700", "HK.09988",   "HK.00005",  "US.AAPL",
                                              "US.MSFT",  "HK.HSI2601", "HK.MHI2601"};
  return codes;
}

std::unique_ptr<CountingGateway> make_gateway(int port, const std::string& password,
                                              std::shared_ptr<futu::Connector> connector) {
  bench_support::use_futu_settings(port, password);
  std::vector<kt::SecurityPtr> securities;
  for (const auto& code : stream_codes())
    securities.push_back(std::make_shared<const kt::Stock>(code, code, 1, kt::Exchange::SEHK));
  QuietStdout quiet;
  return std::make_unique<CountingGateway>(std::make_unique<FutuGateway>(
      std::move(securities), "bench", std::nullopt, std::nullopt, kt::gateways::BaseFees::model(),
      kt::Options{}, std::move(connector)));
}

// An engine thread calling get_quote on every security in turn, flat out.
class BusyReader {
 public:
  explicit BusyReader(const FutuGateway& gw)
      : thread_([this, &gw] {
          std::size_t k = 0;
          std::int64_t n = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            benchmark::DoNotOptimize(gw.get_quote(gw.securities[k]));
            if (++k == gw.securities.size()) k = 0;
            ++n;
          }
          reads_.store(n);
        }) {}
  BusyReader(const BusyReader&) = delete;
  BusyReader& operator=(const BusyReader&) = delete;
  ~BusyReader() { stop(); }
  std::int64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return reads_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> reads_{0};
  std::thread thread_;
};

// Waits until `received()` reaches `target` (true) or nothing arrives for two seconds (false).
template <class Received>
bool drain_until(Received&& received, std::uint64_t target) {
  std::uint64_t seen = received();
  auto quiet_since = Clock::now();
  while (seen < target) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::uint64_t now = received();
    if (now != seen) {
      seen = now;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since > std::chrono::seconds(2)) {
      return false;
    }
  }
  return true;
}
bool drain(const std::atomic<std::uint64_t>& received, std::uint64_t target) {
  return drain_until([&] { return received.load(std::memory_order_acquire); }, target);
}
bool drain(const CountingGateway& gw, std::uint64_t target) {
  return drain_until([&] { return gw.received(); }, target);
}

void report_stream(benchmark::State& state, std::uint64_t sent, std::uint64_t received,
                   Clock::duration elapsed) {
  const double s = std::chrono::duration<double>(elapsed).count();
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["received"] = static_cast<double>(received);
  state.counters["lost"] = static_cast<double>(sent - std::min(sent, received));
  state.counters["pushes_per_s"] = s > 0 ? static_cast<double>(received) / s : 0.0;
}

#ifdef KORVEL_STREAM_BENCH_DAEMON
// Each iteration: kSteps market steps on the daemon's engine, then one request on a side
// connection, after which the daemon's io thread sends every push the steps queued. The daemon's
// own market clock is held back (one step an hour) so that every push is one of ours. The driver
// keeps at most kWindow pushes in flight so that no queue overflows. The side request is the
// driver's own cost, not the stream's (a round trip it waits for): one per 100 steps (1,400
// pushes) keeps it to a few percent of the driver's time (one per 20 steps took a quarter).
void BM_PushStreamFromDaemon(benchmark::State& state) {
  constexpr int kSteps = 100;
  constexpr std::uint64_t kWindow = 20'000;
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.push_interval_ms = 3'600'000;
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  auto gw = make_gateway(daemon.port(), cfg.unlock_password, futu::tcp_connector());
  const auto per_step = static_cast<std::uint64_t>(2 * stream_codes().size());
  // One step through to the stores first: the connection is then fully set up, and whatever the
  // subscription itself pushed has arrived (the count starts after it).
  futu::OpenQuoteContext side("127.0.0.1", daemon.port());
  daemon.broker().step();
  if (!side.get_capital_distribution("HK.00700").ok() || !drain(*gw, per_step)) {
    state.SkipWithError("the first step's pushes did not arrive");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gw->reset();
  auto written_so_far = [&] {
    return daemon.push_frames_written(futu::PushKind::QUOTE) +
           daemon.push_frames_written(futu::PushKind::ORDER_BOOK);
  };
  const std::uint64_t written_before = written_so_far();
  const std::uint64_t klines_before = daemon.push_frames_written(futu::PushKind::CUR_KLINE);
  BusyReader reader(gw->gateway());

  std::uint64_t sent = 0;
  double step_ns = 0.0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (sent - gw->received() > kWindow) std::this_thread::yield();
    const auto t0 = Clock::now();
    for (int i = 0; i < kSteps; ++i) daemon.broker().step();
    step_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    sent += kSteps * per_step;
    if (!side.get_capital_distribution("HK.00700").ok()) {
      state.SkipWithError("the side request failed");
      break;
    }
  }
  const bool all = drain(*gw, sent) && gw->received() == sent;
  const auto elapsed = Clock::now() - start;
  const auto reads = reader.stop();
  // Every write has completed once the stores have all (the last push was read after it).
  const std::uint64_t written = written_so_far() - written_before;
  report_stream(state, written, gw->received(), elapsed);
  state.counters["made"] = static_cast<double>(sent);
  state.counters["kline_sent"] =
      static_cast<double>(daemon.push_frames_written(futu::PushKind::CUR_KLINE) - klines_before);
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["step_ns_per_push"] = sent > 0 ? step_ns / static_cast<double>(sent) : 0.0;
  if (!all)
    state.SkipWithError("pushes were lost");
  else if (written != sent)
    state.SkipWithError(("the daemon wrote " + std::to_string(written) +
                         " pushes, the steps made " + std::to_string(sent))
                            .c_str());
  state.SetLabel("daemon steps to stores (target >= 2M pushes/s, 0 lost)");
  side.close();
  {
    QuietStdout quiet;
    gw->close();
  }
  daemon.stop();
}
BENCHMARK(BM_PushStreamFromDaemon)->MinTime(0.5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The subscriptions of the stream benches on a broker of its own, no connection: market steps
// and the taking of their pushes (take_events() seals their frames: the SHA1 the daemon's io
// thread writes), both on this thread.
void BM_DaemonSteps(benchmark::State& state) {
  constexpr int kSteps = 20;
  opend_sim::Broker broker(opend_sim::default_config());
  futu::SubscribeOptions quiet;
  quiet.is_first_push = false;
  if (!broker.subscribe(1, stream_codes(), {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, quiet)
           .ok()) {
    state.SkipWithError("subscribe failed");
    return;
  }
  std::uint64_t pushes = 0, bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) broker.step();
    for (const auto& ev : broker.take_events()) {
      ++pushes;
      bytes += ev.frame.size;
    }
  }
  state.counters["pushes_per_s"] =
      benchmark::Counter(static_cast<double>(pushes), benchmark::Counter::kIsRate);
  state.counters["ns_per_push"] = benchmark::Counter(
      static_cast<double>(pushes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_push"] =
      pushes > 0 ? static_cast<double>(bytes) / static_cast<double>(pushes) : 0.0;
  state.SetLabel("engine steps making encoded pushes (daemon side)");
}
BENCHMARK(BM_DaemonSteps)->Unit(benchmark::kMicrosecond);

// A quote connection speaking the protocol by hand: a reader thread that cuts the stream into
// frames by their headers and counts the pushes (nothing parsed, no SHA1 computed), so the daemon
// is measured, not a client.
class CountingQuoteConnection {
 public:
  explicit CountingQuoteConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bench_support::set_nodelay(fd_);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    reader_ = std::thread([this] { read(); });
    // InitConnect first; nothing else is sent before its answer.
    ok_ = ok_ &&
          send(futu::opend::ProtoId::InitConnect,
               futu::opend::encode_request<futu::pb::init_connect::Request>(
                   futu::opend::make_init_connect("bench", false))) &&
          drain(answers_, 1);
  }
  CountingQuoteConnection(const CountingQuoteConnection&) = delete;
  CountingQuoteConnection& operator=(const CountingQuoteConnection&) = delete;
  ~CountingQuoteConnection() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  bool ok() const { return ok_; }
  bool subscribe(const std::vector<std::string>& codes) {
    futu::opend::SubscribeRequest sub;
    sub.codes = codes;
    sub.subtypes = {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK};
    sub.options.is_first_push = false;
    const auto c2s = futu::opend::to_wire(sub);
    return c2s && send(futu::opend::ProtoId::Qot_Sub,
                       futu::opend::encode_request<futu::pb::qot_sub::Request>(*c2s));
  }
  // A request whose serving makes the daemon send what the steps queued (the answer is not waited
  // for).
  bool keepalive() {
    return send(futu::opend::ProtoId::KeepAlive,
                futu::opend::encode_request<futu::pb::keep_alive::Request>(
                    futu::opend::make_keep_alive(1)));
  }
  const std::atomic<std::uint64_t>& pushes() const { return pushes_; }
  const std::atomic<std::uint64_t>& answers() const { return answers_; }

 private:
  bool send(futu::opend::ProtoId id, const std::string& body) {
    std::string bytes;
    futu::opend::append_frame(bytes, id, ++serial_, body);
    return bench_support::write_all(fd_, bytes.data(), bytes.size());
  }
  void read() {
    std::string buf(256 * 1024, '\0');
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      std::uint64_t pushes = 0, answers = 0;
      while (have - at >= futu::opend::kHeaderSize) {
        const auto h =
            futu::opend::read_header(reinterpret_cast<const std::uint8_t*>(buf.data() + at));
        if (have - at < futu::opend::kHeaderSize + h.body_len) break;
        if (futu::opend::is_push(h.proto_id))
          ++pushes;
        else
          ++answers;
        at += futu::opend::kHeaderSize + h.body_len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      if (have == buf.size()) buf.resize(buf.size() * 2);
      pushes_.fetch_add(pushes, std::memory_order_release);
      answers_.fetch_add(answers, std::memory_order_release);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::uint32_t serial_ = 0;
  std::atomic<std::uint64_t> pushes_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::thread reader_;
};

// Each iteration: kSteps market steps, then a keepalive on the connection, on whose serving the
// daemon's io thread sends the pushes the steps queued. At most kWindow pushes are in flight.
void BM_DaemonPushStream(benchmark::State& state) {
  constexpr int kSteps = 20;
  constexpr std::uint64_t kWindow = 40'000;
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.push_interval_ms = 3'600'000;
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  CountingQuoteConnection conn(daemon.port());
  if (!conn.ok() || !conn.subscribe(stream_codes()) ||
      !drain(conn.answers(), 2)) {  // InitConnect and the subscription answered
    state.SkipWithError("no subscription");
    return;
  }
  const auto per_step = static_cast<std::uint64_t>(2 * stream_codes().size());
  std::uint64_t sent = 0;
  double step_ns = 0.0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (sent - conn.pushes().load(std::memory_order_acquire) > kWindow)
      std::this_thread::yield();
    const auto t0 = Clock::now();
    for (int i = 0; i < kSteps; ++i) daemon.broker().step();
    step_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    sent += kSteps * per_step;
    if (!conn.keepalive()) {
      state.SkipWithError("the connection failed");
      break;
    }
  }
  const bool all = drain(conn.pushes(), sent) && conn.pushes().load() == sent;
  const auto elapsed = Clock::now() - start;
  report_stream(state, sent, conn.pushes().load(), elapsed);
  state.counters["step_ns_per_push"] = sent > 0 ? step_ns / static_cast<double>(sent) : 0.0;
  if (!all) state.SkipWithError("pushes were lost");
  state.SetLabel("daemon steps and writes to a frame-counting reader (daemon side)");
  daemon.stop();
}
BENCHMARK(BM_DaemonPushStream)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// The pushes of one market step of the daemon's universe: a quote and a 10 + 10 level book per
// code, each as a whole frame.
std::string step_frames(int step) {
  std::string out;
  std::vector<std::string> names;
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  for (const auto& code : stream_codes()) {
    const double p = 100.0 + step % 50;
    futu::ResultTable q(names);
    q.add_row({code, "2024-03-01", "10:15:30", p, 99.0, 101.0, 98.0, 99.5,
               futu::Value{std::int64_t{1000 + step}}, 3.5e8, 0.12, 1.1, false, 0.2, "NORMAL"});
    out += bench_support::push_frame(futu::PushKind::QUOTE,
                                     futu::encode_push(futu::PushKind::QUOTE, q));
    futu::OrderBookPush b;
    b.code = code;
    b.svr_recv_time_bid = "2024-03-01 10:15:30.100";
    b.svr_recv_time_ask = "2024-03-01 10:15:30.200";
    for (int l = 0; l < 10; ++l) {
      b.Bid.push_back({p - 0.2 * (l + 1), 1000 + 100 * l, 3 + l});
      b.Ask.push_back({p + 0.2 * (l + 1), 900 + 100 * l, 2 + l});
    }
    out += bench_support::push_frame(futu::PushKind::ORDER_BOOK, futu::encode_push(b));
  }
  return out;
}

// Opens the quote connection over TCP to the scripted daemon, the trade connection nowhere.
class QuoteOnlyConnector : public futu::Connector {
 public:
  std::shared_ptr<futu::QuoteContext> OpenQuoteContext(const std::string& host, int port) override {
    return futu::tcp_connector()->OpenQuoteContext(host, port);
  }
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string&, int) override {
    return std::make_shared<bench_support::IdleTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenFutureTradeContext(const std::string&, int) override {
    return std::make_shared<bench_support::IdleTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenCryptoTradeContext(const std::string&, int) override {
    return std::make_shared<bench_support::IdleTradeContext>();
  }
};

// Each iteration writes kSteps steps' pushes (encoded once) in one send.
void BM_PushStreamReplayed(benchmark::State& state) {
  constexpr int kSteps = 100;
  constexpr std::uint64_t kWindow = 20'000;
  // Every request (the subscriptions) answered with success.
  client_test::FakeDaemon d([](client_test::FakeConn& c, const client_test::Frame& f) {
    c.answer(f, futu::opend::encode_empty_answer());
  });
  auto gw = make_gateway(d.port(), "x", std::make_shared<QuoteOnlyConnector>());
  auto conn = d.connection(0);
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  std::string burst;
  for (int s = 0; s < kSteps; ++s) burst += step_frames(s);
  const auto per_burst = static_cast<std::uint64_t>(kSteps * 2 * stream_codes().size());
  gw->reset();
  BusyReader reader(gw->gateway());
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (sent - gw->received() > kWindow) std::this_thread::yield();
    conn->send_raw(burst);
    sent += per_burst;
  }
  const bool all = drain(*gw, sent) && gw->received() == sent;
  const auto elapsed = Clock::now() - start;
  const auto reads = reader.stop();
  report_stream(state, sent, gw->received(), elapsed);
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["bytes_per_push"] =
      static_cast<double>(burst.size()) / static_cast<double>(per_burst);
  if (!all) state.SkipWithError("pushes were lost");
  state.SetLabel("encoded pushes through client and gateway to stores");
  QuietStdout quiet;
  gw->close();
}
BENCHMARK(BM_PushStreamReplayed)->UseRealTime()->Unit(benchmark::kMillisecond);

// Raw loopback streaming: one thread writes messages of the pushes' mean size in bursts, another
// reads and counts them.
void BM_RawLoopbackStream(benchmark::State& state) {
  const std::string one_step = step_frames(0);
  const auto per_step = 2 * stream_codes().size();
  const std::size_t msg = one_step.size() / per_step;
  constexpr std::size_t kBurstMsgs = 1400;
  const std::string burst(msg * kBurstMsgs, 'p');

  sockaddr_in a{};
  const int listener = bench_support::loopback_listener(a);
  std::atomic<std::uint64_t> received{0};
  std::thread sink([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string buf(256 * 1024, '\0');
    std::uint64_t bytes = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      bytes += static_cast<std::uint64_t>(n);
      received.store(bytes / msg, std::memory_order_release);
    }
    ::close(fd);
  });
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);

  std::uint64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    std::size_t off = 0;
    while (off < burst.size()) {
      const ssize_t n = ::send(out, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    sent += kBurstMsgs;
  }
  const bool all = drain(received, sent) && received.load() == sent;
  const auto elapsed = Clock::now() - start;
  ::shutdown(out, SHUT_RDWR);
  ::close(out);
  sink.join();
  ::close(listener);
  report_stream(state, sent, received.load(), elapsed);
  state.counters["bytes_per_push"] = static_cast<double>(msg);
  if (!all) state.SkipWithError("messages were lost");
  state.SetLabel("raw loopback stream of same-size messages");
}
BENCHMARK(BM_RawLoopbackStream)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
