// A connection of the simulated daemon: reading frames (the reader's body limit, the daemon's
// input limit, the frame deadline, the idle close, the pause while the daemon hangs), the write
// queue and its batched writes (whole frames gathered from shared buffers, KeepAlive answers
// first, a peer that does not read dropped), and the close. Io thread only.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "daemon_impl.hpp"

namespace opend_sim {

using daemon_detail::report;

// ---- Reading -------------------------------------------------------------------------------

void Daemon::Impl::do_read(const std::shared_ptr<Connection>& c) {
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

void Daemon::Impl::consume(const std::shared_ptr<Connection>& c, std::string_view bytes) {
  Batch batch(*this);
  const auto now = std::chrono::steady_clock::now();
  c->last_heard = now;
  bool completed = false;
  std::uint64_t frames = 0;
  const bool ok = c->reader.feed(bytes, [&](const opend::FrameView& f) {
    completed = true;
    ++frames;
    if (!c->closed && !c->closing) on_frame(*c, f);
  });
  if (probe.on && frames != 0) {
    ++probe.reads;
    probe.read_frames += frames;
  }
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
void Daemon::Impl::count_input(Connection& c) {
  if (c.closed) return;
  const std::size_t held = c.reader.buffered() + c.stash.size();
  held_in_total = held_in_total - c.held_in + held;
  c.held_in = held;
  if (held_in_total > cfg.max_buffered_in_bytes && !c.closing)
    fault(c, fmt::format("its {} bytes of input not yet complete take the daemon's input above "
                         "max_buffered_in_bytes ({})",
                         held, cfg.max_buffered_in_bytes));
}

// ---- Timers and the end of a hang ----------------------------------------------------------

// A connection that sends nothing for idle_close_ms (no KeepAlive either) is closed, with one
// line. The timer runs to the end of the idle time after the last bytes heard (a hanging daemon
// closes nothing: it does not read either).
void Daemon::Impl::arm_idle_timer(const std::shared_ptr<Connection>& c,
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

// A frame begun must be complete within frame_deadline_ms (a peer trickling a frame's bytes
// keeps the idle close away but not this); while the daemon hangs it reads nothing, so the
// deadline starts again when it resumes.
void Daemon::Impl::arm_frame_timer(const std::shared_ptr<Connection>& c) {
  if (c->frame_timer_armed || !c->frame_under_way) return;
  if (!c->frame_timer) c->frame_timer.emplace(io);
  c->frame_timer_armed = true;
  c->frame_timer->expires_at(c->frame_begun + std::chrono::milliseconds(cfg.frame_deadline_ms));
  c->frame_timer->async_wait([this, c](std::error_code e) {
    c->frame_timer_armed = false;
    if (!e) check_frame_deadline(c);
  });
}

void Daemon::Impl::check_frame_deadline(const std::shared_ptr<Connection>& c) {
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
void Daemon::Impl::on_faults_changed() {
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

// ---- Closing -------------------------------------------------------------------------------

// Closes a connection at once (its queued frames are dropped).
void Daemon::Impl::close(Connection& c) {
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
void Daemon::Impl::close_after_write(Connection& c) {
  if (c.closed) return;
  c.closing = true;
  if (!c.write_in_flight && c.queued == 0) close(c);
}

// A protocol fault of the peer (a frame that cannot be read): one line on standard error, then
// the close. The broker's protocol has no frame to say why.
void Daemon::Impl::fault(Connection& c, const std::string& why) {
  if (c.closed || c.closing) return;
  report(fmt::format("connection {} from {}: closing: {}", c.conn_id, c.peer, why));
  close_after_write(c);  // nothing more is read or served
}

std::size_t Daemon::Impl::drop_all() {
  auto all = conns;
  for (auto& [id, c] : all) close(*c);
  return all.size();
}

// ---- The write queue ------------------------------------------------------------------------

// Queues whole frame bytes. While the daemon hangs nothing leaves; a connection that has sent
// drop_after_frames frames is cut after them.
void Daemon::Impl::enqueue(Connection& c, std::string bytes, bool urgent) {
  if (bytes.empty()) return;
  const std::size_t n = bytes.size();
  enqueue(c, Chunk{std::make_shared<const std::string>(std::move(bytes)), 0, n}, urgent);
}

// One frame of a shared buffer; it joins the chunk queued last when it follows it in the buffer
// (keepalive answers waiting in `urgent` do not matter: they go ahead of `out` anyway).
void Daemon::Impl::enqueue(Connection& c, const FrameRef& frame) {
  if (c.out.empty()) {
    enqueue(c, Chunk{frame.buffer, frame.offset, frame.size, true, true}, false);
    return;
  }
  Chunk& back = c.out.back();
  if (back.buffer != frame.buffer || back.offset + back.size != frame.offset) {
    enqueue(c, Chunk{frame.buffer, frame.offset, frame.size, true, true}, false);
    return;
  }
  if (!admit(c, frame.size)) return;
  back.size += frame.size;
  queued_frame(c);
}

void Daemon::Impl::enqueue(Connection& c, Chunk chunk, bool urgent) {
  if (!admit(c, chunk.size)) return;
  (urgent ? c.urgent : c.out).push_back(std::move(chunk));
  queued_frame(c);
}

// Whether `bytes` more may be queued on `c` now; counts them when so.
bool Daemon::Impl::admit(Connection& c, std::size_t bytes) {
  if (c.closed || c.closing || bytes == 0) return false;
  if (faults.plan().hang) return false;
  c.queued += bytes;
  queued_total += bytes;
  return true;
}

void Daemon::Impl::queued_frame(Connection& c) {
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
void Daemon::Impl::enqueue_raw_then_close(Connection& c, std::string bytes) {
  if (c.closed || c.closing) return;
  const std::size_t n = bytes.size();
  c.queued += n;
  queued_total += n;
  c.out.push_back(Chunk{std::make_shared<const std::string>(std::move(bytes)), 0, n, false});
  c.closing = true;
  flush(c);
}

// ---- Batched writes ------------------------------------------------------------------------

void Daemon::Impl::flush_soon(Connection& c) {
  if (batch_depth == 0) {
    flush(c);
  } else if (!c.flush_pending) {
    c.flush_pending = true;
    to_flush.push_back(c.id);
  }
}

void Daemon::Impl::flush_batch() {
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
std::size_t Daemon::Impl::frame_size_at(const Chunk& ch, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(ch.data()) + at + opend::kOffBodyLen;
  return opend::kHeaderSize + (std::size_t{p[0]} | std::size_t{p[1]} << 8 |
                               std::size_t{p[2]} << 16 | std::size_t{p[3]} << 24);
}

// The size of the whole frames at the front of `ch` that fit in `room` bytes.
std::size_t Daemon::Impl::whole_frames(const Chunk& ch, std::size_t room) {
  std::size_t at = 0;
  while (ch.size - at >= opend::kHeaderSize) {
    const std::size_t len = frame_size_at(ch, at);
    if (at + len > room) break;
    at += len;
  }
  return at;
}

// Counts the push frames of a completed write by kind (their headers' protocol IDs).
void Daemon::Impl::count_written_pushes(const std::vector<Chunk>& written) {
  std::array<std::uint64_t, std::tuple_size_v<decltype(pushes_written)>> by_kind{};
  std::uint64_t all = 0;
  for (const Chunk& ch : written) {
    if (!ch.pushes) continue;
    for (std::size_t at = 0; ch.size - at >= opend::kHeaderSize; at += frame_size_at(ch, at)) {
      const auto* id = reinterpret_cast<const unsigned char*>(ch.data()) + at + opend::kOffProtoId;
      const std::uint32_t proto = std::uint32_t{id[0]} | std::uint32_t{id[1]} << 8 |
                                  std::uint32_t{id[2]} << 16 | std::uint32_t{id[3]} << 24;
      if (const auto kind = opend::push_kind_of(proto);
          kind && static_cast<std::size_t>(*kind) < by_kind.size())
        ++by_kind[static_cast<std::size_t>(*kind)];
      ++all;
    }
  }
  if (all == 0) return;
  for (std::size_t k = 0; k < by_kind.size(); ++k)
    if (by_kind[k] != 0) pushes_written[k].fetch_add(by_kind[k], std::memory_order_relaxed);
  pushes_written_all.fetch_add(all, std::memory_order_relaxed);
}

// The first frame of `ch` (a frame larger than a slice is written alone).
std::size_t Daemon::Impl::first_frame(const Chunk& ch) {
  if (ch.size < opend::kHeaderSize) return ch.size;
  return std::min(ch.size, frame_size_at(ch, 0));
}

void Daemon::Impl::flush(Connection& c) {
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
      c.writing.push_back(Chunk{ch.buffer, ch.offset, n, ch.frames, ch.pushes});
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
  c.answer_queued = false;
  auto found = conns.find(c.id);
  if (found == conns.end()) return;
  auto self = found->second;
  asio::async_write(c.socket, c.iov, [this, self](std::error_code ec, std::size_t) {
    self->write_in_flight = false;
    if (!ec) count_written_pushes(self->writing);
    self->writing.clear();
    if (self->closed) return;
    if (ec) {
      close(*self);
      return;
    }
    flush_after_write(*self);
  });
}

}  // namespace opend_sim
