// The reading role: receiving what arrived and routing each frame (pushes to the batch, answers
// to requests.cpp), and the reader thread's keepalive and detection of a lost or silent daemon.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "daemon_link.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/protocol.hpp"
#include "link_io.hpp"
#include "opend/keep_alive.pb.h"
#include "opend/notify.pb.h"

namespace futu::detail {

namespace {

using korvel_trader::log::Level;
using opend::ProtoId;

// How long the reader thread polls for the reading role while a caller holds it (take_back).
constexpr auto kReaderPatience = std::chrono::microseconds(100);

// The Notify push as one line.
std::string notice_text(std::string_view body) {
  pb::notify::Response r;
  if (!r.ParseFromArray(body.data(), static_cast<int>(body.size())) || !r.has_s2c())
    return "an unreadable notice (" + std::to_string(body.size()) + " bytes)";
  const pb::notify::S2C& n = r.s2c();
  // A member name without its enum's prefix ("KickedOut"), or the number.
  auto named = [](const std::string& name, std::int32_t v) {
    if (name.empty()) return std::to_string(v);
    const auto cut = name.find('_');
    return cut == std::string::npos ? name : name.substr(cut + 1);
  };
  switch (n.type()) {
    case pb::notify::NotifyType_GtwEvent: {
      const auto t = n.event().eventtype();
      std::string name =
          pb::notify::GtwEventType_IsValid(t)
              ? pb::notify::GtwEventType_Name(static_cast<pb::notify::GtwEventType>(t))
              : std::string();
      return "daemon event " + named(name, t) + ": " + one_line(n.event().desc());
    }
    case pb::notify::NotifyType_ProgramStatus: {
      const auto t = n.programstatus().programstatus().type();
      std::string name =
          pb::common::ProgramStatusType_IsValid(t)
              ? pb::common::ProgramStatusType_Name(static_cast<pb::common::ProgramStatusType>(t))
              : std::string();
      std::string line = "program status " + named(name, t);
      if (!n.programstatus().programstatus().strextdesc().empty())
        line += ": " + one_line(n.programstatus().programstatus().strextdesc());
      return line;
    }
    case pb::notify::NotifyType_ConnStatus:
      return std::string("quote server ") +
             (n.connectstatus().qotlogined() ? "logged in" : "not logged in") + ", trade server " +
             (n.connectstatus().trdlogined() ? "logged in" : "not logged in");
    case pb::notify::NotifyType_QotRight:
      return "quote rights HK " + std::to_string(n.qotright().hkqotright()) + ", US " +
             std::to_string(n.qotright().usqotright()) + ", CN " +
             std::to_string(n.qotright().cnqotright());
    case pb::notify::NotifyType_APILevel:
      return "API level " + one_line(n.apilevel().apilevel());
    default:
      return "notice of type " + std::to_string(n.type());
  }
}

}  // namespace

bool DaemonLink::on_frame(std::uint32_t proto_id, std::uint32_t serial, std::string_view body,
                          PushBatch& batch, const opend::Sha1Digest* unchecked) {
  // A push the frame reader left unchecked and that is used here is checked here, refused as
  // the reader would refuse it; market-data pushes are checked by the dispatcher's check stage.
  auto holds = [&] {
    if (unchecked == nullptr || opend::sha1(body) == *unchecked) return true;
    stop_reason_ =
        "bad frame from the daemon: " + opend::sha1_mismatch_error(proto_id, serial, body.size());
    return false;
  };
  // Pushes are told by their protocol ID; a frame of another protocol with the push serial
  // number answers no request (those start at kFirstSerialNo) and is a push too.
  if (opend::is_push(proto_id) || serial == opend::kPushSerialNo) {
    if (const auto kind = opend::push_kind_of(proto_id)) {
      if (*kind == PushKind::ORDER || *kind == PushKind::DEAL) {
        if (!holds()) return false;
        if (trade_) on_trade_push(*kind, body, batch);
      } else if (unchecked != nullptr) {
        batch.add_unchecked(*kind, proto_id, serial, body, *unchecked);
      } else {
        batch.add(*kind, body);
      }
    } else if (!holds()) {
      return false;
    } else if (proto_id == id(ProtoId::Notify)) {
      report_line(Level::warning, "notice from " + endpoint_ + ": " + notice_text(body));
    } else if (unknown_pushes_.insert(proto_id).second) {
      // A push this client does not take (newer daemons have more); said once per protocol.
      report_line(Level::warning, "pushes of " + std::string(opend::proto_name(proto_id)) +
                                      " from " + endpoint_ + " are not taken and are dropped");
    }
    return true;
  }
  complete(proto_id, serial, body);
  return true;
}

bool DaemonLink::current(std::uint64_t generation) const noexcept {
  return connected_.load(std::memory_order_acquire) &&
         generation_.load(std::memory_order_acquire) == generation;
}

bool DaemonLink::drain_early(std::uint64_t generation) {
  // The handshake's reconciled pushes are in batch_ already; the frames that came meanwhile
  // follow them.
  if (early_.empty() && batch_.size() == 0) return true;
  batch_.generation = generation;
  bool stop = false;
  for (const auto& f : early_)
    if (!stop && !on_frame(f.proto_id, f.serial, f.body, batch_)) stop = true;
  early_.clear();
  if (batch_.size() > 0) enqueue_pushes(batch_);
  if (stop) {
    connection_lost(stop_reason_, generation);
    return false;
  }
  return true;
}

DaemonLink::Received DaemonLink::receive(int fd, std::uint64_t generation, const Pending* leader) {
  auto lost = [&](const std::string& reason) {
    connection_lost(reason, generation);
    return Received::LOST;
  };
  const ssize_t n = ::recv(fd, read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
  if (n > 0) {
    // The bytes came now: the silence ends before their frames are handled.
    last_recv_ns_.store(now_ns(), std::memory_order_relaxed);
    batch_.bodies.reserve(static_cast<std::size_t>(n));
    batch_.generation = generation;
    bool stop = false;
    const bool ok = reader_frames_.feed(
        std::string_view(read_buf_.data(), static_cast<std::size_t>(n)),
        [&](const opend::FrameView& f) {
          if (!stop && !on_frame(f.proto_id, f.serial, f.body, batch_, f.unchecked_sha1))
            stop = true;
        });
    bool waited = false;
    if (batch_.size() > 0) {
      // A caller whose answer came with pushes leaves waking the dispatch thread to the reader
      // thread when that is about to take the reading back: the caller returns sooner.
      const bool defer = leader != nullptr && leader->ready.load(std::memory_order_acquire) &&
                         reader_taking_back_.load();
      if (enqueue_pushes(batch_, defer)) dispatch_wake_owed_ = true;
      waited = waited_for_room_;
    }
    // Time spent waiting for room in the push queue is not silence either.
    if (waited) last_recv_ns_.store(now_ns(), std::memory_order_relaxed);
    if (stop) return lost(stop_reason_);
    if (!ok) return lost("bad frame from the daemon: " + reader_frames_.error());
    return Received::BYTES;
  }
  if (n == 0)
    return lost(reader_frames_.buffered() > 0
                    ? "the daemon closed the connection in the middle of a frame (" +
                          std::to_string(reader_frames_.buffered()) + " bytes of it received)"
                    : std::string("the daemon closed the connection"));
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Received::NOTHING;
  return lost(errno_text(errno));
}

Clock::time_point DaemonLink::keepalive_due() const noexcept {
  // One goes out when nothing has gone to the daemon for an interval, or when nothing has come
  // from it for an interval and nothing went out since.
  const auto interval = std::chrono::duration_cast<Clock::duration>(keepalive_);
  const auto last_send = Clock::time_point(Clock::duration(last_send_ns_.load()));
  const auto last_recv = Clock::time_point(Clock::duration(last_recv_ns_.load()));
  auto due = last_send + interval;
  if (last_send < last_recv) due = std::min(due, last_recv + interval);
  return due;
}

Clock::time_point DaemonLink::silence_limit() const noexcept {
  // Two intervals without a frame from the daemon: a daemon hung with its socket open.
  const auto interval = std::chrono::duration_cast<Clock::duration>(keepalive_);
  return Clock::time_point(Clock::duration(last_recv_ns_.load())) + 2 * interval;
}

void DaemonLink::take_back(std::unique_lock<std::mutex>& reading) {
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
    dispatcher_.wake();
  }
}

void DaemonLink::read_connection(std::unique_lock<std::mutex>& reading) {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto lost = [&](const std::string& reason) { connection_lost(reason, generation); };
  if (!drain_early(generation)) return;
  // From here the pushes' SHA1 is checked off this thread (PushDispatcher's check stage).
  reader_frames_.defer_push_sha1(true);
  const int fd = fd_.load(std::memory_order_relaxed);
  while (!closing_.load(std::memory_order_acquire)) {
    // A caller reading meanwhile may have seen the connection go.
    if (!current(generation)) return;
    int wait = -1;
    if (keepalive_.count() > 0) {
      const auto at = now();
      const auto lost_at = silence_limit();
      if (at >= lost_at) {
        const auto last_recv = Clock::time_point(Clock::duration(last_recv_ns_.load()));
        const auto silence =
            std::chrono::duration_cast<std::chrono::milliseconds>(at - last_recv).count();
        lost("nothing received from the daemon for " + std::to_string(silence) + " ms");
        return;
      }
      const auto due = keepalive_due();
      if (at >= due) {
        send_keepalive();
        continue;
      }
      wait = wait_ms(std::min(due, lost_at));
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

void DaemonLink::send_keepalive() {
  pb::keep_alive::Request req;
  req.mutable_c2s()->set_time(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  const std::string body = req.SerializeAsString();
  std::string out;
  std::unique_lock wlock(write_mu_);
  if (!connected_.load(std::memory_order_acquire)) return;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  // Its answer matches no waiting request and is dropped; any frame shows the daemon alive.
  opend::append_frame(out, id(ProtoId::KeepAlive), next_serial_++, body);
  // It goes at the time it was found due: the next one is due an interval after that, however
  // long the write takes.
  const std::int64_t sent_at = now_ns();
  std::size_t written = 0;
  std::string err =
      send_all(fd_.load(std::memory_order_acquire), out,
               Clock::now() + std::max(keepalive_, std::chrono::milliseconds(1)), written);
  if (err.empty()) {
    last_send_ns_.store(sent_at, std::memory_order_relaxed);
    return;
  }
  wlock.unlock();
  connection_lost(err, generation);
}

void DaemonLink::connection_lost(const std::string& reason, std::uint64_t generation) {
  bool closing = false;
  {
    std::lock_guard lock(state_mu_);
    // A loss seen late by a writer of an earlier connection is not this connection's.
    if (generation != generation_.load() || !connected_.load()) return;
    connected_.store(false, std::memory_order_release);
    error_ = reason;
    // A loss close() caused is not told; one found before close() is, also when close() comes
    // before the line is written (close() marks closing_ before it takes state_mu_).
    closing = closing_.load(std::memory_order_acquire);
  }
  connected_cv_.notify_all();
  if (!closing)
    report_line(Level::warning, "connection to " + endpoint_ + " lost: " + reason +
                                    (settings_.reconnect ? "; reconnecting" : ""));
  fail_all_pending(reason, settings_.reconnect && !closing_.load(std::memory_order_acquire));
  {
    std::lock_guard lock(fd_mu_);
    ::shutdown(fd_.load(), SHUT_RDWR);
  }
  // Wake a reader waiting for room in the push queue.
  dispatcher_.release_reader();
}

}  // namespace futu::detail
