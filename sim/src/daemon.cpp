#include "opend_sim/daemon.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/get_global_state.pb.h"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend/qot_get_basic_qot.pb.h"
#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_get_kl.pb.h"
#include "opend/qot_get_order_book.pb.h"
#include "opend/qot_get_static_info.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_get_funds.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_get_position_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"
#include "opend_sim/version.hpp"
#include "state_file.hpp"

namespace opend_sim {

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using asio::ip::tcp;
using opend::ProtoId;

// This daemon's version as InitConnect and GetGlobalState report it (major * 100 + minor).
constexpr std::int32_t kServerVersion = kDaemonVersion;
constexpr std::int32_t kServerBuildNo = 1;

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

// Text of a peer-supplied value for a message, cut to a sane length.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : s.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > kMax) out += "...";
  return out;
}

// A frame whose header is sound but whose body is not the protocol's message: 16 bytes that do not
// parse (an overlong varint tag).
std::string malformed_frame(std::uint32_t proto_id, std::uint32_t serial) {
  std::string f;
  opend::append_frame(f, proto_id, serial, std::string(16, '\xff'));
  return f;
}

// A header announcing a body just above the protocol's limit, and nothing after it.
std::string oversized_header(std::uint32_t proto_id, std::uint32_t serial) {
  std::string f;
  opend::append_frame(f, proto_id, serial, {});
  const auto n = static_cast<std::uint32_t>(opend::kMaxBodyBytes + 1);
  for (int i = 0; i < 4; ++i)
    f[opend::kOffBodyLen + static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return f;
}

// The frame's bytes with one byte of its SHA1 flipped.
std::string with_bad_sha1(std::string frame) {
  if (frame.size() >= opend::kHeaderSize)
    frame[opend::kOffSha1] = static_cast<char>(frame[opend::kOffSha1] ^ 0x5a);
  return frame;
}

// The envelope of a refusal. Every protocol's Response has the same envelope fields, so one
// message writes the bytes of any of them.
std::string refusal_body(std::string_view msg) {
  return opend::encode_failure(pb::common::RetType_Failed, msg);
}

// The local time as seconds since the epoch (the machine's zone).
std::int64_t epoch_seconds(DateTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// QotMarketState of the HK sessions at `t`: weekends Closed (6); before 09:00 WaitingOpen (2);
// 09:00-09:30 Auction (1); Morning (3); 12:00-13:00 Rest (4); Afternoon (5); from 16:00 Closed.
std::int32_t hk_market_state(DateTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::weekday wd{days};
  if (wd == std::chrono::Saturday || wd == std::chrono::Sunday) return 6;
  const auto minute = std::chrono::duration_cast<std::chrono::minutes>(t - days).count();
  if (minute < 9 * 60) return 2;
  if (minute < BarCalendar::kMorningOpen) return 1;
  if (minute < BarCalendar::kMorningOpen + BarCalendar::kMorningLen) return 3;
  if (minute < BarCalendar::kAfternoonOpen) return 4;
  if (minute < BarCalendar::kAfternoonOpen + BarCalendar::kAfternoonLen) return 5;
  return 6;
}

// A request body parsed as `Req`, or why not ("the body does not parse", "missing required
// fields c2s.header").
template <class Req>
std::optional<std::string> parse_request(std::string_view body, Req& req) {
  if (!req.ParsePartialFromArray(body.data(), static_cast<int>(body.size())))
    return std::string("the request body does not parse");
  if (!req.IsInitialized())
    return fmt::format("the request lacks required fields: {}", req.InitializationErrorString());
  return std::nullopt;
}

}  // namespace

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
    Connection(Impl& owner, tcp::socket s, std::uint64_t own_id, std::uint64_t wire_id,
               std::size_t max_body)
        : impl(owner), socket(std::move(s)), id(own_id), conn_id(wire_id), reader(max_body) {}

    Impl& impl;
    tcp::socket socket;
    std::uint64_t id;       // the daemon's own number (subscriber of market data)
    std::uint64_t conn_id;  // InitConnect's connID (PacketID of trade writes)
    std::string peer;
    opend::FrameReader reader;
    std::array<char, 64 * 1024> in{};
    bool initialized = false;             // InitConnect answered
    std::uint32_t last_write_serial = 0;  // PacketID serialNo of the last trade write served
    bool any_write = false;
    std::set<std::uint64_t> push_accounts;  // Trd_SubAccPush
    std::deque<Chunk> out;                  // frames queued, in order
    std::deque<Chunk> urgent;               // KeepAlive answers: ahead of `out` in the next write
    std::size_t queued = 0;                 // bytes in out and urgent
    std::vector<Chunk> writing;             // the bytes of the write in flight, held until it ends
    std::vector<asio::const_buffer> iov;    // the same, as the write's buffers
    bool write_in_flight = false;
    bool flush_pending = false;  // queued during a batch; written when the batch ends
    std::uint64_t frames = 0;    // frames queued on this connection so far
    bool parked = false;         // not reading: the daemon hangs
    std::string stash;           // bytes read while hanging, served when it resumes
    bool closing = false;        // close once the queued frames are written
    bool closed = false;
    std::chrono::steady_clock::time_point last_heard;  // the last bytes received
    std::optional<asio::steady_timer> idle_timer;
    std::size_t held_in = 0;  // input bytes held (a frame not yet complete, the stash), counted
    // When the frame not yet complete began arriving (when frame_under_way).
    std::chrono::steady_clock::time_point frame_begun;
    bool frame_under_way = false;
    std::optional<asio::steady_timer> frame_timer;
    bool frame_timer_armed = false;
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
    for (const auto& a : broker.accounts())
      acc_ids[{static_cast<int>(a.market), static_cast<int>(a.env)}] = a.acc_id;
    // Connection IDs differ from those of an earlier run of the daemon (a packet of a connection
    // to a daemon that restarted is never taken for one of a new connection).
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    conn_id_base =
        (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())
         << 20);
  }

  Config cfg;
  Broker broker;
  HistoryAnswers history;  // io thread only
  ActivityLog activity;    // set before start (none: quiet); called on the io thread
  // Paper orders' dealt quantity and value as last logged (the paper environment has no deal
  // pushes: its fills are told by the order's growing dealt quantity). Io thread only.
  std::map<std::string, std::pair<double, double>> paper_dealt;
  Faults faults;
  std::map<std::pair<int, int>, std::uint64_t> acc_ids;  // (market, env) -> account ID
  std::uint64_t conn_id_base = 0;
  std::mutex save_mu;               // one writer of the state file at a time
  std::uint64_t saved_changes = 0;  // under save_mu
  bool save_failed = false;         // under save_mu: reported once
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  // Accepting while it fails (out of descriptors): paused for a back-off, reported once a period.
  std::optional<asio::steady_timer> accept_retry;
  std::uint64_t accept_failures = 0;  // of the failures under way (0: accepting)
  std::uint64_t accept_failures_unreported = 0;
  std::chrono::steady_clock::time_point accept_reported;
  std::size_t held_in_total = 0;  // io thread: the input held by every connection
  std::string control_token;      // resolved at start (the config's, else the environment's)
  std::optional<tcp::acceptor> control_acceptor;  // loopback only
  std::vector<std::shared_ptr<Control>> controls;
  int control_bound_port = -1;
  std::optional<asio::steady_timer> ticker;
  std::optional<asio::steady_timer> stop_timer;
  bool stopping = false;  // io thread only
  std::thread thread;
  std::map<std::uint64_t, std::shared_ptr<Connection>> conns;  // io thread only
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> initialized_count{0};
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

  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  static constexpr std::chrono::seconds kAcceptReportPeriod{5};

  void do_accept() {
    acceptor->async_accept([this](std::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        accept_failed(ec);
        return;
      }
      if (accept_failures != 0) {
        report(fmt::format("accepting again after {} failed accepts", accept_failures));
        accept_failures = 0;
        accept_failures_unreported = 0;
      }
      if (conns.size() >= static_cast<std::size_t>(cfg.max_connections)) {
        std::error_code ignored;
        auto ep = s.remote_endpoint(ignored);
        report(fmt::format(
            "connection from {}: closed at once: {} connections are open "
            "(max_connections)",
            ignored ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port()),
            conns.size()));
        s.close(ignored);
      } else {
        std::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        const std::uint64_t id = next_id++;
        auto c = std::make_shared<Connection>(*this, std::move(s), id, conn_id_base + id,
                                              std::min(cfg.max_frame_bytes, opend::kMaxBodyBytes));
        auto ep = c->socket.remote_endpoint(ignored);
        c->peer =
            ignored ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
        c->last_heard = std::chrono::steady_clock::now();
        conns[c->id] = c;
        arm_idle_timer(c, c->last_heard);
        do_read(c);
      }
      do_accept();
    });
  }

  // An accept that failed (most often: out of descriptors, which stays so until connections
  // end): no accept for a back-off, then again; one line when it starts, one a period while it
  // lasts, each with the count of failures, and one when accepting works again.
  void accept_failed(const std::error_code& ec) {
    ++accept_failures;
    ++accept_failures_unreported;
    const auto now = std::chrono::steady_clock::now();
    if (accept_failures == 1 || now - accept_reported >= kAcceptReportPeriod) {
      report(
          fmt::format("accept failed: {} ({} times since the last report); trying again every "
                      "{} ms",
                      ec.message(), accept_failures_unreported, kAcceptBackoff.count()));
      accept_failures_unreported = 0;
      accept_reported = now;
    }
    if (!accept_retry) accept_retry.emplace(io);
    accept_retry->expires_after(kAcceptBackoff);
    accept_retry->async_wait([this](std::error_code e) {
      if (e || stopping || !acceptor->is_open()) return;
      do_accept();
    });
  }

  // A connection that sends nothing for idle_close_ms (no KeepAlive either) is closed, with one
  // line. The timer runs to the end of the idle time after the last bytes heard (a hanging daemon
  // closes nothing: it does not read either).
  void arm_idle_timer(const std::shared_ptr<Connection>& c,
                      std::chrono::steady_clock::time_point from) {
    const auto idle = std::chrono::milliseconds(cfg.idle_close_ms);
    if (!c->idle_timer) c->idle_timer.emplace(io);
    c->idle_timer->expires_at(from + idle);
    c->idle_timer->async_wait([this, c, idle](std::error_code e) {
      if (e || c->closed || c->closing) return;
      const auto now = std::chrono::steady_clock::now();
      if (faults.plan().hang || c->parked) {
        arm_idle_timer(c, now);
        return;
      }
      if (now - c->last_heard < idle) {
        arm_idle_timer(c, c->last_heard);
        return;
      }
      report(fmt::format("connection {} from {}: closing: nothing received for {} ms", c->conn_id,
                         c->peer, cfg.idle_close_ms));
      close_after_write(*c);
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
        count_input(*c);
        return;
      }
      consume(c, std::string_view(c->in.data(), n));
      if (!c->closed && !c->closing) do_read(c);
    });
  }

  void consume(const std::shared_ptr<Connection>& c, std::string_view bytes) {
    Batch batch(*this);
    const auto now = std::chrono::steady_clock::now();
    c->last_heard = now;
    bool completed = false;
    const bool ok = c->reader.feed(bytes, [&](const opend::FrameView& f) {
      completed = true;
      if (!c->closed && !c->closing) on_frame(*c, f);
    });
    if (!ok) {
      fault(*c, "bad frame: " + c->reader.error());
      return;
    }
    if (c->closed) return;
    // The deadline runs from the first bytes of each frame.
    if (c->reader.buffered() == 0) {
      c->frame_under_way = false;
    } else if (!c->frame_under_way || completed) {
      c->frame_under_way = true;
      c->frame_begun = now;
      arm_frame_timer(c);
    }
    count_input(*c);
  }

  // Counts what `c` holds of its input (the bytes received of the frame under way, the bytes kept
  // while hanging) in the total of every connection; a connection that takes the total above
  // max_buffered_in_bytes is closed, with one line (a peer sending frames slowly holds memory;
  // many of them must not hold the machine's). The reader reserves at most twice what it holds.
  void count_input(Connection& c) {
    if (c.closed) return;
    const std::size_t held = c.reader.buffered() + c.stash.size();
    held_in_total = held_in_total - c.held_in + held;
    c.held_in = held;
    if (held_in_total > cfg.max_buffered_in_bytes && !c.closing)
      fault(c, fmt::format("its {} bytes of input not yet complete take the daemon's input above "
                           "max_buffered_in_bytes ({})",
                           held, cfg.max_buffered_in_bytes));
  }

  // A frame begun must be complete within frame_deadline_ms (a peer trickling a frame's bytes
  // keeps the idle close away but not this); while the daemon hangs it reads nothing, so the
  // deadline starts again when it resumes.
  void arm_frame_timer(const std::shared_ptr<Connection>& c) {
    if (c->frame_timer_armed || !c->frame_under_way) return;
    if (!c->frame_timer) c->frame_timer.emplace(io);
    c->frame_timer_armed = true;
    c->frame_timer->expires_at(c->frame_begun + std::chrono::milliseconds(cfg.frame_deadline_ms));
    c->frame_timer->async_wait([this, c](std::error_code e) {
      c->frame_timer_armed = false;
      if (!e) check_frame_deadline(c);
    });
  }

  void check_frame_deadline(const std::shared_ptr<Connection>& c) {
    if (c->closed || c->closing || !c->frame_under_way) return;
    const auto now = std::chrono::steady_clock::now();
    if (faults.plan().hang || c->parked) {
      c->frame_begun = now;
    } else if (now - c->frame_begun >= std::chrono::milliseconds(cfg.frame_deadline_ms)) {
      fault(*c, fmt::format("a frame not complete within {} ms (frame_deadline_ms; {} bytes "
                            "of it received)",
                            cfg.frame_deadline_ms, c->reader.buffered()));
      return;
    }
    arm_frame_timer(c);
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
        count_input(*c);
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
    if (c.initialized) {
      initialized_count.fetch_sub(1);
      if (activity) activity(fmt::format("connection {} from {} closed", c.conn_id, c.peer));
    }
    if (c.idle_timer) c.idle_timer->cancel();
    if (c.frame_timer) c.frame_timer->cancel();
    held_in_total -= c.held_in;
    c.held_in = 0;
    broker.drop_subscriber(c.id);
    history.forget(c.id);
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

  // A protocol fault of the peer (a frame that cannot be read): one line on standard error, then
  // the close. The broker's protocol has no frame to say why.
  void fault(Connection& c, const std::string& why) {
    if (c.closed || c.closing) return;
    report(fmt::format("connection {} from {}: closing: {}", c.conn_id, c.peer, why));
    close_after_write(c);  // nothing more is read or served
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

  // The size of the frame that starts `at` bytes into `ch` (its header included).
  static std::size_t frame_size_at(const Chunk& ch, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(ch.data()) + at + opend::kOffBodyLen;
    return opend::kHeaderSize + (std::size_t{p[0]} | std::size_t{p[1]} << 8 |
                                 std::size_t{p[2]} << 16 | std::size_t{p[3]} << 24);
  }

  // The size of the whole frames at the front of `ch` that fit in `room` bytes.
  static std::size_t whole_frames(const Chunk& ch, std::size_t room) {
    std::size_t at = 0;
    while (ch.size - at >= opend::kHeaderSize) {
      const std::size_t len = frame_size_at(ch, at);
      if (at + len > room) break;
      at += len;
    }
    return at;
  }

  // The first frame of `ch` (a frame larger than a slice is written alone).
  static std::size_t first_frame(const Chunk& ch) {
    if (ch.size < opend::kHeaderSize) return ch.size;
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

  // A request's handler: the answer's whole frame.
  using Handler = std::string (Impl::*)(Connection&, const opend::FrameView&);

  // The requests served, by protocol ID.
  static Handler handler_of(std::uint32_t id) {
    static const std::map<std::uint32_t, Handler> table = {
        {opend::to_u32(ProtoId::InitConnect), &Impl::init_again},
        {opend::to_u32(ProtoId::GetGlobalState), &Impl::get_global_state},
        {opend::to_u32(ProtoId::KeepAlive), &Impl::keep_alive},
        {opend::to_u32(ProtoId::Qot_Sub), &Impl::qot_sub},
        {opend::to_u32(ProtoId::Qot_GetBasicQot), &Impl::qot_get_basic_qot},
        {opend::to_u32(ProtoId::Qot_GetOrderBook), &Impl::qot_get_order_book},
        {opend::to_u32(ProtoId::Qot_GetKL), &Impl::qot_get_kl},
        {opend::to_u32(ProtoId::Qot_RequestHistoryKL), &Impl::qot_request_history_kl},
        {opend::to_u32(ProtoId::Qot_GetCapitalDistribution), &Impl::qot_get_capital_distribution},
        {opend::to_u32(ProtoId::Qot_GetStaticInfo), &Impl::qot_get_static_info},
        {opend::to_u32(ProtoId::Trd_GetAccList), &Impl::trd_get_acc_list},
        {opend::to_u32(ProtoId::Trd_UnlockTrade), &Impl::trd_unlock_trade},
        {opend::to_u32(ProtoId::Trd_SubAccPush), &Impl::trd_sub_acc_push},
        {opend::to_u32(ProtoId::Trd_GetFunds), &Impl::trd_get_funds},
        {opend::to_u32(ProtoId::Trd_GetPositionList), &Impl::trd_get_position_list},
        {opend::to_u32(ProtoId::Trd_GetOrderList), &Impl::trd_get_order_list},
        {opend::to_u32(ProtoId::Trd_GetOrderFillList), &Impl::trd_get_order_fill_list},
        {opend::to_u32(ProtoId::Trd_PlaceOrder), &Impl::trd_place_order},
        {opend::to_u32(ProtoId::Trd_ModifyOrder), &Impl::trd_modify_order},
    };
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }

  static std::string name_of(const opend::FrameView& f) {
    return std::string(opend::proto_name(f.proto_id));
  }

  // A refusal: retType -1 with the message.
  static std::string refuse(const opend::FrameView& f, std::string_view msg) {
    std::string out;
    opend::append_frame(out, f.proto_id, f.serial, refusal_body(msg));
    return out;
  }

  // A success answer (retType 0 is set here).
  template <class Rsp>
  static std::string answer_frame(const opend::FrameView& f, Rsp& rsp) {
    rsp.set_rettype(0);
    const std::string body = rsp.SerializeAsString();
    if (body.size() > opend::kMaxBodyBytes)
      return refuse(f, fmt::format("{}: the answer of {} bytes exceeds the limit of {} bytes",
                                   name_of(f), body.size(), opend::kMaxBodyBytes));
    std::string out;
    opend::append_frame(out, f.proto_id, f.serial, body);
    return out;
  }

  // A success answer whose body the codec encoded; its failure is refused naming the protocol.
  static std::string answer_body(const opend::FrameView& f,
                                 const opend::Decoded<std::string>& body) {
    if (!body)
      return refuse(f,
                    fmt::format("{}: the answer cannot be encoded: {}", name_of(f), body.error()));
    if (body->size() > opend::kMaxBodyBytes)
      return refuse(f, fmt::format("{}: the answer of {} bytes exceeds the limit of {} bytes",
                                   name_of(f), body->size(), opend::kMaxBodyBytes));
    std::string out;
    opend::append_frame(out, f.proto_id, f.serial, *body);
    return out;
  }

  void on_frame(Connection& c, const opend::FrameView& f) {
    if (!c.initialized && f.proto_id != opend::to_u32(ProtoId::InitConnect)) {
      send_answer(c,
                  refuse(f, fmt::format("{}: refused before InitConnect (InitConnect must be "
                                        "the first request of a connection)",
                                        name_of(f))),
                  f);
      return;
    }
    if (!c.initialized) {
      std::string answer = init_connect(c, f);
      send_answer(c, std::move(answer), f);
      return;
    }
    on_request(c, f);
  }

  void on_request(Connection& c, const opend::FrameView& f) {
    std::vector<Event> events;
    std::string answer;
    try {
      answer = serve(c, f);
      events = broker.take_events();
    } catch (const std::exception& e) {
      answer = refuse(f, fmt::format("{}: internal error: {}", name_of(f), e.what()));
      events = broker.take_events();
    }
    save_if_changed();
    const bool pushes_first = cfg.trade_pushes_before_answer;
    if (pushes_first) deliver(std::move(events));
    send_answer(c, std::move(answer), f);
    if (!pushes_first) {
      // The answer leaves before the trade pushes it caused are encoded: the caller is waiting
      // for it, the pushes follow in the next write.
      flush(c);
      deliver(std::move(events));
    }
  }

  std::string serve(Connection& c, const opend::FrameView& f) {
    if (opend::is_push(f.proto_id))
      return refuse(f, fmt::format("{} is a push of the daemon, not a request", name_of(f)));
    const Handler h = handler_of(f.proto_id);
    if (!h) return refuse(f, fmt::format("{}: not served by this daemon", name_of(f)));
    return (this->*h)(c, f);
  }

  // An armed fault for this request replaces the answer; an answer delay holds it back. KeepAlive
  // answers go ahead of the queued pushes.
  void send_answer(Connection& c, std::string bytes, const opend::FrameView& f) {
    if (c.closed || c.closing) return;
    if (auto fault = faults.take(opend::proto_name(f.proto_id))) {
      apply_fault(c, *fault, std::move(bytes), f.proto_id, f.serial);
      return;
    }
    const bool urgent = f.proto_id == opend::to_u32(ProtoId::KeepAlive);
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

  // A one-shot fault in place of `frame` (the bytes of a whole frame of `proto_id`, `serial`).
  void apply_fault(Connection& c, FrameFault f, std::string frame, std::uint32_t proto_id,
                   std::uint32_t serial) {
    switch (f) {
      case FrameFault::MALFORMED:
        enqueue(c, malformed_frame(proto_id, serial));
        return;
      case FrameFault::BAD_SHA1:
        enqueue(c, with_bad_sha1(std::move(frame)));
        return;
      case FrameFault::OVERSIZED:
        enqueue_raw_then_close(c, oversized_header(proto_id, serial));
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

  // ---- Connection protocols --------------------------------------------------------------------

  std::string init_connect(Connection& c, const opend::FrameView& f) {
    pb::init_connect::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "InitConnect: " + *why);
    const auto& in = req.c2s();
    if (in.has_packetencalgo() && in.packetencalgo() != opend::kPacketEncAlgoNone)
      return refuse(f, fmt::format("InitConnect: packetEncAlgo {} asks for encryption, which this "
                                   "daemon does not offer (it has no rsa_private_key); ask for {} "
                                   "(none)",
                                   in.packetencalgo(), opend::kPacketEncAlgoNone));
    if (in.has_pushprotofmt() && in.pushprotofmt() != opend::kProtoFmtProtobuf)
      return refuse(f, fmt::format("InitConnect: pushProtoFmt {} is not served; pushes are "
                                   "protobuf ({})",
                                   in.pushprotofmt(), opend::kProtoFmtProtobuf));
    c.initialized = true;
    initialized_count.fetch_add(1);
    if (activity) {
      activity(fmt::format("connection {} from {} opened (client {})", c.conn_id, c.peer,
                           shown(in.clientid())));
    }
    pb::init_connect::Response rsp;
    auto* s2c = rsp.mutable_s2c();
    s2c->set_serverver(kServerVersion);
    s2c->set_loginuserid(cfg.login_user_id);
    s2c->set_connid(c.conn_id);
    s2c->set_connaeskey(fmt::format("{:016X}", mix64(c.conn_id ^ cfg.seed)));
    s2c->set_keepaliveinterval(cfg.keepalive_interval_s);
    return answer_frame(f, rsp);
  }

  std::string init_again(Connection&, const opend::FrameView& f) {
    return refuse(f, "InitConnect: this connection has already been initialised");
  }

  std::string get_global_state(Connection& c, const opend::FrameView& f) {
    pb::get_global_state::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "GetGlobalState: " + *why);
    if (req.c2s().userid() != cfg.login_user_id)
      return refuse(f, fmt::format("GetGlobalState: userID {} is not the user logged in",
                                   req.c2s().userid()));
    const DateTime now = broker.now();
    const std::int32_t hk = hk_market_state(now);
    pb::get_global_state::Response rsp;
    auto* s2c = rsp.mutable_s2c();
    s2c->set_markethk(hk);
    s2c->set_marketus(0);  // QotMarketState_None: the daemon keeps no US sessions
    s2c->set_marketsh(0);
    s2c->set_marketsz(0);
    s2c->set_markethkfuture(hk);
    s2c->set_qotlogined(true);
    s2c->set_trdlogined(true);
    s2c->set_serverver(kServerVersion);
    s2c->set_serverbuildno(kServerBuildNo);
    const std::int64_t t = epoch_seconds(now);
    s2c->set_time(t);
    s2c->set_localtime(static_cast<double>(t));
    s2c->mutable_programstatus()->set_type(10);  // ProgramStatusType_Ready
    s2c->set_connid(c.conn_id);
    return answer_frame(f, rsp);
  }

  std::string keep_alive(Connection&, const opend::FrameView& f) {
    pb::keep_alive::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "KeepAlive: " + *why);
    pb::keep_alive::Response rsp;
    rsp.mutable_s2c()->set_time(epoch_seconds(broker.now()));
    return answer_frame(f, rsp);
  }

  // ---- Quote protocols -------------------------------------------------------------------------

  // The prefixed codes of wire securities; the refusal naming the first unknown market.
  template <class List>
  std::optional<std::string> codes_of(const List& securities, std::vector<std::string>& out,
                                      std::string_view what) {
    for (const auto& s : securities) {
      if (opend::qot_market_prefix(s.market()).empty())
        return fmt::format("{}: unknown market {} of code {}", what, s.market(), shown(s.code()));
      out.push_back(opend::prefixed_code(s));
    }
    return std::nullopt;
  }

  std::optional<std::string> need_subscription(const Connection& c, const std::string& code,
                                               futu::SubType type, std::string_view what) {
    if (!broker.security(code)) return fmt::format("{}: unknown code {}", what, shown(code));
    if (broker.subscribed(c.id, code, type)) return std::nullopt;
    return fmt::format(
        "{}: {} is not subscribed to {} on this connection (subscribe with Qot_Sub "
        "first)",
        what, code, futu::to_string(type));
  }

  std::string qot_sub(Connection& c, const opend::FrameView& f) {
    pb::qot_sub::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "subscribe: " + *why);
    const auto& in = req.c2s();
    futu::RetMsg m{futu::RET_OK, {}};
    if (in.isunsuball()) {
      m = broker.unsubscribe(c.id, {}, {}, true);
    } else {
      std::vector<std::string> codes;
      if (auto why = codes_of(in.securitylist(), codes, "subscribe")) return refuse(f, *why);
      std::vector<futu::SubType> types;
      for (std::int32_t v : in.subtypelist()) {
        const futu::SubType t = opend::sub_type_from_wire(v);
        if (t == futu::SubType::NONE)
          return refuse(f, fmt::format("subscribe: unknown sub-type {}", v));
        types.push_back(t);
      }
      if (!in.issuborunsub()) {
        m = broker.unsubscribe(c.id, codes, types, false);
      } else {
        futu::SubscribeOptions o;
        o.is_first_push = in.has_isfirstpush() ? in.isfirstpush() : true;
        o.subscribe_push = in.isregorunregpush();
        o.is_detailed_orderbook = in.issuborderbookdetail();
        const std::vector<int> rehab(in.regpushrehabtypelist().begin(),
                                     in.regpushrehabtypelist().end());
        m = broker.subscribe(c.id, codes, types, o, rehab);
        // An explicit false unregisters the pushes (absent: no change).
        if (m.ok() && in.has_isregorunregpush() && !in.isregorunregpush())
          broker.unregister_push(c.id, codes, types);
      }
    }
    if (!m.ok()) return refuse(f, m.msg);
    if (activity) log_subscription(c, in);
    pb::qot_sub::Response rsp;
    rsp.mutable_s2c();
    return answer_frame(f, rsp);
  }

  std::string qot_get_basic_qot(Connection& c, const opend::FrameView& f) {
    pb::qot_get_basic_qot::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "get_stock_quote: " + *why);
    std::vector<std::string> codes;
    if (auto why = codes_of(req.c2s().securitylist(), codes, "get_stock_quote"))
      return refuse(f, *why);
    std::optional<futu::ResultTable> quotes;
    for (const auto& code : codes) {
      if (auto why = need_subscription(c, code, futu::SubType::QUOTE, "get_stock_quote"))
        return refuse(f, *why);
      auto t = broker.quote(code);
      if (!t) return refuse(f, fmt::format("get_stock_quote: unknown code {}", shown(code)));
      if (!quotes) {
        quotes = std::move(*t);
        continue;
      }
      std::vector<futu::Value> row;
      const std::size_t n = t->column_names().size();
      row.reserve(n);
      for (std::size_t i = 0; i < n; ++i) row.push_back(t->at(0, i));
      quotes->add_row(std::move(row));
    }
    if (!quotes) {
      pb::qot_get_basic_qot::Response rsp;
      rsp.mutable_s2c();
      return answer_frame(f, rsp);
    }
    return answer_body(f, opend::encode_basic_qot_answer(*quotes));
  }

  std::string qot_get_order_book(Connection& c, const opend::FrameView& f) {
    pb::qot_get_order_book::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "get_order_book: " + *why);
    std::vector<std::string> codes;
    if (auto why = codes_of(std::array{req.c2s().security()}, codes, "get_order_book"))
      return refuse(f, *why);
    if (auto why = need_subscription(c, codes[0], futu::SubType::ORDER_BOOK, "get_order_book"))
      return refuse(f, *why);
    const int num = req.c2s().num();
    if (num < 1)
      return refuse(f, fmt::format("get_order_book: num must be at least 1, got {}", num));
    auto b = broker.order_book(codes[0]);
    if (!b) return refuse(f, fmt::format("get_order_book: unknown code {}", shown(codes[0])));
    const auto levels = static_cast<std::size_t>(num);
    if (b->Ask.size() > levels) b->Ask.resize(levels);
    if (b->Bid.size() > levels) b->Bid.resize(levels);
    return answer_body(f, opend::encode_order_book_answer(*b));
  }

  std::string qot_get_kl(Connection& c, const opend::FrameView& f) {
    pb::qot_get_kl::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "get_cur_kline: " + *why);
    const auto& in = req.c2s();
    std::vector<std::string> codes;
    if (auto why = codes_of(std::array{in.security()}, codes, "get_cur_kline"))
      return refuse(f, *why);
    const auto kl = opend::kl_type_from_wire(in.kltype());
    if (!kl) return refuse(f, fmt::format("get_cur_kline: unknown klType {}", in.kltype()));
    const futu::SubType type = opend::sub_type_of(*kl);
    auto au = opend::au_type_from_wire(in.rehabtype());
    if (!au) return refuse(f, fmt::format("get_cur_kline: unknown rehabType {}", in.rehabtype()));
    if (auto why = need_subscription(c, codes[0], type, "get_cur_kline")) return refuse(f, *why);
    auto t = broker.get_cur_kline(codes[0], in.reqnum(), type, *au);
    if (!t.ok()) return refuse(f, t.msg);
    return answer_body(f, opend::encode_cur_kline_answer(t.data, codes[0]));
  }

  std::string qot_request_history_kl(Connection& c, const opend::FrameView& f) {
    pb::qot_request_history_kl::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "request_history_kline: " + *why);
    const auto& in = req.c2s();
    std::vector<std::string> codes;
    if (auto why = codes_of(std::array{in.security()}, codes, "request_history_kline"))
      return refuse(f, *why);
    futu::HistoryKlineArgs args;
    args.code = codes[0];
    // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS": history is served by whole days.
    args.start = in.begintime().substr(0, std::min<std::size_t>(in.begintime().size(), 10));
    args.end = in.endtime().substr(0, std::min<std::size_t>(in.endtime().size(), 10));
    auto kl = opend::kl_type_from_wire(in.kltype());
    if (!kl) return refuse(f, fmt::format("request_history_kline: unknown klType {}", in.kltype()));
    args.ktype = *kl;
    auto au = opend::au_type_from_wire(in.rehabtype());
    if (!au)
      return refuse(f, fmt::format("request_history_kline: unknown rehabType {}", in.rehabtype()));
    args.autype = *au;
    args.max_count = in.has_maxackklnum() ? in.maxackklnum() : 1000;
    if (in.has_nextreqkey()) args.page_req_key = in.nextreqkey();
    args.extended_time = in.extendedtime();
    // The page is decided under the broker's lock and written from the price model straight into
    // the answer's bytes outside it.
    auto h = broker.plan_history_kline(c.id, args);
    if (!h.page.ok()) return refuse(f, h.page.msg);
    std::string bytes;
    const futu::opend::Status st =
        history.append_page_frame(bytes, c.id, f.serial, args.code, *h.model, h.page);
    if (!st.ok())
      return refuse(
          f, fmt::format("request_history_kline: the answer cannot be sent: {}", st.error()));
    return bytes;
  }

  std::string qot_get_capital_distribution(Connection&, const opend::FrameView& f) {
    pb::qot_get_capital_distribution::Request req;
    if (auto why = parse_request(f.body, req))
      return refuse(f, "get_capital_distribution: " + *why);
    std::vector<std::string> codes;
    if (auto why = codes_of(std::array{req.c2s().security()}, codes, "get_capital_distribution"))
      return refuse(f, *why);
    auto t = broker.get_capital_distribution(codes[0]);
    if (!t.ok()) return refuse(f, t.msg);
    return answer_body(f, opend::encode_capital_distribution_answer(t.data));
  }

  // SecurityType of a security: stocks SecurityType_Eqty, futures and crypto pairs
  // SecurityType_Drvt.
  static std::int32_t sec_type_of(const SecurityConfig& s) {
    return s.kind == SecurityKind::STOCK ? pb::qot_common::SecurityType_Eqty
                                         : pb::qot_common::SecurityType_Drvt;
  }
  static std::string_view sec_type_name(const SecurityConfig& s) {
    return s.kind == SecurityKind::STOCK ? "STOCK" : "DRVT";
  }

  // A row of kStaticInfoColumns. Unknown codes get an entry that says so: no ID, no lot, unknown
  // type, delisted.
  static void add_static(futu::ResultTable& t, const std::string& code,
                         const std::optional<SecurityConfig>& sec) {
    using futu::Value;
    if (!sec) {
      t.add_row({Value(code), Value(""), Value(0LL), Value("UNKNOWN"), Value(0LL), Value(""),
                 Value(true)});
      return;
    }
    // Crypto pairs trade in steps below one: the wire's whole lot is 1 for them.
    const long long lot =
        sec->kind == SecurityKind::CRYPTO ? 1 : static_cast<long long>(sec->lot_size);
    t.add_row({Value(code), Value(sec->name), Value(lot), Value(std::string(sec_type_name(*sec))),
               Value(static_cast<long long>(hash_text(code) >> 1)), Value(""), Value(false)});
  }

  std::string qot_get_static_info(Connection&, const opend::FrameView& f) {
    pb::qot_get_static_info::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "get_stock_basicinfo: " + *why);
    const auto& in = req.c2s();
    std::vector<std::string> names;
    for (const auto& col : futu::kStaticInfoColumns) names.emplace_back(col.name);
    futu::ResultTable t(std::move(names));
    if (in.securitylist_size() > 0) {
      std::vector<std::string> codes;
      if (auto why = codes_of(in.securitylist(), codes, "get_stock_basicinfo"))
        return refuse(f, *why);
      for (const auto& code : codes) add_static(t, code, broker.security(code));
    } else {
      for (const auto& sec : broker.config().securities) {
        const auto wire = opend::split_security(sec.code);
        if (in.has_market() && (!wire || wire->market != in.market())) continue;
        if (in.has_sectype() && in.sectype() != 0 && sec_type_of(sec) != in.sectype()) continue;
        add_static(t, sec.code, sec);
      }
    }
    return answer_body(f, opend::encode_static_info_answer(t));
  }

  // ---- Trade protocols -------------------------------------------------------------------------

  // The account a trade header names, or why it names none.
  std::optional<AccountInfo> account_of(const pb::trd_common::TrdHeader& h, std::string& why) {
    auto a = broker.account_info(h.accid());
    if (!a) {
      why = fmt::format("unknown account ID {}", h.accid());
      return std::nullopt;
    }
    auto env = opend::trd_env_from_wire(h.trdenv());
    if (!env || *env != a->env) {
      why = fmt::format("account {} is a {} account; the header's trdEnv is {}", a->acc_id,
                        a->env == futu::TrdEnv::REAL ? "real" : "paper", h.trdenv());
      return std::nullopt;
    }
    if (h.trdmarket() != opend::trd_market_of(a->market)) {
      why = fmt::format("account {} trades market {}; the header's trdMarket is {}", a->acc_id,
                        opend::trd_market_of(a->market), h.trdmarket());
      return std::nullopt;
    }
    return a;
  }

  // Replay protection of trade writes: the PacketID must be this connection's, its serial number
  // above the last one seen here.
  static std::optional<std::string> check_packet(Connection& c, const pb::common::PacketID& p) {
    if (p.connid() != c.conn_id)
      return fmt::format("refused as a replay: packetID connID {} is not this connection's ({})",
                         p.connid(), c.conn_id);
    if (c.any_write && p.serialno() <= c.last_write_serial)
      return fmt::format(
          "refused as a replay: packetID serialNo {} is not above the last one "
          "seen on this connection ({})",
          p.serialno(), c.last_write_serial);
    c.any_write = true;
    c.last_write_serial = p.serialno();
    return std::nullopt;
  }

  std::string trd_get_acc_list(Connection&, const opend::FrameView& f) {
    pb::trd_get_acc_list::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "get_acc_list: " + *why);
    if (req.c2s().userid() != cfg.login_user_id)
      return refuse(
          f, fmt::format("get_acc_list: userID {} is not the user logged in", req.c2s().userid()));
    pb::trd_get_acc_list::Response rsp;
    auto* s2c = rsp.mutable_s2c();
    for (const auto& a : broker.accounts()) {
      auto* acc = s2c->add_acclist();
      acc->set_trdenv(opend::to_wire(a.env));
      acc->set_accid(a.acc_id);
      acc->add_trdmarketauthlist(opend::trd_market_of(a.market));
      acc->set_acctype(a.market == futu::TradeKind::FUTURES ? pb::trd_common::TrdAccType_Margin
                                                            : pb::trd_common::TrdAccType_Cash);
    }
    return answer_frame(f, rsp);
  }

  std::string trd_unlock_trade(Connection&, const opend::FrameView& f) {
    pb::trd_unlock_trade::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "unlock_trade: " + *why);
    const auto& in = req.c2s();
    if (in.unlock() && !in.has_pwdmd5())
      return refuse(f, "unlock_trade: pwdMD5 is required to unlock");
    auto r = broker.unlock_trade(in.unlock(), in.pwdmd5());
    if (!r.ok()) return refuse(f, r.msg);
    pb::trd_unlock_trade::Response rsp;
    rsp.mutable_s2c();
    return answer_frame(f, rsp);
  }

  std::string trd_sub_acc_push(Connection& c, const opend::FrameView& f) {
    pb::trd_sub_acc_push::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "sub_acc_push: " + *why);
    std::set<std::uint64_t> ids;
    for (std::uint64_t id : req.c2s().accidlist()) {
      if (!broker.account_info(id))
        return refuse(f, fmt::format("sub_acc_push: unknown account ID {}", id));
      ids.insert(id);
    }
    c.push_accounts = std::move(ids);  // the full list each time
    pb::trd_sub_acc_push::Response rsp;
    rsp.mutable_s2c();
    return answer_frame(f, rsp);
  }

  std::string trd_get_funds(Connection&, const opend::FrameView& f) {
    pb::trd_get_funds::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "accinfo_query: " + *why);
    std::string why;
    auto a = account_of(req.c2s().header(), why);
    if (!a) return refuse(f, "accinfo_query: " + why);
    auto t = broker.accinfo_query(a->market, a->env);
    if (!t.ok()) return refuse(f, t.msg);
    return answer_body(f, opend::encode_funds_answer(header_of(*a), t.data));
  }

  static std::string_view bare_code(std::string_view prefixed) {
    const auto s = opend::split_security(prefixed);
    return s ? s->code : prefixed;
  }
  static pb::trd_common::TrdHeader header_of(const AccountInfo& a) {
    return opend::make_trd_header(a.env, a.acc_id, opend::trd_market_of(a.market));
  }

  static bool code_wanted(const pb::trd_common::TrdFilterConditions& fc, const std::string& code) {
    if (fc.codelist_size() == 0) return true;
    for (const auto& c : fc.codelist())
      if (c == code || c == bare_code(code)) return true;
    return false;
  }
  static bool id_wanted(const pb::trd_common::TrdFilterConditions& fc, std::uint64_t id) {
    if (fc.idlist_size() == 0) return true;
    for (auto x : fc.idlist())
      if (x == id) return true;
    return false;
  }
  // Times compare as their texts ("YYYY-MM-DD HH:MM:SS[.mmm]").
  static bool time_wanted(const pb::trd_common::TrdFilterConditions& fc, const std::string& t) {
    if (fc.has_begintime() && t < fc.begintime()) return false;
    if (fc.has_endtime() && t.substr(0, fc.endtime().size()) > fc.endtime()) return false;
    return true;
  }

  std::string trd_get_position_list(Connection&, const opend::FrameView& f) {
    pb::trd_get_position_list::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "position_list_query: " + *why);
    std::string why;
    auto a = account_of(req.c2s().header(), why);
    if (!a) return refuse(f, "position_list_query: " + why);
    auto t = broker.position_list_query(a->market, a->env);
    if (!t.ok()) return refuse(f, t.msg);
    pb::trd_get_position_list::Response rsp;
    auto* s2c = rsp.mutable_s2c();
    *s2c->mutable_header() = header_of(*a);
    // A position's ID is its code's, stable from one answer to the next.
    std::vector<futu::Value> ids;
    for (std::size_t r = 0; r < t.data.rows(); ++r)
      ids.emplace_back(
          static_cast<long long>(hash_text(t.data.at(r, "code").as_text("code")) >> 1));
    t.data.add_column("position_id", std::move(ids));
    google::protobuf::RepeatedPtrField<pb::trd_common::Position> all;
    if (auto st = opend::table_to_positions(t.data, &all); !st.ok())
      return refuse(f, "position_list_query: the answer cannot be encoded: " + st.error());
    const auto& fc = req.c2s().filterconditions();
    for (std::size_t r = 0; r < t.data.rows(); ++r) {
      pb::trd_common::Position& p = all[static_cast<int>(r)];
      if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, p.positionid()))
        continue;
      if (req.c2s().has_filterplratiomin() && p.plratio() < req.c2s().filterplratiomin() * 100)
        continue;
      if (req.c2s().has_filterplratiomax() && p.plratio() > req.c2s().filterplratiomax() * 100)
        continue;
      *s2c->add_positionlist() = std::move(p);
    }
    return answer_frame(f, rsp);
  }

  std::string trd_get_order_list(Connection&, const opend::FrameView& f) {
    pb::trd_get_order_list::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "order_list_query: " + *why);
    std::string why;
    auto a = account_of(req.c2s().header(), why);
    if (!a) return refuse(f, "order_list_query: " + why);
    auto t = broker.order_list_query(a->market, a->env);
    if (!t.ok()) return refuse(f, t.msg);
    pb::trd_get_order_list::Response rsp;
    auto* s2c = rsp.mutable_s2c();
    *s2c->mutable_header() = header_of(*a);
    google::protobuf::RepeatedPtrField<pb::trd_common::Order> all;
    if (auto st = opend::table_to_orders(t.data, &all); !st.ok())
      return refuse(f, "order_list_query: the answer cannot be encoded: " + st.error());
    const auto& fc = req.c2s().filterconditions();
    const auto& statuses = req.c2s().filterstatuslist();
    for (std::size_t r = 0; r < t.data.rows(); ++r) {
      pb::trd_common::Order& o = all[static_cast<int>(r)];
      if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, o.orderid()) ||
          !time_wanted(fc, o.createtime()))
        continue;
      if (!statuses.empty() &&
          std::find(statuses.begin(), statuses.end(), o.orderstatus()) == statuses.end())
        continue;
      *s2c->add_orderlist() = std::move(o);
    }
    return answer_frame(f, rsp);
  }

  std::string trd_get_order_fill_list(Connection&, const opend::FrameView& f) {
    pb::trd_get_order_fill_list::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "deal_list_query: " + *why);
    std::string why;
    auto a = account_of(req.c2s().header(), why);
    if (!a) return refuse(f, "deal_list_query: " + why);
    auto t = broker.deal_list_query(a->market, a->env);
    if (!t.ok()) return refuse(f, t.msg);
    pb::trd_get_order_fill_list::Response rsp;
    auto* s2c = rsp.mutable_s2c();
    *s2c->mutable_header() = header_of(*a);
    google::protobuf::RepeatedPtrField<pb::trd_common::OrderFill> all;
    if (auto st = opend::table_to_fills(t.data, &all); !st.ok())
      return refuse(f, "deal_list_query: the answer cannot be encoded: " + st.error());
    const auto& fc = req.c2s().filterconditions();
    for (std::size_t r = 0; r < t.data.rows(); ++r) {
      pb::trd_common::OrderFill& x = all[static_cast<int>(r)];
      if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, x.fillid()) ||
          !time_wanted(fc, x.createtime()))
        continue;
      *s2c->add_orderfilllist() = std::move(x);
    }
    return answer_frame(f, rsp);
  }

  std::string trd_place_order(Connection& c, const opend::FrameView& f) {
    pb::trd_place_order::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "place_order: " + *why);
    const auto& in = req.c2s();
    if (auto why = check_packet(c, in.packetid())) return refuse(f, "place_order: " + *why);
    std::string why;
    auto a = account_of(in.header(), why);
    if (!a) return refuse(f, "place_order: " + why);
    futu::PlaceOrderArgs args;
    args.trd_side = opend::trd_side_from_wire(in.trdside());
    if (args.trd_side == futu::TrdSide::NONE)
      return refuse(f, fmt::format("place_order: unknown trdSide {}", in.trdside()));
    args.order_type = opend::order_type_from_wire(in.ordertype());
    if (args.order_type == futu::OrderType::NONE)
      return refuse(f, fmt::format("place_order: unknown orderType {}", in.ordertype()));
    // The code's market: its secMarket, else the one the account's market implies.
    if ((!in.has_secmarket() || opend::trd_sec_market_prefix(in.secmarket()).empty()) &&
        opend::trd_market_prefix(in.header().trdmarket(), in.code()).empty())
      return refuse(f, fmt::format("place_order: unknown secMarket {} of code {}", in.secmarket(),
                                   shown(in.code())));
    args.code = opend::trade_code(
        in.has_secmarket() ? std::optional<std::int32_t>(in.secmarket()) : std::nullopt,
        in.header().trdmarket(), in.code());
    args.qty = in.qty();
    args.price = in.has_price() ? in.price() : 0.0;
    args.trd_env = a->env;
    auto t = broker.place_order(a->market, args, in.remark());
    if (!t.ok()) return refuse(f, t.msg);
    google::protobuf::RepeatedPtrField<pb::trd_common::Order> placed;
    if (auto st = opend::table_to_orders(t.data, &placed); !st.ok() || placed.empty())
      return refuse(f, "place_order: the answer cannot be encoded: " +
                           (st.ok() ? std::string("no order row") : st.error()));
    return answer_body(f, opend::encode_place_order_answer(header_of(*a), placed[0].orderid()));
  }

  std::string trd_modify_order(Connection& c, const opend::FrameView& f) {
    pb::trd_modify_order::Request req;
    if (auto why = parse_request(f.body, req)) return refuse(f, "modify_order: " + *why);
    const auto& in = req.c2s();
    if (auto why = check_packet(c, in.packetid())) return refuse(f, "modify_order: " + *why);
    std::string why;
    auto a = account_of(in.header(), why);
    if (!a) return refuse(f, "modify_order: " + why);
    const futu::ModifyOrderOp op = opend::modify_order_op_from_wire(in.modifyorderop());
    if (op == futu::ModifyOrderOp::NONE)
      return refuse(f, fmt::format("modify_order: unknown modifyOrderOp {}", in.modifyorderop()));
    if (in.forall()) return refuse(f, "modify_order: forAll is not supported by this daemon");
    auto t = broker.modify_order(a->market, op, std::to_string(in.orderid()), in.qty(), in.price(),
                                 a->env);
    if (!t.ok()) return refuse(f, t.msg);
    return answer_body(f, opend::encode_modify_order_answer(header_of(*a), in.orderid()));
  }

  // ---- Pushes --------------------------------------------------------------------------------

  // A trade push's frame (market-data events come encoded); empty, with one line on standard
  // error, for a row the codec cannot encode.
  static std::string trade_push_bytes(const Event& ev, std::uint64_t acc_id) {
    const auto header = opend::make_trd_header(ev.env, acc_id, opend::trd_market_of(ev.market));
    const bool order = ev.kind == EventKind::ORDER;
    const auto body = order ? opend::encode_order_push(header, ev.table)
                            : opend::encode_fill_push(header, ev.table);
    if (!body) {
      fmt::print(stderr, "opend_sim: a {} push not sent: {}\n", order ? "order" : "deal",
                 body.error());
      return {};
    }
    std::string bytes;
    opend::append_frame(
        bytes, opend::to_u32(order ? ProtoId::Trd_UpdateOrder : ProtoId::Trd_UpdateOrderFill),
        opend::kPushSerialNo, *body);
    return bytes;
  }

  // ---- Activity log ----------------------------------------------------------------------------

  template <class C2S>
  void log_subscription(const Connection& c, const C2S& in) {
    if (in.isunsuball()) {
      activity(fmt::format("connection {} unsubscribed everything", c.conn_id));
      return;
    }
    std::string codes, types;
    for (const auto& sec : in.securitylist()) {
      codes += (codes.empty() ? "" : " ") + shown(opend::prefixed_code(sec));
    }
    for (std::int32_t v : in.subtypelist()) {
      types +=
          (types.empty() ? "" : " ") + std::string(futu::to_string(opend::sub_type_from_wire(v)));
    }
    activity(fmt::format("connection {} {} {} ({})", c.conn_id,
                         in.issuborunsub() ? "subscribed" : "unsubscribed", codes, types));
  }

  // One line per order state and per fill of the trade events.
  void log_trade(const Event& ev) {
    if (ev.table.rows() == 0) return;
    const auto cell = [&](const char* col) {
      return ev.table.has_column(col) ? shown(ev.table.at(0, col).str()) : std::string("-");
    };
    const auto number = [&](const char* col) {
      return ev.table.has_column(col) && ev.table.at(0, col).is_number()
                 ? ev.table.at(0, col).as_double()
                 : 0.0;
    };
    const std::string account =
        fmt::format("{}, {}", futu::to_string(ev.market), futu::to_string(ev.env));
    if (ev.kind == EventKind::DEAL) {
      activity(fmt::format("fill {} of order {}: {} {} {} @ {} ({})", cell("deal_id"),
                           cell("order_id"), cell("code"), cell("trd_side"), number("qty"),
                           number("price"), account));
      return;
    }
    const std::string id = cell("order_id");
    const std::string status = cell("order_status");
    const std::string type = cell("order_type");
    const std::string price =
        type == "MARKET" ? type : fmt::format("{} @ {}", type, number("price"));
    activity(fmt::format("order {}: {} {} {} {} {}, dealt {} ({})", id, cell("code"),
                         cell("trd_side"), number("qty"), price, status, number("dealt_qty"),
                         account));
    if (ev.env != futu::TrdEnv::SIMULATE) return;
    const double dealt = number("dealt_qty");
    const double value = dealt * number("dealt_avg_price");
    auto& [prev, prev_value] = paper_dealt[id];
    if (dealt > prev) {
      activity(fmt::format("fill of order {}: {} {} {} @ {} ({}; cumulative {})", id, cell("code"),
                           cell("trd_side"), dealt - prev, (value - prev_value) / (dealt - prev),
                           account, dealt));
      prev = dealt;
      prev_value = value;
    }
    for (const char* done : {"FILLED_ALL", "CANCELLED_PART", "CANCELLED_ALL", "FAILED", "DISABLED",
                             "DELETED", "FILL_CANCELLED", "SUBMIT_FAILED"}) {
      if (status == done) paper_dealt.erase(id);
    }
  }

  void deliver(std::vector<Event> events) {
    if (activity) {
      for (const auto& ev : events) {
        if (ev.kind == EventKind::ORDER || ev.kind == EventKind::DEAL) log_trade(ev);
      }
    }
    if (faults.plan().stop_pushes) return;
    Batch batch(*this);
    for (const auto& ev : events) {
      if (ev.kind != EventKind::ORDER && ev.kind != EventKind::DEAL) {
        if (!ev.targets) continue;
        for (auto id : *ev.targets) {
          auto it = conns.find(id);
          if (it != conns.end() && it->second->initialized) enqueue(*it->second, ev.frame);
        }
        continue;
      }
      auto acc = acc_ids.find({static_cast<int>(ev.market), static_cast<int>(ev.env)});
      if (acc == acc_ids.end()) continue;
      std::vector<std::shared_ptr<Connection>> targets;
      for (auto& [id, c] : conns)
        if (c->initialized && c->push_accounts.contains(acc->second)) targets.push_back(c);
      if (targets.empty()) continue;
      const auto bytes = std::make_shared<const std::string>(trade_push_bytes(ev, acc->second));
      if (bytes->empty()) continue;
      for (auto& c : targets) enqueue(*c, Chunk{bytes, 0, bytes->size()}, false);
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
      if (c->initialized && !c->closing) all.push_back(c);
    // The frame a fault replaces: a Notify push with nothing to tell.
    pb::keep_alive::Response empty;
    empty.set_rettype(0);
    std::string frame;
    opend::append_frame(frame, ProtoId::Notify, opend::kPushSerialNo, empty.SerializeAsString());
    for (auto& c : all)
      apply_fault(*c, fault, frame, opend::to_u32(ProtoId::Notify), opend::kPushSerialNo);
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
    if (n == "BAD_SHA1") return FrameFault::BAD_SHA1;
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

  // Whether `given` is the control token, in a time that does not depend on where they differ.
  bool is_control_token(std::string_view given) const {
    const std::string_view secret = control_token;
    if (secret.empty()) return false;
    unsigned diff = given.size() == secret.size() ? 0u : 1u;
    for (std::size_t i = 0; i < given.size(); ++i)
      diff |= static_cast<unsigned char>(given[i]) ^
              static_cast<unsigned char>(secret[i % secret.size()]);
    return diff == 0;
  }

  // Runs one control command, "TOKEN COMMAND [ARGS]"; the answer line ("ok ...", or
  // "error: ..."). A line without the token does nothing.
  std::string control_command(const std::string& line) {
    std::vector<std::string> w;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t j = line.find(' ', i);
      const std::size_t end = j == std::string::npos ? line.size() : j;
      if (end > i) w.push_back(line.substr(i, end - i));
      i = end + 1;
    }
    if (w.empty() || !is_control_token(w[0]))
      return "error: refused: a control command starts with the control token";
    w.erase(w.begin());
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
        return fmt::format(
            "error: {} takes one of MALFORMED, BAD_SHA1, OVERSIZED, HALF_FRAME, LOST_ANSWER{}", cmd,
            cmd == "arm" ? " and optionally a request name" : "");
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
          initialized_count.load(), queued_total.load(), p.answer_delay_ms, p.hang ? "on" : "off",
          p.stop_pushes ? "on" : "off", p.drop_after_frames, faults.armed(), faults.fired());
    }
    return fmt::format(
        "error: unknown command '{}' (hang, stop_pushes, delay, drop_after, arm, "
        "inject, drop, clear, save, status)",
        cmd.substr(0, 40));
  }

  // Ends every connection once what is queued for it is written (at once while the daemon hangs,
  // as a killed one would), then stops; a peer that does not take its bytes within 200 ms is cut.
  void shutdown_all() {
    std::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (control_acceptor) control_acceptor->close(ignored);
    if (accept_retry) accept_retry->cancel();
    for (auto& c : std::vector(controls)) end_control(c);
    if (ticker) ticker->cancel();
    stopping = true;
    const bool hang = faults.plan().hang;
    auto all = conns;
    for (auto& [id, c] : all) {
      if (c->initialized && !hang && !c->closing) {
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
    d.control_token = d.cfg.control_token;
    if (d.control_token.empty())
      if (const char* env = std::getenv("OPEND_SIM_CONTROL_TOKEN")) d.control_token = env;
    if (d.control_token.empty())
      throw ConfigError(
          "control_port: the control interface needs a token (config control_token or the "
          "environment's OPEND_SIM_CONTROL_TOKEN)");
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
  return impl_->initialized_count.load();
}
std::size_t Daemon::queued_out_bytes() const noexcept {
  return impl_->queued_total.load();
}
Broker& Daemon::broker() noexcept {
  return impl_->broker;
}

void Daemon::set_activity_log(ActivityLog log) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->started) throw std::logic_error("set_activity_log: the daemon has started");
  impl_->activity = std::move(log);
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
