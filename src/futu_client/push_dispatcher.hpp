// The pushes of a daemon link on their way to the handlers: a bounded queue that the reading side
// fills, and the dispatch thread (after start()) that empties it, handing each push to the handler
// registered for its kind with no lock held, one push at a time, in the order they were read.
//
// Pushes whose SHA1 the reading side did not check (it left the check to this queue, so that the
// hashing is off the thread that reads the socket) pass a check thread first: it checks each
// batch in order and hands it on to the dispatch queue. A batch of a few pushes (a read of a
// quiet stream) is checked by the reading side itself when nothing waits in the check stage, so
// that it costs no extra thread wake-up. A push whose SHA1 does not match is not
// handed on, nor is any later push of the same connection; the link is told (on_bad_push), and
// closes the connection as its reader would have for that frame.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "futu/handlers.hpp"
#include "futu/opend/frame.hpp"

namespace futu::detail {

// The pushes of one read, kept together for dispatch: their bodies one after another in one
// buffer, so that a push costs no allocation of its own and the buffers are used again.
// Thread safety: none; owned by one thread at a time (the reading side, then the dispatch thread).
struct PushBatch {
  struct Entry {
    PushKind kind;
    std::size_t offset;
    std::size_t size;
    std::uint32_t proto_id = 0;  // of an unchecked push (for the error naming it)
    std::uint32_t serial = 0;
    bool unchecked = false;  // its SHA1 (`sha1`) is still to be checked
    opend::Sha1Digest sha1{};
  };
  std::string bodies;
  std::vector<Entry> entries;
  std::size_t first = 0;         // entries before it have been handed on (a batch split for room)
  std::size_t unchecked = 0;     // entries with a SHA1 still to check
  std::uint64_t generation = 0;  // the link's connection the pushes came on

  std::size_t size() const noexcept { return entries.size() - first; }
  std::string_view body(const Entry& e) const noexcept {
    return std::string_view(bodies).substr(e.offset, e.size);
  }
  void add(PushKind kind, std::string_view body);
  // A push whose SHA1 the reader did not check: the header's, to be checked before dispatch.
  void add_unchecked(PushKind kind, std::uint32_t proto_id, std::uint32_t serial,
                     std::string_view body, const opend::Sha1Digest& sha1);
  // The first n pushes as a batch of their own (their bodies copied); they leave this one.
  PushBatch split_front(std::size_t n);
  void clear() noexcept;
};

// Thread safety: thread-safe. enqueue() is called by whoever holds the link's reading role (one
// at a time), set_handler/start/stop/join by any thread, the rest by the link; it locks queue_mu_
// and handlers_mu_, never both at once and never around a handler call.
class PushDispatcher {
 public:
  // `max_queued`: the queue's bound once started (before start(), pushes beyond it are dropped
  // and counted). `closing` and `connected` are the link's: the reading side never waits for
  // room while the link closes or its connection is lost, and the dispatch thread stops when
  // `closing` is set (stop() wakes it).
  PushDispatcher(std::size_t max_queued, const std::atomic<bool>& closing,
                 const std::atomic<bool>& connected);
  PushDispatcher(const PushDispatcher&) = delete;
  PushDispatcher& operator=(const PushDispatcher&) = delete;

  // Called on the check thread with the reader's error for a push whose SHA1 does not match and
  // the generation of its batch; no lock of the dispatcher held. Set before the first push.
  void on_bad_push(std::function<void(const std::string&, std::uint64_t)> f) {
    on_bad_push_ = std::move(f);
  }

  int set_handler(std::shared_ptr<HandlerBase> handler);
  // Marks the queue started: how many pushes were dropped before it, or none when it already was.
  std::optional<std::size_t> mark_started();
  // Starts the dispatch thread, which keeps `owner` (the link) alive while it runs.
  void run(std::shared_ptr<void> owner);

  // Hands the batch to the queue (leaving `batch` empty, ready for the next read), waking the
  // dispatch thread only when it is idle. Once started, waits for room rather than dropping.
  // `defer_wake`: do not wake it; returns whether it must still be woken (wake()). `waited`:
  // whether it waited for room.
  bool enqueue(PushBatch& batch, bool defer_wake, bool& waited);
  void wake();

  // The calling thread is the dispatch thread (a handler's).
  bool on_dispatch_thread() const noexcept {
    return dispatch_id_.load() == std::this_thread::get_id();
  }
  // The dispatch thread waits for an answer (true) or no longer does: a reader waiting for room
  // must not wait for it meanwhile.
  void dispatcher_waits(bool waiting);
  // Wakes a reader waiting for room (the connection is lost).
  void release_reader();
  // Wakes everyone after the link's `closing` is set.
  void stop();
  // Joins the dispatch thread (not from the dispatch thread itself) and the check thread.
  void join();
  // At the link's destruction: joins the dispatch thread, or detaches it when it is the caller
  // (it held the last reference and is finishing).
  void finish();

 private:
  void dispatch_loop();
  void check_loop();
  // Checks the unchecked pushes of `batch` (from its `first`) on the calling thread; at the first
  // that fails, cuts the batch there and returns the error (the caller reports it).
  static std::optional<std::string> check(PushBatch& batch, std::size_t& dropped);
  static constexpr std::size_t kCheckedByReader = 8;
  void queue_batch(PushBatch&& batch);  // queue_mu_ held
  void join_checker();

  const std::size_t cap_;
  const std::atomic<bool>& closing_;
  const std::atomic<bool>& connected_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // dispatcher: pushes or stop
  std::condition_variable space_cv_;  // reader: room in the queue
  std::deque<PushBatch> queue_;
  std::size_t queued_ = 0;  // pushes in queue_ and check_queue_
  // The check stage, once a batch with unchecked pushes came: every later batch passes it too
  // (none overtakes another). Under queue_mu_ but for the thread itself.
  std::deque<PushBatch> check_queue_;
  std::condition_variable check_cv_;             // check thread: batches or stop
  bool checking_ = false;                        // the check stage is in use (its thread started)
  bool checker_idle_ = false;                    // the check thread waits for batches
  std::optional<std::uint64_t> bad_generation_;  // its pushes are no longer handed on
  std::thread checker_;
  std::function<void(const std::string&, std::uint64_t)> on_bad_push_;
  std::vector<PushBatch> spare_;  // emptied batches, their buffers kept for the next reads
  bool dispatcher_idle_ = false;  // the dispatcher waits for pushes
  bool started_ = false;
  std::size_t dropped_before_start_ = 0;
  std::atomic<bool> dispatcher_waiting_{false};  // the dispatcher waits on a request

  static constexpr std::size_t kHandlerSlots = 8;
  std::mutex handlers_mu_;
  std::array<std::shared_ptr<HandlerBase>, kHandlerSlots> handlers_;
  std::atomic<std::uint64_t> handlers_version_{0};  // counts set_handler() calls

  std::mutex join_mu_;
  std::thread thread_;
  std::atomic<std::thread::id> dispatch_id_{};
};

}  // namespace futu::detail
