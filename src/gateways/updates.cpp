#include "korvel_trader/gateways/updates.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "korvel_trader/log.hpp"

namespace korvel_trader::gateways {

namespace {

// The signal whose callback the calling thread is running, if any.
thread_local const UpdateSignal* tl_calling = nullptr;

}  // namespace

std::string_view to_string(UpdateKind kind) noexcept {
  switch (kind) {
    case UpdateKind::quote:
      return "quote";
    case UpdateKind::orderbook:
      return "orderbook";
    case UpdateKind::order:
      return "order";
    case UpdateKind::deal:
      return "deal";
  }
  return "unknown";
}

// Ordering. A waiter registers (an increment of its kinds' waiter counts), then reads the counts;
// notify increments its kind's count, then reads that kind's waiter count. All four are
// sequentially consistent, so at least one side sees the other: either the waiter's read sees the
// new count (and it does not wait), or notify sees the waiter and, by taking mu_ before it wakes
// the waiters, reaches it either before it checks the counts under mu_ (which then shows the new
// count) or while it waits.
UpdateSignal::Waiting::Waiting(UpdateSignal& signal, UpdateKinds kinds) noexcept
    : signal_(signal), kinds_(kinds) {
  for (std::size_t k = 0; k < kUpdateKinds; ++k)
    if (kinds_.contains(static_cast<UpdateKind>(k)))
      signal_.waiters_[k].fetch_add(1, std::memory_order_seq_cst);
}

UpdateSignal::Waiting::~Waiting() {
  for (std::size_t k = 0; k < kUpdateKinds; ++k)
    if (kinds_.contains(static_cast<UpdateKind>(k)))
      signal_.waiters_[k].fetch_sub(1, std::memory_order_seq_cst);
}

// (notify is in the header.)
void UpdateSignal::wake_waiters() noexcept {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

std::uint64_t UpdateSignal::count(UpdateKinds kinds) const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < kUpdateKinds; ++k)
    if (kinds.contains(static_cast<UpdateKind>(k)))
      sum += counts_[k].value.load(std::memory_order_seq_cst);
  return sum;
}

std::uint64_t UpdateSignal::wait_for_change(UpdateKinds kinds, std::uint64_t seen,
                                            Clock::time_point deadline) {
  const Waiting waiting(*this, kinds);
  return wait_changed(kinds, seen, deadline);
}

std::uint64_t UpdateSignal::wait_changed(UpdateKinds kinds, std::uint64_t seen,
                                         Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  std::uint64_t now = count(kinds);
  while (now == seen) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return count(kinds);
    now = count(kinds);
  }
  return now;
}

void UpdateSignal::set_callback(UpdateCallback callback) {
  if (tl_calling == this)
    throw std::logic_error("UpdateSignal::set_callback called from inside the update callback");
  {
    std::lock_guard lock(callback_mu_);
    std::swap(callback_, callback);
    has_callback_.store(static_cast<bool>(callback_), std::memory_order_release);
  }
  // The previous callback is destroyed here, outside the lock.
}

void UpdateSignal::call_back(const Update& update) noexcept {
  try {
    // An update signalled from inside the callback (an order placed there whose kept pushes are
    // applied at once) calls it again on this thread, which already holds the lock.
    std::unique_lock<std::mutex> lock;
    const UpdateSignal* const outer = tl_calling;
    if (outer != this) lock = std::unique_lock(callback_mu_);
    if (!callback_) return;
    tl_calling = this;
    struct Restore {
      const UpdateSignal* outer;
      ~Restore() { tl_calling = outer; }
    } restore{outer};
    callback_(update);
  } catch (const std::exception& e) {
    try {
      log::write(log::Level::error, log::Source::gateway,
                 std::string("[update callback] ") + e.what());
    } catch (...) {
      // No memory for the line.
    }
  } catch (...) {
    log::write(log::Level::error, log::Source::gateway, "[update callback] an unknown exception");
  }
}

}  // namespace korvel_trader::gateways
