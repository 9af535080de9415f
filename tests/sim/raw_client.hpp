// A blocking test client speaking raw frames of the broker's protocol to the daemon, for the
// socket-level tests: requests as generated messages behind the 44-byte header, answers matched by
// serial number, pushes by protocol ID.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend/qot_common.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/trd_common.pb.h"
#include "opend/trd_get_acc_list.pb.h"

namespace sim_test {

namespace opend = futu::opend;
namespace pb = futu::pb;
using namespace std::chrono_literals;

// How long a wait for something that must come may take: a bound that holds on two busy cores
// (checks that something does not come pass bounds of their own).
inline constexpr std::chrono::milliseconds kWait = 30s;
using opend::ProtoId;

// One frame as received.
struct RawFrame {
  std::uint32_t proto_id = 0;
  std::uint32_t serial = 0;
  std::string body;
  bool is(ProtoId id) const { return proto_id == opend::to_u32(id); }
};

// The body parsed as M (absent when it does not parse).
template <class M>
std::optional<M> parse(const std::string& body) {
  M m;
  if (!m.ParseFromString(body)) return std::nullopt;
  return m;
}

// {market, code} of a prefixed code as the wire has it: "HK." 1, "US." 11, "CC." kCryptoMarket.
inline pb::qot_common::Security security(std::string_view prefixed) {
  pb::qot_common::Security s;
  const auto dot = prefixed.find('.');
  const std::string_view p = prefixed.substr(0, dot);
  s.set_market(p == "HK" ? 1 : p == "US" ? 11 : p == "CC" ? opend::kCryptoMarket : 0);
  s.set_code(std::string(prefixed.substr(dot + 1)));
  return s;
}

// SubType values of the wire.
inline constexpr std::int32_t kSubBasic = 1, kSubOrderBook = 2, kSubKlDay = 6, kSubKl1Min = 11;

// A Qot_Sub request subscribing (and registering the pushes of) codes x sub-types.
inline pb::qot_sub::Request sub_request(const std::vector<std::string>& codes,
                                        const std::vector<std::int32_t>& types, bool push = true,
                                        std::optional<bool> first_push = std::nullopt) {
  pb::qot_sub::Request r;
  auto* c = r.mutable_c2s();
  for (const auto& code : codes) *c->add_securitylist() = security(code);
  for (auto t : types) c->add_subtypelist(t);
  c->set_issuborunsub(true);
  c->set_isregorunregpush(push);
  if (first_push) c->set_isfirstpush(*first_push);
  return r;
}

// A blocking client speaking raw frames.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Sends `msg` as the body of a request of `id` with the given serial number.
  template <class M>
  void send_with_serial(ProtoId id, std::uint32_t serial, const M& msg) {
    std::string frame;
    opend::append_frame(frame, id, serial, msg.SerializePartialAsString());
    send_raw(frame);
  }
  // The same with the connection's next serial number (from 1); returns it.
  template <class M>
  std::uint32_t send(ProtoId id, const M& msg) {
    const std::uint32_t serial = next_serial_++;
    send_with_serial(id, serial, msg);
    return serial;
  }
  std::uint32_t next_serial() const { return next_serial_; }

  // The next frame, or none at the end of the stream, after a faulty frame, or after the timeout.
  std::optional<RawFrame> next(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!ready_.empty()) {
        RawFrame f = std::move(ready_.front());
        ready_.pop_front();
        return f;
      }
      if (eof_ || reader_.failed()) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                   [&](const opend::FrameView& v) {
                     ready_.push_back({v.proto_id, v.serial, std::string(v.body)});
                   });
    }
  }

  // Frames until one satisfies `want` (others are skipped).
  std::optional<RawFrame> wait_for(const std::function<bool(const RawFrame&)>& want,
                                   std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (want(*f)) return f;
    }
    return std::nullopt;
  }

  // The next push of protocol `id` parsed as Rsp.
  template <class Rsp>
  std::optional<Rsp> push(ProtoId id, std::chrono::milliseconds timeout = kWait) {
    auto f = wait_for(
        [&](const RawFrame& x) { return x.is(id) && x.serial == opend::kPushSerialNo; }, timeout);
    if (!f) return std::nullopt;
    return parse<Rsp>(f->body);
  }

  // The answer with this serial number (pushes, whose serial number is kPushSerialNo, and other
  // answers before it are skipped), parsed as Rsp.
  template <class Rsp>
  std::optional<Rsp> answer(std::uint32_t serial, std::chrono::milliseconds timeout = kWait) {
    if (serial == opend::kPushSerialNo) return std::nullopt;
    auto f = wait_for([&](const RawFrame& x) { return x.serial == serial; }, timeout);
    if (!f) return std::nullopt;
    return parse<Rsp>(f->body);
  }

  // A request and its answer.
  template <class Rsp, class Req>
  std::optional<Rsp> call(ProtoId id, const Req& req) {
    return answer<Rsp>(send(id, req));
  }

  // InitConnect; the answer's connection ID and user are kept. False when it was refused.
  bool init() {
    pb::init_connect::Request r;
    r.mutable_c2s()->set_clientver(opend::kClientVersion);
    r.mutable_c2s()->set_clientid("sim-test");
    r.mutable_c2s()->set_recvnotify(false);
    r.mutable_c2s()->set_packetencalgo(opend::kPacketEncAlgoNone);
    auto a = call<pb::init_connect::Response>(ProtoId::InitConnect, r);
    if (!a || a->rettype() != 0) return false;
    init_ = a->s2c();
    return true;
  }
  const pb::init_connect::S2C& init_answer() const { return init_; }
  std::uint64_t conn_id() const { return init_.connid(); }
  std::uint64_t user_id() const { return init_.loginuserid(); }

  // The account list (after init()).
  std::vector<pb::trd_common::TrdAcc> accounts() {
    pb::trd_get_acc_list::Request r;
    r.mutable_c2s()->set_userid(user_id());
    auto a = call<pb::trd_get_acc_list::Response>(ProtoId::Trd_GetAccList, r);
    if (!a || a->rettype() != 0) return {};
    return {a->s2c().acclist().begin(), a->s2c().acclist().end()};
  }

  // Sends a KeepAlive and waits for its answer.
  bool keepalive(std::chrono::milliseconds timeout = kWait) {
    pb::keep_alive::Request r;
    r.mutable_c2s()->set_time(1);
    auto a = answer<pb::keep_alive::Response>(send(ProtoId::KeepAlive, r), timeout);
    return a && a->rettype() == 0;
  }

  // Whether the daemon closed the connection (end of stream within the timeout). Frames before
  // the end are dropped; after a faulty frame the bytes are read and dropped.
  bool closed_by_peer(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      ready_.clear();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      if (!reader_.failed())
        reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                     [](const opend::FrameView&) {});
    }
    return eof_;
  }

  bool eof() const { return eof_; }
  const opend::FrameReader& reader() const { return reader_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::uint32_t next_serial_ = opend::kFirstSerialNo;
  opend::FrameReader reader_;
  std::deque<RawFrame> ready_;
  pb::init_connect::S2C init_;
};

// The header of an account's trade requests.
inline pb::trd_common::TrdHeader header_of(const pb::trd_common::TrdAcc& acc) {
  pb::trd_common::TrdHeader h;
  h.set_trdenv(acc.trdenv());
  h.set_accid(acc.accid());
  h.set_trdmarket(acc.trdmarketauthlist_size() > 0 ? acc.trdmarketauthlist(0) : 0);
  return h;
}

// The account of a market (TrdMarket value) in an environment (TrdEnv value) of a list.
inline std::optional<pb::trd_common::TrdAcc> account_in(
    const std::vector<pb::trd_common::TrdAcc>& list, std::int32_t trd_market, std::int32_t env) {
  for (const auto& a : list)
    if (a.trdenv() == env && a.trdmarketauthlist_size() > 0 && a.trdmarketauthlist(0) == trd_market)
      return a;
  return std::nullopt;
}

}  // namespace sim_test
