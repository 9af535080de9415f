// Bounded waits of the gateway tests: for a condition on what the gateway's pushes bring, woken by
// the gateway's updates, and for a condition no event tells, polled. The bounds are for a busy
// 2-core machine under a sanitizer: a condition met returns at once, only a failure waits them out.
// No timing is asserted.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "korvel_trader/gateways/base_gateway.hpp"

namespace test_support {

// A condition on the gateway's stores, an order's state or its deals: evaluated at once and again
// after each update the gateway signals (`updates`).
inline bool updated(korvel_trader::gateways::BaseGateway& gw, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return gw.updates.wait_for(korvel_trader::gateways::UpdateKinds::all(), done, limit);
}

// A condition no event of the gateway tells (the daemon's connections, the process's files and
// threads, a test thread's progress, what standard error shows), polled every 5 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace test_support
