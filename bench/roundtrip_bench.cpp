// An order's round trip: FutuGateway::place_order in paper trading over the TCP client against the
// embedded simulated daemon, beside a raw blocking TCP ping-pong (TCP_NODELAY, loopback, same
// process) of the same request and answer sizes. Each iteration times one placement and one
// ping-pong, so both percentiles come from the same stretch of the machine's load; the placed
// order is then cancelled (untimed) so that the daemon's book of open orders stays small.
// Counters: "p50_us"/"p99_us" (placement), "raw_p50_us"/"raw_p99_us" (ping-pong), and their
// ratios "x_p50"/"x_p99".
#include <benchmark/benchmark.h>

#if __has_include("opend_sim/daemon.hpp")
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "futu/futu.hpp"
#include "futu/wire/codec.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"

namespace {

namespace kt = korvel_trader;
using Clock = std::chrono::steady_clock;

// Keeps the gateway's status lines off the benchmark's output while it connects.
class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  std::ostringstream sink_;
  std::streambuf* saved_;
};

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A loopback ping-pong with blocking sockets: the server answers every `in` bytes with `out`.
class PingPong {
 public:
  PingPong(std::size_t in, std::size_t out) : in_(in), out_(out), req_(in, 'q'), ans_(out, '\0') {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    server_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string buf(in_, '\0'), reply(out_, 'r');
      while (read_exact(fd, buf.data(), in_) && write_all(fd, reply.data(), out_)) {
      }
      ::close(fd);
    });
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~PingPong() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    server_.join();
    ::close(listen_);
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  bool round_trip() {
    return write_all(client_, req_.data(), in_) && read_exact(client_, ans_.data(), out_);
  }

 private:
  std::size_t in_, out_;
  std::string req_, ans_;
  int listen_ = -1, client_ = -1;
  std::thread server_;
};

double percentile_us(std::vector<double>& ns, double p) {
  if (ns.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(std::floor(p * static_cast<double>(ns.size() - 1)));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return ns[k] / 1000.0;
}

void BM_OrderRoundTrip(benchmark::State& state) {
  opend_sim::Config cfg = opend_sim::default_config();
  opend_sim::Daemon daemon(cfg);
  daemon.start();
  korvel_trader_config::set_GATEWAYS(
      {{"Futu",
        {{"host", "127.0.0.1"}, {"port", daemon.port()}, {"pwd_unlock", cfg.unlock_password}}}});
  kt::gateways::futu::recapture_settings();
  korvel_trader_config::set_TIME_STEP(60000);
  const auto tencent =
      std::make_shared<const kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK);
  std::unique_ptr<kt::gateways::futu::FutuGateway> gw;
  {
    QuietStdout quiet;
    gw = std::make_unique<kt::gateways::futu::FutuGateway>(
        std::vector<kt::SecurityPtr>{tencent}, "bench", std::nullopt, std::nullopt,
        kt::gateways::BaseFees::model(), kt::Options{}, futu::tcp_connector());
  }
  gw->set_trade_mode(kt::TradeMode::SIMULATE);

  // A limit buy of one lot far below the market: it rests until cancelled.
  const double last = daemon.broker().quote("HK.00700")->first("last_price").as_double();
  const double price = std::floor(last * 0.5);

  // The frames of one placement as the client and the daemon write them.
  futu::PlaceOrderArgs args;
  args.price = price;
  args.qty = 100;
  args.code = "HK.00700";
  args.trd_env = futu::TrdEnv::SIMULATE;
  futu::wire::Request req;
  req.set_serial(1234567);
  *req.mutable_place_order() = futu::wire::to_wire(args, "k1a2b3-5f0e1d2c3b4a5-123456");
  const std::size_t req_bytes = futu::wire::encode_frame(futu::wire::frame_of(req)).size();
  const futu::RetTable placed = daemon.broker().place_order(futu::TradeKind::SECURITIES, args);
  if (!placed.ok()) {
    state.SkipWithError(("placement refused: " + placed.msg).c_str());
    return;
  }
  const std::size_t ans_bytes =
      futu::wire::encode_frame(
          futu::wire::frame_of(futu::wire::make_response(1234567, placed.data)))
          .size();
  daemon.broker().modify_order(futu::TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL,
                               placed.data.first("order_id").as_text(), 0, 0,
                               futu::TrdEnv::SIMULATE);
  PingPong pp(req_bytes, ans_bytes);

  std::vector<double> order_ns, raw_ns;
  for (auto _ : state) {
    auto order =
        std::make_shared<kt::Order>(tencent, price, 1.0, kt::Direction::LONG, kt::OrderType::LIMIT);
    const auto t0 = Clock::now();
    const std::string id = gw->place_order(order);
    const auto t1 = Clock::now();
    const bool raw_ok = pp.round_trip();
    const auto t2 = Clock::now();
    if (id.empty() || !raw_ok) {
      state.SkipWithError("placement or ping-pong failed");
      break;
    }
    order_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    raw_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    state.PauseTiming();
    gw->cancel_order(id);
    state.ResumeTiming();
  }
  const double p50 = percentile_us(order_ns, 0.50), p99 = percentile_us(order_ns, 0.99);
  const double raw50 = percentile_us(raw_ns, 0.50), raw99 = percentile_us(raw_ns, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["raw_p50_us"] = raw50;
  state.counters["raw_p99_us"] = raw99;
  state.counters["x_p50"] = raw50 > 0 ? p50 / raw50 : 0.0;
  state.counters["x_p99"] = raw99 > 0 ? p99 / raw99 : 0.0;
  state.counters["req_bytes"] = static_cast<double>(req_bytes);
  state.counters["ans_bytes"] = static_cast<double>(ans_bytes);
  state.SetLabel("place_order vs raw ping-pong (target x_p50 <= 1.5, x_p99 <= 2)");
  {
    QuietStdout quiet;
    gw->close();
  }
  daemon.stop();
}
BENCHMARK(BM_OrderRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
