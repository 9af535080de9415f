// The daemon's reading of every request it serves, through its socket: each input is a sequence
// of requests (daemon_input.hpp) sent one at a time on one connection to a daemon started for the
// input. Whatever the bodies, the daemon answers every request with one frame of its protocol and
// serial number that keeps the connection open: a success the client's decoder of that protocol
// reads, or a refusal with a message. It never crashes, hangs or cuts the connection.
//
// The placement and modification records' packetID.connID is taken relative to the connection's
// (0: the connection's own), so that seeds written before the connection existed reach past the
// daemon's replay check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "daemon_input.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "opend_sim/daemon.hpp"

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using korvel_fuzz::ProtoId;

// A bound on waiting for an answer that must come (two busy cores, a sanitizer build).
constexpr int kAnswerWaitMs = 30'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "daemon fuzz: %s\n", what.c_str());
  std::abort();
}

// KORVEL_FUZZ_VERBOSE=1: each request's outcome on standard error (to see what a seed reaches).
bool verbose() {
  static const bool on = std::getenv("KORVEL_FUZZ_VERBOSE") != nullptr;
  return on;
}

opend_sim::Config config() {
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.place_limit = {};
  cfg.modify_limit = {};
  cfg.push_interval_ms = 3'600'000;  // the market holds still: the input decides what happens
  cfg.io_busy_poll_us = 0;
  return cfg;
}

struct Frame {
  std::uint32_t proto_id = 0;
  std::uint32_t serial = 0;
  std::string body;
};

class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail("cannot connect to the daemon");
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) fail("the daemon closed the connection while a request was sent");
      off += static_cast<std::size_t>(n);
    }
  }

  // The next frame that is not a push (pushes carry kPushSerialNo; a request's serial number is
  // above it, and its answer carries it even when the request names a push's protocol).
  Frame answer(std::string_view request) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
      while (!ready_.empty()) {
        Frame f = std::move(ready_.front());
        ready_.pop_front();
        if (f.serial != opend::kPushSerialNo) return f;
      }
      if (reader_.failed()) fail("unreadable frames from the daemon: " + reader_.error());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) fail("no answer to " + std::string(request));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        fail("the daemon closed the connection instead of answering " + std::string(request));
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                   [&](const opend::FrameView& v) {
                     ready_.push_back({v.proto_id, v.serial, std::string(v.body)});
                   });
    }
  }

 private:
  int fd_;
  opend::FrameReader reader_;
  std::deque<Frame> ready_;
};

// The client's reading of a successful answer of `id`: its failure, or empty.
std::string client_reading(ProtoId id, const std::string& body) {
  auto table = [](const futu::RetTable& t) { return t.ok() ? std::string() : t.msg; };
  auto answer = [](const auto& a) { return a.ok() ? std::string() : a.msg; };
  switch (id) {
    case ProtoId::InitConnect:
      return answer(opend::decode_init_connect_answer(body));
    case ProtoId::GetGlobalState:
      return answer(opend::decode_global_state_answer(body));
    case ProtoId::KeepAlive:
      return answer(opend::decode_keep_alive_answer(body));
    case ProtoId::Qot_GetBasicQot:
      return table(opend::decode_basic_qot_answer(body));
    case ProtoId::Qot_GetOrderBook:
      return answer(opend::decode_order_book_answer(body));
    case ProtoId::Qot_GetKL:
      return table(opend::decode_cur_kline_answer(body));
    case ProtoId::Qot_RequestHistoryKL:
      return answer(opend::decode_history_kline_answer(body));
    case ProtoId::Qot_GetCapitalDistribution:
      return table(opend::decode_capital_distribution_answer(body));
    case ProtoId::Qot_GetStaticInfo:
      return table(opend::decode_static_info_answer(body));
    case ProtoId::Trd_GetAccList:
      return answer(opend::decode_acc_list_answer(body));
    case ProtoId::Trd_GetFunds:
      return table(opend::decode_funds_answer(body));
    case ProtoId::Trd_GetPositionList:
      return table(opend::decode_position_list_answer(body));
    case ProtoId::Trd_GetOrderList:
      return table(opend::decode_order_list_answer(body));
    case ProtoId::Trd_GetOrderFillList:
      return table(opend::decode_fill_list_answer(body));
    case ProtoId::Trd_PlaceOrder:
      return answer(opend::decode_place_order_answer(body));
    case ProtoId::Trd_ModifyOrder:
      return answer(opend::decode_modify_order_answer(body));
    default:
      return answer(opend::decode_ret_msg(body, opend::proto_name(id)));
  }
}

// A placement's or modification's body with its packetID's connID made relative to `conn_id`
// (unchanged when it does not parse).
template <class Request>
std::string with_conn_id(std::string_view body, std::uint64_t conn_id) {
  Request r;
  if (!r.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) || !r.has_c2s())
    return std::string(body);
  auto* p = r.mutable_c2s()->mutable_packetid();
  p->set_connid(p->connid() + conn_id);
  return r.SerializePartialAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  opend_sim::Daemon daemon(config());
  daemon.start();
  {
    Connection c(daemon.port());
    std::uint64_t conn_id = 0;
    std::uint32_t serial = opend::kFirstSerialNo;
    for (std::size_t n = 0; rest.size() >= 3 && n < korvel_fuzz::kMaxDaemonRecords; ++n) {
      const auto kind = korvel_fuzz::kDaemonKinds[static_cast<std::uint8_t>(rest[0]) %
                                                  korvel_fuzz::kDaemonKinds.size()];
      const std::size_t len = static_cast<std::uint8_t>(rest[1]) |
                              (std::size_t{static_cast<std::uint8_t>(rest[2])} << 8);
      std::string body(rest.substr(3, len));
      rest.remove_prefix(std::min(rest.size(), 3 + len));
      if (kind == ProtoId::Trd_PlaceOrder)
        body = with_conn_id<pb::trd_place_order::Request>(body, conn_id);
      else if (kind == ProtoId::Trd_ModifyOrder)
        body = with_conn_id<pb::trd_modify_order::Request>(body, conn_id);

      const std::string name(opend::proto_name(kind));
      std::string frame;
      opend::append_frame(frame, kind, serial, body);
      c.send(frame);
      const Frame a = c.answer(name);
      if (a.proto_id != opend::to_u32(kind) || a.serial != serial)
        fail(name + " (serial " + std::to_string(serial) + ") answered as " +
             std::string(opend::proto_name(a.proto_id)) + " (serial " + std::to_string(a.serial) +
             ")");
      const auto head = opend::decode_response_head(a.body, name);
      if (!head) fail("unreadable answer: " + head.error());
      if (verbose())
        std::fprintf(stderr, "  %s: %s\n", name.c_str(),
                     head->ret_type == 0 ? "answered" : ("refused: " + head->ret_msg).c_str());
      if (head->ret_type != pb::common::RetType_Succeed) {
        if (head->ret_msg.empty()) fail(name + " refused without a message");
      } else if (const std::string why = client_reading(kind, a.body); !why.empty()) {
        fail(name + ": a success the client cannot read: " + why);
      } else if (kind == ProtoId::InitConnect) {
        conn_id = opend::decode_init_connect_answer(a.body).s2c.connid();
      }
      ++serial;
    }
  }
  daemon.stop();
  return 0;
}
