// Pieces shared by the benchmarks (bench/*.cpp): a quiet stdout while a gateway connects, the
// gateway settings pointing at a daemon, push frames as the daemon writes them, idle quote and
// trade contexts, raw loopback TCP ping-pongs, blocking and busy-polling (the limits that the
// client's round trips are compared with), percentiles, and the minimal quote floor.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "futu/futu.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/value.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"

namespace bench_support {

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

// A push's whole frame as the daemon writes it: the 44-byte header (the push kind's protocol,
// serial number kPushSerialNo, the body's SHA1), then the body.
inline std::string push_frame(futu::PushKind kind, std::string_view body) {
  std::string out;
  futu::opend::append_frame(out, futu::opend::push_proto(kind), futu::opend::kPushSerialNo, body);
  return out;
}

// Points the "Futu" gateway entry at 127.0.0.1:`port` (captured by the gateway module) and sets
// one-minute bars.
inline void use_futu_settings(int port, const std::string& password) {
  korvel_trader_config::set_GATEWAYS({{"Futu",
                                       {{"host", korvel_trader::Value("127.0.0.1")},
                                        {"port", korvel_trader::Value(port)},
                                        {"pwd_unlock", korvel_trader::Value(password)}}}});
  korvel_trader::gateways::futu::recapture_settings();
  korvel_trader_config::set_TIME_STEP(60000);
}

// A quote context that connects, accepts every subscription, and serves no request; history
// requests fail unless a subclass answers them.
class IdleQuoteContext : public futu::QuoteContext {
 public:
  int set_handler(std::shared_ptr<futu::HandlerBase>) override { return futu::RET_OK; }
  int start() override { return futu::RET_OK; }
  void close() override {}
  futu::RetMsg subscribe(const std::vector<std::string>&, const std::vector<futu::SubType>&,
                         const futu::SubscribeOptions&) override {
    return {futu::RET_OK, {}};
  }
  futu::RetTable get_cur_kline(const std::string&, int, futu::SubType, futu::AuType) override {
    return futu::RetTable::failure("not served");
  }
  futu::RetTable get_capital_distribution(const std::string&) override {
    return futu::RetTable::failure("not served");
  }
  futu::HistoryKlineRet request_history_kline(const futu::HistoryKlineArgs&) override {
    futu::HistoryKlineRet r;
    r.ret = futu::RET_ERROR;
    r.msg = "not served";
    return r;
  }
  futu::RetTable get_stock_quote(const std::vector<std::string>&) override {
    return futu::RetTable::failure("not served");
  }
  futu::OrderBookRet get_order_book(const std::string&, int) override {
    return {futu::RET_ERROR, {}, "not served"};
  }
  futu::RetTable get_stock_basicinfo(const std::vector<std::string>&) override {
    return futu::RetTable::failure("not served");
  }
  futu::RetTable get_global_state() override { return futu::RetTable::failure("not served"); }
};

// A trade context that connects, unlocks, and serves nothing else.
class IdleTradeContext : public futu::TradeContext {
 public:
  futu::TradeKind trade_kind() const noexcept override { return futu::TradeKind::SECURITIES; }
  int set_handler(std::shared_ptr<futu::HandlerBase>) override { return futu::RET_OK; }
  int start() override { return futu::RET_OK; }
  void close() override {}
  futu::RetTable unlock_trade(const std::string&) override { return futu::RetTable::success({}); }
  futu::RetTable place_order(const futu::PlaceOrderArgs&) override { return fail(); }
  futu::RetTable modify_order(futu::ModifyOrderOp, const std::string&, double, double,
                              futu::TrdEnv) override {
    return fail();
  }
  futu::RetTable accinfo_query(futu::TrdEnv) override { return fail(); }
  futu::RetTable position_list_query(futu::TrdEnv) override { return fail(); }
  futu::RetTable order_list_query(futu::TrdEnv) override { return fail(); }
  futu::RetTable deal_list_query(futu::TrdEnv) override { return fail(); }

 private:
  static futu::RetTable fail() { return futu::RetTable::failure("not served"); }
};

// A connector handing out one shared quote context (`quote`, made from the constructor's
// arguments) and idle trade contexts.
template <class Quote>
class QuoteConnector : public futu::Connector {
 public:
  template <class... Args>
  explicit QuoteConnector(Args&&... args)
      : quote(std::make_shared<Quote>(std::forward<Args>(args)...)) {}
  std::shared_ptr<futu::QuoteContext> OpenQuoteContext(const std::string&, int) override {
    return quote;
  }
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string&, int) override {
    return std::make_shared<IdleTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenFutureTradeContext(const std::string&, int) override {
    return std::make_shared<IdleTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenCryptoTradeContext(const std::string&, int) override {
    return std::make_shared<IdleTradeContext>();
  }
  std::shared_ptr<Quote> quote;
};

inline bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A listening socket on a free loopback port (backlog 1); `addr` receives its address.
inline int loopback_listener(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

inline void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// read_exact without sleeping: the socket polled with MSG_DONTWAIT until the bytes are there.
inline bool read_exact_spinning(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A loopback ping-pong: the server answers every `in` bytes with `out`. Blocking (both ends sleep
// in recv until their bytes arrive) or busy-polling (both ends spin on non-blocking reads during
// the round trip: the fair limit of a path whose waiting caller spins). The busy server spins only
// once armed by prepare() (untimed: it wakes and says it is spinning), so that between round trips
// it holds no core and the code measured beside it runs on a machine as quiet as before.
class PingPong {
 public:
  enum class Wait { BLOCKING, BUSY_POLL };
  PingPong(std::size_t in, std::size_t out, Wait wait = Wait::BLOCKING)
      : in_(in), out_(out), busy_(wait == Wait::BUSY_POLL), req_(in, 'q'), ans_(out, '\0') {
    sockaddr_in a{};
    listen_ = loopback_listener(a);
    server_ = std::thread([this] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      set_nodelay(fd);
      std::string buf(in_, '\0'), reply(out_, 'r');
      while (wait_armed() && read(fd, buf.data(), in_) && write_all(fd, reply.data(), out_)) {
      }
      ::close(fd);
    });
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    set_nodelay(client_);
    ::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~PingPong() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    server_.join();
    ::close(listen_);
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  // Before each round trip, untimed: a busy server is woken and spinning when it returns.
  void prepare() {
    if (!busy_) return;
    {
      std::lock_guard lock(mu_);
      armed_ = true;
    }
    cv_.notify_one();
    while (!spinning_.exchange(false, std::memory_order_acq_rel)) {
    }
  }

  bool round_trip() {
    return write_all(client_, req_.data(), in_) && read(client_, ans_.data(), out_);
  }

 private:
  bool read(int fd, char* p, std::size_t n) const {
    return busy_ ? read_exact_spinning(fd, p, n) : read_exact(fd, p, n);
  }
  // The busy server: sleeps until armed (false when closing), then says it is spinning.
  bool wait_armed() {
    if (!busy_) return true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return armed_ || closing_; });
    if (!armed_) return false;
    armed_ = false;
    spinning_.store(true, std::memory_order_release);
    return true;
  }

  std::size_t in_, out_;
  bool busy_;
  std::string req_, ans_;
  int listen_ = -1, client_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, closing_ = false;
  std::atomic<bool> spinning_{false};
  std::thread server_;
};

// The p-th percentile (0..1) of samples in nanoseconds, in microseconds (reorders `ns`).
inline double percentile_us(std::vector<double>& ns, double p) {
  if (ns.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
  return ns[k] / 1000.0;
}

// Whether KORVEL_BENCH_SHORT is set (the smoke run): the large cases shrink.
inline bool short_run() {
  const char* v = std::getenv("KORVEL_BENCH_SHORT");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// ---- The minimal quote floor ---------------------------------------------------------------
// What storing one decoded quote push cannot go below: the fifteen fields of a Quote built from
// values already decoded, the time parsed by hand from its date and time texts, and the plain
// Quote copied by value into its security's slot of a table sized up front, under a std::mutex.

// The number in the `n` decimal digits of `s` from `at` (the texts are the daemon's own format).
inline int digits_at(std::string_view s, std::size_t at, std::size_t n) noexcept {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

// "YYYY-MM-DD" and "HH:MM:SS[.mmm]" to a DateTime, digit by digit.
inline korvel_trader::DateTime hand_parsed_time(std::string_view date, std::string_view time) {
  using namespace std::chrono;
  const local_days day{year{digits_at(date, 0, 4)} /
                       month{static_cast<unsigned>(digits_at(date, 5, 2))} /
                       std::chrono::day{static_cast<unsigned>(digits_at(date, 8, 2))}};
  korvel_trader::DateTime t{day + hours{digits_at(time, 0, 2)} + minutes{digits_at(time, 3, 2)} +
                            seconds{digits_at(time, 6, 2)}};
  if (time.size() >= 12 && time[8] == '.') t += milliseconds{digits_at(time, 9, 3)};
  return t;
}

// The decoded values of one quote push (the daemon's fifteen quote columns).
struct QuoteValues {
  std::string code, data_date, data_time;
  double last, open, high, low, prev, volume, turnover, turnover_rate, amplitude, spread;
  bool suspension;
  std::string sec_status;
};

class MinimalQuoteTable {
 public:
  explicit MinimalQuoteTable(std::size_t slots) : slots_(slots) {}
  void put(std::size_t slot, const korvel_trader::Quote& q) {
    std::lock_guard lock(mu_);
    slots_[slot] = q;
  }
  korvel_trader::Quote get(std::size_t slot) const {
    std::lock_guard lock(mu_);
    return slots_[slot];
  }

 private:
  mutable std::mutex mu_;
  std::vector<korvel_trader::Quote> slots_;
};

// One push at the floor: `slot` is the security's place in the table (found ahead).
inline void minimal_floor_quote(const QuoteValues& v, const korvel_trader::SecurityPtr& security,
                                std::size_t slot, MinimalQuoteTable& table) {
  korvel_trader::Quote q;
  q.security = security;
  q.exchange = security->exchange;
  q.datetime = hand_parsed_time(v.data_date, v.data_time);
  q.last_price = v.last;
  q.open_price = v.open;
  q.high_price = v.high;
  q.low_price = v.low;
  q.prev_close_price = v.prev;
  q.volume = v.volume;
  q.turnover = v.turnover;
  q.turnover_rate = v.turnover_rate;
  q.amplitude = v.amplitude;
  q.suspension = v.suspension;
  q.price_spread = v.spread;
  q.sec_status = v.sec_status;
  table.put(slot, q);
}

}  // namespace bench_support
