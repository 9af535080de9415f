// The TCP client's costs over loopback on the broker's protocol: a request's round trip
// (accinfo_query, Trd_GetFunds) against the embedded simulated daemon and against a minimal daemon
// that answers with prebuilt frames, beside a raw TCP ping-pong of the same frame sizes
// (TCP_NODELAY, same process); and push throughput (Qot_UpdateBasicQot frames) from the socket to
// a handler.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "support/fake_daemon.hpp"

#if __has_include("opend_sim/daemon.hpp")
#include "opend_sim/daemon.hpp"
#define KORVEL_BENCH_HAS_SIM 1
#endif

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using bench_support::PingPong;
using bench_support::write_all;
using opend::ProtoId;

constexpr std::uint64_t kUserId = 4242;
constexpr std::uint64_t kRealAccount = 281;
constexpr std::uint64_t kPaperAccount = 181;

std::vector<std::string> names_of(std::span<const futu::ColumnSpec> columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.emplace_back(c.name);
  return names;
}

// One row of `columns`: numbers 1,000,000, texts "HKD".
futu::ResultTable table_of(std::span<const futu::ColumnSpec> columns) {
  futu::ResultTable t(names_of(columns));
  std::vector<futu::Value> row;
  for (const auto& c : columns) {
    switch (c.kind) {
      case futu::CellKind::BOOL:
        row.emplace_back(false);
        break;
      case futu::CellKind::INT:
        row.emplace_back(std::int64_t{1'000'000});
        break;
      case futu::CellKind::FLOAT:
      case futu::CellKind::NUMBER_OR_TEXT:
        row.emplace_back(1'000'000.0);
        break;
      case futu::CellKind::TEXT:
        row.emplace_back("HKD");
        break;
    }
  }
  t.add_row(std::move(row));
  return t;
}

pb::trd_common::TrdHeader paper_header() {
  return opend::make_trd_header(futu::TrdEnv::SIMULATE, kPaperAccount,
                                opend::trd_market_of(futu::TradeKind::SECURITIES));
}

// The body of the answer to an accinfo_query (Trd_GetFunds) and that of its request.
std::string funds_answer_body() {
  auto body = opend::encode_funds_answer(paper_header(), table_of(futu::kAccInfoColumns));
  return body ? *body : std::string();
}
std::string funds_request_body() {
  return opend::encode_request<pb::trd_get_funds::Request>(
      opend::make_funds_request(paper_header()));
}

// The frames of one accinfo_query round trip, as the client and a daemon write them.
struct FrameSizes {
  std::size_t request = 0;
  std::size_t answer = 0;
};

FrameSizes accinfo_sizes() {
  return {opend::kHeaderSize + funds_request_body().size(),
          opend::kHeaderSize + funds_answer_body().size()};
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

// A daemon reduced to the protocol: one connection on one thread, the handshake of a securities
// trade connection (InitConnect, the account list, the push subscription, empty order and fill
// lists), and every other request answered at once with a prebuilt funds answer. Every answer is
// a whole frame made beforehand; only its serial number is written in.
class MinimalDaemon {
 public:
  MinimalDaemon() {
    auto frame = [](ProtoId id, const std::string& body) {
      std::string out;
      opend::append_frame(out, id, 0, body);
      return out;
    };
    pb::init_connect::Response init;
    init.set_rettype(0);
    auto* s2c = init.mutable_s2c();
    s2c->set_serverver(900);
    s2c->set_loginuserid(kUserId);
    s2c->set_connid(7000);
    s2c->set_connaeskey("0123456789abcdef");
    s2c->set_keepaliveinterval(10);
    answers_[opend::to_u32(ProtoId::InitConnect)] =
        frame(ProtoId::InitConnect, opend::serialize(init));
    pb::trd_get_acc_list::Response accounts;
    accounts.set_rettype(0);
    for (const auto& [env, id] : {std::pair{1, kRealAccount}, std::pair{0, kPaperAccount}}) {
      auto* a = accounts.mutable_s2c()->add_acclist();
      a->set_trdenv(env);
      a->set_accid(id);
      a->add_trdmarketauthlist(opend::trd_market_of(futu::TradeKind::SECURITIES));
    }
    answers_[opend::to_u32(ProtoId::Trd_GetAccList)] =
        frame(ProtoId::Trd_GetAccList, opend::serialize(accounts));
    answers_[opend::to_u32(ProtoId::Trd_SubAccPush)] =
        frame(ProtoId::Trd_SubAccPush, opend::encode_empty_answer());
    pb::keep_alive::Response alive;
    alive.set_rettype(0);
    alive.mutable_s2c()->set_time(1);
    answers_[opend::to_u32(ProtoId::KeepAlive)] =
        frame(ProtoId::KeepAlive, opend::serialize(alive));
    const futu::ResultTable no_orders(names_of(futu::kOrderColumns));
    const futu::ResultTable no_fills(names_of(futu::kDealColumns));
    answers_[opend::to_u32(ProtoId::Trd_GetOrderList)] =
        frame(ProtoId::Trd_GetOrderList,
              opend::encode_order_list_answer(paper_header(), no_orders).value());
    answers_[opend::to_u32(ProtoId::Trd_GetOrderFillList)] =
        frame(ProtoId::Trd_GetOrderFillList,
              opend::encode_fill_list_answer(paper_header(), no_fills).value());
    funds_ = frame(ProtoId::Trd_GetFunds, funds_answer_body());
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
    opend::FrameReader reader;
    std::string buf(65536, '\0');
    std::string out;
    while (true) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      out.clear();
      const bool ok = reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                  [&](const opend::FrameView& f) {
                                    const auto it = answers_.find(f.proto_id);
                                    const std::string& answer =
                                        it != answers_.end() ? it->second : funds_;
                                    const std::size_t at = out.size();
                                    out += answer;
                                    // The answer carries its request's serial number (the
                                    // header is little-endian, as this machine).
                                    const std::uint32_t serial = f.serial;
                                    std::memcpy(out.data() + at + opend::kOffSerial, &serial, 4);
                                  });
      if (!ok) return;
      if (!out.empty() && !write_all(fd_, out.data(), out.size())) return;
    }
  }

  std::map<std::uint32_t, std::string> answers_;
  std::string funds_;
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

// Several threads sharing one context (one connection to the minimal daemon).
void BM_ClientRoundTripMinimalDaemonShared(benchmark::State& state) {
  static std::unique_ptr<MinimalDaemon> d;
  static std::unique_ptr<futu::OpenSecTradeContext> t;
  if (state.thread_index() == 0) {
    d = std::make_unique<MinimalDaemon>();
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
  cfg.place_limit = {};
  cfg.modify_limit = {};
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
  futu::ResultTable quote(names_of(futu::kQuoteColumns));
  quote.add_row({"HK.00700", "2024-03-01", "10:15:30", 350.0, 349.0, 352.0, 348.0, 349.5,
                 futu::Value{std::int64_t{1000}}, 3.5e8, 0.12, 1.1, false, 0.2, "NORMAL"});
  const std::string body = futu::encode_push(futu::PushKind::QUOTE, quote);
  std::string burst;
  constexpr int kBurst = 10000;
  for (int i = 0; i < kBurst; ++i) burst += bench_support::push_frame(futu::PushKind::QUOTE, body);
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
