// The simulated daemon's public face and its io thread: start and stop, accepting connections
// (with a back-off while accepts fail), the market tick, the state file, and shutdown. The rest of
// Daemon::Impl is spread over files by concern; daemon_impl.hpp lists them and the lock order.
#include "opend_sim/daemon.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>

#include "daemon_impl.hpp"
#include "state_file.hpp"

namespace opend_sim {

namespace daemon_detail {

// Text of a peer-supplied value for a message, cut to a sane length.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : s.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > kMax) out += "...";
  return out;
}

}  // namespace daemon_detail

using daemon_detail::report;

Daemon::Impl::Impl(Config c, Clock clk) : cfg(std::move(c)), broker(cfg, std::move(clk)) {
  probe.on = std::getenv("OPEND_SIM_IO_PROBE") != nullptr;
  broker.leave_sealing_to_taker();  // deliver() seals the frames, after the answer it follows
  faults.set(cfg.faults);
  if (!cfg.state_file.empty()) {
    if (auto bytes = state_file::read_if_present(cfg.state_file))
      broker.load_state(*bytes, cfg.state_file);
    saved_changes = broker.state_changes();
  }
  for (const auto& a : broker.accounts())
    acc_ids[{static_cast<int>(a.market), static_cast<int>(a.env)}] = a.acc_id;
  // Connection IDs differ from those of an earlier run of the daemon (a packet of a connection
  // to a daemon that restarted is never taken for one of a new connection).
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  conn_id_base =
      (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())
       << 20);
}

// ---- The io thread -------------------------------------------------------------------------

// Runs the io context until it stops. After each event the thread polls for the next one for
// io_busy_poll_us before it sleeps in epoll again: a request that follows soon after (a client
// placing orders one after the other) then finds the thread awake and its code and data in
// cache, instead of waiting for the wake-up of a thread that slept. After a history answer that
// handed out a page key it polls for kNextPagePoll at least (the next page's request comes once
// the client has read the page).
void Daemon::Impl::run_io() {
  const auto busy_poll = std::chrono::microseconds(cfg.io_busy_poll_us);
  if (busy_poll.count() == 0) {
    io.run();
    return;
  }
  while (io.run_one() > 0) {  // sleeps until an event (0: stopped)
    auto last_event = std::chrono::steady_clock::now();
    while (!io.stopped()) {
      const auto polled_at = probe.on ? std::chrono::steady_clock::now() : last_event;
      if (io.poll() > 0) {
        last_event = std::chrono::steady_clock::now();
        if (probe.on) {
          ++probe.polled_events;
          probe.polled_ns += static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(last_event - polled_at).count());
        }
      } else if (flush_held()) {
        last_event = std::chrono::steady_clock::now();
      } else if (const auto now = std::chrono::steady_clock::now();
                 now - last_event >= busy_poll && now >= next_page_expected_until) {
        break;
      }
    }
  }
}

// ---- Accepting and ticking -----------------------------------------------------------------

void Daemon::Impl::do_accept() {
  acceptor->async_accept([this](std::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      accept_failed(ec);
      return;
    }
    if (accept_failures != 0) {
      report(fmt::format("accepting again after {} failed accepts", accept_failures));
      accept_failures = 0;
      accept_failures_unreported = 0;
    }
    if (conns.size() >= static_cast<std::size_t>(cfg.max_connections)) {
      std::error_code ignored;
      auto ep = s.remote_endpoint(ignored);
      report(fmt::format(
          "connection from {}: closed at once: {} connections are open "
          "(max_connections)",
          ignored ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port()),
          conns.size()));
      s.close(ignored);
    } else {
      std::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      const std::uint64_t id = next_id++;
      auto c = std::make_shared<Connection>(*this, std::move(s), id, conn_id_base + id,
                                            std::min(cfg.max_frame_bytes, opend::kMaxBodyBytes));
      auto ep = c->socket.remote_endpoint(ignored);
      c->peer =
          ignored ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
      c->last_heard = std::chrono::steady_clock::now();
      conns[c->id] = c;
      arm_idle_timer(c, c->last_heard);
      do_read(c);
    }
    do_accept();
  });
}

// An accept that failed (most often: out of descriptors, which stays so until connections
// end): no accept for a back-off, then again; one line when it starts, one a period while it
// lasts, each with the count of failures, and one when accepting works again.
void Daemon::Impl::accept_failed(const std::error_code& ec) {
  ++accept_failures;
  ++accept_failures_unreported;
  const auto now = std::chrono::steady_clock::now();
  if (accept_failures == 1 || now - accept_reported >= kAcceptReportPeriod) {
    report(
        fmt::format("accept failed: {} ({} times since the last report); trying again every "
                    "{} ms",
                    ec.message(), accept_failures_unreported, kAcceptBackoff.count()));
    accept_failures_unreported = 0;
    accept_reported = now;
  }
  if (!accept_retry) accept_retry.emplace(io);
  accept_retry->expires_after(kAcceptBackoff);
  accept_retry->async_wait([this](std::error_code e) {
    if (e || stopping || !acceptor->is_open()) return;
    do_accept();
  });
}

void Daemon::Impl::schedule_tick() {
  const auto interval = std::chrono::milliseconds(cfg.push_interval_ms);
  next_tick += interval;
  const auto now = std::chrono::steady_clock::now();
  if (next_tick < now - interval * 10) next_tick = now + interval;  // far behind: do not burst
  ticker->expires_at(next_tick);
  ticker->async_wait([this](std::error_code ec) {
    if (ec) return;
    try {
      broker.step();
      save_if_changed();
      deliver(broker.take_events());
    } catch (const std::exception& e) {
      report(fmt::format("market step failed: {}", e.what()));
    }
    schedule_tick();
  });
}

// ---- State file ----------------------------------------------------------------------------

void Daemon::Impl::save_now() {
  if (cfg.state_file.empty()) return;
  std::lock_guard lock(save_mu);
  const std::uint64_t changes = broker.state_changes();
  state_file::write_atomically(cfg.state_file, broker.save_state());
  saved_changes = changes;
}

// After a state change, before its answer leaves: a placement answered is a placement kept.
void Daemon::Impl::save_if_changed() {
  if (cfg.state_file.empty()) return;
  {
    std::lock_guard lock(save_mu);
    if (broker.state_changes() == saved_changes) return;
  }
  try {
    save_now();
    std::lock_guard lock(save_mu);
    save_failed = false;
  } catch (const std::exception& e) {
    std::lock_guard lock(save_mu);
    if (!save_failed) report(e.what());
    save_failed = true;
  }
}

// ---- Shutdown ------------------------------------------------------------------------------

// Ends every connection once what is queued for it is written (at once while the daemon hangs,
// as a killed one would), then stops; a peer that does not take its bytes within 200 ms is cut.
void Daemon::Impl::shutdown_all() {
  std::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (control_acceptor) control_acceptor->close(ignored);
  if (accept_retry) accept_retry->cancel();
  for (auto& c : std::vector(controls)) end_control(c);
  if (ticker) ticker->cancel();
  stopping = true;
  const bool hang = faults.plan().hang;
  auto all = conns;
  for (auto& [id, c] : all) {
    if (c->initialized && !hang && !c->closing) {
      close_after_write(*c);
    } else {
      close(*c);
    }
  }
  if (conns.empty()) {
    io.stop();
    return;
  }
  stop_timer.emplace(io, std::chrono::milliseconds(200));
  stop_timer->async_wait([this](std::error_code) {
    auto left = conns;
    for (auto& [id, c] : left) close(*c);
    io.stop();
  });
}

// ---- Daemon --------------------------------------------------------------------------------

Daemon::Daemon(Config cfg, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(cfg), std::move(clock))) {
  Impl* d = impl_.get();
  d->faults.on_change([d] { d->on_faults_changed(); });
}

Daemon::~Daemon() {
  stop();
}

void Daemon::start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (d.started) return;
  std::error_code ec;
  auto addr = asio::ip::make_address(d.cfg.listen, ec);
  if (ec) throw std::invalid_argument(fmt::format("invalid listen address '{}'", d.cfg.listen));
  tcp::endpoint ep(addr, static_cast<unsigned short>(d.cfg.port));
  tcp::acceptor acc(d.io);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep, ec);
  if (ec)
    throw std::system_error(ec, fmt::format("cannot listen on {}:{}", d.cfg.listen, d.cfg.port));
  acc.listen(asio::socket_base::max_listen_connections);
  d.bound_port = acc.local_endpoint().port();
  d.bound_address = d.cfg.listen;
  d.acceptor.emplace(std::move(acc));
  if (d.cfg.control_port >= 0) d.listen_control();
  d.ticker.emplace(d.io);
  d.next_tick = std::chrono::steady_clock::now();
  d.started = true;
  d.running = true;
  d.do_accept();
  if (d.control_acceptor) d.do_accept_control();
  d.schedule_tick();
  d.thread = std::thread([&d] {
    ::pthread_setname_np(::pthread_self(), "opend-io");  // named in profiles and top
    for (;;) {
      try {
        d.run_io();
        return;
      } catch (const std::exception& e) {
        report(fmt::format("io thread: {}", e.what()));
      }
    }
  });
}

void Daemon::stop() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (!d.started || d.stopped) return;
  d.stopped = true;
  asio::post(d.io, [&d] { d.shutdown_all(); });
  if (d.thread.joinable()) d.thread.join();
  d.running = false;
  if (d.probe.on) report(d.probe.summary());
  d.faults.on_change({});
  try {
    d.save_now();
  } catch (const std::exception& e) {
    report(e.what());
  }
}

bool Daemon::running() const noexcept {
  return impl_->running;
}
int Daemon::port() const noexcept {
  return impl_->bound_port;
}
const std::string& Daemon::address() const noexcept {
  return impl_->bound_address;
}
std::size_t Daemon::connection_count() const noexcept {
  return impl_->initialized_count.load();
}
std::size_t Daemon::queued_out_bytes() const noexcept {
  return impl_->queued_total.load();
}
std::uint64_t Daemon::push_frames_written() const noexcept {
  return impl_->pushes_written_all.load(std::memory_order_relaxed);
}
std::uint64_t Daemon::push_frames_written(futu::PushKind kind) const noexcept {
  const auto k = static_cast<std::size_t>(kind);
  return k < impl_->pushes_written.size() ? impl_->pushes_written[k].load(std::memory_order_relaxed)
                                          : 0;
}
Broker& Daemon::broker() noexcept {
  return impl_->broker;
}

void Daemon::set_activity_log(ActivityLog log) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->started) throw std::logic_error("set_activity_log: the daemon has started");
  impl_->activity = std::move(log);
}

Faults& Daemon::faults() noexcept {
  return impl_->faults;
}

void Daemon::save_state() {
  impl_->save_now();
}

std::size_t Daemon::inject(FrameFault fault) {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (!d.started || d.stopped) return 0;
  std::promise<std::size_t> done;
  auto result = done.get_future();
  asio::post(d.io, [&d, &done, fault] { done.set_value(d.inject_now(fault)); });
  return result.get();
}

int Daemon::control_port() const noexcept {
  return impl_->control_bound_port;
}

std::size_t Daemon::drop_connections() {
  Impl& d = *impl_;
  std::lock_guard lock(d.lifecycle);
  if (!d.started || d.stopped) return 0;
  std::promise<std::size_t> done;
  auto result = done.get_future();
  asio::post(d.io, [&d, &done] { done.set_value(d.drop_all()); });
  return result.get();
}

}  // namespace opend_sim
