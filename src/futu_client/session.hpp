// One connection to the daemon: connect and handshake, a reader thread that answers the waiting
// requests by serial number and queues pushes, and a dispatch thread (after start()) that hands
// the pushes to the registered handlers. Thread-safe.
//
// Reading the socket is one role, held with read_mu_: the reader thread holds it except while it
// waits in poll() for bytes, and a caller waiting for its answer takes it when it is free and
// reads the socket itself until its answer is in (leader/follower). The answer then reaches the
// caller with the bytes, without a second thread waking it. A caller that finds the role taken
// polls for it for up to spin_wait and then sleeps until whoever reads its answer wakes it. The
// reader thread keeps everything else: keepalives, the loss of a silent daemon, reconnecting.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "futu/client.hpp"
#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"
#include "futu/wire/framing.hpp"
#include "futu_wire.pb.h"

namespace futu::detail {

// The outcome of one request.
struct CallResult {
  enum class State {
    ANSWERED,   // `response` holds the daemon's answer
    NOT_SENT,   // failed before the request left (not connected, closed, write failed at once)
    NO_ANSWER,  // sent, but no answer came (timeout, connection lost, closed): outcome unknown
  };
  State state = State::NOT_SENT;
  bool timed_out = false;
  std::string error;               // NOT_SENT / NO_ANSWER: what happened, naming the operation
  wire::EncodedResponse response;  // its table still encoded (decoded by the caller)
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Connects and handshakes (bounded by settings.connect_timeout); never throws for a failed
  // connection: the session is then unusable and says why.
  static std::shared_ptr<Session> open(const std::string& host, int port, wire::ContextKind kind,
                                       const ClientSettings& settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the request (its serial is set here) and waits for the answer or the timeout.
  // `op` names the operation in messages. `resend`: a request the daemon answers once however
  // often it comes (a placement with its client key): when the connection is lost before its
  // answer and reconnection is on, it waits for the next connection (within its timeout) and is
  // sent again there instead of failing at once.
  CallResult call(wire::Request& request, std::string_view op, bool resend = false);

  int set_handler(std::shared_ptr<HandlerBase> handler);
  int start();
  void close();

  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  std::string last_error() const;
  const std::string& endpoint() const noexcept { return endpoint_; }
  std::uint64_t last_trade_push_seq() const noexcept {
    return last_trade_seq_.load(std::memory_order_acquire);
  }

  // Subscriptions made on this connection, kept for restoring them after a reconnect.
  void remember_subscription(wire::Subscribe sub);

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> ready{false};  // done, readable without the lock (the caller's polling)
    bool lost = false;               // the connection went away before the answer
    std::string lost_reason;         // why
    wire::EncodedResponse response;
    std::string resend;  // the encoded frame, sent again after a reconnect (state_mu_)
    int losses = 0;      // connections lost while it waited (state_mu_)
  };
  // The pushes of one read, kept together for dispatch: their bodies one after another in one
  // buffer, so that a push costs no allocation of its own and the buffers are used again.
  struct PushBatch {
    struct Entry {
      PushKind kind;
      std::size_t offset;
      std::size_t size;
    };
    std::string bodies;
    std::vector<Entry> entries;
    std::size_t first = 0;  // entries before it have been handed on (a batch split for room)

    std::size_t size() const noexcept { return entries.size() - first; }
    std::string_view body(const Entry& e) const noexcept {
      return std::string_view(bodies).substr(e.offset, e.size);
    }
    void add(PushKind kind, std::string_view body);
    // The first n pushes as a batch of their own (their bodies copied); they leave this one.
    PushBatch split_front(std::size_t n);
    void clear() noexcept;
  };

  Session(std::string host, int port, wire::ContextKind kind, const ClientSettings& settings);
  // Connect + handshake: the connected socket, or -1 with the error set. `first`: the
  // constructor's connection (a reconnection keeps the client's trade push number).
  int connect_and_handshake(bool first_connection);
  // Reads connections until closed: the current one, then, when it is lost and reconnection is
  // on, new ones.
  void reader_loop();
  void read_connection(std::unique_lock<std::mutex>& reading);
  // The reader thread takes the reading role back after waiting in poll().
  void take_back(std::unique_lock<std::mutex>& reading);
  // Connects again with back-off, resumes trade pushes and restores the subscriptions. False
  // when the context closes first.
  bool reconnect();
  // "reconnected to host:port; 2 subscriptions restored, ..." (under state_mu_).
  std::string recovery_line() const;
  void dispatch_loop();
  // The reading role (read_mu_ held) ----------------------------------------------------------
  // Whether `generation` is still the current, connected connection.
  bool current(std::uint64_t generation) const noexcept;
  // Hands on the frames that came with the handshake answer (first, before any later byte).
  // False when the connection is lost.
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
  // Handles one frame payload; false when the connection must close.
  bool on_payload(std::string_view payload, PushBatch& batch);
  // Hands the batch to the dispatch queue (leaving `batch` empty, ready for the next read),
  // waking the dispatch thread only when it is idle. `defer_wake`: do not wake it; returns
  // whether it must still be woken (wake_dispatcher()).
  bool enqueue_pushes(PushBatch& batch, bool defer_wake = false);
  void wake_dispatcher();
  // With queue_mu_ held.
  void queue_batch(PushBatch&& batch);
  // The connection is gone: records why, tells standard error (unless closing), fails every
  // pending request and wakes everyone.
  void connection_lost(const std::string& reason, std::uint64_t generation);
  // `keep_resendable`: requests that can be sent again stay pending for the next connection.
  void fail_all_pending(const std::string& reason, bool keep_resendable = false);
  // Writes bytes under the write lock before the deadline; on a partial write the connection is
  // closed (the stream would be broken). Returns what went wrong (empty: written).
  std::string write_bytes(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                          bool& partially_written);
  void send_keepalive();
  void join_reader();

  const std::string host_;
  const int port_;
  const std::string endpoint_;
  const wire::ContextKind kind_;
  const ClientSettings settings_;
  std::chrono::milliseconds keepalive_{0};

  std::atomic<int> fd_{-1};  // replaced only by the reader, under write_mu_ and fd_mu_
  std::mutex fd_mu_;         // shutting fd_ down vs replacing it
  std::atomic<std::int64_t> last_send_ns_{0};  // steady clock of the last frame written
  std::atomic<std::int64_t> last_recv_ns_{0};  // steady clock of the last bytes received
  std::atomic<std::uint64_t> generation_{0};   // which connection is current (under state_mu_)
  std::condition_variable reconnect_cv_;  // with state_mu_: the back-off wait, ended by close()
  std::unordered_map<std::uint64_t, std::string> restoring_;  // serial -> what (state_mu_)
  std::size_t restored_ok_ = 0;   // subscriptions restored on this connection (state_mu_)
  std::size_t restore_sent_ = 0;  // subscriptions sent again on this connection (state_mu_)
  std::string recovery_tail_;  // the rest of the recovery line, written when restored (state_mu_)
  // The reading role: whoever holds it reads the socket (see the top of this file). The reader
  // thread holds it also while it reconnects, so a caller holding it sees a connection that can
  // be lost but not replaced.
  std::mutex read_mu_;
  std::uint64_t resume_after_ = 0;  // what the last resuming handshake asked after (read_mu_)
  std::string resume_gap_;          // the gap that handshake reported (read_mu_)
  wire::FrameDecoder decoder_;      // (read_mu_; the handshake's before the reader starts)
  std::vector<std::string> early_;  // payloads that came with the handshake answer (read_mu_)
  std::string stop_reason_;         // why reading stops (read_mu_)
  std::string read_buf_;            // (read_mu_)
  // The reader thread waits to take the reading back (take_back); a caller holding it may then
  // leave waking the dispatcher to it (dispatch_wake_owed_, read_mu_).
  std::atomic<bool> reader_taking_back_{false};
  bool dispatch_wake_owed_ = false;
  std::atomic<int> waiting_callers_{0};  // callers waiting for their answers
  // Pushes of one recv() (read_mu_). Whoever reads writes it for every push it cuts, so it has
  // cache lines of its own, apart from the flags the dispatch thread reads for every push.
  alignas(64) PushBatch batch_;
  alignas(64) std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> next_serial_{1};
  std::atomic<std::uint64_t> last_trade_seq_{0};

  mutable std::mutex state_mu_;  // error_, pending_, subscriptions_
  std::string error_;            // why not connected
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::vector<wire::Subscribe> subscriptions_;

  std::mutex write_mu_;

  // Pushes and dispatch (queue_mu_).
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // dispatcher: pushes or stop
  std::condition_variable space_cv_;  // reader: room in the queue
  std::deque<PushBatch> queue_;
  std::size_t queued_ = 0;        // pushes in queue_
  std::vector<PushBatch> spare_;  // emptied batches, their buffers kept for the next reads
  bool dispatcher_idle_ = false;  // the dispatcher waits for pushes
  bool started_ = false;
  std::size_t dropped_before_start_ = 0;
  std::atomic<bool> dispatcher_waiting_{false};  // the dispatcher waits on a request

  std::mutex handlers_mu_;
  std::array<std::shared_ptr<HandlerBase>, 4> handlers_;
  std::atomic<std::uint64_t> handlers_version_{0};  // counts set_handler() calls

  std::mutex join_reader_mu_;
  std::mutex join_dispatch_mu_;
  std::thread reader_;
  std::thread dispatcher_;
  std::atomic<std::thread::id> dispatch_id_{};
};

// "connection refused" from "Connection refused": system messages as a clause.
std::string lower_first(std::string text);

}  // namespace futu::detail
