#include "opend_sim/daemon.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"
#include "state_file.hpp"

namespace opend_sim {

namespace {

namespace wire = futu::wire;
using asio::ip::tcp;

// One whole line on standard error in a single write.
void report(const std::string& line) {
  std::string s = "opend-sim: " + line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<futu::TradeKind> trade_kind_of(wire::ContextKind k) {
  switch (k) {
    case wire::SEC_TRADE:
      return futu::TradeKind::SECURITIES;
    case wire::FUTURE_TRADE:
      return futu::TradeKind::FUTURES;
    case wire::CRYPTO_TRADE:
      return futu::TradeKind::CRYPTO;
    default:
      return std::nullopt;
  }
}

// A frame whose payload is not a Frame: 16 bytes that do not parse (an overlong varint tag).
std::string malformed_frame() {
  std::string f = {'\0', '\0', '\0', '\x10'};
  f.append(16, '\xff');
  return f;
}

// A length prefix just above the protocol's limit, and nothing after it.
std::string oversized_prefix() {
  const std::uint32_t n = static_cast<std::uint32_t>(wire::kMaxFrameSize) + 1;
  std::string f;
  for (int i = 3; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  return f;
}

}  // namespace

// ---- Faults ----------------------------------------------------------------------------------

void Faults::changed() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    refresh_quiet();
    f = on_change_;
  }
  if (f) f();
}

void Faults::refresh_quiet() {
  const bool none = plan_.answer_delay_ms == 0 && !plan_.hang && !plan_.stop_pushes &&
                    plan_.drop_after_frames == 0 && armed_.empty();
  quiet_.store(none, std::memory_order_release);
}

void Faults::set(const FaultPlan& plan) {
  {
    std::lock_guard lock(mu_);
    plan_ = plan;
  }
  changed();
}

FaultPlan Faults::plan() const {
  if (quiet_.load(std::memory_order_acquire)) return FaultPlan{};
  std::lock_guard lock(mu_);
  return plan_;
}

void Faults::delay_answers(int ms) {
  {
    std::lock_guard lock(mu_);
    plan_.answer_delay_ms = std::max(0, ms);
  }
  changed();
}

void Faults::hang(bool on) {
  {
    std::lock_guard lock(mu_);
    plan_.hang = on;
  }
  changed();
}

void Faults::stop_pushes(bool on) {
  {
    std::lock_guard lock(mu_);
    plan_.stop_pushes = on;
  }
  changed();
}

void Faults::drop_after_frames(std::uint64_t frames) {
  {
    std::lock_guard lock(mu_);
    plan_.drop_after_frames = frames;
  }
  changed();
}

void Faults::arm(FrameFault fault, std::string request) {
  std::lock_guard lock(mu_);
  armed_.emplace_back(fault, std::move(request));
  refresh_quiet();
}

std::size_t Faults::armed() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

std::uint64_t Faults::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Faults::clear() {
  {
    std::lock_guard lock(mu_);
    plan_ = FaultPlan{};
    armed_.clear();
  }
  changed();
}

std::optional<FrameFault> Faults::take(std::string_view request) {
  if (quiet_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (it->second.empty() || it->second == request) {
      FrameFault f = it->first;
      armed_.erase(it);
      ++fired_;
      refresh_quiet();
      return f;
    }
  }
  return std::nullopt;
}

void Faults::on_change(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(f);
}

struct Daemon::Impl {
  // Bytes waiting to be written on a connection: a piece of a buffer that may be shared with other
  // connections (a market-data step's frames are encoded once for all its subscribers). Holds whole
  // frames, several when consecutive frames of one buffer go to the same connection; a fault's raw
  // bytes are one piece that is not cut.
  struct Chunk {
    std::shared_ptr<const std::string> buffer;
    std::size_t offset = 0;
    std::size_t size = 0;
    bool frames = true;
    const char* data() const { return buffer->data() + offset; }
  };

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& owner, tcp::socket s, std::uint64_t conn_id, std::size_t max_frame)
        : impl(owner), socket(std::move(s)), id(conn_id), decoder(max_frame) {}

    Impl& impl;
    tcp::socket socket;
    std::uint64_t id;
    std::string peer;
    wire::FrameDecoder decoder;
    std::array<char, 64 * 1024> in{};
    bool handshaken = false;
    wire::ContextKind kind = wire::CONTEXT_KIND_UNSPECIFIED;
    std::optional<futu::TradeKind> market;
    std::deque<Chunk> out;                // frames queued, in order
    std::deque<Chunk> urgent;             // keepalive answers: ahead of `out` in the next write
    std::size_t queued = 0;               // bytes in out and urgent
    std::vector<Chunk> writing;           // the bytes of the write in flight, held until it ends
    std::vector<asio::const_buffer> iov;  // the same, as the write's buffers
    bool write_in_flight = false;
    bool flush_pending = false;  // queued during a batch; written when the batch ends
    std::uint64_t frames = 0;    // frames queued on this connection so far
    bool hello_pending = false;  // a Hello arrived; its answer waits for the answer delay
    bool resumed = false;        // the Hello asked to resume (a reconnection)
    bool parked = false;         // not reading: the daemon hangs
    std::string stash;           // bytes read while hanging, served when it resumes
    bool closing = false;        // close once the queued frames are written
    bool closed = false;
    std::uint64_t first_live_seq = 0;  // first trade push sent live on this connection
    std::uint64_t last_seq = 0;        // last trade push sent on this connection
    std::optional<asio::steady_timer> hello_timer;
  };

  // A control connection (loopback): fault switches by text lines.
  struct Control {
    explicit Control(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf in{1024};  // a longer line is an error and ends the connection
    std::string out;
  };

  Impl(Config c, Clock clk) : cfg(std::move(c)), broker(cfg, std::move(clk)) {
    faults.set(cfg.faults);
    if (!cfg.state_file.empty()) {
      if (auto bytes = state_file::read_if_present(cfg.state_file))
        broker.load_state(*bytes, cfg.state_file);
      saved_changes = broker.state_changes();
    }
  }

  Config cfg;
  Broker broker;
  HistoryAnswers history;  // io thread only
  Faults faults;
  std::mutex save_mu;               // one writer of the state file at a time
  std::uint64_t saved_changes = 0;  // under save_mu
  bool save_failed = false;         // under save_mu: reported once
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> control_acceptor;  // loopback only
  std::vector<std::shared_ptr<Control>> controls;
  int control_bound_port = -1;
  std::optional<asio::steady_timer> ticker;
  std::optional<asio::steady_timer> stop_timer;
  bool stopping = false;  // io thread only
  std::thread thread;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns;  // io thread only
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> handshaken{0};
  std::atomic<std::size_t> queued_total{0};  // bytes waiting in every connection's queue
  std::atomic<bool> running{false};
  std::mutex lifecycle;  // start() and stop()
  bool started = false;
  bool stopped = false;
  int bound_port = 0;
  std::string bound_address;
  std::chrono::steady_clock::time_point next_tick;

  // ---- The io thread -------------------------------------------------------------------------

  // Runs the io context until it stops. After each event the thread polls for the next one for
  // io_busy_poll_us before it sleeps in epoll again: a request that follows soon after (a client
  // placing orders one after the other) then finds the thread awake and its code and data in
  // cache, instead of waiting for the wake-up of a thread that slept.
  void run_io() {
    const auto busy_poll = std::chrono::microseconds(cfg.io_busy_poll_us);
    if (busy_poll.count() == 0) {
      io.run();
      return;
    }
    while (io.run_one() > 0) {  // sleeps until an event (0: stopped)
      auto last_event = std::chrono::steady_clock::now();
      while (!io.stopped()) {
        if (io.poll() > 0) {
          last_event = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_event >= busy_poll) {
          break;
        }
      }
    }
  }

  // ---- Accepting and ticking -----------------------------------------------------------------

  void do_accept() {
    acceptor->async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        report(fmt::format("accept failed: {}", ec.message()));
      } else {
        std::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(*this, std::move(s), next_id++,
                                              std::min(cfg.max_frame_bytes, wire::kMaxFrameSize));
        auto ep = c->socket.remote_endpoint(ignored);
        c->peer =
            ignored ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
        conns[c->id] = c;
        arm_hello_timer(c);
        do_read(c);
      }
      do_accept();
    });
  }

  // A peer that never says Hello does not hold its connection forever (a hanging daemon waits).
  void arm_hello_timer(const std::shared_ptr<Connection>& c) {
    c->hello_timer.emplace(io, std::chrono::milliseconds(cfg.handshake_timeout_ms));
    c->hello_timer->async_wait([this, c](std::error_code e) {
      if (e || c->closed || c->handshaken || c->hello_pending) return;
      if (faults.plan().hang) {
        arm_hello_timer(c);
        return;
      }
      fault(*c, fmt::format("no Hello within {} ms", cfg.handshake_timeout_ms));
    });
  }

  void schedule_tick() {
    const auto interval = std::chrono::milliseconds(cfg.push_interval_ms);
    next_tick += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next_tick < now - interval * 10) next_tick = now + interval;  // far behind: do not burst
    ticker->expires_at(next_tick);
    ticker->async_wait([this](std::error_code ec) {
      if (ec) return;
      try {
        broker.step();
        save_if_changed();
        deliver(broker.take_events());
      } catch (const std::exception& e) {
        report(fmt::format("market step failed: {}", e.what()));
      }
      schedule_tick();
    });
  }

  // ---- State file ----------------------------------------------------------------------------

  void save_now() {
    if (cfg.state_file.empty()) return;
    std::lock_guard lock(save_mu);
    const std::uint64_t changes = broker.state_changes();
    state_file::write_atomically(cfg.state_file, broker.save_state());
    saved_changes = changes;
  }

  // After a state change, before its answer leaves: a placement answered is a placement kept.
  void save_if_changed() {
    if (cfg.state_file.empty()) return;
    {
      std::lock_guard lock(save_mu);
      if (broker.state_changes() == saved_changes) return;
    }
    try {
      save_now();
      std::lock_guard lock(save_mu);
      save_failed = false;
    } catch (const std::exception& e) {
      std::lock_guard lock(save_mu);
      if (!save_failed) report(e.what());
      save_failed = true;
    }
  }

  // ---- Connections ---------------------------------------------------------------------------

  void do_read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->in), [this, c](std::error_code ec, std::size_t n) {
      if (c->closed) return;
      if (ec) {
        close(*c);
        return;
      }
      if (faults.plan().hang) {
        // Read nothing more, serve nothing: keep the bytes for when the daemon resumes.
        c->stash.append(c->in.data(), n);
        c->parked = true;
        return;
      }
      consume(c, std::string_view(c->in.data(), n));
      if (!c->closed && !c->closing) do_read(c);
    });
  }

  void consume(const std::shared_ptr<Connection>& c, std::string_view bytes) {
    Batch batch(*this);
    bool ok = c->decoder.feed(bytes, [&](std::string_view payload) {
      if (!c->closed && !c->closing) on_payload(*c, payload);
    });
    if (!ok) fault(*c, "malformed frame: " + c->decoder.error());
  }

  // The fault switches changed (any thread): a hang that ended lets parked connections go on.
  void on_faults_changed() {
    if (faults.plan().hang) return;
    asio::post(io, [this] {
      if (faults.plan().hang) return;
      std::vector<std::shared_ptr<Connection>> parked;
      for (auto& [id, c] : conns)
        if (c->parked) parked.push_back(c);
      for (auto& c : parked) {
        c->parked = false;
        std::string bytes;
        bytes.swap(c->stash);
        if (c->closed) continue;
        consume(c, bytes);
        if (!c->closed && !c->closing) do_read(c);
      }
    });
  }

  // Closes a connection at once (its queued frames are dropped).
  void close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    queued_total -= c.queued;
    c.queued = 0;
    c.out.clear();
    c.urgent.clear();
    std::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
    if (c.handshaken) handshaken.fetch_sub(1);
    if (c.hello_timer) c.hello_timer->cancel();
    if (c.kind == wire::QUOTE) {
      broker.drop_subscriber(c.id);
      history.forget(c.id);
    }
    auto it = conns.find(c.id);
    if (it != conns.end()) {
      // Keep the connection alive until the handlers running now have returned.
      auto keep = std::move(it->second);
      conns.erase(it);
      asio::post(io, [keep = std::move(keep)] {});
    }
    if (stopping && conns.empty()) {
      if (stop_timer) stop_timer->cancel();
      asio::post(io, [this] { io.stop(); });
    }
  }

  // Close once what is queued has been written.
  void close_after_write(Connection& c) {
    if (c.closed) return;
    c.closing = true;
    if (!c.write_in_flight && c.queued == 0) close(c);
  }

  // A protocol fault of the peer: one line on standard error, an Error frame, then the close.
  void fault(Connection& c, const std::string& why) {
    if (c.closed || c.closing) return;
    report(fmt::format("connection {} from {}: closing: {}", c.id, c.peer, why));
    send(c, wire::make_error_frame(futu::RET_ERROR, why));
    close_after_write(c);  // nothing more is read or served
  }

  void send(Connection& c, const wire::Frame& f) {
    if (c.closed) return;
    std::string bytes;
    wire::Status st = wire::append_frame(bytes, f);
    if (!st.ok()) {
      report(fmt::format("connection {}: a frame could not be sent: {}", c.id, st.error()));
      return;
    }
    enqueue(c, std::move(bytes));
  }

  // Queues whole frame bytes. While the daemon hangs nothing leaves; a connection that has sent
  // drop_after_frames frames is cut after them.
  void enqueue(Connection& c, std::string bytes, bool urgent = false) {
    if (bytes.empty()) return;
    const std::size_t n = bytes.size();
    enqueue(c, Chunk{std::make_shared<const std::string>(std::move(bytes)), 0, n}, urgent);
  }

  // One frame of a shared buffer; it joins the chunk queued last when it follows it in the buffer
  // (keepalive answers waiting in `urgent` do not matter: they go ahead of `out` anyway).
  void enqueue(Connection& c, const FrameRef& frame) {
    if (c.out.empty()) {
      enqueue(c, Chunk{frame.buffer, frame.offset, frame.size}, false);
      return;
    }
    Chunk& back = c.out.back();
    if (back.buffer != frame.buffer || back.offset + back.size != frame.offset) {
      enqueue(c, Chunk{frame.buffer, frame.offset, frame.size}, false);
      return;
    }
    if (!admit(c, frame.size)) return;
    back.size += frame.size;
    queued_frame(c);
  }

  void enqueue(Connection& c, Chunk chunk, bool urgent) {
    if (!admit(c, chunk.size)) return;
    (urgent ? c.urgent : c.out).push_back(std::move(chunk));
    queued_frame(c);
  }

  // Whether `bytes` more may be queued on `c` now; counts them when so.
  bool admit(Connection& c, std::size_t bytes) {
    if (c.closed || c.closing || bytes == 0) return false;
    if (faults.plan().hang) return false;
    c.queued += bytes;
    queued_total += bytes;
    return true;
  }

  void queued_frame(Connection& c) {
    ++c.frames;
    // The allowance used up: write the frames, then cut without a word.
    const std::uint64_t allowance = faults.plan().drop_after_frames;
    if (allowance != 0 && c.frames >= allowance) c.closing = true;
    // A peer that does not read is dropped at once, not at the end of the batch.
    if (c.queued > cfg.max_queued_out_bytes) {
      flush(c);
      return;
    }
    flush_soon(c);
  }

  // Raw bytes that are not a whole frame (a fault): queued as they are, then the close.
  void enqueue_raw_then_close(Connection& c, std::string bytes) {
    if (c.closed || c.closing) return;
    const std::size_t n = bytes.size();
    c.queued += n;
    queued_total += n;
    c.out.push_back(Chunk{std::make_shared<const std::string>(std::move(bytes)), 0, n, false});
    c.closing = true;
    flush(c);
  }

  // ---- Batched writes: what one read or one market step queues leaves in as few writes as
  // possible. Within a batch, connections with new bytes are written when it ends.

  int batch_depth = 0;                  // io thread only
  std::vector<std::uint64_t> to_flush;  // connections written when the batch ends

  struct Batch {
    explicit Batch(Impl& d) : impl(d) { ++impl.batch_depth; }
    ~Batch() {
      if (--impl.batch_depth == 0) impl.flush_batch();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Impl& impl;
  };

  void flush_soon(Connection& c) {
    if (batch_depth == 0) {
      flush(c);
    } else if (!c.flush_pending) {
      c.flush_pending = true;
      to_flush.push_back(c.id);
    }
  }

  void flush_batch() {
    std::vector<std::uint64_t> ids;
    ids.swap(to_flush);
    for (auto id : ids) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      auto c = it->second;  // flush may close it
      c->flush_pending = false;
      flush(*c);
    }
  }

  // The size of the frame that starts `at` bytes into `ch` (its length prefix included).
  static std::size_t frame_size_at(const Chunk& ch, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(ch.data()) + at;
    return wire::kFrameHeaderSize +
           (std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3]);
  }

  // The size of the whole frames at the front of `ch` that fit in `room` bytes.
  static std::size_t whole_frames(const Chunk& ch, std::size_t room) {
    std::size_t at = 0;
    while (ch.size - at >= wire::kFrameHeaderSize) {
      const std::size_t len = frame_size_at(ch, at);
      if (at + len > room) break;
      at += len;
    }
    return at;
  }

  // The first frame of `ch` (a frame larger than a slice is written alone).
  static std::size_t first_frame(const Chunk& ch) {
    if (ch.size < wire::kFrameHeaderSize) return ch.size;
    return std::min(ch.size, frame_size_at(ch, 0));
  }

  void flush(Connection& c) {
    if (c.closed) return;
    if (c.queued > cfg.max_queued_out_bytes) {
      report(fmt::format("connection {} from {}: closing: the peer does not read ({} bytes queued)",
                         c.id, c.peer, c.queued));
      close(c);
      return;
    }
    if (c.write_in_flight) return;
    if (c.queued == 0) {
      if (c.closing) close(c);
      return;
    }
    // One write of whole frames up to the slice size, keepalive answers first; the pieces are
    // written where they lie (no copy).
    c.writing.clear();
    c.iov.clear();
    std::size_t gathered = 0;
    auto take = [&](std::deque<Chunk>& q) {
      while (!q.empty()) {
        Chunk& ch = q.front();
        const std::size_t room =
            cfg.write_slice_bytes > gathered ? cfg.write_slice_bytes - gathered : 0;
        std::size_t n = ch.size;
        if (n > room) {
          n = ch.frames ? whole_frames(ch, room) : 0;
          if (n == 0 && gathered == 0) n = ch.frames ? first_frame(ch) : ch.size;
          if (n == 0) return false;  // the slice is full
        }
        c.writing.push_back(Chunk{ch.buffer, ch.offset, n, ch.frames});
        c.iov.emplace_back(ch.data(), n);
        gathered += n;
        c.queued -= n;
        queued_total -= n;
        if (n < ch.size) {
          ch.offset += n;
          ch.size -= n;
          return false;
        }
        q.pop_front();
      }
      return true;
    };
    if (take(c.urgent)) take(c.out);
    c.write_in_flight = true;
    auto found = conns.find(c.id);
    if (found == conns.end()) return;
    auto self = found->second;
    asio::async_write(c.socket, c.iov, [this, self](std::error_code ec, std::size_t) {
      self->write_in_flight = false;
      self->writing.clear();
      if (self->closed) return;
      if (ec) {
        close(*self);
        return;
      }
      flush(*self);
    });
  }

  // ---- Frames --------------------------------------------------------------------------------

  void on_payload(Connection& c, std::string_view payload) {
    auto decoded = wire::parse_frame(payload);
    if (!decoded) {
      fault(c, "malformed frame: " + decoded.error());
      return;
    }
    wire::Frame& f = decoded.value();
    if (!c.handshaken) {
      if (c.hello_pending) {
        fault(c, "a frame before the HelloAck");
        return;
      }
      if (!f.has_hello()) {
        fault(c, "the first frame must be a Hello");
        return;
      }
      wire::Status st = wire::check_hello(f.hello());
      if (!st.ok()) {
        report(
            fmt::format("connection {} from {}: handshake refused: {}", c.id, c.peer, st.error()));
        send(c, wire::make_hello_refusal(st.error()));
        close_after_write(c);
        return;
      }
      if (c.hello_timer) c.hello_timer->cancel();
      const int delay = faults.plan().answer_delay_ms;
      if (delay <= 0) {
        complete_handshake(c, f.hello());
        return;
      }
      c.hello_pending = true;
      auto self = conns.at(c.id);
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay));
      timer->async_wait([this, self, timer, hello = f.hello()](std::error_code e) {
        if (e || self->closed) return;
        self->hello_pending = false;
        complete_handshake(*self, hello);
      });
      return;
    }
    if (!f.has_request()) {
      fault(c, "expected a Request frame");
      return;
    }
    on_request(c, *f.mutable_request());
  }

  // The HelloAck and, for a trade connection resuming, the journal's pushes after its number: at
  // one instant of the io thread, so no live push goes before them.
  void complete_handshake(Connection& c, const wire::Hello& hello) {
    if (c.closed || c.closing) return;
    c.handshaken = true;
    handshaken.fetch_add(1);
    c.kind = hello.context_kind();
    c.market = trade_kind_of(c.kind);
    c.resumed = hello.resume();
    if (!c.market) {
      send(c, wire::make_hello_ack(c.id, cfg.keepalive_ms, 0));
      return;
    }
    if (!hello.resume()) {
      const std::uint64_t last = broker.last_trade_seq(*c.market);
      c.last_seq = last;
      wire::Frame ack = wire::make_hello_ack(c.id, cfg.keepalive_ms, last);
      ack.mutable_hello_ack()->set_journal_oldest_seq(broker.journal_oldest_seq(*c.market));
      send(c, ack);
      return;
    }
    Broker::Resume r = broker.resume_after(*c.market, hello.resume_after_seq());
    c.last_seq = r.last;
    wire::Frame ack = wire::make_hello_ack(c.id, cfg.keepalive_ms, r.last);
    auto* a = ack.mutable_hello_ack();
    a->set_journal_oldest_seq(r.oldest);
    a->set_resume_gap(r.gap);
    a->set_replay_after_seq(r.replay_after);
    if (r.gap) {
      a->set_resume_notice(r.notice);
      report(fmt::format("connection {} from {}: resuming after {}: {}", c.id, c.peer,
                         hello.resume_after_seq(), r.notice));
    }
    send(c, ack);
    for (const auto& ev : r.events) enqueue(c, push_bytes(ev));
  }

  void on_request(Connection& c, wire::Request& req) {
    const std::uint64_t serial = req.serial();
    std::vector<Event> events;
    std::string answer;
    std::vector<Event> replay;
    try {
      answer = serve(c, req, replay);
      events = broker.take_events();
    } catch (const std::exception& e) {
      answer = answer_frame(
          req, wire::make_error_response(
                   serial, futu::RET_ERROR,
                   fmt::format("{}: internal error: {}", wire::request_name(req), e.what())));
      events = broker.take_events();
    }
    save_if_changed();
    // A resumption's pushes go out before its answer.
    for (const auto& ev : replay) send_trade(c, ev, true);
    const bool pushes_first = cfg.trade_pushes_before_answer;
    if (pushes_first) deliver(std::move(events));
    send_answer(c, std::move(answer), req);
    if (!pushes_first) {
      // The answer leaves before the trade pushes it caused are encoded: the caller is waiting
      // for it, the pushes follow in the next write.
      flush(c);
      deliver(std::move(events));
    }
  }

  // The frame of an answer. One that cannot travel (too large) is replaced by a failure saying
  // so.
  static std::string cannot_travel(const wire::Request& req, const wire::Status& st) {
    std::string msg =
        fmt::format("{}: the answer cannot be sent: {}", wire::request_name(req), st.error());
    std::string bytes;
    (void)wire::append_frame(
        bytes, wire::frame_of(wire::make_error_response(req.serial(), futu::RET_ERROR, msg)));
    return bytes;
  }
  static std::string answer_frame(const wire::Request& req, wire::Response answer) {
    std::string bytes;
    const wire::Status st = wire::append_frame(bytes, wire::frame_of(std::move(answer)));
    return st.ok() ? bytes : cannot_travel(req, st);
  }
  // A success answer carrying a table, written straight from the table.
  static std::string table_frame(const wire::Request& req, const futu::ResultTable& table,
                                 const std::optional<std::string>& page_req_key = std::nullopt) {
    std::string bytes;
    const wire::Status st = wire::append_response_frame(bytes, req.serial(), table, page_req_key);
    return st.ok() ? bytes : cannot_travel(req, st);
  }

  // An armed fault for this request replaces the answer; an answer delay holds it back.
  void send_answer(Connection& c, std::string bytes, const wire::Request& req) {
    if (c.closed || c.closing) return;
    const std::string_view name = wire::request_name(req);
    if (auto f = faults.take(name)) {
      apply_fault(c, *f, std::move(bytes));
      return;
    }
    const bool urgent = req.body_case() == wire::Request::kKeepalive;
    const int delay = faults.plan().answer_delay_ms;
    if (delay <= 0) {
      enqueue(c, std::move(bytes), urgent);
      return;
    }
    auto self = conns.at(c.id);
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay));
    timer->async_wait(
        [this, self, timer, urgent, bytes = std::move(bytes)](std::error_code e) mutable {
          if (e || self->closed) return;
          enqueue(*self, std::move(bytes), urgent);
        });
  }

  // A one-shot fault in place of `frame` (the bytes of a whole frame).
  void apply_fault(Connection& c, FrameFault f, std::string frame) {
    switch (f) {
      case FrameFault::MALFORMED:
        enqueue(c, malformed_frame());
        return;
      case FrameFault::OVERSIZED:
        enqueue_raw_then_close(c, oversized_prefix());
        return;
      case FrameFault::HALF_FRAME:
        frame.resize(std::max<std::size_t>(1, frame.size() / 2));
        enqueue_raw_then_close(c, std::move(frame));
        return;
      case FrameFault::LOST_ANSWER:
        close(c);
        return;
    }
  }

  // The answer's frame.
  std::string serve(Connection& c, wire::Request& req, std::vector<Event>& replay) {
    const std::uint64_t serial = req.serial();
    const std::string name(wire::request_name(req));
    auto failure = [&](int ret, std::string msg) {
      return answer_frame(req, wire::make_error_response(serial, ret, std::move(msg)));
    };
    auto error = [&](const std::string& msg) { return failure(futu::RET_ERROR, msg); };
    auto table = [&](const futu::RetTable& r) {
      return r.ok() ? table_frame(req, r.data) : failure(r.ret, r.msg);
    };
    const futu::ResultTable none;
    if (req.body_case() == wire::Request::BODY_NOT_SET) return error("empty request");
    if (!wire::served_on(c.kind, req.body_case()))
      return error(fmt::format("{} is not served on a {} connection", name,
                               wire::context_kind_name(c.kind)));
    switch (req.body_case()) {
      case wire::Request::kSubscribe: {
        auto r = wire::from_wire(req.subscribe());
        if (!r) return error("subscribe: " + r.error());
        // A reconnection's subscriptions bring the latest values at once.
        if (c.resumed) r->options.is_first_push = true;
        auto m = broker.subscribe(c.id, r->codes, r->subtypes, r->options);
        return m.ok() ? table_frame(req, none) : failure(m.ret, m.msg);
      }
      case wire::Request::kGetCurKline: {
        auto r = wire::from_wire(req.get_cur_kline());
        if (!r) return error("get_cur_kline: " + r.error());
        return table(broker.get_cur_kline(r->code, r->num, r->ktype, r->autype));
      }
      case wire::Request::kGetCapitalDistribution:
        return table(broker.get_capital_distribution(req.get_capital_distribution().code()));
      case wire::Request::kRequestHistoryKline: {
        auto r = wire::from_wire(req.request_history_kline());
        if (!r) return error("request_history_kline: " + r.error());
        // The page is decided under the broker's lock and written from the price model straight
        // into the answer's bytes outside it.
        auto h = broker.plan_history_kline(c.id, r.value());
        if (!h.page.ok()) return failure(h.page.ret, h.page.msg);
        std::string bytes;
        const wire::Status st =
            history.append_page_frame(bytes, c.id, req.serial(), r->code, *h.model, h.page);
        return st.ok() ? bytes : cannot_travel(req, st);
      }
      case wire::Request::kUnlockTrade:
        return table(broker.unlock_trade(*c.market, req.unlock_trade().password()));
      case wire::Request::kPlaceOrder: {
        auto r = wire::from_wire(req.place_order());
        if (!r) return error("place_order: " + r.error());
        return table(broker.place_order(*c.market, r->args, r->client_key));
      }
      case wire::Request::kModifyOrder: {
        auto r = wire::from_wire(req.modify_order());
        if (!r) return error("modify_order: " + r.error());
        return table(
            broker.modify_order(*c.market, r->op, r->order_id, r->qty, r->price, r->trd_env));
      }
      case wire::Request::kAccinfoQuery: {
        auto r = wire::from_wire(req.accinfo_query());
        if (!r) return error("accinfo_query: " + r.error());
        return table(broker.accinfo_query(*c.market, r.value()));
      }
      case wire::Request::kPositionListQuery: {
        auto r = wire::from_wire(req.position_list_query());
        if (!r) return error("position_list_query: " + r.error());
        return table(broker.position_list_query(*c.market, r.value()));
      }
      case wire::Request::kKeepalive:
        return table_frame(req, none);
      case wire::Request::kResumeTradePushes: {
        const std::uint64_t after = req.resume_trade_pushes().after_seq();
        auto kept = broker.trade_pushes_after(*c.market, after);
        if (!kept)
          return error(fmt::format(
              "resume_trade_pushes: the journal no longer holds the pushes after {} (last {})",
              after, broker.last_trade_seq(*c.market)));
        replay = std::move(*kept);
        return table_frame(req, none);
      }
      default:
        return error(fmt::format("unsupported request {}", name));
    }
  }

  // ---- Pushes --------------------------------------------------------------------------------

  // A trade push's frame (market-data events come encoded).
  static std::string push_bytes(const Event& ev) {
    std::string body = futu::encode_push(ev.kind, ev.table);
    std::string bytes;
    wire::Status st = wire::append_frame(
        bytes, wire::frame_of(wire::make_push(ev.kind, ev.seq, std::move(body))));
    if (!st.ok()) report(fmt::format("a push could not be encoded: {}", st.error()));
    return bytes;
  }

  // A trade push to one connection; `replayed` ones skip what the connection already had.
  void send_trade(Connection& c, const Event& ev, bool replayed) {
    if (replayed) {
      if (c.first_live_seq != 0 && ev.seq >= c.first_live_seq) return;
    } else {
      if (ev.seq <= c.last_seq) return;
      if (c.first_live_seq == 0) c.first_live_seq = ev.seq;
    }
    c.last_seq = std::max(c.last_seq, ev.seq);
    enqueue(c, push_bytes(ev));
  }

  void deliver(std::vector<Event> events) {
    if (faults.plan().stop_pushes) return;
    Batch batch(*this);
    for (const auto& ev : events) {
      if (ev.kind == futu::PushKind::QUOTE || ev.kind == futu::PushKind::ORDER_BOOK) {
        if (!ev.targets) continue;
        for (auto id : *ev.targets) {
          auto it = conns.find(id);
          if (it != conns.end()) enqueue(*it->second, ev.frame);
        }
      } else {
        std::shared_ptr<const std::string> bytes;
        std::vector<std::shared_ptr<Connection>> targets;
        for (auto& [id, c] : conns)
          if (c->handshaken && c->market == ev.market) targets.push_back(c);
        for (auto& c : targets) {
          if (ev.seq <= c->last_seq) continue;
          if (c->first_live_seq == 0) c->first_live_seq = ev.seq;
          c->last_seq = ev.seq;
          if (!bytes) bytes = std::make_shared<const std::string>(push_bytes(ev));
          enqueue(*c, Chunk{bytes, 0, bytes->size()}, false);
        }
      }
    }
  }

  // ---- Io-thread helpers of the public operations -------------------------------------------

  std::size_t drop_all() {
    auto all = conns;
    for (auto& [id, c] : all) close(*c);
    return all.size();
  }

  std::size_t inject_now(FrameFault fault) {
    std::vector<std::shared_ptr<Connection>> all;
    for (auto& [id, c] : conns)
      if (c->handshaken && !c->closing) all.push_back(c);
    std::string frame;
    (void)wire::append_frame(frame, wire::make_error_frame(futu::RET_ERROR, "a fault injected"));
    for (auto& c : all) apply_fault(*c, fault, frame);
    return all.size();
  }

  // ---- Control connections (loopback): one command per line, one answer line each ----------

  void do_accept_control() {
    control_acceptor->async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !control_acceptor->is_open()) return;
      } else {
        auto c = std::make_shared<Control>(std::move(s));
        controls.push_back(c);
        read_control(c);
      }
      do_accept_control();
    });
  }

  void read_control(const std::shared_ptr<Control>& c) {
    asio::async_read_until(c->socket, c->in, '\n', [this, c](std::error_code ec, std::size_t n) {
      if (ec) {
        end_control(c);
        return;
      }
      std::string line(asio::buffers_begin(c->in.data()),
                       asio::buffers_begin(c->in.data()) + static_cast<std::ptrdiff_t>(n));
      c->in.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      c->out = control_command(line) + "\n";
      asio::async_write(c->socket, asio::buffer(c->out), [this, c](std::error_code e, std::size_t) {
        if (e) {
          end_control(c);
          return;
        }
        read_control(c);
      });
    });
  }

  void end_control(const std::shared_ptr<Control>& c) {
    std::error_code ignored;
    c->socket.close(ignored);
    std::erase(controls, c);
  }

  static std::optional<FrameFault> fault_named(std::string_view n) {
    if (n == "MALFORMED") return FrameFault::MALFORMED;
    if (n == "OVERSIZED") return FrameFault::OVERSIZED;
    if (n == "HALF_FRAME") return FrameFault::HALF_FRAME;
    if (n == "LOST_ANSWER") return FrameFault::LOST_ANSWER;
    return std::nullopt;
  }

  static std::optional<std::uint64_t> whole(const std::string& t) {
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(t);
  }

  // Runs one control command; the answer line ("ok ...", or "error: ...").
  std::string control_command(const std::string& line) {
    std::vector<std::string> w;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t j = line.find(' ', i);
      const std::size_t end = j == std::string::npos ? line.size() : j;
      if (end > i) w.push_back(line.substr(i, end - i));
      i = end + 1;
    }
    auto on_off = [&](const std::function<void(bool)>& set) -> std::string {
      if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
        return fmt::format("error: {} takes on or off", w[0]);
      set(w[1] == "on");
      return "ok";
    };
    if (w.empty()) return "error: empty command";
    const std::string& cmd = w[0];
    if (cmd == "hang") return on_off([this](bool on) { faults.hang(on); });
    if (cmd == "stop_pushes") return on_off([this](bool on) { faults.stop_pushes(on); });
    if (cmd == "delay" || cmd == "drop_after") {
      auto n = w.size() == 2 ? whole(w[1]) : std::nullopt;
      if (!n || (cmd == "delay" && *n > 3'600'000))
        return fmt::format("error: {} takes a whole number", cmd);
      if (cmd == "delay") {
        faults.delay_answers(static_cast<int>(*n));
      } else {
        faults.drop_after_frames(*n);
      }
      return "ok";
    }
    if (cmd == "arm" || cmd == "inject") {
      auto f = w.size() >= 2 ? fault_named(w[1]) : std::nullopt;
      if (!f || w.size() > (cmd == "arm" ? 3u : 2u))
        return fmt::format("error: {} takes one of MALFORMED, OVERSIZED, HALF_FRAME, LOST_ANSWER{}",
                           cmd, cmd == "arm" ? " and optionally a request name" : "");
      if (cmd == "inject") return fmt::format("ok {}", inject_now(*f));
      faults.arm(*f, w.size() == 3 ? w[2] : std::string());
      return "ok";
    }
    if (cmd == "drop" && w.size() == 1) return fmt::format("ok {}", drop_all());
    if (cmd == "clear" && w.size() == 1) {
      faults.clear();
      return "ok";
    }
    if (cmd == "save" && w.size() == 1) {
      if (cfg.state_file.empty()) return "error: no state_file is configured";
      try {
        save_now();
      } catch (const std::exception& e) {
        return fmt::format("error: {}", e.what());
      }
      return "ok";
    }
    if (cmd == "status" && w.size() == 1) {
      const FaultPlan p = faults.plan();
      return fmt::format(
          "ok connections={} queued_out_bytes={} delay={} hang={} stop_pushes={} drop_after={} "
          "armed={} fired={}",
          handshaken.load(), queued_total.load(), p.answer_delay_ms, p.hang ? "on" : "off",
          p.stop_pushes ? "on" : "off", p.drop_after_frames, faults.armed(), faults.fired());
    }
    return fmt::format(
        "error: unknown command '{}' (hang, stop_pushes, delay, drop_after, arm, "
        "inject, drop, clear, save, status)",
        cmd.substr(0, 40));
  }

  // Tells every peer why its connection ends (an Error frame after what is queued; nothing while
  // the daemon hangs, as from a killed one), then stops; a peer that does not take it within
  // 200 ms is cut.
  void shutdown_all() {
    std::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (control_acceptor) control_acceptor->close(ignored);
    for (auto& c : std::vector(controls)) end_control(c);
    if (ticker) ticker->cancel();
    stopping = true;
    const bool hang = faults.plan().hang;
    auto all = conns;
    for (auto& [id, c] : all) {
      if (c->handshaken && !hang && !c->closing) {
        send(*c, wire::make_error_frame(futu::RET_ERROR, "the daemon is shutting down"));
        close_after_write(*c);
      } else {
        close(*c);
      }
    }
    if (conns.empty()) {
      io.stop();
      return;
    }
    stop_timer.emplace(io, std::chrono::milliseconds(200));
    stop_timer->async_wait([this](std::error_code) {
      auto left = conns;
      for (auto& [id, c] : left) close(*c);
      io.stop();
    });
  }
};

Daemon::Daemon(Config cfg, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(clock))) {
  Impl* d = impl_.get();
  d->faults.on_change([d] { d->on_faults_changed(); });
}

Daemon::~Daemon() {
  stop();
}

void Daemon::start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (d.started) return;
  std::error_code ec;
  auto addr = asio::ip::make_address(d.cfg.listen, ec);
  if (ec) throw std::invalid_argument(fmt::format("invalid listen address '{}'", d.cfg.listen));
  tcp::endpoint ep(addr, static_cast<unsigned short>(d.cfg.port));
  tcp::acceptor acc(d.io);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep, ec);
  if (ec)
    throw std::system_error(ec, fmt::format("cannot listen on {}:{}", d.cfg.listen, d.cfg.port));
  acc.listen(asio::socket_base::max_listen_connections);
  d.bound_port = acc.local_endpoint().port();
  d.bound_address = d.cfg.listen;
  d.acceptor.emplace(std::move(acc));
  if (d.cfg.control_port >= 0) {
    tcp::endpoint cep(asio::ip::address_v4::loopback(),
                      static_cast<unsigned short>(d.cfg.control_port));
    tcp::acceptor cacc(d.io);
    cacc.open(cep.protocol());
    cacc.set_option(tcp::acceptor::reuse_address(true));
    cacc.bind(cep, ec);
    if (ec)
      throw std::system_error(
          ec, fmt::format("cannot listen for control on 127.0.0.1:{}", d.cfg.control_port));
    cacc.listen();
    d.control_bound_port = cacc.local_endpoint().port();
    d.control_acceptor.emplace(std::move(cacc));
  }
  d.ticker.emplace(d.io);
  d.next_tick = std::chrono::steady_clock::now();
  d.started = true;
  d.running = true;
  d.do_accept();
  if (d.control_acceptor) d.do_accept_control();
  d.schedule_tick();
  d.thread = std::thread([&d] {
    for (;;) {
      try {
        d.run_io();
        return;
      } catch (const std::exception& e) {
        report(fmt::format("io thread: {}", e.what()));
      }
    }
  });
}

void Daemon::stop() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (!d.started || d.stopped) return;
  d.stopped = true;
  asio::post(d.io, [&d] { d.shutdown_all(); });
  if (d.thread.joinable()) d.thread.join();
  d.running = false;
  d.faults.on_change({});
  try {
    d.save_now();
  } catch (const std::exception& e) {
    report(e.what());
  }
}

bool Daemon::running() const noexcept {
  return impl_->running;
}
int Daemon::port() const noexcept {
  return impl_->bound_port;
}
const std::string& Daemon::address() const noexcept {
  return impl_->bound_address;
}
std::size_t Daemon::connection_count() const noexcept {
  return impl_->handshaken.load();
}
std::size_t Daemon::queued_out_bytes() const noexcept {
  return impl_->queued_total.load();
}
Broker& Daemon::broker() noexcept {
  return impl_->broker;
}

Faults& Daemon::faults() noexcept {
  return impl_->faults;
}

void Daemon::save_state() {
  impl_->save_now();
}

std::size_t Daemon::inject(FrameFault fault) {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (!d.started || d.stopped) return 0;
  std::promise<std::size_t> done;
  auto result = done.get_future();
  asio::post(d.io, [&d, &done, fault] { done.set_value(d.inject_now(fault)); });
  return result.get();
}

int Daemon::control_port() const noexcept {
  return impl_->control_bound_port;
}

std::size_t Daemon::drop_connections() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (!d.started || d.stopped) return 0;
  std::promise<std::size_t> done;
  auto result = done.get_future();
  asio::post(d.io, [&d, &done] { done.set_value(d.drop_all()); });
  return result.get();
}

}  // namespace opend_sim
