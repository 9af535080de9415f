// The simulated daemon's fault switches (Faults): thread-safe, set from any thread (tests, the
// control port), read by the io thread; one mutex, never held while the change hook runs.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "opend_sim/daemon.hpp"

namespace opend_sim {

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
}  // namespace opend_sim
