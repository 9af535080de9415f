// The simulated daemon's public face and its io thread: start and stop, accepting connections
// (with a back-off while accepts fail), the market tick, the state file, and shutdown. The rest of
// Daemon::Impl is spread over files by concern; daemon_impl.hpp lists them and the lock order.
#include "opend_sim/daemon.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_impl.hpp"
#include "opend/get_global_state.pb.h"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend/qot_get_basic_qot.pb.h"
#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_get_kl.pb.h"
#include "opend/qot_get_order_book.pb.h"
#include "opend/qot_get_static_info.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_get_funds.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_get_position_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend_sim/version.hpp"
#include "state_file.hpp"

namespace opend_sim {

namespace daemon_detail {

// One whole line on standard error in a single write.
void report(const std::string& line) {
  std::string s = "opend-sim: " + line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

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
// cache, instead of waiting for the wake-up of a thread that slept.
void Daemon::Impl::run_io() {
  const auto busy_poll = std::chrono::microseconds(cfg.io_busy_poll_us);
  if (busy_poll.count() == 0) {
    io.run();
    return;
  }
  while (io.run_one() > 0) {  // sleeps until an event (0: stopped)
    auto last_event = std::chrono::steady_clock::now();
    while (!io.stopped()) {
      if (io.poll() > 0) {
        last_event = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_event >= busy_poll) {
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

namespace {

// The envelope of a refusal. Every protocol's Response has the same envelope fields, so one
// message writes the bytes of any of them.
std::string refusal_body(std::string_view msg) {
  return opend::encode_failure(pb::common::RetType_Failed, msg);
}

}  // namespace

// The requests served, by protocol ID: one entry a request. A new served request: its handler
// declared in daemon_impl.hpp and written in its group's file, and one entry here.
Daemon::Impl::Handler Daemon::Impl::handler_of(std::uint32_t id) {
  static const std::map<std::uint32_t, Handler> table = {
      {opend::to_u32(ProtoId::InitConnect), &Impl::init_again},
      {opend::to_u32(ProtoId::GetGlobalState), &Impl::get_global_state},
      {opend::to_u32(ProtoId::KeepAlive), &Impl::keep_alive},
      {opend::to_u32(ProtoId::Qot_Sub), &Impl::qot_sub},
      {opend::to_u32(ProtoId::Qot_GetBasicQot), &Impl::qot_get_basic_qot},
      {opend::to_u32(ProtoId::Qot_GetOrderBook), &Impl::qot_get_order_book},
      {opend::to_u32(ProtoId::Qot_GetKL), &Impl::qot_get_kl},
      {opend::to_u32(ProtoId::Qot_RequestHistoryKL), &Impl::qot_request_history_kl},
      {opend::to_u32(ProtoId::Qot_GetCapitalDistribution), &Impl::qot_get_capital_distribution},
      {opend::to_u32(ProtoId::Qot_GetStaticInfo), &Impl::qot_get_static_info},
      {opend::to_u32(ProtoId::Trd_GetAccList), &Impl::trd_get_acc_list},
      {opend::to_u32(ProtoId::Trd_UnlockTrade), &Impl::trd_unlock_trade},
      {opend::to_u32(ProtoId::Trd_SubAccPush), &Impl::trd_sub_acc_push},
      {opend::to_u32(ProtoId::Trd_GetFunds), &Impl::trd_get_funds},
      {opend::to_u32(ProtoId::Trd_GetPositionList), &Impl::trd_get_position_list},
      {opend::to_u32(ProtoId::Trd_GetOrderList), &Impl::trd_get_order_list},
      {opend::to_u32(ProtoId::Trd_GetOrderFillList), &Impl::trd_get_order_fill_list},
      {opend::to_u32(ProtoId::Trd_PlaceOrder), &Impl::trd_place_order},
      {opend::to_u32(ProtoId::Trd_ModifyOrder), &Impl::trd_modify_order},
  };
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

std::string Daemon::Impl::name_of(const opend::FrameView& f) {
  return std::string(opend::proto_name(f.proto_id));
}

// A refusal: retType -1 with the message.
std::string Daemon::Impl::refuse(const opend::FrameView& f, std::string_view msg) {
  std::string out;
  opend::append_frame(out, f.proto_id, f.serial, refusal_body(msg));
  return out;
}

// A success answer whose body the codec encoded; its failure is refused naming the protocol.
std::string Daemon::Impl::answer_body(const opend::FrameView& f,
                                      const opend::Decoded<std::string>& body) {
  if (!body)
    return refuse(f, fmt::format("{}: the answer cannot be encoded: {}", name_of(f), body.error()));
  if (body->size() > opend::kMaxBodyBytes)
    return refuse(f, fmt::format("{}: the answer of {} bytes exceeds the limit of {} bytes",
                                 name_of(f), body->size(), opend::kMaxBodyBytes));
  std::string out;
  opend::append_frame(out, f.proto_id, f.serial, *body);
  return out;
}

void Daemon::Impl::on_frame(Connection& c, const opend::FrameView& f) {
  if (!c.initialized && f.proto_id != opend::to_u32(ProtoId::InitConnect)) {
    send_answer(c,
                refuse(f, fmt::format("{}: refused before InitConnect (InitConnect must be "
                                      "the first request of a connection)",
                                      name_of(f))),
                f);
    return;
  }
  if (!c.initialized) {
    std::string answer = init_connect(c, f);
    send_answer(c, std::move(answer), f);
    return;
  }
  on_request(c, f);
}

void Daemon::Impl::on_request(Connection& c, const opend::FrameView& f) {
  std::vector<Event> events;
  std::string answer;
  try {
    answer = serve(c, f);
    events = broker.take_events();
  } catch (const std::exception& e) {
    answer = refuse(f, fmt::format("{}: internal error: {}", name_of(f), e.what()));
    events = broker.take_events();
  }
  save_if_changed();
  const bool pushes_first = cfg.trade_pushes_before_answer;
  if (pushes_first) deliver(std::move(events));
  send_answer(c, std::move(answer), f);
  if (!pushes_first) {
    // The answer leaves before the trade pushes it caused are encoded: the caller is waiting
    // for it, the pushes follow in the next write.
    flush(c);
    deliver(std::move(events));
  }
}

std::string Daemon::Impl::serve(Connection& c, const opend::FrameView& f) {
  if (opend::is_push(f.proto_id))
    return refuse(f, fmt::format("{} is a push of the daemon, not a request", name_of(f)));
  const Handler h = handler_of(f.proto_id);
  if (!h) return refuse(f, fmt::format("{}: not served by this daemon", name_of(f)));
  return (this->*h)(c, f);
}

// An armed fault for this request replaces the answer; an answer delay holds it back. KeepAlive
// answers go ahead of the queued pushes.
void Daemon::Impl::send_answer(Connection& c, std::string bytes, const opend::FrameView& f) {
  if (c.closed || c.closing) return;
  if (auto fault = faults.take(opend::proto_name(f.proto_id))) {
    apply_fault(c, *fault, std::move(bytes), f.proto_id, f.serial);
    return;
  }
  const bool urgent = f.proto_id == opend::to_u32(ProtoId::KeepAlive);
  const int delay = faults.plan().answer_delay_ms;
  if (delay <= 0) {
    enqueue(c, std::move(bytes), urgent);
    return;
  }
  auto self = conns.at(c.id);
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay));
  timer->async_wait(
      [this, self, timer, urgent, bytes = std::move(bytes)](std::error_code e) mutable {
        if (e || self->closed) return;
        enqueue(*self, std::move(bytes), urgent);
      });
}

namespace {

using daemon_detail::parse_request;
using daemon_detail::shown;

// This daemon's version as InitConnect and GetGlobalState report it (major * 100 + minor).
constexpr std::int32_t kServerVersion = kDaemonVersion;
constexpr std::int32_t kServerBuildNo = 1;

// The local time as seconds since the epoch (the machine's zone).
std::int64_t epoch_seconds(DateTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// QotMarketState of the HK sessions at `t`: weekends Closed (6); before 09:00 WaitingOpen (2);
// 09:00-09:30 Auction (1); Morning (3); 12:00-13:00 Rest (4); Afternoon (5); from 16:00 Closed.
std::int32_t hk_market_state(DateTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::weekday wd{days};
  if (wd == std::chrono::Saturday || wd == std::chrono::Sunday) return 6;
  const auto minute = std::chrono::duration_cast<std::chrono::minutes>(t - days).count();
  if (minute < 9 * 60) return 2;
  if (minute < BarCalendar::kMorningOpen) return 1;
  if (minute < BarCalendar::kMorningOpen + BarCalendar::kMorningLen) return 3;
  if (minute < BarCalendar::kAfternoonOpen) return 4;
  if (minute < BarCalendar::kAfternoonOpen + BarCalendar::kAfternoonLen) return 5;
  return 6;
}

// A request body parsed as `Req`, or why not ("the body does not parse", "missing required
}  // namespace

std::string Daemon::Impl::init_connect(Connection& c, const opend::FrameView& f) {
  pb::init_connect::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "InitConnect: " + *why);
  const auto& in = req.c2s();
  if (in.has_packetencalgo() && in.packetencalgo() != opend::kPacketEncAlgoNone)
    return refuse(f, fmt::format("InitConnect: packetEncAlgo {} asks for encryption, which this "
                                 "daemon does not offer (it has no rsa_private_key); ask for {} "
                                 "(none)",
                                 in.packetencalgo(), opend::kPacketEncAlgoNone));
  if (in.has_pushprotofmt() && in.pushprotofmt() != opend::kProtoFmtProtobuf)
    return refuse(f, fmt::format("InitConnect: pushProtoFmt {} is not served; pushes are "
                                 "protobuf ({})",
                                 in.pushprotofmt(), opend::kProtoFmtProtobuf));
  c.initialized = true;
  initialized_count.fetch_add(1);
  if (activity) {
    activity(fmt::format("connection {} from {} opened (client {})", c.conn_id, c.peer,
                         shown(in.clientid())));
  }
  pb::init_connect::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  s2c->set_serverver(kServerVersion);
  s2c->set_loginuserid(cfg.login_user_id);
  s2c->set_connid(c.conn_id);
  s2c->set_connaeskey(fmt::format("{:016X}", mix64(c.conn_id ^ cfg.seed)));
  s2c->set_keepaliveinterval(cfg.keepalive_interval_s);
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::init_again(Connection&, const opend::FrameView& f) {
  return refuse(f, "InitConnect: this connection has already been initialised");
}

std::string Daemon::Impl::get_global_state(Connection& c, const opend::FrameView& f) {
  pb::get_global_state::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "GetGlobalState: " + *why);
  if (req.c2s().userid() != cfg.login_user_id)
    return refuse(
        f, fmt::format("GetGlobalState: userID {} is not the user logged in", req.c2s().userid()));
  const DateTime now = broker.now();
  const std::int32_t hk = hk_market_state(now);
  pb::get_global_state::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  s2c->set_markethk(hk);
  s2c->set_marketus(0);  // QotMarketState_None: the daemon keeps no US sessions
  s2c->set_marketsh(0);
  s2c->set_marketsz(0);
  s2c->set_markethkfuture(hk);
  s2c->set_qotlogined(true);
  s2c->set_trdlogined(true);
  s2c->set_serverver(kServerVersion);
  s2c->set_serverbuildno(kServerBuildNo);
  const std::int64_t t = epoch_seconds(now);
  s2c->set_time(t);
  s2c->set_localtime(static_cast<double>(t));
  s2c->mutable_programstatus()->set_type(10);  // ProgramStatusType_Ready
  s2c->set_connid(c.conn_id);
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::keep_alive(Connection&, const opend::FrameView& f) {
  pb::keep_alive::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "KeepAlive: " + *why);
  pb::keep_alive::Response rsp;
  rsp.mutable_s2c()->set_time(epoch_seconds(broker.now()));
  return answer_frame(f, rsp);
}

namespace {

using daemon_detail::parse_request;
using daemon_detail::shown;

// The prefixed codes of wire securities; the refusal naming the first unknown market.
template <class List>
std::optional<std::string> codes_of(const List& securities, std::vector<std::string>& out,
                                    std::string_view what) {
  for (const auto& s : securities) {
    if (opend::qot_market_prefix(s.market()).empty())
      return fmt::format("{}: unknown market {} of code {}", what, s.market(), shown(s.code()));
    out.push_back(opend::prefixed_code(s));
  }
  return std::nullopt;
}

// SecurityType of a security: stocks SecurityType_Eqty, futures and crypto pairs
// SecurityType_Drvt.
std::int32_t sec_type_of(const SecurityConfig& s) {
  return s.kind == SecurityKind::STOCK ? pb::qot_common::SecurityType_Eqty
                                       : pb::qot_common::SecurityType_Drvt;
}

std::string_view sec_type_name(const SecurityConfig& s) {
  return s.kind == SecurityKind::STOCK ? "STOCK" : "DRVT";
}

// A row of kStaticInfoColumns. Unknown codes get an entry that says so: no ID, no lot, unknown
// type, delisted.
void add_static(futu::ResultTable& t, const std::string& code,
                const std::optional<SecurityConfig>& sec) {
  using futu::Value;
  if (!sec) {
    t.add_row(
        {Value(code), Value(""), Value(0LL), Value("UNKNOWN"), Value(0LL), Value(""), Value(true)});
    return;
  }
  // Crypto pairs trade in steps below one: the wire's whole lot is 1 for them.
  const long long lot =
      sec->kind == SecurityKind::CRYPTO ? 1 : static_cast<long long>(sec->lot_size);
  t.add_row({Value(code), Value(sec->name), Value(lot), Value(std::string(sec_type_name(*sec))),
             Value(static_cast<long long>(hash_text(code) >> 1)), Value(""), Value(false)});
}

}  // namespace

std::optional<std::string> Daemon::Impl::need_subscription(const Connection& c,
                                                           const std::string& code,
                                                           futu::SubType type,
                                                           std::string_view what) {
  if (!broker.security(code)) return fmt::format("{}: unknown code {}", what, shown(code));
  if (broker.subscribed(c.id, code, type)) return std::nullopt;
  return fmt::format(
      "{}: {} is not subscribed to {} on this connection (subscribe with Qot_Sub "
      "first)",
      what, code, futu::to_string(type));
}

std::string Daemon::Impl::qot_sub(Connection& c, const opend::FrameView& f) {
  pb::qot_sub::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "subscribe: " + *why);
  const auto& in = req.c2s();
  futu::RetMsg m{futu::RET_OK, {}};
  if (in.isunsuball()) {
    m = broker.unsubscribe(c.id, {}, {}, true);
  } else {
    std::vector<std::string> codes;
    if (auto why = codes_of(in.securitylist(), codes, "subscribe")) return refuse(f, *why);
    std::vector<futu::SubType> types;
    for (std::int32_t v : in.subtypelist()) {
      const futu::SubType t = opend::sub_type_from_wire(v);
      if (t == futu::SubType::NONE)
        return refuse(f, fmt::format("subscribe: unknown sub-type {}", v));
      types.push_back(t);
    }
    if (!in.issuborunsub()) {
      m = broker.unsubscribe(c.id, codes, types, false);
    } else {
      futu::SubscribeOptions o;
      o.is_first_push = in.has_isfirstpush() ? in.isfirstpush() : true;
      o.subscribe_push = in.isregorunregpush();
      o.is_detailed_orderbook = in.issuborderbookdetail();
      const std::vector<int> rehab(in.regpushrehabtypelist().begin(),
                                   in.regpushrehabtypelist().end());
      m = broker.subscribe(c.id, codes, types, o, rehab);
      // An explicit false unregisters the pushes (absent: no change).
      if (m.ok() && in.has_isregorunregpush() && !in.isregorunregpush())
        broker.unregister_push(c.id, codes, types);
    }
  }
  if (!m.ok()) return refuse(f, m.msg);
  if (activity) log_subscription(c, in);
  pb::qot_sub::Response rsp;
  rsp.mutable_s2c();
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::qot_get_basic_qot(Connection& c, const opend::FrameView& f) {
  pb::qot_get_basic_qot::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_stock_quote: " + *why);
  std::vector<std::string> codes;
  if (auto why = codes_of(req.c2s().securitylist(), codes, "get_stock_quote"))
    return refuse(f, *why);
  std::optional<futu::ResultTable> quotes;
  for (const auto& code : codes) {
    if (auto why = need_subscription(c, code, futu::SubType::QUOTE, "get_stock_quote"))
      return refuse(f, *why);
    auto t = broker.quote(code);
    if (!t) return refuse(f, fmt::format("get_stock_quote: unknown code {}", shown(code)));
    if (!quotes) {
      quotes = std::move(*t);
      continue;
    }
    std::vector<futu::Value> row;
    const std::size_t n = t->column_names().size();
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) row.push_back(t->at(0, i));
    quotes->add_row(std::move(row));
  }
  if (!quotes) {
    pb::qot_get_basic_qot::Response rsp;
    rsp.mutable_s2c();
    return answer_frame(f, rsp);
  }
  return answer_body(f, opend::encode_basic_qot_answer(*quotes));
}

std::string Daemon::Impl::qot_get_order_book(Connection& c, const opend::FrameView& f) {
  pb::qot_get_order_book::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_order_book: " + *why);
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{req.c2s().security()}, codes, "get_order_book"))
    return refuse(f, *why);
  if (auto why = need_subscription(c, codes[0], futu::SubType::ORDER_BOOK, "get_order_book"))
    return refuse(f, *why);
  const int num = req.c2s().num();
  if (num < 1) return refuse(f, fmt::format("get_order_book: num must be at least 1, got {}", num));
  auto b = broker.order_book(codes[0]);
  if (!b) return refuse(f, fmt::format("get_order_book: unknown code {}", shown(codes[0])));
  const auto levels = static_cast<std::size_t>(num);
  if (b->Ask.size() > levels) b->Ask.resize(levels);
  if (b->Bid.size() > levels) b->Bid.resize(levels);
  return answer_body(f, opend::encode_order_book_answer(*b));
}

std::string Daemon::Impl::qot_get_kl(Connection& c, const opend::FrameView& f) {
  pb::qot_get_kl::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_cur_kline: " + *why);
  const auto& in = req.c2s();
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{in.security()}, codes, "get_cur_kline"))
    return refuse(f, *why);
  const auto kl = opend::kl_type_from_wire(in.kltype());
  if (!kl) return refuse(f, fmt::format("get_cur_kline: unknown klType {}", in.kltype()));
  const futu::SubType type = opend::sub_type_of(*kl);
  auto au = opend::au_type_from_wire(in.rehabtype());
  if (!au) return refuse(f, fmt::format("get_cur_kline: unknown rehabType {}", in.rehabtype()));
  if (auto why = need_subscription(c, codes[0], type, "get_cur_kline")) return refuse(f, *why);
  auto t = broker.get_cur_kline(codes[0], in.reqnum(), type, *au);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_cur_kline_answer(t.data, codes[0]));
}

std::string Daemon::Impl::qot_request_history_kl(Connection& c, const opend::FrameView& f) {
  pb::qot_request_history_kl::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "request_history_kline: " + *why);
  const auto& in = req.c2s();
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{in.security()}, codes, "request_history_kline"))
    return refuse(f, *why);
  futu::HistoryKlineArgs args;
  args.code = codes[0];
  // "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS": history is served by whole days.
  args.start = in.begintime().substr(0, std::min<std::size_t>(in.begintime().size(), 10));
  args.end = in.endtime().substr(0, std::min<std::size_t>(in.endtime().size(), 10));
  auto kl = opend::kl_type_from_wire(in.kltype());
  if (!kl) return refuse(f, fmt::format("request_history_kline: unknown klType {}", in.kltype()));
  args.ktype = *kl;
  auto au = opend::au_type_from_wire(in.rehabtype());
  if (!au)
    return refuse(f, fmt::format("request_history_kline: unknown rehabType {}", in.rehabtype()));
  args.autype = *au;
  args.max_count = in.has_maxackklnum() ? in.maxackklnum() : 1000;
  if (in.has_nextreqkey()) args.page_req_key = in.nextreqkey();
  args.extended_time = in.extendedtime();
  // The page is decided under the broker's lock and written from the price model straight into
  // the answer's bytes outside it.
  auto h = broker.plan_history_kline(c.id, args);
  if (!h.page.ok()) return refuse(f, h.page.msg);
  std::string bytes;
  const futu::opend::Status st =
      history.append_page_frame(bytes, c.id, f.serial, args.code, *h.model, h.page);
  if (!st.ok())
    return refuse(f,
                  fmt::format("request_history_kline: the answer cannot be sent: {}", st.error()));
  return bytes;
}

std::string Daemon::Impl::qot_get_capital_distribution(Connection&, const opend::FrameView& f) {
  pb::qot_get_capital_distribution::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_capital_distribution: " + *why);
  std::vector<std::string> codes;
  if (auto why = codes_of(std::array{req.c2s().security()}, codes, "get_capital_distribution"))
    return refuse(f, *why);
  auto t = broker.get_capital_distribution(codes[0]);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_capital_distribution_answer(t.data));
}

std::string Daemon::Impl::qot_get_static_info(Connection&, const opend::FrameView& f) {
  pb::qot_get_static_info::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_stock_basicinfo: " + *why);
  const auto& in = req.c2s();
  std::vector<std::string> names;
  for (const auto& col : futu::kStaticInfoColumns) names.emplace_back(col.name);
  futu::ResultTable t(std::move(names));
  if (in.securitylist_size() > 0) {
    std::vector<std::string> codes;
    if (auto why = codes_of(in.securitylist(), codes, "get_stock_basicinfo"))
      return refuse(f, *why);
    for (const auto& code : codes) add_static(t, code, broker.security(code));
  } else {
    for (const auto& sec : broker.config().securities) {
      const auto wire = opend::split_security(sec.code);
      if (in.has_market() && (!wire || wire->market != in.market())) continue;
      if (in.has_sectype() && in.sectype() != 0 && sec_type_of(sec) != in.sectype()) continue;
      add_static(t, sec.code, sec);
    }
  }
  return answer_body(f, opend::encode_static_info_answer(t));
}

namespace {

using daemon_detail::parse_request;
using daemon_detail::shown;

std::string_view bare_code(std::string_view prefixed) {
  const auto s = opend::split_security(prefixed);
  return s ? s->code : prefixed;
}

pb::trd_common::TrdHeader header_of(const AccountInfo& a) {
  return opend::make_trd_header(a.env, a.acc_id, opend::trd_market_of(a.market));
}

bool code_wanted(const pb::trd_common::TrdFilterConditions& fc, const std::string& code) {
  if (fc.codelist_size() == 0) return true;
  for (const auto& c : fc.codelist())
    if (c == code || c == bare_code(code)) return true;
  return false;
}

bool id_wanted(const pb::trd_common::TrdFilterConditions& fc, std::uint64_t id) {
  if (fc.idlist_size() == 0) return true;
  for (auto x : fc.idlist())
    if (x == id) return true;
  return false;
}

// Times compare as their texts ("YYYY-MM-DD HH:MM:SS[.mmm]").
bool time_wanted(const pb::trd_common::TrdFilterConditions& fc, const std::string& t) {
  if (fc.has_begintime() && t < fc.begintime()) return false;
  if (fc.has_endtime() && t.substr(0, fc.endtime().size()) > fc.endtime()) return false;
  return true;
}

}  // namespace

// The account a trade header names, or why it names none.
std::optional<AccountInfo> Daemon::Impl::account_of(const pb::trd_common::TrdHeader& h,
                                                    std::string& why) {
  auto a = broker.account_info(h.accid());
  if (!a) {
    why = fmt::format("unknown account ID {}", h.accid());
    return std::nullopt;
  }
  auto env = opend::trd_env_from_wire(h.trdenv());
  if (!env || *env != a->env) {
    why = fmt::format("account {} is a {} account; the header's trdEnv is {}", a->acc_id,
                      a->env == futu::TrdEnv::REAL ? "real" : "paper", h.trdenv());
    return std::nullopt;
  }
  if (h.trdmarket() != opend::trd_market_of(a->market)) {
    why = fmt::format("account {} trades market {}; the header's trdMarket is {}", a->acc_id,
                      opend::trd_market_of(a->market), h.trdmarket());
    return std::nullopt;
  }
  return a;
}

// Replay protection of trade writes: the PacketID must be this connection's, its serial number
// above the last one seen here.
std::optional<std::string> Daemon::Impl::check_packet(Connection& c,
                                                      const pb::common::PacketID& p) {
  if (p.connid() != c.conn_id)
    return fmt::format("refused as a replay: packetID connID {} is not this connection's ({})",
                       p.connid(), c.conn_id);
  if (c.any_write && p.serialno() <= c.last_write_serial)
    return fmt::format(
        "refused as a replay: packetID serialNo {} is not above the last one "
        "seen on this connection ({})",
        p.serialno(), c.last_write_serial);
  c.any_write = true;
  c.last_write_serial = p.serialno();
  return std::nullopt;
}

std::string Daemon::Impl::trd_get_acc_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_acc_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_acc_list: " + *why);
  if (req.c2s().userid() != cfg.login_user_id)
    return refuse(
        f, fmt::format("get_acc_list: userID {} is not the user logged in", req.c2s().userid()));
  pb::trd_get_acc_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  for (const auto& a : broker.accounts()) {
    auto* acc = s2c->add_acclist();
    acc->set_trdenv(opend::to_wire(a.env));
    acc->set_accid(a.acc_id);
    acc->add_trdmarketauthlist(opend::trd_market_of(a.market));
    acc->set_acctype(a.market == futu::TradeKind::FUTURES ? pb::trd_common::TrdAccType_Margin
                                                          : pb::trd_common::TrdAccType_Cash);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_unlock_trade(Connection&, const opend::FrameView& f) {
  pb::trd_unlock_trade::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "unlock_trade: " + *why);
  const auto& in = req.c2s();
  if (in.unlock() && !in.has_pwdmd5())
    return refuse(f, "unlock_trade: pwdMD5 is required to unlock");
  auto r = broker.unlock_trade(in.unlock(), in.pwdmd5());
  if (!r.ok()) return refuse(f, r.msg);
  pb::trd_unlock_trade::Response rsp;
  rsp.mutable_s2c();
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_sub_acc_push(Connection& c, const opend::FrameView& f) {
  pb::trd_sub_acc_push::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "sub_acc_push: " + *why);
  std::set<std::uint64_t> ids;
  for (std::uint64_t id : req.c2s().accidlist()) {
    if (!broker.account_info(id))
      return refuse(f, fmt::format("sub_acc_push: unknown account ID {}", id));
    ids.insert(id);
  }
  c.push_accounts = std::move(ids);  // the full list each time
  pb::trd_sub_acc_push::Response rsp;
  rsp.mutable_s2c();
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_get_funds(Connection&, const opend::FrameView& f) {
  pb::trd_get_funds::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "accinfo_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "accinfo_query: " + why);
  auto t = broker.accinfo_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_funds_answer(header_of(*a), t.data));
}

std::string Daemon::Impl::trd_get_position_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_position_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "position_list_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "position_list_query: " + why);
  auto t = broker.position_list_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  pb::trd_get_position_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  *s2c->mutable_header() = header_of(*a);
  // A position's ID is its code's, stable from one answer to the next.
  std::vector<futu::Value> ids;
  for (std::size_t r = 0; r < t.data.rows(); ++r)
    ids.emplace_back(static_cast<long long>(hash_text(t.data.at(r, "code").as_text("code")) >> 1));
  t.data.add_column("position_id", std::move(ids));
  google::protobuf::RepeatedPtrField<pb::trd_common::Position> all;
  if (auto st = opend::table_to_positions(t.data, &all); !st.ok())
    return refuse(f, "position_list_query: the answer cannot be encoded: " + st.error());
  const auto& fc = req.c2s().filterconditions();
  for (std::size_t r = 0; r < t.data.rows(); ++r) {
    pb::trd_common::Position& p = all[static_cast<int>(r)];
    if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, p.positionid()))
      continue;
    if (req.c2s().has_filterplratiomin() && p.plratio() < req.c2s().filterplratiomin() * 100)
      continue;
    if (req.c2s().has_filterplratiomax() && p.plratio() > req.c2s().filterplratiomax() * 100)
      continue;
    *s2c->add_positionlist() = std::move(p);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_get_order_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_order_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "order_list_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "order_list_query: " + why);
  auto t = broker.order_list_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  pb::trd_get_order_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  *s2c->mutable_header() = header_of(*a);
  google::protobuf::RepeatedPtrField<pb::trd_common::Order> all;
  if (auto st = opend::table_to_orders(t.data, &all); !st.ok())
    return refuse(f, "order_list_query: the answer cannot be encoded: " + st.error());
  const auto& fc = req.c2s().filterconditions();
  const auto& statuses = req.c2s().filterstatuslist();
  for (std::size_t r = 0; r < t.data.rows(); ++r) {
    pb::trd_common::Order& o = all[static_cast<int>(r)];
    if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, o.orderid()) ||
        !time_wanted(fc, o.createtime()))
      continue;
    if (!statuses.empty() &&
        std::find(statuses.begin(), statuses.end(), o.orderstatus()) == statuses.end())
      continue;
    *s2c->add_orderlist() = std::move(o);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_get_order_fill_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_order_fill_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "deal_list_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "deal_list_query: " + why);
  auto t = broker.deal_list_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  pb::trd_get_order_fill_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  *s2c->mutable_header() = header_of(*a);
  google::protobuf::RepeatedPtrField<pb::trd_common::OrderFill> all;
  if (auto st = opend::table_to_fills(t.data, &all); !st.ok())
    return refuse(f, "deal_list_query: the answer cannot be encoded: " + st.error());
  const auto& fc = req.c2s().filterconditions();
  for (std::size_t r = 0; r < t.data.rows(); ++r) {
    pb::trd_common::OrderFill& x = all[static_cast<int>(r)];
    if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, x.fillid()) ||
        !time_wanted(fc, x.createtime()))
      continue;
    *s2c->add_orderfilllist() = std::move(x);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_place_order(Connection& c, const opend::FrameView& f) {
  pb::trd_place_order::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "place_order: " + *why);
  const auto& in = req.c2s();
  if (auto why = check_packet(c, in.packetid())) return refuse(f, "place_order: " + *why);
  std::string why;
  auto a = account_of(in.header(), why);
  if (!a) return refuse(f, "place_order: " + why);
  futu::PlaceOrderArgs args;
  args.trd_side = opend::trd_side_from_wire(in.trdside());
  if (args.trd_side == futu::TrdSide::NONE)
    return refuse(f, fmt::format("place_order: unknown trdSide {}", in.trdside()));
  args.order_type = opend::order_type_from_wire(in.ordertype());
  if (args.order_type == futu::OrderType::NONE)
    return refuse(f, fmt::format("place_order: unknown orderType {}", in.ordertype()));
  // The code's market: its secMarket, else the one the account's market implies.
  if ((!in.has_secmarket() || opend::trd_sec_market_prefix(in.secmarket()).empty()) &&
      opend::trd_market_prefix(in.header().trdmarket(), in.code()).empty())
    return refuse(f, fmt::format("place_order: unknown secMarket {} of code {}", in.secmarket(),
                                 shown(in.code())));
  args.code = opend::trade_code(
      in.has_secmarket() ? std::optional<std::int32_t>(in.secmarket()) : std::nullopt,
      in.header().trdmarket(), in.code());
  args.qty = in.qty();
  args.price = in.has_price() ? in.price() : 0.0;
  args.trd_env = a->env;
  auto t = broker.place_order(a->market, args, in.remark());
  if (!t.ok()) return refuse(f, t.msg);
  google::protobuf::RepeatedPtrField<pb::trd_common::Order> placed;
  if (auto st = opend::table_to_orders(t.data, &placed); !st.ok() || placed.empty())
    return refuse(f, "place_order: the answer cannot be encoded: " +
                         (st.ok() ? std::string("no order row") : st.error()));
  return answer_body(f, opend::encode_place_order_answer(header_of(*a), placed[0].orderid()));
}

std::string Daemon::Impl::trd_modify_order(Connection& c, const opend::FrameView& f) {
  pb::trd_modify_order::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "modify_order: " + *why);
  const auto& in = req.c2s();
  if (auto why = check_packet(c, in.packetid())) return refuse(f, "modify_order: " + *why);
  std::string why;
  auto a = account_of(in.header(), why);
  if (!a) return refuse(f, "modify_order: " + why);
  const futu::ModifyOrderOp op = opend::modify_order_op_from_wire(in.modifyorderop());
  if (op == futu::ModifyOrderOp::NONE)
    return refuse(f, fmt::format("modify_order: unknown modifyOrderOp {}", in.modifyorderop()));
  if (in.forall()) return refuse(f, "modify_order: forAll is not supported by this daemon");
  auto t = broker.modify_order(a->market, op, std::to_string(in.orderid()), in.qty(), in.price(),
                               a->env);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_modify_order_answer(header_of(*a), in.orderid()));
}

}  // namespace opend_sim
