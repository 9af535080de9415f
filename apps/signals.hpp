// Ctrl-C handling. SIGINT and SIGTERM are blocked in every thread (block_termination_signals()
// must run in main before any other thread starts, so the threads inherit the mask) and taken by
// one watcher thread with sigwait, which raises a flag and wakes the waiters. Nothing runs in a
// signal handler. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvel_cli {

void block_termination_signals();

// Thread-safe: its own thread raises the flag; any thread may ask or wait.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool interrupted() const noexcept { return interrupted_.load(); }
  // Sleeps up to `d`; true when interrupted (at once if already).
  bool wait_for(std::chrono::milliseconds d) const;
  // Throws Interrupted when a signal has arrived.
  void check() const;

 private:
  void run();
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread thread_;
};

// Thrown by SignalWatcher::check (exit code 130).
struct Interrupted {};

}  // namespace korvel_cli
