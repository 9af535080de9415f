// A blocking test client speaking raw frames to the daemon, for the socket-level tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "futu/wire/codec.hpp"

namespace sim_test {

namespace wire = futu::wire;
using namespace std::chrono_literals;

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
  void send(const wire::Frame& f) { send_raw(wire::encode_frame(f)); }

  wire::Request request(std::uint64_t serial) {
    wire::Request r;
    r.set_serial(serial);
    return r;
  }
  void send(wire::Request r) { send(wire::frame_of(std::move(r))); }

  // The next frame, or none at the end of the stream or after the timeout.
  std::optional<wire::Frame> next(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      wire::Frame f;
      auto st = dec_.next(f);
      if (st == wire::FrameDecoder::Next::FRAME) return f;
      if (st == wire::FrameDecoder::Next::ERROR) return std::nullopt;
      if (eof_) return std::nullopt;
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
      dec_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // Frames until one satisfies `want` (others are skipped).
  std::optional<wire::Frame> wait_for(const std::function<bool(const wire::Frame&)>& want,
                                      std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (want(*f)) return f;
    }
    return std::nullopt;
  }

  std::optional<wire::Response> answer(std::uint64_t serial) {
    auto f = wait_for(
        [&](const wire::Frame& x) { return x.has_response() && x.response().serial() == serial; });
    if (!f) return std::nullopt;
    return f->response();
  }

  // Whether the daemon closed the connection (end of stream within the timeout). Frames before
  // the end are skipped; after a decoder error the bytes are read and dropped.
  bool closed_by_peer(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      if (!dec_.failed()) {
        (void)next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!dec_.failed()) continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) eof_ = true;
    }
    return eof_;
  }

  bool handshake(wire::ContextKind kind) {
    send(wire::make_hello(kind, "server_test"));
    auto f = next();
    return f && f->has_hello_ack() && f->hello_ack().ret() == 0;
  }

  // A handshake asking to resume after `after_seq`; the HelloAck, or none.
  std::optional<wire::HelloAck> resume(wire::ContextKind kind, std::uint64_t after_seq) {
    wire::Frame hello = wire::make_hello(kind, "server_test");
    hello.mutable_hello()->set_resume(true);
    hello.mutable_hello()->set_resume_after_seq(after_seq);
    send(hello);
    auto f = next();
    if (!f || !f->has_hello_ack()) return std::nullopt;
    return f->hello_ack();
  }

  // Sends a keepalive with this serial and waits for its answer.
  bool keepalive(std::uint64_t serial, std::chrono::milliseconds timeout = 5000ms) {
    auto r = request(serial);
    r.mutable_keepalive();
    send(std::move(r));
    auto f = wait_for(
        [&](const wire::Frame& x) { return x.has_response() && x.response().serial() == serial; },
        timeout);
    return f.has_value();
  }

  bool eof() const { return eof_; }
  const wire::FrameDecoder& decoder() const { return dec_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  wire::FrameDecoder dec_;
};

}  // namespace sim_test
