// Shared pieces of the reliability tests: an embedded daemon, a gateway over the TCP client, the
// process's standard output and error captured into files readable at any time (and shown when
// the test fails), and bounded waiting (on the gateway's updates where they tell the condition).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "futu/client.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "support/captured_output.hpp"
#include "support/gateway_waits.hpp"

namespace reliability {

namespace kt = korvel_trader;
namespace kg = korvel_trader::gateways::futu;
using namespace std::chrono_literals;

// The waits for a condition (support/gateway_waits.hpp).
using test_support::eventually;
using test_support::updated;

// A file in the test's temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    path_ = std::filesystem::temp_directory_path() /
            (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove(path_);
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// Redirects a standard stream (1 or 2) of the whole process into a file until destroyed;
// text() reads what has been written so far. At the end, when the test has failed, what was
// captured is printed (gtest's own failure messages among it when standard output was captured).
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd), file_(fd == 1 ? "rel-stdout" : "rel-stderr") {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd_);
    FILE* f = std::fopen(file_.path().c_str(), "wb");
    ::dup2(::fileno(f), fd_);
    std::fclose(f);
  }
  ~Capture() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    test_support::show_if_failed(fd_ == 1 ? "standard output" : "standard error", file_.read());
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() const {
    std::fflush(fd_ == 1 ? stdout : stderr);
    return file_.read();
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return text().find(needle) != std::string::npos; }, limit);
  }

 private:
  int fd_;
  TempFile file_;
  int saved_ = -1;
};

// Client settings for the tests: short timeouts, quick reconnection.
inline futu::ClientSettings client_settings(std::chrono::milliseconds request_timeout = 3s) {
  futu::ClientSettings s;
  s.request_timeout = request_timeout;
  s.connect_timeout = 3s;
  s.reconnect = true;
  s.reconnect_backoff_min = 20ms;
  s.reconnect_backoff_max = 100ms;
  return s;
}

// The daemon's placement and modification limits lifted: the tests place orders in bursts.
inline opend_sim::Config unlimited(opend_sim::Config cfg) {
  cfg.place_limit = {};
  cfg.modify_limit = {};
  return cfg;
}

inline opend_sim::Config daemon_config() {
  opend_sim::Config cfg = unlimited(opend_sim::default_config());
  cfg.push_interval_ms = 20;
  return cfg;
}

// A market step an hour: the market holds still for the test (prices, books, resting orders), so
// that what a test sets up is not overtaken by it. Subscriptions still get their snapshot at once;
// a test steps the engine by hand where it needs the market to move.
constexpr int kHeldMarketIntervalMs = 3'600'000;
inline opend_sim::Config held_market_config() {
  opend_sim::Config cfg = unlimited(opend_sim::default_config());
  cfg.push_interval_ms = kHeldMarketIntervalMs;
  return cfg;
}

inline kt::SecurityPtr tencent() {
  static const kt::SecurityPtr s =
      std::make_shared<const kt::Stock>("HK.00700", "TENCENT", 100, kt::Exchange::SEHK);
  return s;
}
inline kt::SecurityPtr alibaba() {
  static const kt::SecurityPtr s =
      std::make_shared<const kt::Stock>("HK.09988", "BABA-W", 100, kt::Exchange::SEHK);
  return s;
}

// Points the host configuration at the daemon (with this unlock password).
inline void configure_gateway(int port, const std::string& password) {
  korvel_trader_config::set_GATEWAYS({{"Futu",
                                       {{"host", kt::Value("127.0.0.1")},
                                        {"port", kt::Value(port)},
                                        {"pwd_unlock", kt::Value(password)}}}});
  korvel_trader_config::set_TIME_STEP(60000);
  kg::recapture_settings();
}

inline std::unique_ptr<kg::FutuGateway> make_gateway(const futu::ClientSettings& settings,
                                                     std::vector<kt::SecurityPtr> securities = {
                                                         tencent(), alibaba()}) {
  return std::make_unique<kg::FutuGateway>(std::move(securities), "reliability", std::nullopt,
                                           std::nullopt, kt::gateways::BaseFees::model(),
                                           kt::Options{}, futu::tcp_connector(settings));
}

inline futu::OpenTradeContext& trade_client(kg::FutuGateway& gw) {
  return dynamic_cast<futu::OpenTradeContext&>(*gw.trd_ctx);
}

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The deal IDs of the daemon's fills of an account, oldest first (of one order when given).
inline std::vector<std::string> daemon_deals(opend_sim::Broker& b, futu::TrdEnv env,
                                             const std::string& order_id = {}) {
  std::vector<std::string> out;
  const auto fills = b.deal_list_query(futu::TradeKind::SECURITIES, env);
  if (!fills.ok()) return out;
  for (std::size_t r = 0; r < fills.data.rows(); ++r)
    if (order_id.empty() || fills.data.at(r, "order_id").as_text("order_id") == order_id)
      out.push_back(fills.data.at(r, "deal_id").as_text("deal_id"));
  return out;
}

// The status of an order at the daemon ("FILLED_ALL", ...; empty for an unknown one).
inline std::string daemon_order_status(opend_sim::Broker& b, futu::TrdEnv env,
                                       const std::string& order_id) {
  const auto orders = b.order_list_query(futu::TradeKind::SECURITIES, env);
  if (!orders.ok()) return {};
  for (std::size_t r = 0; r < orders.data.rows(); ++r)
    if (orders.data.at(r, "order_id").as_text("order_id") == order_id)
      return orders.data.at(r, "order_status").as_text("order_status");
  return {};
}

inline kt::OrderPtr order(kt::SecurityPtr s, double price, double lots, kt::OrderType type,
                          kt::Direction d = kt::Direction::LONG) {
  return std::make_shared<kt::Order>(std::move(s), price, lots, d, type);
}

}  // namespace reliability
