#include "session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// asio's scheduler, inlined at -O2 and above, trips -Wnull-dereference inside its own headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "futu/opend/protocol.hpp"
#include "opend/get_global_state.pb.h"
#include "opend/init_connect.pb.h"
#include "opend/keep_alive.pb.h"
#include "opend/notify.pb.h"
#include "opend/qot_get_basic_qot.pb.h"
#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_get_kl.pb.h"
#include "opend/qot_get_order_book.pb.h"
#include "opend/qot_get_static_info.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_kl.pb.h"
#include "opend/qot_update_order_book.pb.h"
#include "opend/trd_common.pb.h"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_get_funds.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_get_position_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"

namespace futu::detail {

namespace {

using Clock = std::chrono::steady_clock;
using korvel_trader::log::Level;
using opend::ProtoId;

constexpr std::size_t kReadChunk = 256 * 1024;
// How long the reader thread polls for the reading role while a caller holds it (take_back).
constexpr auto kReaderPatience = std::chrono::microseconds(100);
// Longest text of the daemon's put into one line of ours.
constexpr std::size_t kMaxQuoted = 300;
// How often the keepalive rule reads a clock that is not the steady clock while it waits.
constexpr auto kOtherClockRecheck = std::chrono::milliseconds(5);

constexpr std::uint32_t id(ProtoId p) noexcept {
  return static_cast<std::uint32_t>(p);
}

std::string errno_text(int err) {
  return lower_first(std::system_category().message(err));
}

// A text of the daemon's as part of one line: control characters become spaces, long text is cut.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxQuoted));
  for (const char c : text) {
    if (out.size() >= kMaxQuoted) {
      out += "...";
      break;
    }
    out += std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
  }
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a sub-millisecond remainder still waits.
  return static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000'000));
}

// Writes all bytes before the deadline. Returns what went wrong (empty: written); `written`
// counts the bytes that left.
std::string send_all(int fd, std::string_view bytes, Clock::time_point deadline,
                     std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = remaining_ms(deadline);
      if (wait == 0) return "timed out writing to the daemon";
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return errno_text(errno);
      continue;
    }
    return n < 0 ? errno_text(errno) : "the connection is closed";
  }
  return {};
}

std::optional<PushKind> push_kind_of(std::uint32_t proto_id) {
  switch (static_cast<ProtoId>(proto_id)) {
    case ProtoId::Qot_UpdateBasicQot:
      return PushKind::QUOTE;
    case ProtoId::Qot_UpdateOrderBook:
      return PushKind::ORDER_BOOK;
    case ProtoId::Qot_UpdateKL:
      return PushKind::CUR_KLINE;
    case ProtoId::Trd_UpdateOrder:
      return PushKind::ORDER;
    case ProtoId::Trd_UpdateOrderFill:
      return PushKind::DEAL;
    default:
      return std::nullopt;
  }
}

// The thread's name as tools (top, perf, gdb) show it; at most 15 characters.
void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

std::size_t slot_of(PushKind k) {
  return static_cast<std::size_t>(k);
}

std::string_view env_name(TrdEnv env) {
  return env == TrdEnv::REAL ? "REAL" : "SIMULATE";
}

std::int32_t wire_env(TrdEnv env) {
  return env == TrdEnv::REAL ? pb::trd_common::TrdEnv_Real : pb::trd_common::TrdEnv_Simulate;
}

std::string_view kind_words(TradeKind k) {
  switch (k) {
    case TradeKind::SECURITIES:
      return "securities";
    case TradeKind::FUTURES:
      return "futures";
    case TradeKind::CRYPTO:
      return "crypto";
  }
  return "trade";
}

// Whether the daemon's refusal of InitConnect is about encryption.
bool asks_for_encryption(std::string_view msg) {
  std::string lower;
  for (const char c : msg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("rsa") != std::string::npos || lower.find("encrypt") != std::string::npos;
}

std::string encryption_refusal(std::string_view why) {
  return "the daemon asks for an encrypted connection, which this client does not speak: clear "
         "the daemon's rsa_private_key setting to serve it (" +
         std::string(why) + ")";
}

// The Notify push as one line.
std::string notice_text(std::string_view body) {
  pb::notify::Response r;
  if (!r.ParseFromArray(body.data(), static_cast<int>(body.size())) || !r.has_s2c())
    return "an unreadable notice (" + std::to_string(body.size()) + " bytes)";
  const pb::notify::S2C& n = r.s2c();
  // A member name without its enum's prefix ("KickedOut"), or the number.
  auto named = [](const std::string& name, std::int32_t v) {
    if (name.empty()) return std::to_string(v);
    const auto cut = name.find('_');
    return cut == std::string::npos ? name : name.substr(cut + 1);
  };
  switch (n.type()) {
    case pb::notify::NotifyType_GtwEvent: {
      const auto t = n.event().eventtype();
      std::string name =
          pb::notify::GtwEventType_IsValid(t)
              ? pb::notify::GtwEventType_Name(static_cast<pb::notify::GtwEventType>(t))
              : std::string();
      return "daemon event " + named(name, t) + ": " + one_line(n.event().desc());
    }
    case pb::notify::NotifyType_ProgramStatus: {
      const auto t = n.programstatus().programstatus().type();
      std::string name =
          pb::common::ProgramStatusType_IsValid(t)
              ? pb::common::ProgramStatusType_Name(static_cast<pb::common::ProgramStatusType>(t))
              : std::string();
      std::string line = "program status " + named(name, t);
      if (!n.programstatus().programstatus().strextdesc().empty())
        line += ": " + one_line(n.programstatus().programstatus().strextdesc());
      return line;
    }
    case pb::notify::NotifyType_ConnStatus:
      return std::string("quote server ") +
             (n.connectstatus().qotlogined() ? "logged in" : "not logged in") + ", trade server " +
             (n.connectstatus().trdlogined() ? "logged in" : "not logged in");
    case pb::notify::NotifyType_QotRight:
      return "quote rights HK " + std::to_string(n.qotright().hkqotright()) + ", US " +
             std::to_string(n.qotright().usqotright()) + ", CN " +
             std::to_string(n.qotright().cnqotright());
    case pb::notify::NotifyType_APILevel:
      return "API level " + one_line(n.apilevel().apilevel());
    default:
      return "notice of type " + std::to_string(n.type());
  }
}

// An order as the body of an order push, and a fill as that of a fill push (what the handler
// bases decode).
std::string order_push_body(const pb::trd_common::TrdHeader& header,
                            const pb::trd_common::Order& order) {
  pb::trd_update_order::Response r;
  r.set_rettype(pb::common::RetType_Succeed);
  *r.mutable_s2c()->mutable_header() = header;
  *r.mutable_s2c()->mutable_order() = order;
  return r.SerializePartialAsString();
}

std::string fill_push_body(const pb::trd_common::TrdHeader& header,
                           const pb::trd_common::OrderFill& fill) {
  pb::trd_update_order_fill::Response r;
  r.set_rettype(pb::common::RetType_Succeed);
  *r.mutable_s2c()->mutable_header() = header;
  *r.mutable_s2c()->mutable_orderfill() = fill;
  return r.SerializePartialAsString();
}

// What tells two changes of one order at the same update time apart.
std::string change_of(const pb::trd_common::Order& o) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%d|%.17g|%.17g|%.17g|%.17g", o.orderstatus(), o.qty(), o.price(),
                o.fillqty(), o.fillavgprice());
  return std::string(buf) + "|" + o.lasterrmsg();
}

// Protobuf builds the descriptors of a generated file on their first use, inside its own library,
// where ThreadSanitizer cannot see how it synchronises. The client builds those of every message
// it reads once, before its first threads start, so that its threads only read them later (and
// the first answer or push does not pay for it).
void build_descriptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    const google::protobuf::Descriptor* all[] = {
        pb::init_connect::Response::descriptor(),
        pb::get_global_state::Response::descriptor(),
        pb::keep_alive::Response::descriptor(),
        pb::notify::Response::descriptor(),
        pb::qot_sub::Response::descriptor(),
        pb::qot_get_basic_qot::Response::descriptor(),
        pb::qot_get_kl::Response::descriptor(),
        pb::qot_get_order_book::Response::descriptor(),
        pb::qot_get_static_info::Response::descriptor(),
        pb::qot_request_history_kl::Response::descriptor(),
        pb::qot_get_capital_distribution::Response::descriptor(),
        pb::qot_update_basic_qot::Response::descriptor(),
        pb::qot_update_kl::Response::descriptor(),
        pb::qot_update_order_book::Response::descriptor(),
        pb::trd_get_acc_list::Response::descriptor(),
        pb::trd_unlock_trade::Response::descriptor(),
        pb::trd_sub_acc_push::Response::descriptor(),
        pb::trd_get_funds::Response::descriptor(),
        pb::trd_get_position_list::Response::descriptor(),
        pb::trd_get_order_list::Response::descriptor(),
        pb::trd_get_order_fill_list::Response::descriptor(),
        pb::trd_place_order::Response::descriptor(),
        pb::trd_modify_order::Response::descriptor(),
        pb::trd_update_order::Response::descriptor(),
        pb::trd_update_order_fill::Response::descriptor(),
    };
    for (const auto* d : all) (void)d->field_count();
  });
}

// A unique client ID per connection: the name, the process, and a counter.
std::string client_id(const std::string& name) {
  static std::atomic<unsigned long long> counter{0};
  const unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

}  // namespace

std::string lower_first(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void report_line(korvel_trader::log::Level level, const std::string& text) {
  korvel_trader::log::write(level, korvel_trader::log::Source::client, "futu client: " + text);
}

// ---- What was delivered -------------------------------------------------------------------------

bool Session::Delivered::order_is_new(const pb::trd_common::Order& order) {
  const std::uint64_t oid = order.orderid();
  auto it = orders_.find(oid);
  if (it == orders_.end()) {
    if (order_age_.size() >= kRemembered) {
      orders_.erase(order_age_.front());
      order_age_.pop_front();
    }
    order_age_.push_back(oid);
    orders_.emplace(oid, OrderSeen{order.updatetime(), {change_of(order)}});
    return true;
  }
  OrderSeen& seen = it->second;
  if (order.updatetime() < seen.update_time) return false;
  std::string change = change_of(order);
  if (order.updatetime() == seen.update_time) {
    if (std::find(seen.changes.begin(), seen.changes.end(), change) != seen.changes.end())
      return false;
    seen.changes.push_back(std::move(change));
    return true;
  }
  seen.update_time = order.updatetime();
  seen.changes.assign(1, std::move(change));
  return true;
}

bool Session::Delivered::fill_is_new(const pb::trd_common::OrderFill& fill) {
  // A fill is one change per status (a fill cancelled or changed later comes again).
  const std::uint64_t key = fill.fillid();
  const std::uint32_t bit = 1u << (static_cast<std::uint32_t>(fill.status()) & 31u);
  auto it = fills_.find(key);
  if (it == fills_.end()) {
    if (fill_age_.size() >= kRemembered) {
      fills_.erase(fill_age_.front());
      fill_age_.pop_front();
    }
    fill_age_.push_back(key);
    fills_.emplace(key, bit);
    return true;
  }
  if (it->second & bit) return false;
  it->second |= bit;
  return true;
}

// ---- Connecting ---------------------------------------------------------------------------------

Session::Session(std::string host, int port, std::optional<TradeKind> trade,
                 const ClientSettings& settings)
    : host_(std::move(host)),
      port_(port),
      endpoint_(host_ + ":" + std::to_string(port)),
      trade_(trade),
      settings_(settings),
      reader_frames_(settings.max_frame_bytes, settings.check_sha1),
      read_buf_(kReadChunk, '\0'),
      spin_cpus_(usable_cpus()) {}

int Session::usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

std::shared_ptr<Session> Session::open(const std::string& host, int port,
                                       std::optional<TradeKind> trade,
                                       const ClientSettings& settings) {
  build_descriptors();
  std::shared_ptr<Session> s(new Session(host, port, trade, settings));
  const int fd = s->connect_and_handshake(/*first=*/true);
  if (fd >= 0) {
    s->next_serial_ = s->handshake_serial_;
    s->conn_id_ = s->handshake_conn_id_;
    s->fd_.store(fd, std::memory_order_release);
    s->connected_.store(true, std::memory_order_release);
    s->reader_ = std::thread([raw = s.get()] { raw->reader_loop(); });
  }
  return s;
}

Session::~Session() {
  close();
  // Only reached from the dispatch thread when it held the last reference: it is finishing.
  if (dispatcher_.joinable()) {
    if (dispatcher_.get_id() == std::this_thread::get_id())
      dispatcher_.detach();
    else
      dispatcher_.join();
  }
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

TradeAccounts Session::accounts() const {
  std::lock_guard lock(accounts_mu_);
  return accounts_;
}

std::int32_t Session::trd_market() const noexcept {
  if (!trade_) return pb::trd_common::TrdMarket_Unknown;
  switch (*trade_) {
    case TradeKind::SECURITIES:
      return pb::trd_common::TrdMarket_HK;
    case TradeKind::FUTURES:
      return pb::trd_common::TrdMarket_Futures;
    case TradeKind::CRYPTO:
      return opend::kCryptoMarket;
  }
  return pb::trd_common::TrdMarket_Unknown;
}

std::optional<std::string> Session::exchange(int fd, std::uint32_t proto_id,
                                             const std::string& body, Clock::time_point deadline,
                                             std::string& error) {
  const std::uint32_t serial = handshake_serial_++;
  std::string out;
  opend::append_frame(out, proto_id, serial, body);
  std::size_t written = 0;
  if (auto err = send_all(fd, out, deadline, written); !err.empty()) {
    error = err;
    return std::nullopt;
  }
  last_send_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
  std::optional<std::string> answer;
  while (!answer) {
    const int wait = remaining_ms(deadline);
    if (wait == 0) {
      error = "no answer to " + std::string(opend::proto_name(proto_id)) + " from " + endpoint_;
      return std::nullopt;
    }
    if (closing_.load()) {
      error = "the context is closed";
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, std::min(wait, 50));
    if (r < 0 && errno != EINTR) {
      error = errno_text(errno);
      return std::nullopt;
    }
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, read_buf_.data(), read_buf_.size(), 0);
    if (n == 0) {
      error = "the daemon closed the connection";
      return std::nullopt;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno_text(errno);
      return std::nullopt;
    }
    const bool ok = reader_frames_.feed(
        std::string_view(read_buf_.data(), static_cast<std::size_t>(n)),
        [&](const opend::FrameView& f) {
          if (!answer && f.serial == serial && f.proto_id == proto_id)
            answer.emplace(f.body);
          else
            early_.push_back(EarlyFrame{f.proto_id, f.serial, std::string(f.body)});
        });
    if (!ok) {
      error = "bad frame from the daemon: " + reader_frames_.error();
      return std::nullopt;
    }
  }
  last_recv_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
  return answer;
}

namespace {

// The failure of a handshake step's answer, or empty when it succeeded. `what` names the step.
template <class Response>
std::string step_failure(const std::optional<std::string>& body, Response& r,
                         std::string_view what) {
  if (!r.ParsePartialFromArray(body->data(), static_cast<int>(body->size())))
    return "unreadable answer to " + std::string(what) + " (" + std::to_string(body->size()) +
           " bytes)";
  if (r.rettype() != pb::common::RetType_Succeed)
    return std::string(what) + " refused: " +
           (r.retmsg().empty() ? "retType " + std::to_string(r.rettype()) : one_line(r.retmsg()));
  return {};
}

}  // namespace

bool Session::discover_accounts(int fd, Clock::time_point deadline, std::string& error) {
  pb::trd_get_acc_list::Request req;
  req.mutable_c2s()->set_userid(login_user_id_.load());
  std::string err;
  auto body = exchange(fd, id(ProtoId::Trd_GetAccList), req.SerializeAsString(), deadline, err);
  if (!body) {
    error = "account discovery: " + err;
    return false;
  }
  pb::trd_get_acc_list::Response resp;
  if (auto f = step_failure(body, resp, "the account list"); !f.empty()) {
    error = f;
    return false;
  }
  const std::int32_t market = trd_market();
  TradeAccounts found;
  std::size_t real_count = 0;
  std::size_t sim_count = 0;
  for (const auto& acc : resp.s2c().acclist()) {
    const auto& markets = acc.trdmarketauthlist();
    if (std::find(markets.begin(), markets.end(), market) == markets.end()) continue;
    if (acc.trdenv() == pb::trd_common::TrdEnv_Real) {
      if (real_count++ == 0) found.real = acc.accid();
    } else if (acc.trdenv() == pb::trd_common::TrdEnv_Simulate) {
      if (sim_count++ == 0) found.simulate = acc.accid();
    }
  }
  TradeAccounts before;
  {
    std::lock_guard lock(accounts_mu_);
    before = accounts_;
    accounts_ = found;
  }
  // Several accounts of the kind: the first is taken, said once (and again when it changes).
  const bool changed = before.real != found.real || before.simulate != found.simulate;
  if (!accounts_reported_ || changed) {
    for (const auto& [env, count, acc] :
         {std::tuple{TrdEnv::REAL, real_count, found.real},
          std::tuple{TrdEnv::SIMULATE, sim_count, found.simulate}}) {
      if (count > 1)
        report_line(Level::info, std::to_string(count) + " " + std::string(env_name(env)) + " " +
                                     std::string(kind_words(*trade_)) + " accounts on " +
                                     endpoint_ + "; using the first, " + std::to_string(acc));
    }
    accounts_reported_ = true;
  }
  return true;
}

bool Session::subscribe_trade_pushes(int fd, Clock::time_point deadline, std::string& error) {
  const TradeAccounts acc = accounts();
  pb::trd_sub_acc_push::Request req;
  auto* c2s = req.mutable_c2s();
  if (acc.real) c2s->add_accidlist(acc.real);
  if (acc.simulate) c2s->add_accidlist(acc.simulate);
  if (c2s->accidlist_size() == 0) return true;
  std::string err;
  auto body = exchange(fd, id(ProtoId::Trd_SubAccPush), req.SerializeAsString(), deadline, err);
  if (!body) {
    error = "trade push subscription: " + err;
    return false;
  }
  pb::trd_sub_acc_push::Response resp;
  if (auto f = step_failure(body, resp, "the trade push subscription"); !f.empty()) {
    error = f;
    return false;
  }
  return true;
}

std::pair<std::size_t, std::size_t> Session::restore_subscriptions(int fd) {
  std::vector<std::string> subs;
  {
    std::lock_guard lock(state_mu_);
    subs = subscriptions_;
  }
  std::size_t ok = 0;
  for (const auto& c2s_bytes : subs) {
    pb::qot_sub::Request req;
    if (!req.mutable_c2s()->ParsePartialFromString(c2s_bytes)) continue;
    // The latest values replace what was missed while away.
    if (req.c2s().isregorunregpush()) req.mutable_c2s()->set_isfirstpush(true);
    std::string err;
    auto body = exchange(fd, id(ProtoId::Qot_Sub), req.SerializePartialAsString(),
                         Clock::now() + settings_.request_timeout, err);
    if (!body) {
      report_line(Level::error, "restoring a subscription on " + endpoint_ + " failed: " + err);
      if (closing_.load()) break;
      continue;
    }
    pb::qot_sub::Response resp;
    if (auto f = step_failure(body, resp, "the subscription"); !f.empty()) {
      report_line(Level::error, "restoring a subscription on " + endpoint_ + " failed: " + f);
      continue;
    }
    ++ok;
  }
  return {ok, subs.size()};
}

std::optional<std::string> Session::reconcile(int fd, bool first, std::string& error) {
  if (!trade_) return std::string();
  error.clear();
  const TradeAccounts acc = accounts();
  struct Change {
    std::string time;
    int order;  // orders before fills of the same time
    PushKind kind;
    std::string body;
  };
  std::vector<Change> changes;
  std::vector<std::string> gaps;
  std::size_t placements_found = 0;
  for (const TrdEnv env : {TrdEnv::REAL, TrdEnv::SIMULATE}) {
    const std::uint64_t acc_id = acc.of(env);
    if (acc_id == 0) continue;
    pb::trd_common::TrdHeader header;
    header.set_trdenv(wire_env(env));
    header.set_accid(acc_id);
    header.set_trdmarket(trd_market());
    {
      pb::trd_get_order_list::Request req;
      *req.mutable_c2s()->mutable_header() = header;
      std::string err;
      auto body = exchange(fd, id(ProtoId::Trd_GetOrderList), req.SerializeAsString(),
                           Clock::now() + settings_.request_timeout, err);
      if (!body) {
        error = "the order list: " + err;
        break;
      }
      pb::trd_get_order_list::Response resp;
      bool& based = baseline_[env == TrdEnv::REAL ? 0 : 1];
      if (std::string failure = step_failure(body, resp, "the order list"); !failure.empty()) {
        gaps.push_back("the " + std::string(env_name(env)) + " order list: " + failure);
      } else {
        // Without a baseline the list is taken as one now (its rows cannot be told apart).
        const bool seed = first || !based;
        if (!first && !based)
          gaps.push_back("the " + std::string(env_name(env)) +
                         " order list had no baseline from an earlier connection");
        based = true;
        std::vector<const pb::trd_common::Order*> rows;
        for (const auto& o : resp.s2c().orderlist()) rows.push_back(&o);
        std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
          return a->updatetime() < b->updatetime();
        });
        for (const auto* o : rows) {
          const bool deliver = delivered_.order_is_new(*o) && !seed;
          const bool lookup = lost_count_.load() > 0 && !o->remark().empty();
          std::string push = deliver || lookup ? order_push_body(header, *o) : std::string();
          if (lookup && resolve_placement(*o, push)) ++placements_found;
          if (deliver) changes.push_back({o->updatetime(), 0, PushKind::ORDER, std::move(push)});
        }
      }
    }
    if (env != TrdEnv::REAL) continue;  // fills are listed for the real environment only
    {
      pb::trd_get_order_fill_list::Request req;
      *req.mutable_c2s()->mutable_header() = header;
      std::string err;
      auto body = exchange(fd, id(ProtoId::Trd_GetOrderFillList), req.SerializeAsString(),
                           Clock::now() + settings_.request_timeout, err);
      if (!body) {
        error = "the fill list: " + err;
        break;
      }
      pb::trd_get_order_fill_list::Response resp;
      if (std::string failure = step_failure(body, resp, "the fill list"); !failure.empty()) {
        gaps.push_back("the REAL fill list: " + failure);
      } else {
        const bool seed = first || !baseline_[2];
        if (!first && !baseline_[2])
          gaps.push_back("the REAL fill list had no baseline from an earlier connection");
        baseline_[2] = true;
        for (const auto& f : resp.s2c().orderfilllist())
          if (delivered_.fill_is_new(f) && !seed)
            changes.push_back({f.createtime(), 1, PushKind::DEAL, fill_push_body(header, f)});
      }
    }
  }
  // (A connection failing meanwhile still hands on what was taken as delivered.)
  const bool failed = !error.empty();
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  std::size_t orders = 0;
  std::size_t fills = 0;
  // Marked delivered above: handed on whatever becomes of this connection (see reconnect()).
  for (const auto& c : changes) {
    batch_.add(c.kind, c.body);
    ++(c.kind == PushKind::ORDER ? orders : fills);
  }
  if (failed) return std::nullopt;
  if (!gaps.empty()) {
    std::string line = first ? "the trade history of " + endpoint_ +
                                   " cannot be told from new trade pushes after a reconnect: "
                             : "trade pushes from " + endpoint_ +
                                   " while the connection was lost may be missing: ";
    for (std::size_t i = 0; i < gaps.size(); ++i) line += (i ? "; " : "") + gaps[i];
    report_line(Level::warning, line);
  }
  if (first) return std::string();
  std::string part = "trade pushes reconciled (" + std::to_string(orders) +
                     (orders == 1 ? " order update, " : " order updates, ") +
                     std::to_string(fills) + (fills == 1 ? " fill" : " fills") + " missed)";
  if (placements_found > 0)
    part += ", " + std::to_string(placements_found) +
            (placements_found == 1 ? " placement" : " placements") + " found by remark";
  return part;
}

int Session::connect_and_handshake(bool first) {
  const auto deadline = Clock::now() + settings_.connect_timeout;
  int fd = -1;
  auto fail = [this, &fd](std::string why) {
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(state_mu_);
    if (!closing_.load()) error_ = std::move(why);
    return -1;
  };
  if (port_ <= 0 || port_ > 65535) return fail("invalid port " + std::to_string(port_));
  reader_frames_ = opend::FrameReader(settings_.max_frame_bytes, settings_.check_sha1);
  early_.clear();
  handshake_serial_ = 1;

  // Resolve and connect with asio, bounded by the deadline.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::ip::tcp::resolver resolver(io);
  asio::steady_timer timer(io);
  std::error_code result = asio::error::timed_out;
  bool done = false;
  bool timed_out = false;
  bool resolved = false;
  resolver.async_resolve(
      host_, std::to_string(port_),
      [&](const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
        if (ec) {
          result = ec;
          done = true;
          timer.cancel();
          return;
        }
        resolved = true;
        asio::async_connect(sock, results,
                            [&](const std::error_code& cec, const asio::ip::tcp::endpoint&) {
                              result = cec;
                              done = true;
                              timer.cancel();
                            });
      });
  timer.expires_at(deadline);
  timer.async_wait([&](const std::error_code& ec) {
    if (ec || done) return;
    timed_out = true;
    resolver.cancel();
    std::error_code ignored;
    sock.close(ignored);
  });
  // In slices, so that close() during a reconnection attempt is not held up.
  while (!io.stopped()) {
    io.run_for(std::chrono::milliseconds(50));
    if (closing_.load() && !done) {
      resolver.cancel();
      std::error_code ignored;
      sock.close(ignored);
    }
  }
  if (closing_.load()) return fail("the context is closed");
  const auto timeout_text =
      "connect timed out after " + std::to_string(settings_.connect_timeout.count()) + " ms";
  if (timed_out) return fail(timeout_text);
  if (result) {
    if (!resolved)
      return fail("cannot resolve host '" + host_ + "': " + lower_first(result.message()));
    return fail(lower_first(result.message()));
  }
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  fd = sock.release(ec);
  if (ec || fd < 0) {
    fd = -1;
    return fail(lower_first(ec.message()));
  }
  // Back to blocking mode: the reader blocks in recv; writes pass MSG_DONTWAIT and poll.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // InitConnect first: nothing else may be sent before its answer.
  pb::init_connect::Request init;
  {
    auto* c2s = init.mutable_c2s();
    c2s->set_clientver(opend::kClientVersion);
    c2s->set_clientid(client_id(settings_.client_name));
    c2s->set_recvnotify(true);
    c2s->set_packetencalgo(pb::common::PacketEncAlgo_None);
    c2s->set_pushprotofmt(pb::common::ProtoFmt_Protobuf);
  }
  std::string err;
  auto answer = exchange(fd, id(ProtoId::InitConnect), init.SerializeAsString(), deadline, err);
  if (!answer) {
    if (err.rfind("no answer to ", 0) == 0)
      return fail("no handshake answer within " +
                  std::to_string(settings_.connect_timeout.count()) + " ms");
    if (err == "timed out writing to the daemon") return fail(timeout_text);
    if (err == "the daemon closed the connection")
      return fail("the daemon closed the connection during the handshake");
    return fail(err);
  }
  pb::init_connect::Response ack;
  if (!ack.ParseFromString(*answer))
    // An encrypting daemon answers with ciphertext.
    return fail("unreadable handshake answer (" + std::to_string(answer->size()) + " bytes); " +
                encryption_refusal("a daemon with the setting answers in ciphertext"));
  if (ack.rettype() != pb::common::RetType_Succeed) {
    const std::string msg =
        ack.retmsg().empty() ? "retType " + std::to_string(ack.rettype()) : one_line(ack.retmsg());
    if (asks_for_encryption(msg)) return fail(encryption_refusal("it said: " + msg));
    return fail("connection refused by the daemon: " + msg);
  }
  if (!ack.has_s2c()) return fail("the daemon's handshake answer carries no connection data");
  handshake_conn_id_ = ack.s2c().connid();
  login_user_id_.store(ack.s2c().loginuserid(), std::memory_order_release);
  const auto announced = std::chrono::seconds(std::max(0, ack.s2c().keepaliveinterval()));
  keepalive_ = settings_.keepalive_interval.count() > 0
                   ? settings_.keepalive_interval
                   : std::chrono::duration_cast<std::chrono::milliseconds>(announced);

  recovery_.clear();
  if (trade_) {
    if (!discover_accounts(fd, deadline, err)) return fail(err);
    if (!subscribe_trade_pushes(fd, deadline, err)) return fail(err);
  } else if (!first) {
    const auto [ok, sent] = restore_subscriptions(fd);
    if (sent > 0)
      recovery_ =
          (ok == sent ? std::to_string(ok) : std::to_string(ok) + " of " + std::to_string(sent)) +
          (sent == 1 ? " subscription" : " subscriptions") + " restored";
  }
  if (closing_.load()) return fail("the context is closed");
  if (trade_) {
    auto part = reconcile(fd, first, err);
    if (!part) return fail(err);
    recovery_ = std::move(*part);
  }
  if (closing_.load()) return fail("the context is closed");
  last_recv_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
  return fd;
}

std::string Session::last_error() const {
  std::lock_guard lock(state_mu_);
  return error_;
}

void Session::remember_subscription(std::string c2s) {
  std::lock_guard lock(state_mu_);
  // The same subscription made again is restored once.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), c2s) == subscriptions_.end())
    subscriptions_.push_back(std::move(c2s));
}

// ---- Requests ---------------------------------------------------------------------------------

CallResult Session::call_impl(std::uint32_t proto_id, const BodyFn* make, std::string_view body,
                              std::string_view op, const PlacementKey* placement) {
  CallResult r;
  if (closing_.load(std::memory_order_acquire)) {
    r.error = std::string(op) + ": the context is closed";
    return r;
  }
  auto pending = std::make_shared<Pending>();
  pending->proto_id = proto_id;
  if (placement) pending->placement = *placement;
  const auto deadline = Clock::now() + settings_.request_timeout;
  std::uint32_t serial = 0;
  {
    // The serial number is taken, the body made and the frame written under one lock, so that
    // the daemon sees the serial numbers increase.
    thread_local std::string out;
    std::unique_lock wlock(write_mu_);
    if (!connected_.load(std::memory_order_acquire)) {
      wlock.unlock();
      r.error = closing_ ? std::string(op) + ": the context is closed"
                         : "not connected to " + endpoint_ + ": " + last_error();
      return r;
    }
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    serial = next_serial_++;
    out.clear();
    if (make)
      opend::append_frame(out, proto_id, serial, (*make)(serial, conn_id_));
    else
      opend::append_frame(out, proto_id, serial, body);
    {
      std::lock_guard lock(state_mu_);
      pending_.emplace(serial, pending);
    }
    std::size_t written = 0;
    std::string err = send_all(fd_.load(std::memory_order_acquire), out, deadline, written);
    if (!err.empty()) {
      wlock.unlock();
      // No whole frame left: the daemon cannot have acted on it.
      {
        std::lock_guard lock(state_mu_);
        pending_.erase(serial);
      }
      connection_lost(err, generation);
      r.error = std::string(op) + ": cannot send to " + endpoint_ + ": " + err;
      return r;
    }
    last_send_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
  }
  auto forget = [&] {
    std::lock_guard lock(state_mu_);
    if (pending_.erase(serial) > 0) return true;
    if (placement) {
      auto it = lost_placements_.find(placement->remark);
      if (it != lost_placements_.end() && it->second == pending) {
        lost_placements_.erase(it);
        lost_count_.store(lost_placements_.size());
        return true;
      }
    }
    return false;
  };

  const bool on_dispatcher = dispatch_id_.load() == std::this_thread::get_id();
  if (on_dispatcher) {
    // The reader must not wait for the dispatcher to make room while the dispatcher waits here.
    dispatcher_waiting_.store(true);
    { std::lock_guard lock(queue_mu_); }
    space_cv_.notify_all();
  }
  // Counted while it waits (a caller reading for others as well does not spin on the socket).
  struct Waiting {
    std::atomic<int>& count;
    explicit Waiting(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Waiting() { count.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
  } waiting(waiting_callers_);
  if (!on_dispatcher) {
    // Read the answer off the socket ourselves when no one else reads it; otherwise poll for it
    // (or for the reading to come free) before sleeping.
    // Polling only pays while a processor is free for it: with as many callers waiting as the
    // process has processors, each one's polling takes the time the reader and the others' work
    // need, so it sleeps at once and is woken by whoever reads its answer.
    const auto spin_end = Clock::now() + settings_.spin_wait;
    while (!pending->ready.load(std::memory_order_acquire)) {
      if (settings_.callers_read && read_mu_.try_lock()) {
        std::unique_lock reading(read_mu_, std::adopt_lock);
        lead(*pending, deadline);
        break;
      }
      if (!may_spin() || Clock::now() >= spin_end) break;
      std::this_thread::yield();
    }
  }
  std::unique_lock lock(pending->mu);
  bool answered = pending->cv.wait_until(lock, deadline, [&] { return pending->done; });
  if (!answered && !forget()) {
    // The reader took the entry: its answer (or the loss) is being delivered right now.
    pending->cv.wait(lock, [&] { return pending->done; });
    answered = true;
  }
  if (on_dispatcher) dispatcher_waiting_.store(false);
  r.state = CallResult::State::NO_ANSWER;
  if (!answered) {
    r.timed_out = true;
    r.error = "no answer to " + std::string(op) + " from " + endpoint_ + " within " +
              std::to_string(settings_.request_timeout.count()) + " ms";
    int losses = 0;
    {
      std::lock_guard slock(state_mu_);
      losses = pending->losses;
    }
    if (losses > 0)
      r.error +=
          " (the connection was lost before the answer, and the order was not found by its "
          "remark on the daemon in time)";
    return r;
  }
  if (pending->lost) {
    r.error = "connection to " + endpoint_ + " lost before the answer to " + std::string(op) +
              ": " + pending->lost_reason;
    return r;
  }
  if (!pending->found_order.empty()) {
    r.state = CallResult::State::FOUND;
    r.order = std::move(pending->found_order);
    return r;
  }
  r.state = CallResult::State::ANSWERED;
  r.body = std::move(pending->body);
  return r;
}

void Session::send_keepalive() {
  pb::keep_alive::Request req;
  req.mutable_c2s()->set_time(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  const std::string body = req.SerializeAsString();
  std::string out;
  std::unique_lock wlock(write_mu_);
  if (!connected_.load(std::memory_order_acquire)) return;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  // Its answer matches no waiting request and is dropped; any frame shows the daemon alive.
  opend::append_frame(out, id(ProtoId::KeepAlive), next_serial_++, body);
  std::size_t written = 0;
  std::string err =
      send_all(fd_.load(std::memory_order_acquire), out,
               Clock::now() + std::max(keepalive_, std::chrono::milliseconds(1)), written);
  if (err.empty()) {
    last_send_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
    return;
  }
  wlock.unlock();
  connection_lost(err, generation);
}

void Session::fail_all_pending(const std::string& reason, bool keep_placements) {
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> taken;
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard lock(state_mu_);
    taken.swap(pending_);
    for (auto& [serial, p] : taken) {
      if (keep_placements && p->placement) {
        // Its answer is lost, its outcome unknown: it waits for the next connection's order list.
        ++p->losses;
        lost_placements_[p->placement->remark] = p;
        continue;
      }
      failed.push_back(std::move(p));
    }
    if (!keep_placements) {
      for (auto& [remark, p] : lost_placements_) failed.push_back(std::move(p));
      lost_placements_.clear();
    }
    lost_count_.store(lost_placements_.size());
  }
  for (auto& p : failed) {
    {
      std::lock_guard lock(p->mu);
      p->lost = true;
      p->lost_reason = reason;
      p->done = true;
      p->ready.store(true, std::memory_order_release);
    }
    p->cv.notify_all();
  }
}

void Session::connection_lost(const std::string& reason, std::uint64_t generation) {
  {
    std::lock_guard lock(state_mu_);
    // A loss seen late by a writer of an earlier connection is not this connection's.
    if (generation != generation_.load() || !connected_.load()) return;
    connected_.store(false, std::memory_order_release);
    error_ = reason;
  }
  const bool closing = closing_.load(std::memory_order_acquire);
  if (!closing)
    report_line(Level::warning, "connection to " + endpoint_ + " lost: " + reason +
                                    (settings_.reconnect ? "; reconnecting" : ""));
  fail_all_pending(reason, settings_.reconnect && !closing);
  {
    std::lock_guard lock(fd_mu_);
    ::shutdown(fd_.load(), SHUT_RDWR);
  }
  // Wake a reader waiting for room in the push queue.
  { std::lock_guard lock(queue_mu_); }
  space_cv_.notify_all();
}

bool Session::resolve_placement(const pb::trd_common::Order& order, std::string_view push_body) {
  if (order.remark().empty()) return false;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(state_mu_);
    auto it = lost_placements_.find(order.remark());
    if (it == lost_placements_.end()) return false;
    p = std::move(it->second);
    lost_placements_.erase(it);
    lost_count_.store(lost_placements_.size());
  }
  {
    std::lock_guard lock(p->mu);
    p->found_order.assign(push_body);
    p->done = true;
    p->ready.store(true, std::memory_order_release);
  }
  p->cv.notify_all();
  return true;
}

// ---- Reader -----------------------------------------------------------------------------------

void Session::on_trade_push(PushKind kind, std::string_view body, PushBatch& batch) {
  const int size = static_cast<int>(body.size());
  if (kind == PushKind::ORDER) {
    pb::trd_update_order::Response r;
    // An unreadable body goes on: the handler base says what is wrong with it.
    if (r.ParseFromArray(body.data(), size) && r.has_s2c()) {
      if (!delivered_.order_is_new(r.s2c().order())) return;
      if (lost_count_.load() > 0) resolve_placement(r.s2c().order(), body);
    }
  } else {
    pb::trd_update_order_fill::Response r;
    if (r.ParseFromArray(body.data(), size) && r.has_s2c() &&
        !delivered_.fill_is_new(r.s2c().orderfill()))
      return;
  }
  batch.add(kind, body);
}

bool Session::on_frame(std::uint32_t proto_id, std::uint32_t serial, std::string_view body,
                       PushBatch& batch) {
  // Pushes are told by their protocol ID; a frame of another protocol with the push serial
  // number answers no request (those start at kFirstSerialNo) and is a push too.
  if (opend::is_push(proto_id) || serial == opend::kPushSerialNo) {
    if (const auto kind = push_kind_of(proto_id)) {
      if (*kind == PushKind::ORDER || *kind == PushKind::DEAL) {
        if (trade_) on_trade_push(*kind, body, batch);
      } else {
        batch.add(*kind, body);
      }
    } else if (proto_id == id(ProtoId::Notify)) {
      report_line(Level::warning, "notice from " + endpoint_ + ": " + notice_text(body));
    } else if (unknown_pushes_.insert(proto_id).second) {
      // A push this client does not take (newer daemons have more); said once per protocol.
      report_line(Level::warning, "pushes of " + std::string(opend::proto_name(proto_id)) +
                                      " from " + endpoint_ + " are not taken and are dropped");
    }
    return true;
  }
  // Answers are matched by serial number; one matching nothing is late (its request timed out)
  // or a keepalive's, and is dropped.
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(state_mu_);
    auto it = pending_.find(serial);
    if (it == pending_.end()) return true;
    p = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lock(p->mu);
    if (proto_id == p->proto_id) {
      p->body.assign(body);
    } else {
      p->lost = true;
      p->lost_reason = "the daemon answered with " + std::string(opend::proto_name(proto_id)) +
                       " (serial " + std::to_string(serial) + ")";
    }
    p->done = true;
    p->ready.store(true, std::memory_order_release);
  }
  p->cv.notify_one();
  return true;
}

void Session::PushBatch::add(PushKind kind, std::string_view body) {
  entries.push_back(Entry{kind, bodies.size(), body.size()});
  bodies.append(body);
}

Session::PushBatch Session::PushBatch::split_front(std::size_t n) {
  PushBatch front;
  const Entry& last = entries[first + n - 1];
  front.bodies.assign(bodies, 0, last.offset + last.size);
  front.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(first),
                       entries.begin() + static_cast<std::ptrdiff_t>(first + n));
  first += n;
  return front;
}

void Session::PushBatch::clear() noexcept {
  bodies.clear();
  entries.clear();
  first = 0;
}

void Session::queue_batch(PushBatch&& batch) {
  queued_ += batch.size();
  queue_.push_back(std::move(batch));
}

bool Session::enqueue_pushes(PushBatch& batch, bool defer_wake) {
  std::unique_lock lock(queue_mu_);
  const std::size_t cap = std::max<std::size_t>(settings_.max_queued_pushes, 1);
  waited_for_room_ = false;
  if (!started_) {
    // Nobody takes them yet: keep up to the limit and count the rest.
    const std::size_t room = queued_ < cap ? cap - queued_ : 0;
    if (batch.size() > room) {
      dropped_before_start_ += batch.size() - room;
      batch.entries.resize(batch.first + room);
    }
    if (batch.size() > 0) queue_batch(std::move(batch));
  } else {
    // Once started, nothing is dropped: the reader waits for room instead.
    while (batch.size() > 0) {
      auto no_bound = [&] {
        // (Closing or lost: the reader must not wait. The dispatcher waiting for an answer
        // cannot make room: the reader must go on to read that answer.)
        return closing_.load() || !connected_.load() || dispatcher_waiting_.load();
      };
      if (queued_ >= cap && !no_bound()) {
        if (dispatcher_idle_) queue_cv_.notify_one();
        waited_for_room_ = true;
        space_cv_.wait(lock, [&] { return queued_ < cap || no_bound(); });
        if (closing_.load()) break;
        continue;
      }
      const std::size_t room = queued_ < cap && !no_bound() ? cap - queued_ : batch.size();
      if (batch.size() <= room) {
        queue_batch(std::move(batch));
        break;
      }
      queue_batch(batch.split_front(room));
    }
  }
  // The next read fills an emptied batch whose buffer is already there.
  batch.clear();
  if (!spare_.empty()) {
    batch = std::move(spare_.back());
    spare_.pop_back();
  }
  const bool wake = started_ && dispatcher_idle_ && !queue_.empty();
  lock.unlock();
  if (wake && !defer_wake) queue_cv_.notify_one();
  return wake && defer_wake;
}

void Session::wake_dispatcher() {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    wake = started_ && dispatcher_idle_ && !queue_.empty();
  }
  if (wake) queue_cv_.notify_one();
}

void Session::reader_loop() {
  name_this_thread("futu-reader");
  std::unique_lock reading(read_mu_);
  while (true) {
    read_connection(reading);
    if (closing_.load() || !settings_.reconnect) return;
    if (!reconnect()) return;
  }
}

bool Session::reconnect() {
  auto backoff = std::max(settings_.reconnect_backoff_min, std::chrono::milliseconds(1));
  while (true) {
    {
      std::unique_lock lock(state_mu_);
      reconnect_cv_.wait_for(lock, backoff, [&] { return closing_.load(); });
    }
    if (closing_.load()) return false;
    // The handshake sends the subscriptions again and reconciles the trade pushes; its frames
    // and the reconciled pushes are handed on when reading resumes.
    const int fd = connect_and_handshake(/*first=*/false);
    if (fd < 0) {
      // What the reconciliation took as delivered goes on now (the frames of the failed
      // connection do not: the next reconciliation covers its trade pushes).
      if (batch_.size() > 0) enqueue_pushes(batch_);
      early_.clear();
      backoff = std::min(backoff * 2, std::max(settings_.reconnect_backoff_max, backoff));
      continue;
    }
    std::string line = "reconnected to " + endpoint_;
    if (!recovery_.empty()) line += "; " + recovery_;
    {
      std::lock_guard wlock(write_mu_);
      next_serial_ = handshake_serial_;
      conn_id_ = handshake_conn_id_;
      std::lock_guard lock(fd_mu_);
      const int old = fd_.exchange(fd);
      if (old >= 0) ::close(old);
      if (closing_.load()) ::shutdown(fd, SHUT_RDWR);
    }
    {
      std::lock_guard lock(state_mu_);
      if (closing_.load()) return false;
      generation_.fetch_add(1, std::memory_order_acq_rel);
      connected_.store(true, std::memory_order_release);
      error_.clear();
    }
    report_line(Level::info, line);
    return true;
  }
}

bool Session::current(std::uint64_t generation) const noexcept {
  return connected_.load(std::memory_order_acquire) &&
         generation_.load(std::memory_order_acquire) == generation;
}

bool Session::drain_early(std::uint64_t generation) {
  // The handshake's reconciled pushes are in batch_ already; the frames that came meanwhile
  // follow them.
  if (early_.empty() && batch_.size() == 0) return true;
  bool stop = false;
  for (const auto& f : early_)
    if (!stop && !on_frame(f.proto_id, f.serial, f.body, batch_)) stop = true;
  early_.clear();
  if (batch_.size() > 0) enqueue_pushes(batch_);
  if (stop) {
    connection_lost(stop_reason_, generation);
    return false;
  }
  return true;
}

Session::Received Session::receive(int fd, std::uint64_t generation, const Pending* leader) {
  auto lost = [&](const std::string& reason) {
    connection_lost(reason, generation);
    return Received::LOST;
  };
  const ssize_t n = ::recv(fd, read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
  if (n > 0) {
    // The bytes came now: the silence ends before their frames are handled.
    last_recv_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
    batch_.bodies.reserve(static_cast<std::size_t>(n));
    bool stop = false;
    const bool ok =
        reader_frames_.feed(std::string_view(read_buf_.data(), static_cast<std::size_t>(n)),
                            [&](const opend::FrameView& f) {
                              if (!stop && !on_frame(f.proto_id, f.serial, f.body, batch_))
                                stop = true;
                            });
    bool waited = false;
    if (batch_.size() > 0) {
      // A caller whose answer came with pushes leaves waking the dispatch thread to the reader
      // thread when that is about to take the reading back: the caller returns sooner.
      const bool defer = leader != nullptr && leader->ready.load(std::memory_order_acquire) &&
                         reader_taking_back_.load();
      if (enqueue_pushes(batch_, defer)) dispatch_wake_owed_ = true;
      waited = waited_for_room_;
    }
    // Time spent waiting for room in the push queue is not silence either.
    if (waited) last_recv_ns_.store(keepalive_now_ns(), std::memory_order_relaxed);
    if (stop) return lost(stop_reason_);
    if (!ok) return lost("bad frame from the daemon: " + reader_frames_.error());
    return Received::BYTES;
  }
  if (n == 0)
    return lost(reader_frames_.buffered() > 0
                    ? "the daemon closed the connection in the middle of a frame (" +
                          std::to_string(reader_frames_.buffered()) + " bytes of it received)"
                    : std::string("the daemon closed the connection"));
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Received::NOTHING;
  return lost(errno_text(errno));
}

Clock::time_point Session::keepalive_now() const {
  return settings_.keepalive_clock ? settings_.keepalive_clock() : Clock::now();
}

int Session::keepalive_wait_ms(Clock::time_point at) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - keepalive_now());
  if (left.count() <= 0) return 0;
  // Round up so that a sub-millisecond remainder still waits. Another clock than the steady one
  // may jump: it is read again soon.
  const long long cap = settings_.keepalive_clock ? kOtherClockRecheck.count() : 1'000'000'000;
  return static_cast<int>(std::min<long long>(left.count() + 1, cap));
}

Clock::time_point Session::keepalive_due() const noexcept {
  // One goes out when nothing has gone to the daemon for an interval, or when nothing has come
  // from it for an interval and nothing went out since.
  const auto interval = std::chrono::duration_cast<Clock::duration>(keepalive_);
  const auto last_send = Clock::time_point(Clock::duration(last_send_ns_.load()));
  const auto last_recv = Clock::time_point(Clock::duration(last_recv_ns_.load()));
  auto due = last_send + interval;
  if (last_send < last_recv) due = std::min(due, last_recv + interval);
  return due;
}

Clock::time_point Session::silence_limit() const noexcept {
  // Two intervals without a frame from the daemon: a daemon hung with its socket open.
  const auto interval = std::chrono::duration_cast<Clock::duration>(keepalive_);
  return Clock::time_point(Clock::duration(last_recv_ns_.load())) + 2 * interval;
}

void Session::lead(const Pending& pending, Clock::time_point deadline) {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (!current(generation) || !drain_early(generation)) return;
  const int fd = fd_.load(std::memory_order_relaxed);
  auto answered = [&] { return pending.ready.load(std::memory_order_acquire); };
  // First poll the socket without sleeping (an answer then needs no wake-up at all), then wait
  // in poll(). While other callers wait too, their answers keep coming: wait in poll() at once,
  // leaving the processor to them.
  const auto spin_end = Clock::now() + settings_.spin_wait;
  while (!answered() && Clock::now() < spin_end && spin_cpus_ > 1 &&
         waiting_callers_.load(std::memory_order_relaxed) == 1) {
    if (receive(fd, generation, &pending) == Received::LOST) return;
  }
  while (!answered() && !closing_.load(std::memory_order_acquire) && current(generation)) {
    int wait = remaining_ms(deadline);
    // The keepalive rule is the reader thread's: hand the reading back when it must act.
    if (keepalive_.count() > 0)
      wait = std::min(wait, keepalive_wait_ms(std::min(keepalive_due(), silence_limit())));
    if (wait == 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) {
      connection_lost(errno_text(errno), generation);
      return;
    }
    if (r > 0 && receive(fd, generation, &pending) == Received::LOST) return;
  }
}

void Session::take_back(std::unique_lock<std::mutex>& reading) {
  // The bytes that woke this thread usually belong to a caller reading them itself. Waiting for
  // it by polling the lock, not sleeping on it, spares the caller a wake-up call on its way out;
  // a caller that keeps reading for longer gets a sleeping reader.
  if (reading.try_lock()) return;
  reader_taking_back_.store(true);
  const auto patience = Clock::now() + kReaderPatience;
  while (!reading.try_lock()) {
    if (Clock::now() >= patience) {
      reading.lock();
      break;
    }
    std::this_thread::yield();
  }
  reader_taking_back_.store(false);
  if (dispatch_wake_owed_) {
    dispatch_wake_owed_ = false;
    wake_dispatcher();
  }
}

void Session::read_connection(std::unique_lock<std::mutex>& reading) {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto lost = [&](const std::string& reason) { connection_lost(reason, generation); };
  if (!drain_early(generation)) return;
  const int fd = fd_.load(std::memory_order_relaxed);
  while (!closing_.load(std::memory_order_acquire)) {
    // A caller reading meanwhile may have seen the connection go.
    if (!current(generation)) return;
    int wait = -1;
    if (keepalive_.count() > 0) {
      const auto now = keepalive_now();
      const auto lost_at = silence_limit();
      if (now >= lost_at) {
        const auto last_recv = Clock::time_point(Clock::duration(last_recv_ns_.load()));
        const auto silence =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last_recv).count();
        lost("nothing received from the daemon for " + std::to_string(silence) + " ms");
        return;
      }
      const auto due = keepalive_due();
      if (now >= due) {
        send_keepalive();
        continue;
      }
      wait = keepalive_wait_ms(std::min(due, lost_at));
    }
    // Waiting for bytes, the reading is free for a caller waiting for its answer.
    reading.unlock();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    const int poll_errno = errno;
    take_back(reading);
    if (r < 0 && poll_errno != EINTR) {
      lost(errno_text(poll_errno));
      return;
    }
    if (r > 0 && receive(fd, generation) == Received::LOST) return;
  }
}

void Session::join_reader() {
  std::lock_guard lock(join_reader_mu_);
  if (reader_.joinable()) reader_.join();
}

// ---- Pushes -----------------------------------------------------------------------------------

int Session::set_handler(std::shared_ptr<HandlerBase> handler) {
  if (!handler) return RET_ERROR;
  const auto slot = slot_of(handler->kind());
  if (slot >= handlers_.size()) return RET_ERROR;
  std::lock_guard lock(handlers_mu_);
  handlers_[slot] = std::move(handler);
  handlers_version_.fetch_add(1, std::memory_order_release);
  return RET_OK;
}

int Session::start() {
  if (closing_.load(std::memory_order_acquire)) return RET_ERROR;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(queue_mu_);
    if (started_) return RET_OK;
    started_ = true;
    dropped = dropped_before_start_;
  }
  if (dropped > 0)
    report_line(Level::warning,
                std::to_string(dropped) + " pushes from " + endpoint_ +
                    " arrived before start() beyond the queue limit and were dropped");
  {
    std::lock_guard lock(join_dispatch_mu_);
    dispatcher_ = std::thread([self = shared_from_this()] {
      name_this_thread("futu-dispatch");
      self->dispatch_id_.store(std::this_thread::get_id());
      self->dispatch_loop();
    });
  }
  return RET_OK;
}

void Session::dispatch_loop() {
  constexpr std::size_t kSpareBatches = 8;
  constexpr std::size_t kLargestSpareBuffer = std::size_t{1} << 20;
  std::deque<PushBatch> local;
  // The handlers as of the last set_handler() seen: looked up again only after a change.
  std::array<std::shared_ptr<HandlerBase>, kHandlerSlots> handlers;
  std::uint64_t handlers_seen = ~std::uint64_t{0};
  while (true) {
    {
      std::unique_lock lock(queue_mu_);
      // Batches handled: their buffers go back to the reader (a few, none oversized).
      for (auto& b : local) {
        if (spare_.size() >= kSpareBatches) break;
        if (b.bodies.capacity() > kLargestSpareBuffer) continue;
        b.clear();
        spare_.push_back(std::move(b));
      }
      local.clear();
      dispatcher_idle_ = true;
      queue_cv_.wait(lock, [&] { return !queue_.empty() || closing_.load(); });
      dispatcher_idle_ = false;
      if (closing_.load()) return;
      local.swap(queue_);
      queued_ = 0;
    }
    space_cv_.notify_one();
    for (const auto& batch : local) {
      for (std::size_t i = batch.first; i < batch.entries.size(); ++i) {
        if (closing_.load(std::memory_order_acquire)) return;
        const PushBatch::Entry& p = batch.entries[i];
        if (const auto v = handlers_version_.load(std::memory_order_acquire); v != handlers_seen) {
          std::lock_guard lock(handlers_mu_);
          handlers = handlers_;
          handlers_seen = v;
        }
        // A push of a kind without a handler (a K-line push nobody takes) is dropped quietly.
        HandlerBase* h = handlers[slot_of(p.kind)].get();
        if (!h) continue;
        try {
          h->on_recv_rsp(batch.body(p));
        } catch (const std::exception& e) {
          report_line(Level::error, "the " + std::string(to_string(p.kind)) +
                                        " push handler raised: " + e.what());
        } catch (...) {
          report_line(Level::error, "the " + std::string(to_string(p.kind)) +
                                        " push handler raised an unknown exception");
        }
      }
    }
  }
}

void Session::close() {
  const bool on_dispatcher = dispatch_id_.load() == std::this_thread::get_id();
  if (!closing_.exchange(true, std::memory_order_acq_rel)) {
    {
      std::lock_guard lock(state_mu_);
      connected_.store(false, std::memory_order_release);
      error_ = "the context is closed";
    }
    reconnect_cv_.notify_all();
    fail_all_pending("the context was closed");
    {
      std::lock_guard lock(fd_mu_);
      if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    { std::lock_guard lock(queue_mu_); }
    queue_cv_.notify_all();
    space_cv_.notify_all();
  }
  join_reader();
  if (!on_dispatcher) {
    std::lock_guard lock(join_dispatch_mu_);
    if (dispatcher_.joinable()) dispatcher_.join();
  }
}

}  // namespace futu::detail
