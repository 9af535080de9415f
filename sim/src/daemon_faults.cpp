// The simulated daemon's fault switches: Faults (thread-safe; tests and the control port set them
// from any thread) and what a one-shot fault puts on the wire in place of a frame (io thread).
#include <algorithm>
#include <string>
#include <vector>

#include "daemon_impl.hpp"
#include "opend/keep_alive.pb.h"

namespace opend_sim {

namespace {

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
void flip_sha1(std::string& frame) {
  if (frame.size() >= opend::kHeaderSize)
    frame[opend::kOffSha1] = static_cast<char>(frame[opend::kOffSha1] ^ 0x5a);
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

// ---- A fault on the wire (io thread) ---------------------------------------------------------

// A one-shot fault in place of `frame` (the bytes of a whole frame of `proto_id`, `serial`).
void Daemon::Impl::apply_fault(Connection& c, FrameFault f, std::string frame,
                               std::uint32_t proto_id, std::uint32_t serial) {
  switch (f) {
    case FrameFault::MALFORMED:
      enqueue(c, malformed_frame(proto_id, serial));
      return;
    case FrameFault::BAD_SHA1:
      flip_sha1(frame);
      enqueue(c, std::move(frame));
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

std::size_t Daemon::Impl::inject_now(FrameFault fault) {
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

}  // namespace opend_sim
