// The simulated daemon's system requests: InitConnect (a connection's first request), KeepAlive and
// GetGlobalState. Io thread only.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>

#include "daemon_impl.hpp"
#include "opend/get_global_state.pb.h"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend_sim/version.hpp"

namespace opend_sim {

namespace {

using daemon_detail::parse_request;
using daemon_detail::shown;

// This daemon's version as InitConnect and GetGlobalState report it (major * 100 + minor).
constexpr std::int32_t kServerVersion = kDaemonVersion;
constexpr std::int32_t kServerBuildNo = 1;

// The local time as seconds since the epoch (the machine's zone).
std::int64_t epoch_seconds(DateTime t) {
  // Splitting off whole days leaves the time of day in `secs - days`, so the calendar fields and
  // the clock fields come from the same instant. `tm` counts years from 1900 and months from 0:
  // 2024-03-05 09:30:15 becomes year 124, month 2, day 5, then 9, 30 and 15.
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
  // A negative value makes mktime work out whether daylight saving applies on that date. The zero
  // left by the initialiser would declare standard time and shift summer results by an hour in
  // zones that change their clocks.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// QotMarketState of the HK sessions at `t`: weekends Closed (6); before 09:00 WaitingOpen (2);
// 09:00-09:30 Auction (1); Morning (3); 12:00-13:00 Rest (4); Afternoon (5); from 16:00 Closed.
std::int32_t hk_market_state(DateTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::weekday wd{days};
  if (wd == std::chrono::Saturday || wd == std::chrono::Sunday) return 6;
  // Minutes since midnight. The tests below run in ascending order, and each relies on the earlier
  // ones having failed, so a boundary minute belongs to the session it opens: 12:00 is minute 720,
  // which is no longer Morning and gives 4.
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

// on_frame calls this while the connection is not yet initialised. A refusal leaves that flag
// false, so the client may send InitConnect again on the same connection, while other requests are
// still turned away.
std::string Daemon::Impl::init_connect(Connection& c, const opend::FrameView& f) {
  pb::init_connect::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "InitConnect: " + *why);
  const auto& in = req.c2s();
  // An absent field counts as no encryption; only an explicit other value is refused.
  if (in.has_packetencalgo() && in.packetencalgo() != opend::kPacketEncAlgoNone)
    return refuse(f, fmt::format("InitConnect: packetEncAlgo {} asks for encryption, which this "
                                 "daemon does not offer (it has no rsa_private_key); ask for {} "
                                 "(none)",
                                 in.packetencalgo(), opend::kPacketEncAlgoNone));
  if (in.has_pushprotofmt() && in.pushprotofmt() != opend::kProtoFmtProtobuf)
    return refuse(f, fmt::format("InitConnect: pushProtoFmt {} is not served; pushes are "
                                 "protobuf ({})",
                                 in.pushprotofmt(), opend::kProtoFmtProtobuf));
  // Set only once every check has passed. From here on_frame hands this connection's frames to
  // on_request.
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
  // The key depends only on the connection ID and the configured seed, so the same pair gives the
  // same text, padded with zeros to 16 hex digits. Packet encryption was refused above, so the
  // session goes on unencrypted whatever the key says.
  s2c->set_connaeskey(fmt::format("{:016X}", mix64(c.conn_id ^ cfg.seed)));
  s2c->set_keepaliveinterval(cfg.keepalive_interval_s);
  return answer_frame(f, rsp);
}

// Reached through the handler table, since on_frame sends InitConnect to init_connect until it
// succeeds. It changes nothing, so the connection keeps its ID and subscriptions.
std::string Daemon::Impl::init_again(Connection&, const opend::FrameView& f) {
  return refuse(f, "InitConnect: this connection has already been initialised");
}

std::string Daemon::Impl::get_global_state(Connection& c, const opend::FrameView& f) {
  pb::get_global_state::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "GetGlobalState: " + *why);
  if (req.c2s().userid() != cfg.login_user_id)
    return refuse(
        f, fmt::format("GetGlobalState: userID {} is not the user logged in", req.c2s().userid()));
  // The clock is read once, so the market state and the reported time describe the same moment.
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
  // The same whole seconds as a double; no fraction of a second is reported.
  s2c->set_localtime(static_cast<double>(t));
  s2c->mutable_programstatus()->set_type(10);  // ProgramStatusType_Ready
  s2c->set_connid(c.conn_id);
  return answer_frame(f, rsp);
}

// Reports the broker's clock, as GetGlobalState does, rather than reading the system clock.
// send_answer queues this answer as urgent.
std::string Daemon::Impl::keep_alive(Connection&, const opend::FrameView& f) {
  pb::keep_alive::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "KeepAlive: " + *why);
  pb::keep_alive::Response rsp;
  rsp.mutable_s2c()->set_time(epoch_seconds(broker.now()));
  return answer_frame(f, rsp);
}

}  // namespace opend_sim
