// The simulated daemon's inside: one struct, Daemon::Impl, whose member functions are spread over
// files by concern. Where to look:
//   daemon.cpp             the public Daemon, the io thread, accepting, the market tick, the state
//                          file, shutdown
//   daemon_connection.cpp  a connection: reading frames, input limits, idle close and frame
//                          deadline, the write queue and its batched writes, the close
//   daemon_service.cpp     the request service: the table from protocol ID to handler, the
//                          order of a request's answer and pushes, answers and refusals
//   daemon_system.cpp      InitConnect, KeepAlive, GetGlobalState
//   daemon_quote.cpp       quote requests (Qot_*)
//   daemon_trade.cpp       trade requests (Trd_*)
//   daemon_push.cpp        push fan-out of the broker's events and the activity log
//   daemon_faults.cpp      the fault switches (Faults) and the bytes a fault puts on the wire
//   daemon_control.cpp     the loopback control port and its text commands
//
// Threads and locks. Everything here runs on the io thread unless its comment says otherwise;
// the public Daemon calls from other threads post to it (inject, drop_connections) or touch only
// the atomics, `lifecycle` and `save_mu`. The locks: `lifecycle` (start/stop and the calls that
// wait for the io thread), `save_mu` (the state file), the broker's own mutex, and Faults' mutex.
// Lock order where more than one is held: lifecycle -> save_mu -> the broker's mutex (stop() saves
// under lifecycle; save_now() reads the broker under save_mu); lifecycle -> Faults' mutex (stop()
// clears its change hook). The io thread never takes `lifecycle`, so a caller holding it may wait
// for the io thread; Faults' mutex is never held while another is taken.
#pragma once

#include <fmt/format.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/common.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/trd_common.pb.h"
#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "opend_sim/history.hpp"
#include "stderr_line.hpp"

namespace opend_sim {

namespace opend = futu::opend;
namespace pb = futu::pb;
using asio::ip::tcp;
using opend::ProtoId;

namespace daemon_detail {

// One whole line on standard error in a single write ("opend-sim: " first). Any thread.
using opend_sim::report;

// Text of a peer-supplied value for a message, cut to a sane length.
std::string shown(std::string_view s);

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

}  // namespace daemon_detail

// The daemon's state and its io thread's work. Thread safety: io thread only, but for what the
// file comment above names (the atomics, `lifecycle`, `save_mu`, the thread-safe Faults).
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
    bool pushes = false;  // holds push frames only (counted when written)
    const char* data() const { return buffer->data() + offset; }
  };

  // One client connection. Thread safety: io thread only (owned by `conns`; handlers and timers
  // hold a shared_ptr until they return).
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
    bool answer_queued = false;  // an answer queued since the last write began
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

  // A control connection (loopback): fault switches by text lines. Thread safety: io thread only
  // (owned by `controls`).
  struct Control {
    explicit Control(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf in{1024};  // a longer line is an error and ends the connection
    std::string out;
  };

  // Batched writes: what one read or one market step queues leaves in as few writes as possible.
  // Within a batch (nested ones count as one), connections with new bytes are written when it
  // ends. Thread safety: io thread only, on the stack of one event.
  struct Batch {
    explicit Batch(Impl& d) : impl(d) { ++impl.batch_depth; }
    ~Batch() {
      if (--impl.batch_depth == 0) impl.end_batch();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Impl& impl;
  };

  Impl(Config c, Clock clk);

  Config cfg;
  Broker broker;
  HistoryAnswers history;  // io thread only
  // Until when the io thread keeps polling for the next request though io_busy_poll_us has passed:
  // a history answer that handed out a page key is followed by that page's request as soon as
  // its client has read the page, which takes longer than the usual poll. Io thread only.
  std::chrono::steady_clock::time_point next_page_expected_until{};
  static constexpr auto kNextPagePoll = std::chrono::milliseconds(2);
  ActivityLog activity;  // set before start (none: quiet); called on the io thread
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
  // Push frames whose write completed, by kind (PushKind), and in all. Io thread writes them.
  std::array<std::atomic<std::uint64_t>, 8> pushes_written{};
  std::atomic<std::uint64_t> pushes_written_all{0};
  std::atomic<bool> running{false};
  std::mutex lifecycle;  // start() and stop()
  bool started = false;
  bool stopped = false;
  int bound_port = 0;
  std::string bound_address;
  std::chrono::steady_clock::time_point next_tick;
  int batch_depth = 0;                  // io thread only
  std::vector<std::uint64_t> to_flush;  // connections written when the batch ends
  // The trade pushes caused by the requests of the batch under way (the frames of one read): they
  // are made once the batch's answers are written (end_batch). Io thread only.
  std::vector<Event> batch_events;

  // A probe of the io thread's time, off unless OPEND_SIM_IO_PROBE is set in the environment when
  // the daemon is made: the time of the events it ran while polling (handlers, their writes and
  // the poll itself) and, for trade writes, their stages; one line on standard error when the
  // daemon stops. Io thread only (read after it ended).
  struct IoProbe {
    bool on = false;
    std::uint64_t polled_events = 0, polled_ns = 0;  // io.poll() calls that ran a handler
    struct Stages {
      std::uint64_t count = 0, serve_ns = 0;  // the handler and the broker
    };
    Stages place, modify;  // Trd_PlaceOrder, Trd_ModifyOrder
    // Of every request: the answers' writes (the queue and the write call), the pushes made and
    // queued after them.
    std::uint64_t answers_ns = 0, pushes_ns = 0;
    std::uint64_t reads = 0, read_frames = 0;  // reads that held frames, and those frames
    std::string summary() const;
  } probe;

  // ---- daemon.cpp: the io thread, accepting, ticking, the state file, shutdown ---------------

  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  static constexpr std::chrono::seconds kAcceptReportPeriod{5};

  void run_io();
  void do_accept();
  void accept_failed(const std::error_code& ec);
  void schedule_tick();
  void save_now();
  void save_if_changed();
  void shutdown_all();

  // ---- daemon_connection.cpp: reading, limits, timers, the write queue, the close ------------

  void do_read(const std::shared_ptr<Connection>& c);
  void consume(const std::shared_ptr<Connection>& c, std::string_view bytes);
  void count_input(Connection& c);
  void arm_idle_timer(const std::shared_ptr<Connection>& c,
                      std::chrono::steady_clock::time_point from);
  void arm_frame_timer(const std::shared_ptr<Connection>& c);
  void check_frame_deadline(const std::shared_ptr<Connection>& c);
  void on_faults_changed();
  void close(Connection& c);
  void close_after_write(Connection& c);
  void fault(Connection& c, const std::string& why);
  void enqueue(Connection& c, std::string bytes, bool urgent = false);
  void enqueue(Connection& c, const FrameRef& frame);
  void enqueue(Connection& c, Chunk chunk, bool urgent);
  bool admit(Connection& c, std::size_t bytes);
  void queued_frame(Connection& c);
  void enqueue_raw_then_close(Connection& c, std::string bytes);
  void flush_soon(Connection& c);
  void flush_batch();
  static std::size_t frame_size_at(const Chunk& ch, std::size_t at);
  static std::size_t whole_frames(const Chunk& ch, std::size_t room);
  static std::size_t first_frame(const Chunk& ch);
  void count_written_pushes(const std::vector<Chunk>& written);
  void flush(Connection& c);
  std::size_t drop_all();

  // ---- daemon_service.cpp: dispatch, answers and refusals ------------------------------------

  // A request's handler: the answer's whole frame.
  using Handler = std::string (Impl::*)(Connection&, const opend::FrameView&);

  static Handler handler_of(std::uint32_t id);
  static std::string name_of(const opend::FrameView& f);
  static std::string refuse(const opend::FrameView& f, std::string_view msg);
  static std::string answer_body(const opend::FrameView& f,
                                 const opend::Decoded<std::string>& body);
  void end_batch();
  void flush_after_write(Connection& c);
  bool flush_held();
  void on_frame(Connection& c, const opend::FrameView& f);
  void on_request(Connection& c, const opend::FrameView& f);
  std::string serve(Connection& c, const opend::FrameView& f);
  void send_answer(Connection& c, std::string bytes, const opend::FrameView& f);
  template <class Rsp>
  static std::string answer_frame(const opend::FrameView& f, Rsp& rsp);

  // ---- daemon_system.cpp, daemon_quote.cpp, daemon_trade.cpp: the handlers -------------------

  // daemon_system.cpp
  std::string init_connect(Connection& c, const opend::FrameView& f);
  std::string init_again(Connection&, const opend::FrameView& f);
  std::string get_global_state(Connection& c, const opend::FrameView& f);
  std::string keep_alive(Connection&, const opend::FrameView& f);

  // daemon_quote.cpp
  std::optional<std::string> need_subscription(const Connection& c, const std::string& code,
                                               futu::SubType type, std::string_view what);
  std::string qot_sub(Connection& c, const opend::FrameView& f);
  std::string qot_get_basic_qot(Connection& c, const opend::FrameView& f);
  std::string qot_get_order_book(Connection& c, const opend::FrameView& f);
  std::string qot_get_kl(Connection& c, const opend::FrameView& f);
  std::string qot_request_history_kl(Connection& c, const opend::FrameView& f);
  std::string qot_get_capital_distribution(Connection&, const opend::FrameView& f);
  std::string qot_get_static_info(Connection&, const opend::FrameView& f);

  // daemon_trade.cpp
  std::optional<AccountInfo> account_of(const pb::trd_common::TrdHeader& h, std::string& why);
  static std::optional<std::string> check_packet(Connection& c, const pb::common::PacketID& p);
  std::string trd_get_acc_list(Connection&, const opend::FrameView& f);
  std::string trd_unlock_trade(Connection&, const opend::FrameView& f);
  std::string trd_sub_acc_push(Connection& c, const opend::FrameView& f);
  std::string trd_get_funds(Connection&, const opend::FrameView& f);
  std::string trd_get_position_list(Connection&, const opend::FrameView& f);
  std::string trd_get_order_list(Connection&, const opend::FrameView& f);
  std::string trd_get_order_fill_list(Connection&, const opend::FrameView& f);
  std::string trd_place_order(Connection& c, const opend::FrameView& f);
  std::string trd_modify_order(Connection& c, const opend::FrameView& f);

  // ---- daemon_push.cpp: push fan-out and the activity log -------------------------------------

  void log_subscription(const Connection& c, const pb::qot_sub::C2S& in);
  void log_trade(const Event& ev);
  void deliver(std::vector<Event> events);

  // ---- daemon_faults.cpp: a fault on the wire -------------------------------------------------

  void apply_fault(Connection& c, FrameFault f, std::string frame, std::uint32_t proto_id,
                   std::uint32_t serial);
  std::size_t inject_now(FrameFault fault);

  // ---- daemon_control.cpp: the control port --------------------------------------------------

  // Binds the control port on 127.0.0.1 with its token (start(), under lifecycle).
  void listen_control();
  void do_accept_control();
  void read_control(const std::shared_ptr<Control>& c);
  void end_control(const std::shared_ptr<Control>& c);
  bool is_control_token(std::string_view given) const;
  std::string control_command(const std::string& line);
};

// A success answer (retType 0 is set here).
template <class Rsp>
std::string Daemon::Impl::answer_frame(const opend::FrameView& f, Rsp& rsp) {
  rsp.set_rettype(0);
  const std::string body = rsp.SerializeAsString();
  if (body.size() > opend::kMaxBodyBytes)
    return refuse(f, fmt::format("{}: the answer of {} bytes exceeds the limit of {} bytes",
                                 name_of(f), body.size(), opend::kMaxBodyBytes));
  std::string out;
  opend::append_frame(out, f.proto_id, f.serial, body);
  return out;
}

}  // namespace opend_sim
