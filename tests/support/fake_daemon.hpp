// A scriptable stand-in for the daemon on a loopback port, speaking the broker's OpenD protocol:
// it accepts connections, answers InitConnect (or refuses it, asks for encryption, stays silent),
// KeepAlive, the account list, the trade push subscription and the order and fill lists, and
// hands every other request to the test's script, which may answer, hold the answer, send pushes or
// raw bytes, or drop the connection. The order and fill lists (per environment) are the test's to
// fill, so that reconciliation can be scripted.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend/trd_common.pb.h"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"

namespace client_test {

using futu::opend::ProtoId;

// One frame the fake received.
struct Frame {
  std::uint32_t proto_id = 0;
  std::uint32_t serial = 0;
  std::string body;
  bool is(ProtoId p) const { return proto_id == futu::opend::to_u32(p); }
  // The request's C2S, parsed as the protocol's Request message.
  template <class Request>
  Request as() const {
    Request r;
    r.ParsePartialFromString(body);
    return r;
  }
};

// A Response of any protocol: retType, retMsg and the S2C set by `fill`.
template <class Response>
std::string response_bytes(int ret_type = 0, const std::string& ret_msg = {},
                           const std::function<void(Response&)>& fill = {}) {
  Response r;
  r.set_rettype(ret_type);
  if (!ret_msg.empty()) r.set_retmsg(ret_msg);
  if (fill) fill(r);
  return r.SerializePartialAsString();
}

class FakeConn {
 public:
  explicit FakeConn(int fd, std::uint64_t conn_id) : fd_(fd), conn_id_(conn_id) {}
  ~FakeConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  void send_raw(const std::string& bytes) {
    std::lock_guard lock(write_mu_);
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void send_frame(std::uint32_t proto_id, std::uint32_t serial, const std::string& body) {
    std::string out;
    futu::opend::append_frame(out, proto_id, serial, body);
    send_raw(out);
  }
  // The answer to a request (its protocol and serial) with this Response body.
  void answer(const Frame& request, const std::string& response) {
    send_frame(request.proto_id, request.serial, response);
  }
  void push(ProtoId proto, const std::string& response) {
    send_frame(futu::opend::to_u32(proto), futu::opend::kPushSerialNo, response);
  }
  // Ends the connection (the client sees end of stream).
  void drop() { ::shutdown(fd_, SHUT_RDWR); }

  std::uint64_t conn_id() const { return conn_id_; }
  // Every frame received after InitConnect, in order.
  std::vector<Frame> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Those of one protocol.
  std::vector<Frame> received(ProtoId p) const {
    std::vector<Frame> out;
    for (auto& f : received())
      if (f.is(p)) out.push_back(f);
    return out;
  }
  futu::pb::init_connect::C2S hello() const {
    std::lock_guard lock(mu_);
    return hello_;
  }
  // Waits (generously) until n frames of the protocol (any, when none is named) have come.
  bool wait_received(std::size_t n, std::optional<ProtoId> p = std::nullopt,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(
                 std::count_if(received_.begin(), received_.end(),
                               [&](const Frame& f) { return !p || f.is(*p); })) >= n;
    });
  }

 private:
  friend class FakeDaemon;
  int fd_;
  std::uint64_t conn_id_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> received_;
  futu::pb::init_connect::C2S hello_;
  int lists_answered_ = 0;  // (its reader thread)
};

enum class HelloMode { ACCEPT, REFUSE, SILENT, ASK_ENCRYPTION, CIPHERTEXT };

// An account of the fake's list.
struct Account {
  std::int32_t env;  // Trd_Common.TrdEnv
  std::uint64_t id;
  std::int32_t market;  // Trd_Common.TrdMarket
};

// One real and one paper account for each kind of trade connection.
inline std::vector<Account> standard_accounts() {
  return {{1, 281, 1},
          {0, 181, 1},
          {1, 285, 5},
          {0, 185, 5},
          {1, 291, futu::opend::kCryptoMarket},
          {0, 191, futu::opend::kCryptoMarket}};
}

class FakeDaemon {
 public:
  using Script = std::function<void(FakeConn&, const Frame&)>;

  struct Options {
    HelloMode mode = HelloMode::ACCEPT;
    std::string refusal = "this daemon serves no such client";
    std::int32_t keepalive_s = 10;  // announced in the InitConnect answer
    bool answer_keepalives = true;  // as the daemon does
    std::uint64_t user_id = 4242;
    std::vector<Account> accounts = standard_accounts();
    // Order and fill list requests answered per connection (those of the handshake first); the
    // later ones go to the script. Negative: all.
    int lists_answered = -1;
  };

  explicit FakeDaemon(Script script = {}) : FakeDaemon(std::move(script), Options{}) {}
  FakeDaemon(Script script, Options options) : script_(std::move(script)), opt_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->drop();
    }
    for (auto& t : readers_) t.join();
    ::close(listen_fd_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  int port() const { return port_; }

  // The n-th accepted connection (from 0), once its InitConnect has been read.
  std::shared_ptr<FakeConn> connection(std::size_t n = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return greeted_.size() > n; })) return nullptr;
    return greeted_[n];
  }

  // The daemon's orders and fills (the latest state of each order by ID, fills in order), as its
  // lists answer them. An order added again replaces the one of its ID.
  void put_order(std::int32_t env, const futu::pb::trd_common::Order& o) {
    std::lock_guard lock(mu_);
    auto& list = orders_[env];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& x) { return x.orderid() == o.orderid(); });
    if (it != list.end())
      *it = o;
    else
      list.push_back(o);
  }
  void put_fill(std::int32_t env, const futu::pb::trd_common::OrderFill& f) {
    std::lock_guard lock(mu_);
    fills_[env].push_back(f);
  }
  // A refusal for the lists from now on (empty: answer them).
  void refuse_lists(std::string msg) {
    std::lock_guard lock(mu_);
    list_refusal_ = std::move(msg);
  }

  // Answers the account list, the push subscription and the order and fill lists; false for
  // any other request.
 private:
  bool answer_standard(FakeConn& c, const Frame& f) {
    namespace pb = futu::pb;
    if (f.is(ProtoId::Trd_GetAccList)) {
      const auto req = f.as<pb::trd_get_acc_list::Request>();
      if (req.c2s().userid() != opt_.user_id) {
        c.answer(f, response_bytes<pb::trd_get_acc_list::Response>(-1, "unknown user"));
        return true;
      }
      c.answer(f, response_bytes<pb::trd_get_acc_list::Response>(
                      0, {}, [&](pb::trd_get_acc_list::Response& r) {
                        auto* s2c = r.mutable_s2c();
                        for (const auto& a : opt_.accounts) {
                          auto* acc = s2c->add_acclist();
                          acc->set_trdenv(a.env);
                          acc->set_accid(a.id);
                          acc->add_trdmarketauthlist(a.market);
                        }
                      }));
      return true;
    }
    if (f.is(ProtoId::Trd_SubAccPush)) {
      c.answer(f, response_bytes<pb::trd_sub_acc_push::Response>(0, {},
                                                                 [](auto& r) { r.mutable_s2c(); }));
      return true;
    }
    if (f.is(ProtoId::Trd_GetOrderList) || f.is(ProtoId::Trd_GetOrderFillList)) {
      if (opt_.lists_answered >= 0 && c.lists_answered_++ >= opt_.lists_answered) return false;
      std::lock_guard lock(mu_);
      const bool orders = f.is(ProtoId::Trd_GetOrderList);
      if (!list_refusal_.empty()) {
        c.answer(f, orders
                        ? response_bytes<pb::trd_get_order_list::Response>(-1, list_refusal_)
                        : response_bytes<pb::trd_get_order_fill_list::Response>(-1, list_refusal_));
        return true;
      }
      if (orders) {
        const auto req = f.as<pb::trd_get_order_list::Request>();
        c.answer(f, response_bytes<pb::trd_get_order_list::Response>(0, {}, [&](auto& r) {
                   *r.mutable_s2c()->mutable_header() = req.c2s().header();
                   for (const auto& o : orders_[req.c2s().header().trdenv()])
                     *r.mutable_s2c()->add_orderlist() = o;
                 }));
      } else {
        const auto req = f.as<pb::trd_get_order_fill_list::Request>();
        c.answer(f, response_bytes<pb::trd_get_order_fill_list::Response>(0, {}, [&](auto& r) {
                   *r.mutable_s2c()->mutable_header() = req.c2s().header();
                   for (const auto& x : fills_[req.c2s().header().trdenv()])
                     *r.mutable_s2c()->add_orderfilllist() = x;
                 }));
      }
      return true;
    }
    return false;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      auto conn = std::make_shared<FakeConn>(fd, 7000 + conns_.size());
      conns_.push_back(conn);
      readers_.emplace_back([this, conn] { read_loop(*conn, conn); });
    }
  }

  void greet(FakeConn& c, const Frame& f) {
    namespace pb = futu::pb;
    switch (opt_.mode) {
      case HelloMode::ACCEPT:
        c.answer(f, response_bytes<pb::init_connect::Response>(0, {}, [&](auto& r) {
                   auto* s2c = r.mutable_s2c();
                   s2c->set_serverver(900);
                   s2c->set_loginuserid(opt_.user_id);
                   s2c->set_connid(c.conn_id());
                   s2c->set_connaeskey("0123456789abcdef");
                   s2c->set_keepaliveinterval(opt_.keepalive_s);
                 }));
        break;
      case HelloMode::REFUSE:
        c.answer(f, response_bytes<pb::init_connect::Response>(-1, opt_.refusal));
        break;
      case HelloMode::ASK_ENCRYPTION:
        c.answer(f, response_bytes<pb::init_connect::Response>(
                        -1, "the InitConnect request must be encrypted with the RSA key"));
        break;
      case HelloMode::CIPHERTEXT:
        c.answer(f, std::string("\x8f\x13\xa7\x02\xff\xee\x01\x99 ciphertext", 18));
        break;
      case HelloMode::SILENT:
        break;
    }
  }

  void read_loop(FakeConn& c, const std::shared_ptr<FakeConn>& keep) {
    futu::opend::FrameReader reader;
    bool greeted = false;
    std::string buf(65536, '\0');
    while (true) {
      const ssize_t n = ::recv(c.fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      std::vector<Frame> frames;
      const bool ok = reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                  [&](const futu::opend::FrameView& v) {
                                    frames.push_back({v.proto_id, v.serial, std::string(v.body)});
                                  });
      for (const Frame& f : frames) {
        if (!greeted) {
          greeted = true;
          {
            std::lock_guard lock(c.mu_);
            c.hello_ = f.as<futu::pb::init_connect::Request>().c2s();
          }
          greet(c, f);
          std::lock_guard lock(mu_);
          greeted_.push_back(keep);
          cv_.notify_all();
          continue;
        }
        {
          std::lock_guard lock(c.mu_);
          c.received_.push_back(f);
          c.cv_.notify_all();
        }
        if (f.is(ProtoId::KeepAlive)) {
          if (opt_.answer_keepalives)
            c.answer(f, response_bytes<futu::pb::keep_alive::Response>(
                            0, {}, [](auto& r) { r.mutable_s2c()->set_time(1); }));
        } else if (!answer_standard(c, f) && script_) {
          script_(c, f);
        }
      }
      if (!ok) return;
    }
  }

  Script script_;
  Options opt_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::shared_ptr<FakeConn>> greeted_;
  std::vector<std::thread> readers_;
  std::map<std::int32_t, std::vector<futu::pb::trd_common::Order>> orders_;
  std::map<std::int32_t, std::vector<futu::pb::trd_common::OrderFill>> fills_;
  std::string list_refusal_;
};

// An order as the daemon lists and pushes it.
inline futu::pb::trd_common::Order make_order(std::uint64_t id, const std::string& update_time,
                                              std::int32_t status = 5,  // Submitted
                                              const std::string& remark = {}, double fill_qty = 0) {
  futu::pb::trd_common::Order o;
  o.set_trdside(1);
  o.set_ordertype(1);
  o.set_orderstatus(status);
  o.set_orderid(id);
  o.set_orderidex("ex" + std::to_string(id));
  o.set_code("00700");
  o.set_name("TENCENT");
  o.set_qty(100);
  o.set_price(300);
  o.set_createtime("2026-01-05 09:30:00");
  o.set_updatetime(update_time);
  o.set_fillqty(fill_qty);
  o.set_fillavgprice(fill_qty > 0 ? 300 : 0);
  o.set_secmarket(1);
  if (!remark.empty()) o.set_remark(remark);
  return o;
}

inline futu::pb::trd_common::OrderFill make_fill(std::uint64_t id, std::uint64_t order_id,
                                                 const std::string& time) {
  futu::pb::trd_common::OrderFill f;
  f.set_trdside(1);
  f.set_fillid(id);
  f.set_fillidex("fx" + std::to_string(id));
  f.set_orderid(order_id);
  f.set_code("00700");
  f.set_name("TENCENT");
  f.set_qty(100);
  f.set_price(300);
  f.set_createtime(time);
  f.set_secmarket(1);
  f.set_status(0);
  return f;
}

inline futu::pb::trd_common::TrdHeader make_header(std::int32_t env, std::uint64_t acc,
                                                   std::int32_t market = 1) {
  futu::pb::trd_common::TrdHeader h;
  h.set_trdenv(env);
  h.set_accid(acc);
  h.set_trdmarket(market);
  return h;
}

// The push bodies of an order update and of a fill.
inline std::string order_push(const futu::pb::trd_common::Order& o, std::int32_t env = 1,
                              std::uint64_t acc = 281) {
  return response_bytes<futu::pb::trd_update_order::Response>(0, {}, [&](auto& r) {
    *r.mutable_s2c()->mutable_header() = make_header(env, acc);
    *r.mutable_s2c()->mutable_order() = o;
  });
}
inline std::string fill_push(const futu::pb::trd_common::OrderFill& f, std::int32_t env = 1,
                             std::uint64_t acc = 281) {
  return response_bytes<futu::pb::trd_update_order_fill::Response>(0, {}, [&](auto& r) {
    *r.mutable_s2c()->mutable_header() = make_header(env, acc);
    *r.mutable_s2c()->mutable_orderfill() = f;
  });
}

}  // namespace client_test
