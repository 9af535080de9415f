// A scriptable stand-in for the daemon on a loopback port: it accepts connections, answers the
// handshake (or refuses it, or stays silent), and hands every request to the test's script, which
// may answer, hold the answer, send pushes or raw bytes, or drop the connection.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "futu/columns.hpp"
#include "futu/result_table.hpp"
#include "futu/wire/codec.hpp"

namespace client_test {

// Serves the client protocol over real loopback sockets, with one thread accepting and one reader
// thread per connection. A reader takes the first frame as the handshake, then records each
// request and either answers it as a keepalive or passes it to the script. Tests may send, drop or
// wait from their own threads meanwhile, so writes, the recorded requests and the connection lists
// are guarded by mutexes. Destroying the daemon ends its connections and joins its threads.
class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  ~FakeConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;

  void send_raw(const std::string& bytes) {
    // Held for the whole buffer, so frames sent at once by the script and by a test thread never
    // interleave, even when the kernel takes a frame in several parts.
    std::lock_guard lock(write_mu_);
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the test process. The rest of the bytes is then given up silently.
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void send(const futu::wire::Frame& frame) { send_raw(futu::wire::encode_frame(frame)); }
  void answer(futu::wire::Response response) { send(futu::wire::frame_of(std::move(response))); }
  void push(futu::PushKind kind, std::uint64_t seq, std::string body) {
    send(futu::wire::frame_of(futu::wire::make_push(kind, seq, std::move(body))));
  }
  // Ends the connection (the client sees end of stream).
  void drop() { ::shutdown(fd_, SHUT_RDWR); }

  std::vector<futu::wire::Request> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  futu::wire::Hello hello() const {
    std::lock_guard lock(mu_);
    return hello_;
  }
  // Waits (generously) until the count of requests received reaches n.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // Returns false when the limit passes first. Keepalives count too, since they are recorded
    // like other requests.
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

 private:
  friend class FakeDaemon;
  int fd_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<futu::wire::Request> received_;
  futu::wire::Hello hello_;
};

enum class HelloMode { ACCEPT, REFUSE, SILENT };

class FakeDaemon {
 public:
  using Script = std::function<void(FakeConn&, const futu::wire::Request&)>;

  struct Options {
    HelloMode mode = HelloMode::ACCEPT;
    std::uint32_t keepalive_ms = 0;    // announced in the handshake answer
    bool answer_keepalives = true;     // as the daemon does
    std::uint64_t last_trade_seq = 0;  // announced in the handshake answer
    // Answer to a resuming handshake: a gap, the pushes following being those after
    // `replay_after_seq`, told by `resume_notice` (no gap when the notice is empty).
    std::string resume_notice{};
    std::uint64_t replay_after_seq = 0;
  };

  explicit FakeDaemon(Script script = {}) : FakeDaemon(std::move(script), Options{}) {}
  FakeDaemon(Script script, Options options) : script_(std::move(script)), opt_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below for port().
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body, when the mutex and lists declared after acceptor_ already
    // exist.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    // The acceptor is joined first, so no connection or reader can be added afterwards. Dropping
    // the connections then wakes readers blocked in recv. They are joined without mu_, because a
    // reader may still need that lock to record its handshake.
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

  // The n-th accepted connection (from 0), once its handshake has been read.
  std::shared_ptr<FakeConn> connection(std::size_t n = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // Needs n + 1 greeted connections: n = 1 waits for the second. Entries stand in the order
    // their handshakes were handled, and null is returned when the limit passes.
    if (!cv_.wait_for(lock, limit, [&] { return greeted_.size() > n; })) return nullptr;
    return greeted_[n];
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the loop takes to notice stop_ when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<FakeConn>(fd);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      // The captured pointer keeps the connection, and so its descriptor, alive for as long as the
      // reader runs.
      readers_.emplace_back([this, conn] { read_loop(*conn, conn); });
    }
  }

  void read_loop(FakeConn& c, const std::shared_ptr<FakeConn>& keep) {
    futu::wire::FrameDecoder decoder;
    bool greeted = false;
    std::string buf(65536, '\0');
    while (true) {
      const ssize_t n = ::recv(c.fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      // The result is acted on only after the loop below has handled the frames the decoder
      // yields.
      bool ok = decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      futu::wire::Frame f;
      while (decoder.next(f) == futu::wire::FrameDecoder::Next::FRAME) {
        if (!greeted) {
          greeted = true;
          {
            // Stored before the connection enters greeted_, so a test that got it from
            // connection() can read hello() at once.
            std::lock_guard lock(c.mu_);
            c.hello_ = f.hello();
          }
          if (opt_.mode == HelloMode::ACCEPT) {
            auto ack = futu::wire::make_hello_ack(7, opt_.keepalive_ms, opt_.last_trade_seq);
            if (f.hello().resume()) {
              auto* a = ack.mutable_hello_ack();
              // Without a notice the client's own position is echoed: resuming after 5 gives 5 and
              // no gap. With a notice and replay_after_seq 9, the answer carries 9, the gap flag
              // and the notice.
              a->set_replay_after_seq(f.hello().resume_after_seq());
              if (!opt_.resume_notice.empty()) {
                a->set_resume_gap(true);
                a->set_replay_after_seq(opt_.replay_after_seq);
                a->set_resume_notice(opt_.resume_notice);
              }
            }
            c.send(ack);
          } else if (opt_.mode == HelloMode::REFUSE)
            c.send(futu::wire::make_hello_refusal("context kind not served here"));
          // Reached in all three modes, so connection() also returns refused and silent
          // connections. Coming after the answer is sent, it ensures that pushes a test sends
          // through connection() follow that answer.
          std::lock_guard lock(mu_);
          greeted_.push_back(keep);
          cv_.notify_all();
          continue;
        }
        if (!f.has_request()) continue;
        {
          std::lock_guard lock(c.mu_);
          // Recorded before any answer or script call, so wait_received can return while the
          // script is still running.
          c.received_.push_back(f.request());
          c.cv_.notify_all();
        }
        if (f.request().has_keepalive()) {
          if (opt_.answer_keepalives)
            c.answer(futu::wire::make_response(f.request().serial(), futu::ResultTable{}));
        } else if (script_) {
          // Runs on this connection's reader thread with no lock held, so the script may send,
          // drop or call received(). Further requests on the connection wait until it returns.
          script_(c, f.request());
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
};

// A one-row table holding every column of the list, each cell of its column's kind.
template <class Columns>
futu::ResultTable table_of(const Columns& columns, const std::string& text = "x") {
  std::vector<std::string> names;
  std::vector<futu::Value> row;
  for (const auto& c : columns) {
    names.emplace_back(c.name);
    switch (c.kind) {
      case futu::CellKind::BOOL:
        row.emplace_back(false);
        break;
      case futu::CellKind::INT:
        row.emplace_back(1);
        break;
      case futu::CellKind::FLOAT:
      // A column that takes a number or text gets the number, so the text argument reaches TEXT
      // columns only.
      case futu::CellKind::NUMBER_OR_TEXT:
        row.emplace_back(1.5);
        break;
      case futu::CellKind::TEXT:
        row.emplace_back(text);
        break;
    }
  }
  futu::ResultTable t(std::move(names));
  t.add_row(std::move(row));
  return t;
}

}  // namespace client_test
