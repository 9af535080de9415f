// One connection to the daemon over the broker's OpenD protocol: connect and InitConnect (and, on
// a trade connection, account discovery and the trade push subscription), a reader thread that
// answers the waiting requests by serial number and queues pushes by protocol ID, and a dispatch
// thread (after start(); PushDispatcher) that hands the pushes to the registered handlers.
//
// Where it is written: daemon_link.cpp (opening, accounts, the clock, close), handshake.cpp
// (connect, InitConnect, account discovery, restoring subscriptions, reconnecting), reconcile.cpp
// (what was delivered, with delivered.hpp; the order and fill lists after a reconnect, lost
// placements found again),
// reading.cpp (the reader thread: receiving, keepalive, loss detection), requests.cpp (serials,
// waiting callers, answers matched to them), push_dispatcher.cpp (the push queue and its thread).
//
// Thread safety: thread-safe. Any thread calls call(), set_handler(), start(), close() and the
// accessors; the reader thread reads, keeps alive and reconnects; the dispatch thread calls the
// handlers with no lock held (a handler may call call() and close()).
//
// Lock order (a lock is only taken while holding those to its left, never the other way):
//   read_mu_  ->  write_mu_  ->  { state_mu_, fd_mu_, out_mu_ }  (write_queued(), reconnect())
//   read_mu_  ->  Pending::mu  ->  state_mu_            (call_impl() ending its wait)
//   read_mu_  ->  { accounts_mu_, PushDispatcher's queue_mu_ }
// state_mu_, fd_mu_, out_mu_, accounts_mu_ and the dispatcher's locks are leaves: none is held
// while another is taken. join_reader_mu_ and the dispatcher's join_mu_ are held only while
// joining. Nothing is locked while a handler runs. The clock (settings_.clock) is read with
// state_mu_ or a pending request's lock held (the back-off and answer waits): it takes none of
// the link's locks.
//
// Reading the socket is one role, held with read_mu_: the reader thread holds it except while it
// waits in poll() for bytes, and a caller waiting for its answer takes it when it is free and
// reads the socket itself until its answer is in (leader/follower). The answer then reaches the
// caller with the bytes, without a second thread waking it; a caller that would wait in poll()
// while other callers wait too hands the role back instead, and the reader thread, woken by the
// same bytes, reads for all of them. Only a caller waiting alone takes the role: with others
// waiting, the reader thread reads, each caller woken on its own request's condition variable as
// its answer is cut from the read. A waiting caller polls for its answer (or for the role) for up
// to spin_wait while a processor is free for it: fewer callers wait than the process's processors,
// and fewer poll than those less two (the reader thread's and one for the threads that serve the
// answers); otherwise, or then, it sleeps until whoever reads its answer wakes it. The reader
// thread keeps everything else: keepalives, the loss of a silent daemon, reconnecting.
//
// Recovery. The broker numbers no pushes and keeps no journal, so a trade connection remembers
// what it delivered (each order change by order ID and update time, each fill by fill ID; bounded)
// and, after a reconnect, asks for the order and fill lists and delivers what it had not, in time
// order, before any push of the new connection. The first connection takes such a baseline too,
// so that the account's old history is not delivered as new. A placement whose answer was lost
// with the connection is never sent again: the order list (or an order push) holding its remark
// answers it; otherwise its timeout does, with an unknown outcome.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "delivered.hpp"
#include "futu/client.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/frame.hpp"
#include "korvel_trader/log.hpp"
#include "push_dispatcher.hpp"

namespace futu::pb::trd_common {
class Order;
}  // namespace futu::pb::trd_common

namespace futu::detail {

// A placement in flight: what finds it again when its answer is lost with the connection.
struct PlacementKey {
  std::string remark;  // the client key the request carries
  TrdEnv env = TrdEnv::REAL;
};

// The outcome of one request.
struct CallResult {
  enum class State {
    ANSWERED,   // `body` holds the daemon's answer (a Response)
    FOUND,      // a lost placement, found again by its remark: `order` is its row
    NOT_SENT,   // failed before the request left (not connected, closed, write failed)
    NO_ANSWER,  // sent, but no answer came (timeout, connection lost, closed): outcome unknown
  };
  State state = State::NOT_SENT;
  bool timed_out = false;
  std::string error;  // NOT_SENT / NO_ANSWER: what happened, naming the operation
  std::string body;   // ANSWERED: the Response bytes (decoded by the caller)
  std::string order;  // FOUND: the order, as a Trd_UpdateOrder push body
};

// The accounts a trade connection serves, found at each connect.
struct TradeAccounts {
  std::uint64_t real = 0;      // 0: none
  std::uint64_t simulate = 0;  // 0: none
  std::uint64_t of(TrdEnv env) const noexcept { return env == TrdEnv::REAL ? real : simulate; }
};

// Thread safety: thread-safe (see the top of this file for the threads and the lock order).
class DaemonLink : public std::enable_shared_from_this<DaemonLink> {
 public:
  // Connects and handshakes (bounded by settings.connect_timeout); never throws for a failed
  // connection: the link is then unusable and says why. `trade`: the account kind of a trade
  // connection (none: the quote connection).
  static std::shared_ptr<DaemonLink> open(const std::string& host, int port,
                                          std::optional<TradeKind> trade,
                                          const ClientSettings& settings);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Builds a request body for the serial number its frame carries and the connection's ID
  // (a Common.PacketID needs both). Called under the write lock, once.
  using BodyFn = std::function<std::string(std::uint32_t serial, std::uint64_t conn_id)>;
  // Sends a request of protocol `proto_id` and waits for the answer or the timeout. `op` names
  // the operation in messages. `placement`: a placement, which is never sent twice: when the
  // connection is lost before its answer and reconnection is on, it waits (within its timeout)
  // for the next connection's order list, or an order push, to show its remark.
  CallResult call(std::uint32_t proto_id, const BodyFn& body, std::string_view op,
                  const PlacementKey* placement = nullptr) {
    return call_impl(proto_id, &body, {}, op, placement);
  }
  // The same with a body that does not depend on the frame (most requests).
  CallResult call(std::uint32_t proto_id, std::string_view body, std::string_view op) {
    return call_impl(proto_id, nullptr, body, op, nullptr);
  }

  // A request sent and not yet waited for (send()). wait() gives its outcome, once, as call()
  // would (its timeout counted from the send). One dropped unwaited is forgotten: its answer, if
  // any comes, is then dropped as late, and nothing waits for it.
  class Sent;
  // Sends a request of protocol `proto_id` now (`op`, a string that outlives the Sent, names it)
  // and returns at once; the reader thread reads its answer while the caller works.
  std::unique_ptr<Sent> send(std::uint32_t proto_id, std::string body, std::string_view op);
  CallResult wait(Sent& sent);

  int set_handler(std::shared_ptr<HandlerBase> handler);
  int start();
  void close();

  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  // Waits until connected() is `up`, at most `limit` of real time; connected() then.
  bool wait_connected(bool up, std::chrono::milliseconds limit) const;
  std::string last_error() const;
  const std::string& endpoint() const noexcept { return endpoint_; }
  std::optional<TradeKind> trade_kind() const noexcept { return trade_; }
  // The daemon's login user ID (from InitConnect) and, on a trade connection, its accounts.
  std::uint64_t login_user_id() const noexcept {
    return login_user_id_.load(std::memory_order_acquire);
  }
  TradeAccounts accounts() const;
  // The TrdMarket of this trade connection's accounts.
  std::int32_t trd_market() const noexcept;

  // A Qot_Sub request made on this connection (its C2S bytes), sent again after a reconnect.
  void remember_subscription(std::string c2s);

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> ready{false};  // done, readable without the lock (the caller's polling)
    bool lost = false;               // the connection went away before the answer
    std::string lost_reason;         // why
    bool not_sent = false;           // no whole frame left (lost_reason says why): never acted on
    std::uint32_t proto_id = 0;      // what was asked
    std::string body;                // the answer
    std::string found_order;         // a lost placement found again (Trd_UpdateOrder body)
    std::optional<PlacementKey> placement;
    int losses = 0;  // connections lost while it waited (state_mu_)
  };
  // A frame received during the handshake, before the reader runs: handled after it.
  struct EarlyFrame {
    std::uint32_t proto_id;
    std::uint32_t serial;
    std::string body;
  };
  DaemonLink(std::string host, int port, std::optional<TradeKind> trade,
             const ClientSettings& settings);
  // A request waiting to be written: callers queue theirs (out_mu_) and one of them, the
  // writer, takes everything queued, numbers and frames it under write_mu_ and writes it in one
  // send, so that callers placing at once do not queue up on write_mu_ one send each. The entry
  // lives on its caller's stack; its caller leaves only once it is written or failed (`settled`).
  struct OutEntry {
    std::uint32_t proto_id = 0;
    const BodyFn* make = nullptr;
    std::string_view body;
    std::string_view op;
    std::shared_ptr<Pending> pending;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t serial = 0;
    std::exception_ptr error;          // making the body threw (its caller rethrows it)
    std::atomic<bool> settled{false};  // written, or failed (pending then not_sent)
  };
  // A request's state from its send to its outcome: on the caller's stack for call(), on the
  // heap for send().
  struct Asking {
    std::shared_ptr<Pending> pending;
    std::chrono::steady_clock::time_point deadline;  // of the answer, on the link's clock
    std::optional<PlacementKey> placement;
    OutEntry entry;
    std::optional<CallResult> refused;  // failed before it was queued (closed)
    bool finished = false;              // finish() ran
  };
  // Queues (and writes, when no writer is at work) the request; finish() waits for its outcome.
  void begin(Asking& a, std::uint32_t proto_id, const BodyFn* make, std::string_view body,
             std::string_view op, const PlacementKey* placement);
  CallResult finish(Asking& a);
  // An Asking dropped without finish(): taken off the queue, or its answer forgotten.
  void abandon(Asking& a);
  // Writes what is queued, while this thread holds the writer's role (writing_); returns when
  // the queue is empty.
  void write_queued();
  // Fails a queued request that never left as not sent (its pending completed).
  static void fail_unsent(OutEntry& e, const std::string& why);
  // `make` builds the body, or else it is `body`.
  CallResult call_impl(std::uint32_t proto_id, const BodyFn* make, std::string_view body,
                       std::string_view op, const PlacementKey* placement);
  // Connect + handshake: the connected socket, or -1 with the error set. `first`: the
  // constructor's connection (a baseline is taken instead of reconciling).
  int connect_and_handshake(bool first);
  // The handshake's own exchange: sends one request on `fd` and reads until its answer, keeping
  // the other frames in early_. The answer's body, or none with `error` set.
  std::optional<std::string> exchange(int fd, std::uint32_t proto_id, const std::string& body,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::string& error);
  // The steps after InitConnect. False with `error` set when the connection is unusable.
  bool discover_accounts(int fd, std::chrono::steady_clock::time_point deadline,
                         std::string& error);
  bool subscribe_trade_pushes(int fd, std::chrono::steady_clock::time_point deadline,
                              std::string& error);
  // Sends the remembered subscriptions again: how many were restored, of how many.
  std::pair<std::size_t, std::size_t> restore_subscriptions(int fd);
  // Reads the order and fill lists: on the first connection as the baseline, later delivering
  // what was not delivered (into batch_) and answering lost placements. The part of the recovery
  // line it adds, or none with `error` set when the connection failed meanwhile (a list the
  // daemon refuses is a gap, told on standard error).
  std::optional<std::string> reconcile(int fd, bool first, std::string& error);
  // Reads connections until closed: the current one, then, when it is lost and reconnection is
  // on, new ones.
  void reader_loop();
  void read_connection(std::unique_lock<std::mutex>& reading);
  // The reader thread takes the reading role back after waiting in poll().
  void take_back(std::unique_lock<std::mutex>& reading);
  // Connects again with back-off and recovers. False when the context closes first.
  bool reconnect();
  // The reading role (read_mu_ held) ----------------------------------------------------------
  // Whether `generation` is still the current, connected connection.
  bool current(std::uint64_t generation) const noexcept;
  // Hands on the frames that came during the handshake (first, before any later byte). False
  // when the connection is lost.
  bool drain_early(std::uint64_t generation);
  // One recv() of what has arrived, its frames handled: answers to their callers, pushes to the
  // dispatch queue. LOST: connection_lost has been called. `leader`: the pending request of the
  // caller reading (none for the reader thread).
  enum class Received { BYTES, NOTHING, LOST };
  Received receive(int fd, std::uint64_t generation, const Pending* leader = nullptr);
  // The caller reads the connection until its answer is in, `deadline` passes, the reader
  // thread has a keepalive duty, or the connection goes away.
  void lead(const Pending& pending, std::chrono::steady_clock::time_point deadline);
  // When the keepalive rule acts next: a keepalive is due, or the connection is lost (nothing
  // received for two intervals). Only with a keepalive interval.
  std::chrono::steady_clock::time_point keepalive_due() const noexcept;
  std::chrono::steady_clock::time_point silence_limit() const noexcept;
  // The link's clock (settings_.clock, else the steady clock; daemon_link.cpp): what the keepalive
  // rule, the reconnection back-off and the requests' deadlines are measured on.
  std::chrono::steady_clock::time_point now() const;
  std::int64_t now_ns() const { return now().time_since_epoch().count(); }
  // How long to wait in poll() for `at` on the link's clock (milliseconds, 0: now). Another clock
  // than the steady one is told of the wait and read again after kOtherClockRecheck at most.
  int wait_ms(std::chrono::steady_clock::time_point at) const;
  // Waits on `cv` (its mutex held by `lock`) until `ready()` or `deadline` on the link's clock;
  // whether ready() held. The cv's notifier sets what ready() reads under that mutex.
  template <class Ready>
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, Ready ready) const {
    if (!settings_.clock) return cv.wait_until(lock, deadline, ready);
    settings_.clock->waiting_until(deadline);
    while (!ready()) {
      if (now() >= deadline) return false;
      cv.wait_for(lock, kOtherClockRecheck);
    }
    return true;
  }
  static constexpr std::chrono::milliseconds kOtherClockRecheck{2};
  // Handles one frame; false when the connection must close (stop_reason_ says why).
  bool on_frame(std::uint32_t proto_id, std::uint32_t serial, std::string_view body,
                PushBatch& batch, const opend::Sha1Digest* unchecked = nullptr);
  // An answer: to the caller waiting for its serial number (none: a late answer, or a
  // keepalive's, dropped).
  void complete(std::uint32_t proto_id, std::uint32_t serial, std::string_view body);
  // A trade push: handed on when new (and answers a lost placement it shows).
  void on_trade_push(PushKind kind, std::string_view body, PushBatch& batch);
  // Answers the lost placement whose remark the order shows, if any (state_mu_ not held).
  bool resolve_placement(const pb::trd_common::Order& order, std::string_view push_body);
  // Hands the batch to the dispatch queue (PushDispatcher::enqueue), noting in waited_for_room_
  // whether it waited for room.
  bool enqueue_pushes(PushBatch& batch, bool defer_wake = false) {
    return dispatcher_.enqueue(batch, defer_wake, waited_for_room_);
  }
  // The connection is gone: records why, tells standard error (unless closing), fails every
  // pending request (placements wait for the next connection when reconnecting) and wakes
  // everyone.
  void connection_lost(const std::string& reason, std::uint64_t generation);
  void fail_all_pending(const std::string& reason, bool keep_placements = false);
  void send_keepalive();
  void join_reader();

  const std::string host_;
  const int port_;
  const std::string endpoint_;
  const std::optional<TradeKind> trade_;
  const ClientSettings settings_;
  std::chrono::milliseconds keepalive_{0};

  std::atomic<int> fd_{-1};  // replaced only by the reader, under write_mu_ and fd_mu_
  std::mutex fd_mu_;         // shutting fd_ down vs replacing it
  // The link's clock (now()) at the last frame written and the last bytes received.
  std::atomic<std::int64_t> last_send_ns_{0};
  std::atomic<std::int64_t> last_recv_ns_{0};
  std::atomic<std::uint64_t> generation_{0};  // which connection is current (under state_mu_)
  std::condition_variable reconnect_cv_;      // with state_mu_: the back-off wait, ended by close()
  // With state_mu_: connected_ changed (it changes under state_mu_ once the link is open).
  mutable std::condition_variable connected_cv_;
  // The connection's identity from InitConnect and its serial numbers: a connection's frames
  // carry 1, 2, 3, ... (write_mu_; the handshake's before the connection is current).
  std::uint64_t conn_id_ = 0;
  std::uint32_t next_serial_ = 1;
  // The same of a connection being handshaken (reader thread), current once it is.
  std::uint64_t handshake_conn_id_ = 0;
  std::uint32_t handshake_serial_ = 1;
  std::string recovery_;  // what the last handshake restored, for the recovery line (reader)
  std::atomic<std::uint64_t> login_user_id_{0};
  mutable std::mutex accounts_mu_;
  TradeAccounts accounts_;
  bool accounts_reported_ = false;  // several matches told once (reader)

  // The reading role: whoever holds it reads the socket (see the top of this file). The reader
  // thread holds it also while it reconnects, so a caller holding it sees a connection that can
  // be lost but not replaced.
  std::mutex read_mu_;
  opend::FrameReader reader_frames_;  // (read_mu_; the handshake's before the reader starts)
  std::vector<EarlyFrame> early_;     // frames that came during the handshake (read_mu_)
  std::string stop_reason_;           // why reading stops (read_mu_)
  std::string read_buf_;              // (read_mu_)
  Delivered delivered_;               // (read_mu_)
  // Which lists have a baseline (REAL orders, SIMULATE orders, REAL fills): one that could not be
  // read at the first connect is taken at the next one instead of being delivered (read_mu_).
  std::array<bool, 3> baseline_{};
  std::set<std::uint32_t> unknown_pushes_;  // push protocols told once (read_mu_)
  // The reader thread waits to take the reading back (take_back); a caller holding it may then
  // leave waking the dispatcher to it (dispatch_wake_owed_, read_mu_).
  std::atomic<bool> reader_taking_back_{false};
  bool dispatch_wake_owed_ = false;
  bool waited_for_room_ = false;  // the last enqueue_pushes waited for the dispatcher (read_mu_)
  std::atomic<int> waiting_callers_{0};   // callers waiting for their answers
  std::atomic<int> spinning_callers_{0};  // of them, those polling (not sleeping)
  // The processors this process may run on (its affinity), at construction: a waiting caller
  // polls only while fewer callers wait than that, and fewer poll than that less two (one for the
  // reader thread, one for whatever serves the answers), at least one; a caller reading the
  // socket polls it only when there are two or more.
  const int spin_cpus_;
  static int usable_cpus() noexcept;
  int spin_slots() const noexcept { return spin_cpus_ <= 1 ? 0 : std::max(1, spin_cpus_ - 2); }
  // Takes a polling slot when one is free (release_spin() gives it back).
  bool take_spin() noexcept {
    if (waiting_callers_.load(std::memory_order_relaxed) >= spin_cpus_) return false;
    int n = spinning_callers_.load(std::memory_order_relaxed);
    while (n < spin_slots())
      if (spinning_callers_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  void release_spin() noexcept { spinning_callers_.fetch_sub(1, std::memory_order_relaxed); }
  // Pushes of one recv() (read_mu_). Whoever reads writes it for every push it cuts, so it has
  // cache lines of its own, apart from the flags the dispatch thread reads for every push.
  alignas(64) PushBatch batch_;
  alignas(64) std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};

  mutable std::mutex state_mu_;  // error_, pending_, lost_placements_, subscriptions_
  std::string error_;            // why not connected
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;  // by serial
  // Placements whose answer was lost with a connection, by remark.
  std::unordered_map<std::string, std::shared_ptr<Pending>> lost_placements_;
  std::atomic<std::size_t> lost_count_{0};  // lost_placements_.size(), read without the lock
  std::vector<std::string> subscriptions_;  // Qot_Sub C2S bytes

  std::mutex write_mu_;
  // Requests waiting to be written and whether a writer is at work (a leaf lock).
  std::mutex out_mu_;
  std::vector<OutEntry*> out_queue_;
  bool writing_ = false;
  std::string out_bytes_;  // the writer's frames (write_mu_)

  // Pushes on their way to the handlers, and the dispatch thread.
  PushDispatcher dispatcher_;

  std::mutex join_reader_mu_;
  std::thread reader_;
};

class DaemonLink::Sent {
 public:
  ~Sent() {
    if (!asking_.finished) link_->abandon(asking_);
  }
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;

 private:
  friend class DaemonLink;
  explicit Sent(std::shared_ptr<DaemonLink> link, std::string body)
      : link_(std::move(link)), body_(std::move(body)) {}
  std::shared_ptr<DaemonLink> link_;
  std::string body_;  // what entry.body views until the request is written
  Asking asking_;
};

}  // namespace futu::detail
