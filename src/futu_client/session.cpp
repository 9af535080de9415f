#include "session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// asio's scheduler, inlined at -O2 and above, trips -Wnull-dereference inside its own headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "futu/wire/codec.hpp"
#include "futu/wire/framing.hpp"

namespace futu::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 256 * 1024;
// How long the reader thread polls for the reading role while a caller holds it (take_back).
constexpr auto kReaderPatience = std::chrono::microseconds(100);

// One whole line on standard error (a single write, never interleaved with another line).
void report_line(const std::string& text) {
  std::string line = "futu client: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string errno_text(int err) {
  return lower_first(std::system_category().message(err));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a sub-millisecond remainder still waits.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000'000));
}

// Writes all bytes before the deadline. Returns what went wrong (empty: written); `written`
// counts the bytes that left.
std::string send_all(int fd, std::string_view bytes, Clock::time_point deadline,
                     std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = remaining_ms(deadline);
      if (wait == 0) return "timed out writing to the daemon";
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return errno_text(errno);
      continue;
    }
    return n < 0 ? errno_text(errno) : "the connection is closed";
  }
  return {};
}

std::optional<PushKind> push_kind_of(wire::PushKind k) {
  switch (k) {
    case wire::PUSH_QUOTE:
      return PushKind::QUOTE;
    case wire::PUSH_ORDER_BOOK:
      return PushKind::ORDER_BOOK;
    case wire::PUSH_ORDER:
      return PushKind::ORDER;
    case wire::PUSH_DEAL:
      return PushKind::DEAL;
    default:
      return std::nullopt;
  }
}

// The thread's name as tools (top, perf, gdb) show it; at most 15 characters.
void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

std::size_t slot_of(PushKind k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

std::string lower_first(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Session::Session(std::string host, int port, wire::ContextKind kind, const ClientSettings& settings)
    : host_(std::move(host)),
      port_(port),
      endpoint_(host_ + ":" + std::to_string(port)),
      kind_(kind),
      settings_(settings),
      decoder_(settings.max_frame_bytes),
      read_buf_(kReadChunk, '\0') {}

std::shared_ptr<Session> Session::open(const std::string& host, int port, wire::ContextKind kind,
                                       const ClientSettings& settings) {
  std::shared_ptr<Session> s(new Session(host, port, kind, settings));
  const int fd = s->connect_and_handshake(/*first=*/true);
  if (fd >= 0) {
    s->fd_.store(fd, std::memory_order_release);
    s->connected_.store(true, std::memory_order_release);
    s->reader_ = std::thread([raw = s.get()] { raw->reader_loop(); });
  }
  return s;
}

Session::~Session() {
  close();
  // Only reached from the dispatch thread when it held the last reference: it is finishing.
  if (dispatcher_.joinable()) {
    if (dispatcher_.get_id() == std::this_thread::get_id())
      dispatcher_.detach();
    else
      dispatcher_.join();
  }
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

int Session::connect_and_handshake(bool first_connection) {
  const auto deadline = Clock::now() + settings_.connect_timeout;
  int fd = -1;
  auto fail = [this, &fd](std::string why) {
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(state_mu_);
    if (!closing_.load()) error_ = std::move(why);
    return -1;
  };
  if (port_ <= 0 || port_ > 65535) return fail("invalid port " + std::to_string(port_));
  decoder_ = wire::FrameDecoder(settings_.max_frame_bytes);
  early_.clear();

  // Resolve and connect with asio, bounded by the deadline.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::ip::tcp::resolver resolver(io);
  asio::steady_timer timer(io);
  std::error_code result = asio::error::timed_out;
  bool done = false;
  bool timed_out = false;
  bool resolved = false;
  resolver.async_resolve(
      host_, std::to_string(port_),
      [&](const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
        if (ec) {
          result = ec;
          done = true;
          timer.cancel();
          return;
        }
        resolved = true;
        asio::async_connect(sock, results,
                            [&](const std::error_code& cec, const asio::ip::tcp::endpoint&) {
                              result = cec;
                              done = true;
                              timer.cancel();
                            });
      });
  timer.expires_at(deadline);
  timer.async_wait([&](const std::error_code& ec) {
    if (ec || done) return;
    timed_out = true;
    resolver.cancel();
    std::error_code ignored;
    sock.close(ignored);
  });
  // In slices, so that close() during a reconnection attempt is not held up.
  while (!io.stopped()) {
    io.run_for(std::chrono::milliseconds(50));
    if (closing_.load() && !done) {
      resolver.cancel();
      std::error_code ignored;
      sock.close(ignored);
    }
  }
  if (closing_.load()) return fail("the context is closed");
  const auto timeout_text =
      "connect timed out after " + std::to_string(settings_.connect_timeout.count()) + " ms";
  if (timed_out) return fail(timeout_text);
  if (result) {
    if (!resolved)
      return fail("cannot resolve host '" + host_ + "': " + lower_first(result.message()));
    return fail(lower_first(result.message()));
  }
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  fd = sock.release(ec);
  if (ec || fd < 0) {
    fd = -1;
    return fail(lower_first(ec.message()));
  }
  // Back to blocking mode: the reader blocks in recv; writes pass MSG_DONTWAIT and poll.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // Handshake: Hello, then the first frame must be HelloAck.
  // A reconnection resumes in its handshake: the daemon replays the trade pushes after our
  // highest number before any live one (and a quote connection gets fresh snapshots).
  wire::Frame hello = wire::make_hello(kind_, settings_.client_name);
  if (!first_connection) {
    hello.mutable_hello()->set_resume(true);
    if (kind_ != wire::QUOTE)
      hello.mutable_hello()->set_resume_after_seq(last_trade_seq_.load(std::memory_order_acquire));
  }
  std::size_t written = 0;
  if (auto err = send_all(fd, wire::encode_frame(hello), deadline, written); !err.empty())
    return fail(err == "timed out writing to the daemon" ? timeout_text : err);

  std::string buf(4096, '\0');
  while (early_.empty()) {
    const int wait = remaining_ms(deadline);
    if (wait == 0)
      return fail("no handshake answer within " +
                  std::to_string(settings_.connect_timeout.count()) + " ms");
    if (closing_.load()) return fail("the context is closed");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, std::min(wait, 50));
    if (r < 0 && errno != EINTR) return fail(errno_text(errno));
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return fail("the daemon closed the connection during the handshake");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
    const bool ok = decoder_.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)),
                                  [this](std::string_view pl) { early_.emplace_back(pl); });
    if (!ok && early_.empty())
      return fail("bad frame from the daemon during the handshake: " + decoder_.error());
  }
  auto first = wire::parse_frame(early_.front());
  early_.erase(early_.begin());
  if (!first) return fail("unreadable handshake answer: " + first.error());
  const wire::Frame& f = first.value();
  if (f.has_error()) return fail("the daemon refused the connection: " + f.error().msg());
  if (!f.has_hello_ack()) return fail("the daemon did not answer the handshake");
  const wire::HelloAck& ack = f.hello_ack();
  if (const wire::Status st = wire::check_hello_ack(ack); !st.ok()) return fail(st.error());
  if (decoder_.failed()) return fail("bad frame from the daemon: " + decoder_.error());

  // On the first connection the account's last number is where this client starts; after a
  // reconnection the client keeps its own and asks for what it missed.
  resume_gap_.clear();
  if (first_connection && kind_ != wire::QUOTE)
    last_trade_seq_.store(ack.last_trade_seq(), std::memory_order_release);
  if (!first_connection && kind_ != wire::QUOTE) {
    resume_after_ = hello.hello().resume_after_seq();
    if (ack.resume_gap()) {
      // Some pushes cannot be replayed: say which, and count on from where the replay starts.
      std::string notice;
      for (const char c : ack.resume_notice())
        notice += std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
      if (notice.empty())
        notice = "the daemon cannot replay every trade push after #" +
                 std::to_string(resume_after_) + "; it replays those after #" +
                 std::to_string(ack.replay_after_seq());
      resume_gap_ = std::move(notice);
      resume_after_ = ack.replay_after_seq();
      last_trade_seq_.store(ack.replay_after_seq(), std::memory_order_release);
    }
  }
  keepalive_ = settings_.keepalive_interval.count() > 0
                   ? settings_.keepalive_interval
                   : std::chrono::milliseconds(ack.keepalive_ms());
  last_recv_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return fd;
}

std::string Session::last_error() const {
  std::lock_guard lock(state_mu_);
  return error_;
}

void Session::remember_subscription(wire::Subscribe sub) {
  std::lock_guard lock(state_mu_);
  subscriptions_.push_back(std::move(sub));
}

// ---- Requests ---------------------------------------------------------------------------------

CallResult Session::call(wire::Request& request, std::string_view op, bool resend) {
  CallResult r;
  if (closing_.load(std::memory_order_acquire)) {
    r.error = std::string(op) + ": the context is closed";
    return r;
  }
  const std::uint64_t serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
  request.set_serial(serial);
  thread_local std::string out;
  out.clear();
  {
    thread_local wire::Frame frame;
    frame.mutable_request()->Swap(&request);
    const wire::Status st = wire::append_frame(out, frame);
    frame.mutable_request()->Swap(&request);
    if (!st.ok()) {
      r.error = std::string(op) + ": the request cannot be sent: " + st.error();
      return r;
    }
  }
  resend = resend && settings_.reconnect;
  auto pending = std::make_shared<Pending>();
  // Registered with its bytes at once: a loss from here on keeps it for the next connection.
  if (resend) pending->resend = out;
  {
    std::lock_guard lock(state_mu_);
    if (!connected_.load(std::memory_order_acquire)) {
      r.error = closing_ ? std::string(op) + ": the context is closed"
                         : "not connected to " + endpoint_ + ": " + error_;
      return r;
    }
    pending_.emplace(serial, pending);
  }
  auto forget = [&] {
    std::lock_guard lock(state_mu_);
    return pending_.erase(serial) > 0;
  };
  const auto deadline = Clock::now() + settings_.request_timeout;
  bool partial = false;
  if (auto err = write_bytes(out, deadline, partial); !err.empty() && !resend) {
    // (A request that is sent again waits for the next connection instead.)
    forget();
    r.state = partial ? CallResult::State::NO_ANSWER : CallResult::State::NOT_SENT;
    r.error = std::string(op) + ": cannot send to " + endpoint_ + ": " + err;
    return r;
  }

  const bool on_dispatcher = dispatch_id_.load() == std::this_thread::get_id();
  if (on_dispatcher) {
    // The reader must not wait for the dispatcher to make room while the dispatcher waits here.
    dispatcher_waiting_.store(true);
    { std::lock_guard lock(queue_mu_); }
    space_cv_.notify_all();
  }
  // Counted while it waits (a caller reading for others as well does not spin on the socket).
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  } waiting(waiting_callers_);
  if (!on_dispatcher) {
    // Read the answer off the socket ourselves when no one else reads it; otherwise poll for it
    // (or for the reading to come free) before sleeping.
    const auto spin_end = Clock::now() + settings_.spin_wait;
    while (!pending->ready.load(std::memory_order_acquire)) {
      if (settings_.callers_read && read_mu_.try_lock()) {
        std::unique_lock reading(read_mu_, std::adopt_lock);
        lead(*pending, deadline);
        break;
      }
      if (Clock::now() >= spin_end) break;
      std::this_thread::yield();
    }
  }
  std::unique_lock lock(pending->mu);
  bool answered = pending->cv.wait_until(lock, deadline, [&] { return pending->done; });
  if (!answered && !forget()) {
    // The reader took the entry: its answer (or the loss) is being delivered right now.
    pending->cv.wait(lock, [&] { return pending->done; });
    answered = true;
  }
  if (on_dispatcher) dispatcher_waiting_.store(false);
  r.state = CallResult::State::NO_ANSWER;
  if (!answered) {
    r.timed_out = true;
    r.error = "no answer to " + std::string(op) + " from " + endpoint_ + " within " +
              std::to_string(settings_.request_timeout.count()) + " ms";
    int losses = 0;
    {
      std::lock_guard slock(state_mu_);
      losses = pending->losses;
    }
    if (losses > 0)
      r.error +=
          " (the connection was lost before the answer; the request was sent again on "
          "reconnecting or the connection was not back in time)";
    return r;
  }
  if (pending->lost) {
    r.error = "connection to " + endpoint_ + " lost before the answer to " + std::string(op) +
              ": " + pending->lost_reason;
    return r;
  }
  r.state = CallResult::State::ANSWERED;
  r.response = std::move(pending->response);
  return r;
}

std::string Session::write_bytes(std::string_view bytes, Clock::time_point deadline,
                                 bool& partially_written) {
  partially_written = false;
  // A writer holding the lock leaves by its own deadline, so this wait is bounded too.
  std::unique_lock lock(write_mu_);
  if (!connected_.load(std::memory_order_acquire)) {
    if (closing_) return "the context is closed";
    return last_error();
  }
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  std::size_t written = 0;
  std::string err = send_all(fd_.load(std::memory_order_acquire), bytes, deadline, written);
  if (err.empty()) {
    last_send_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return err;
  }
  partially_written = written > 0;
  // Part of a frame may have left: the stream can no longer be trusted.
  lock.unlock();
  connection_lost(err, generation);
  return err;
}

void Session::send_keepalive() {
  wire::Frame frame;
  auto* req = frame.mutable_request();
  req->set_serial(next_serial_.fetch_add(1, std::memory_order_relaxed));
  req->mutable_keepalive()->set_time_ms(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  bool partial = false;
  write_bytes(wire::encode_frame(frame),
              Clock::now() + std::max(keepalive_, std::chrono::milliseconds(1)), partial);
}

void Session::fail_all_pending(const std::string& reason, bool keep_resendable) {
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> taken;
  {
    std::lock_guard lock(state_mu_);
    taken.swap(pending_);
    if (keep_resendable) {
      for (auto it = taken.begin(); it != taken.end();) {
        if (it->second->resend.empty()) {
          ++it;
          continue;
        }
        ++it->second->losses;
        pending_.insert(taken.extract(it++));
      }
    }
  }
  for (auto& [serial, p] : taken) {
    {
      std::lock_guard lock(p->mu);
      p->lost = true;
      p->lost_reason = reason;
      p->done = true;
      p->ready.store(true, std::memory_order_release);
    }
    p->cv.notify_all();
  }
}

void Session::connection_lost(const std::string& reason, std::uint64_t generation) {
  {
    std::lock_guard lock(state_mu_);
    // A loss seen late by a writer of an earlier connection is not this connection's.
    if (generation != generation_.load() || !connected_.load()) return;
    connected_.store(false, std::memory_order_release);
    error_ = reason;
    // Answers to what the lost connection carried will not come.
    restoring_.clear();
    recovery_tail_.clear();
  }
  const bool closing = closing_.load(std::memory_order_acquire);
  if (!closing)
    report_line("connection to " + endpoint_ + " lost: " + reason +
                (settings_.reconnect ? "; reconnecting" : ""));
  fail_all_pending(reason, settings_.reconnect && !closing);
  {
    std::lock_guard lock(fd_mu_);
    ::shutdown(fd_.load(), SHUT_RDWR);
  }
  // Wake a reader waiting for room in the push queue.
  { std::lock_guard lock(queue_mu_); }
  space_cv_.notify_all();
}

// ---- Reader -----------------------------------------------------------------------------------

bool Session::on_payload(std::string_view payload, PushBatch& batch) {
  // Answers and pushes are read as views into the payload: a push's body is copied once, into
  // its batch; an answer's table goes encoded to its caller, who decodes it on its own thread.
  auto decoded = wire::read_frame(payload);
  if (!decoded) {
    stop_reason_ = "unreadable frame from the daemon: " + decoded.error();
    return false;
  }
  const wire::FrameView& frame = decoded.value();
  switch (frame.body_case()) {
    case wire::Frame::kResponse: {
      const wire::FrameView::ResponseView& resp = frame.response();
      std::shared_ptr<Pending> p;
      {
        std::unique_lock lock(state_mu_);
        auto it = pending_.find(resp.serial);
        if (it == pending_.end()) {
          // An answer to what a reconnection sent, or a late one to a timed-out request.
          auto r = restoring_.find(resp.serial);
          if (r == restoring_.end()) return true;
          std::string failure;
          if (resp.ret != 0)
            failure = r->second + " on " + endpoint_ + " failed: " + std::string(resp.msg);
          else
            ++restored_ok_;
          restoring_.erase(r);
          std::string recovered;
          if (restoring_.empty()) recovered = recovery_line();
          lock.unlock();
          if (!failure.empty()) report_line(failure);
          if (!recovered.empty()) report_line(recovered);
          return true;
        }
        p = std::move(it->second);
        pending_.erase(it);
      }
      {
        std::lock_guard lock(p->mu);
        p->response = wire::EncodedResponse::of(resp);
        p->done = true;
        p->ready.store(true, std::memory_order_release);
      }
      p->cv.notify_one();
      return true;
    }
    case wire::Frame::kPush: {
      const wire::FrameView::PushView& push = frame.push();
      const auto kind = push_kind_of(push.kind);
      if (!kind) {
        stop_reason_ = "push of unknown kind " + std::to_string(static_cast<int>(push.kind)) +
                       " from the daemon";
        return false;
      }
      if ((*kind == PushKind::ORDER || *kind == PushKind::DEAL) && push.seq > 0) {
        // A numbered trade push is handed on once: one already seen (a replay) is skipped.
        if (push.seq <= last_trade_seq_.load(std::memory_order_relaxed)) return true;
        last_trade_seq_.store(push.seq, std::memory_order_release);
      }
      batch.add(*kind, push.body);
      return true;
    }
    case wire::Frame::kError:
      stop_reason_ = "the daemon reported an error: " + frame.frame().error().msg();
      return false;
    default:
      stop_reason_ = "unexpected frame from the daemon";
      return false;
  }
}

void Session::PushBatch::add(PushKind kind, std::string_view body) {
  entries.push_back(Entry{kind, bodies.size(), body.size()});
  bodies.append(body);
}

Session::PushBatch Session::PushBatch::split_front(std::size_t n) {
  PushBatch front;
  const Entry& last = entries[first + n - 1];
  front.bodies.assign(bodies, 0, last.offset + last.size);
  front.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(first),
                       entries.begin() + static_cast<std::ptrdiff_t>(first + n));
  first += n;
  return front;
}

void Session::PushBatch::clear() noexcept {
  bodies.clear();
  entries.clear();
  first = 0;
}

void Session::queue_batch(PushBatch&& batch) {
  queued_ += batch.size();
  queue_.push_back(std::move(batch));
}

bool Session::enqueue_pushes(PushBatch& batch, bool defer_wake) {
  std::unique_lock lock(queue_mu_);
  const std::size_t cap = std::max<std::size_t>(settings_.max_queued_pushes, 1);
  if (!started_) {
    // Nobody takes them yet: keep up to the limit and count the rest.
    const std::size_t room = queued_ < cap ? cap - queued_ : 0;
    if (batch.size() > room) {
      dropped_before_start_ += batch.size() - room;
      batch.entries.resize(batch.first + room);
    }
    if (batch.size() > 0) queue_batch(std::move(batch));
  } else {
    // Once started, nothing is dropped: the reader waits for room instead.
    while (batch.size() > 0) {
      auto no_bound = [&] {
        // (Closing or lost: the reader must not wait. The dispatcher waiting for an answer
        // cannot make room: the reader must go on to read that answer.)
        return closing_.load() || !connected_.load() || dispatcher_waiting_.load();
      };
      if (queued_ >= cap && !no_bound()) {
        if (dispatcher_idle_) queue_cv_.notify_one();
        space_cv_.wait(lock, [&] { return queued_ < cap || no_bound(); });
        if (closing_.load()) break;
        continue;
      }
      const std::size_t room = queued_ < cap && !no_bound() ? cap - queued_ : batch.size();
      if (batch.size() <= room) {
        queue_batch(std::move(batch));
        break;
      }
      queue_batch(batch.split_front(room));
    }
  }
  // The next read fills an emptied batch whose buffer is already there.
  batch.clear();
  if (!spare_.empty()) {
    batch = std::move(spare_.back());
    spare_.pop_back();
  }
  const bool wake = started_ && dispatcher_idle_ && !queue_.empty();
  lock.unlock();
  if (wake && !defer_wake) queue_cv_.notify_one();
  return wake && defer_wake;
}

void Session::wake_dispatcher() {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    wake = started_ && dispatcher_idle_ && !queue_.empty();
  }
  if (wake) queue_cv_.notify_one();
}

void Session::reader_loop() {
  name_this_thread("futu-reader");
  std::unique_lock reading(read_mu_);
  while (true) {
    read_connection(reading);
    if (closing_.load() || !settings_.reconnect) return;
    if (!reconnect()) return;
  }
}

std::string Session::recovery_line() const {
  std::vector<std::string> parts;
  if (restore_sent_ > 0) {
    std::string n = restored_ok_ == restore_sent_
                        ? std::to_string(restored_ok_)
                        : std::to_string(restored_ok_) + " of " + std::to_string(restore_sent_);
    parts.push_back(n + (restore_sent_ == 1 ? " subscription" : " subscriptions") + " restored");
  }
  if (!recovery_tail_.empty()) parts.push_back(recovery_tail_);
  std::string line = "reconnected to " + endpoint_;
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "; " : ", ") + parts[i];
  return line;
}

bool Session::reconnect() {
  auto backoff = std::max(settings_.reconnect_backoff_min, std::chrono::milliseconds(1));
  while (true) {
    {
      std::unique_lock lock(state_mu_);
      reconnect_cv_.wait_for(lock, backoff, [&] { return closing_.load(); });
    }
    if (closing_.load()) return false;
    const int fd = connect_and_handshake(/*first=*/false);
    if (fd < 0) {
      backoff = std::min(backoff * 2, std::max(settings_.reconnect_backoff_max, backoff));
      continue;
    }
    if (!resume_gap_.empty())
      report_line("trade pushes from " + endpoint_ + " are lost: " + resume_gap_);
    // What this connection must carry before any request: the subscriptions made on the earlier
    // connections (the trade pushes missed come by themselves after the handshake), and the
    // placements still waiting for their answers, sent again with their client keys. The
    // subscriptions' answers are checked by the reader.
    std::string restore;
    std::string recovered;
    {
      std::lock_guard lock(state_mu_);
      restoring_.clear();
      restored_ok_ = 0;
      restore_sent_ = 0;
      for (const auto& sub : subscriptions_) {
        wire::Request req;
        *req.mutable_subscribe() = sub;
        const std::uint64_t serial = next_serial_.fetch_add(1, std::memory_order_relaxed);
        req.set_serial(serial);
        (void)wire::append_frame(restore, wire::frame_of(std::move(req)));
        restoring_.emplace(serial, "restoring a subscription");
        ++restore_sent_;
      }
      std::size_t resent = 0;
      for (const auto& [serial, p] : pending_) {
        if (p->resend.empty()) continue;
        restore += p->resend;
        ++resent;
      }
      recovery_tail_.clear();
      if (kind_ != wire::QUOTE)
        recovery_tail_ = "trade pushes resumed after #" + std::to_string(resume_after_);
      if (resent > 0)
        recovery_tail_ += std::string(recovery_tail_.empty() ? "" : ", ") + std::to_string(resent) +
                          (resent == 1 ? " placement sent again" : " placements sent again") +
                          " with the same client key";
    }
    std::string err;
    {
      std::lock_guard wlock(write_mu_);
      {
        std::lock_guard lock(fd_mu_);
        const int old = fd_.exchange(fd);
        if (old >= 0) ::close(old);
        if (closing_.load()) ::shutdown(fd, SHUT_RDWR);
      }
      std::size_t written = 0;
      if (!restore.empty())
        err = send_all(fd, restore, Clock::now() + settings_.request_timeout, written);
      if (err.empty())
        last_send_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (!err.empty()) {
      std::lock_guard lock(state_mu_);
      error_ = err;
      restoring_.clear();
      continue;
    }
    {
      std::lock_guard lock(state_mu_);
      if (closing_.load()) return false;
      generation_.fetch_add(1, std::memory_order_acq_rel);
      connected_.store(true, std::memory_order_release);
      error_.clear();
      if (restoring_.empty()) recovered = recovery_line();
    }
    if (!recovered.empty()) report_line(recovered);
    return true;
  }
}

bool Session::current(std::uint64_t generation) const noexcept {
  return connected_.load(std::memory_order_acquire) &&
         generation_.load(std::memory_order_acquire) == generation;
}

bool Session::drain_early(std::uint64_t generation) {
  if (early_.empty()) return true;
  bool stop = false;
  for (const auto& pl : early_) {
    if (!stop && !on_payload(pl, batch_)) stop = true;
  }
  early_.clear();
  if (batch_.size() > 0) enqueue_pushes(batch_);
  if (stop) {
    connection_lost(stop_reason_, generation);
    return false;
  }
  return true;
}

Session::Received Session::receive(int fd, std::uint64_t generation, const Pending* leader) {
  auto lost = [&](const std::string& reason) {
    connection_lost(reason, generation);
    return Received::LOST;
  };
  const ssize_t n = ::recv(fd, read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
  if (n > 0) {
    batch_.bodies.reserve(static_cast<std::size_t>(n));
    bool stop = false;
    const bool ok = decoder_.feed(std::string_view(read_buf_.data(), static_cast<std::size_t>(n)),
                                  [&](std::string_view pl) {
                                    if (!stop && !on_payload(pl, batch_)) stop = true;
                                  });
    if (batch_.size() > 0) {
      // A caller whose answer came with pushes leaves waking the dispatch thread to the reader
      // thread when that is about to take the reading back: the caller returns sooner.
      const bool defer = leader != nullptr && leader->ready.load(std::memory_order_acquire) &&
                         reader_taking_back_.load();
      if (enqueue_pushes(batch_, defer)) dispatch_wake_owed_ = true;
    }
    // (After the hand-over: time spent waiting for room in the push queue is not silence.)
    last_recv_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (stop) return lost(stop_reason_);
    if (!ok) return lost("bad frame from the daemon: " + decoder_.error());
    return Received::BYTES;
  }
  if (n == 0)
    return lost(decoder_.buffered() > 0
                    ? "the daemon closed the connection in the middle of a frame (" +
                          std::to_string(decoder_.buffered()) + " bytes of it received)"
                    : std::string("the daemon closed the connection"));
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Received::NOTHING;
  return lost(errno_text(errno));
}

Clock::time_point Session::keepalive_due() const noexcept {
  // One goes out when nothing has gone to the daemon for an interval, or when nothing has come
  // from it for an interval and nothing went out since.
  const auto interval = std::chrono::duration_cast<Clock::duration>(keepalive_);
  const auto last_send = Clock::time_point(Clock::duration(last_send_ns_.load()));
  const auto last_recv = Clock::time_point(Clock::duration(last_recv_ns_.load()));
  auto due = last_send + interval;
  if (last_send < last_recv) due = std::min(due, last_recv + interval);
  return due;
}

Clock::time_point Session::silence_limit() const noexcept {
  // Two intervals without a frame from the daemon: a daemon hung with its socket open.
  const auto interval = std::chrono::duration_cast<Clock::duration>(keepalive_);
  return Clock::time_point(Clock::duration(last_recv_ns_.load())) + 2 * interval;
}

void Session::lead(const Pending& pending, Clock::time_point deadline) {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!current(generation) || !drain_early(generation)) return;
  const int fd = fd_.load(std::memory_order_relaxed);
  auto answered = [&] { return pending.ready.load(std::memory_order_acquire); };
  // First poll the socket without sleeping (an answer then needs no wake-up at all), then wait
  // in poll(). While other callers wait too, their answers keep coming: wait in poll() at once,
  // leaving the processor to them.
  const auto spin_end = Clock::now() + settings_.spin_wait;
  while (!answered() && Clock::now() < spin_end &&
         waiting_callers_.load(std::memory_order_relaxed) == 1) {
    if (receive(fd, generation, &pending) == Received::LOST) return;
  }
  auto until = deadline;
  while (!answered() && !closing_.load(std::memory_order_acquire) && current(generation)) {
    // The keepalive rule is the reader thread's: hand the reading back when it must act.
    if (keepalive_.count() > 0) until = std::min({deadline, keepalive_due(), silence_limit()});
    const int wait = remaining_ms(until);
    if (wait == 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) {
      connection_lost(errno_text(errno), generation);
      return;
    }
    if (r > 0 && receive(fd, generation, &pending) == Received::LOST) return;
  }
}

void Session::take_back(std::unique_lock<std::mutex>& reading) {
  // The bytes that woke this thread usually belong to a caller reading them itself. Waiting for
  // it by polling the lock, not sleeping on it, spares the caller a wake-up call on its way out;
  // a caller that keeps reading for longer gets a sleeping reader.
  if (reading.try_lock()) return;
  reader_taking_back_.store(true);
  const auto patience = Clock::now() + kReaderPatience;
  while (!reading.try_lock()) {
    if (Clock::now() >= patience) {
      reading.lock();
      break;
    }
    std::this_thread::yield();
  }
  reader_taking_back_.store(false);
  if (dispatch_wake_owed_) {
    dispatch_wake_owed_ = false;
    wake_dispatcher();
  }
}

void Session::read_connection(std::unique_lock<std::mutex>& reading) {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto lost = [&](const std::string& reason) { connection_lost(reason, generation); };
  if (!drain_early(generation)) return;
  const int fd = fd_.load(std::memory_order_relaxed);
  while (!closing_.load(std::memory_order_acquire)) {
    // A caller reading meanwhile may have seen the connection go.
    if (!current(generation)) return;
    int wait = -1;
    if (keepalive_.count() > 0) {
      const auto now = Clock::now();
      const auto lost_at = silence_limit();
      if (now >= lost_at) {
        lost("nothing received from the daemon for " + std::to_string(2 * keepalive_.count()) +
             " ms");
        return;
      }
      const auto due = keepalive_due();
      if (now >= due) {
        send_keepalive();
        continue;
      }
      wait = remaining_ms(std::min(due, lost_at));
    }
    // Waiting for bytes, the reading is free for a caller waiting for its answer.
    reading.unlock();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    const int poll_errno = errno;
    take_back(reading);
    if (r < 0 && poll_errno != EINTR) {
      lost(errno_text(poll_errno));
      return;
    }
    if (r > 0 && receive(fd, generation) == Received::LOST) return;
  }
}

void Session::join_reader() {
  std::lock_guard lock(join_reader_mu_);
  if (reader_.joinable()) reader_.join();
}

// ---- Pushes -----------------------------------------------------------------------------------

int Session::set_handler(std::shared_ptr<HandlerBase> handler) {
  if (!handler) return RET_ERROR;
  const auto slot = slot_of(handler->kind());
  if (slot >= handlers_.size()) return RET_ERROR;
  std::lock_guard lock(handlers_mu_);
  handlers_[slot] = std::move(handler);
  handlers_version_.fetch_add(1, std::memory_order_release);
  return RET_OK;
}

int Session::start() {
  if (closing_.load(std::memory_order_acquire)) return RET_ERROR;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(queue_mu_);
    if (started_) return RET_OK;
    started_ = true;
    dropped = dropped_before_start_;
  }
  if (dropped > 0)
    report_line(std::to_string(dropped) + " pushes from " + endpoint_ +
                " arrived before start() beyond the queue limit and were dropped");
  {
    std::lock_guard lock(join_dispatch_mu_);
    dispatcher_ = std::thread([self = shared_from_this()] {
      name_this_thread("futu-dispatch");
      self->dispatch_id_.store(std::this_thread::get_id());
      self->dispatch_loop();
    });
  }
  return RET_OK;
}

void Session::dispatch_loop() {
  constexpr std::size_t kSpareBatches = 8;
  constexpr std::size_t kLargestSpareBuffer = std::size_t{1} << 20;
  std::deque<PushBatch> local;
  // The handlers as of the last set_handler() seen: looked up again only after a change.
  std::array<std::shared_ptr<HandlerBase>, 4> handlers;
  std::uint64_t handlers_seen = ~std::uint64_t{0};
  while (true) {
    {
      std::unique_lock lock(queue_mu_);
      // Batches handled: their buffers go back to the reader (a few, none oversized).
      for (auto& b : local) {
        if (spare_.size() >= kSpareBatches) break;
        if (b.bodies.capacity() > kLargestSpareBuffer) continue;
        b.clear();
        spare_.push_back(std::move(b));
      }
      local.clear();
      dispatcher_idle_ = true;
      queue_cv_.wait(lock, [&] { return !queue_.empty() || closing_.load(); });
      dispatcher_idle_ = false;
      if (closing_.load()) return;
      local.swap(queue_);
      queued_ = 0;
    }
    space_cv_.notify_one();
    for (const auto& batch : local) {
      for (std::size_t i = batch.first; i < batch.entries.size(); ++i) {
        if (closing_.load(std::memory_order_acquire)) return;
        const PushBatch::Entry& p = batch.entries[i];
        if (const auto v = handlers_version_.load(std::memory_order_acquire); v != handlers_seen) {
          std::lock_guard lock(handlers_mu_);
          handlers = handlers_;
          handlers_seen = v;
        }
        HandlerBase* h = handlers[slot_of(p.kind)].get();
        if (!h) continue;
        try {
          h->on_recv_rsp(batch.body(p));
        } catch (const std::exception& e) {
          report_line("the " + std::string(to_string(p.kind)) +
                      " push handler raised: " + e.what());
        } catch (...) {
          report_line("the " + std::string(to_string(p.kind)) +
                      " push handler raised an unknown exception");
        }
      }
    }
  }
}

void Session::close() {
  const bool on_dispatcher = dispatch_id_.load() == std::this_thread::get_id();
  if (!closing_.exchange(true, std::memory_order_acq_rel)) {
    {
      std::lock_guard lock(state_mu_);
      connected_.store(false, std::memory_order_release);
      error_ = "the context is closed";
    }
    reconnect_cv_.notify_all();
    fail_all_pending("the context was closed");
    {
      std::lock_guard lock(fd_mu_);
      if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    { std::lock_guard lock(queue_mu_); }
    queue_cv_.notify_all();
    space_cv_.notify_all();
  }
  join_reader();
  if (!on_dispatcher) {
    std::lock_guard lock(join_dispatch_mu_);
    if (dispatcher_.joinable()) dispatcher_.join();
  }
}

}  // namespace futu::detail
