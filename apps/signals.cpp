#include "signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace korvel_cli {
namespace {
sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // used to stop the watcher
  return set;
}
}  // namespace

void block_termination_signals() {
  const sigset_t set = watched_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal is discarded even while blocked, so sigwait would never see it: a shell
  // starts background jobs with SIGINT ignored, and `kill -INT` must still end them cleanly.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A write to a closed pipe (e.g. `korvel-futu quotes ... | head`) must end the write, not the
  // program.
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher() : thread_([this] { run(); }) {}

SignalWatcher::~SignalWatcher() {
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

void SignalWatcher::run() {
  const sigset_t set = watched_set();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }
}

bool SignalWatcher::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return interrupted_.load(); });
}

void SignalWatcher::check() const {
  if (interrupted_) throw Interrupted{};
}

}  // namespace korvel_cli
