// Connecting and the handshake (InitConnect; on a trade connection account discovery and the
// trade push subscription; on a quote connection the subscriptions restored), and the reader
// thread's loop that reconnects with back-off when a connection is lost. Runs on the opening
// thread (the first connection) or the reader thread holding the reading role.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_link.hpp"

// asio's scheduler, inlined at -O2 and above, trips -Wnull-dereference inside its own headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <tuple>
#include <utility>

#include "futu/opend/protocol.hpp"
#include "link_io.hpp"
#include "opend/init_connect.pb.h"
#include "opend/qot_sub.pb.h"
#include "opend/trd_common.pb.h"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_sub_acc_push.pb.h"

namespace futu::detail {

namespace {

using korvel_trader::log::Level;
using opend::ProtoId;

// Whether the daemon's refusal of InitConnect is about encryption.
bool asks_for_encryption(std::string_view msg) {
  // tolower is undefined for negative values, so each char goes through unsigned char first; a
  // message with bytes above 127 would otherwise be a hazard. Both searched words are lower case
  // to match the copy.
  std::string lower;
  for (const char c : msg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("rsa") != std::string::npos || lower.find("encrypt") != std::string::npos;
}

std::string encryption_refusal(std::string_view why) {
  return "the daemon asks for an encrypted connection, which this client does not speak: clear "
         "the daemon's rsa_private_key setting to serve it (" +
         std::string(why) + ")";
}

// A unique client ID per connection: the name, the process, and a counter.
std::string client_id(const std::string& name) {
  // One counter for the whole process, so two links with the same name still differ: the first two
  // IDs of process 4711 end in "-4711-1" and "-4711-2". Relaxed order is enough because only the
  // uniqueness of the number matters.
  static std::atomic<unsigned long long> counter{0};
  const unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

}  // namespace

// Sends one request and reads until the frame with the same serial and protocol ID arrives, then
// returns its body. Other frames that arrive meanwhile go to early_ in arrival order. On failure
// it returns nullopt with the reason in error and leaves fd open; closing it is up to the caller.
std::optional<std::string> DaemonLink::exchange(int fd, std::uint32_t proto_id,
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
  last_send_ns_.store(now_ns(), std::memory_order_relaxed);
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
    // Waits at most 50 ms at a time, so that closing_ and the deadline are checked again even when
    // the daemon stays silent.
    const int r = ::poll(&p, 1, std::min(wait, 50));
    if (r < 0 && errno != EINTR) {
      error = errno_text(errno);
      return std::nullopt;
    }
    // Zero is a slice that ran out and a negative value here is EINTR; neither is a failure, so
    // the deadline decides.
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
    // One recv may hold part of a frame or several frames. reader_frames_ carries an unfinished
    // frame over to the next feed, also past the end of this exchange, so the stream must go on
    // through the same reader.
    const bool ok = reader_frames_.feed(
        std::string_view(read_buf_.data(), static_cast<std::size_t>(n)),
        [&](const opend::FrameView& f) {
          // Bodies are copied because the next recv overwrites read_buf_. The frames behind the
          // answer in the same chunk are kept in early_ too.
          if (!answer && f.serial == serial && f.proto_id == proto_id)
            answer.emplace(f.body);
          else
            early_.push_back(EarlyFrame{f.proto_id, f.serial, std::string(f.body)});
        });
    // Tested before the loop looks at answer: a bad frame behind the answer in the same chunk
    // still fails the exchange.
    if (!ok) {
      error = "bad frame from the daemon: " + reader_frames_.error();
      return std::nullopt;
    }
  }
  last_recv_ns_.store(now_ns(), std::memory_order_relaxed);
  return answer;
}

// Asks for the accounts of the logged-in user and keeps the first real and the first simulated one
// that may trade this link's market. Needs login_user_id_ from InitConnect. Finding none is not an
// error: the account ID then stays 0 and true is returned.
bool DaemonLink::discover_accounts(int fd, Clock::time_point deadline, std::string& error) {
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
      // The count goes on after the first match, for the report below: with real accounts 11 and
      // 12 on the market, found.real is 11 and real_count is 2.
      if (real_count++ == 0) found.real = acc.accid();
    } else if (acc.trdenv() == pb::trd_common::TrdEnv_Simulate) {
      if (sim_count++ == 0) found.simulate = acc.accid();
    }
  }
  TradeAccounts before;
  {
    // The old pair is taken and the new one stored under one lock, so a reader holding
    // accounts_mu_ sees both IDs from the same discovery. Comparing and reporting happen after the
    // lock is released.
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

// Uses the account IDs that discover_accounts stored, so it must run after it. An ID of 0 means
// there is no such account; with neither, nothing is sent and the step counts as done.
bool DaemonLink::subscribe_trade_pushes(int fd, Clock::time_point deadline, std::string& error) {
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

// Sends each remembered subscription again and returns how many succeeded and how many there were.
// A failed one is reported and skipped, so it does not cost the connection; each has its own
// request_timeout rather than a share of the connect deadline.
std::pair<std::size_t, std::size_t> DaemonLink::restore_subscriptions(int fd) {
  std::vector<std::string> subs;
  {
    // Works on a copy, so state_mu_ is not held during the network exchanges.
    std::lock_guard lock(state_mu_);
    subs = subscriptions_;
  }
  std::size_t ok = 0;
  for (const auto& c2s_bytes : subs) {
    pb::qot_sub::Request req;
    // An entry that does not parse is skipped without a report, yet still counts in the total, so
    // the result reads as "2 of 3".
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

// Opens a connection and takes it through every step up to, but not including, showing it as up.
// Returns a descriptor the caller then owns, or -1 with the reason in error_. The new serial and
// connection ID wait in handshake_ members until the caller installs them.
int DaemonLink::connect_and_handshake(bool first) {
  const auto deadline = Clock::now() + settings_.connect_timeout;
  int fd = -1;
  // Captures fd by reference, so it closes whatever is open at the time of the call; fd must
  // therefore be -1 or a descriptor owned here. During a close, error_ keeps what it already says.
  auto fail = [this, &fd](std::string why) {
    if (fd >= 0) ::close(fd);
    std::lock_guard lock(state_mu_);
    if (!closing_.load()) error_ = std::move(why);
    return -1;
  };
  if (port_ <= 0 || port_ > 65535) return fail("invalid port " + std::to_string(port_));
  // Half a frame left from the lost connection would corrupt the new stream, so the parser, the
  // early frames and the serials all start afresh.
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
          // Without the cancel the pending timer would keep io busy until the deadline, although
          // the outcome is known.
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
    // A cancelled timer arrives with an error code. The test of done covers an expiry that was
    // already queued when the connect finished.
    if (ec || done) return;
    timed_out = true;
    resolver.cancel();
    std::error_code ignored;
    sock.close(ignored);
  });
  // In slices, so that close() during a reconnection attempt is not held up.
  while (!io.stopped()) {
    // io stops once no handler is pending. The handlers refer to locals of this function, so the
    // loop must run to that point before any return.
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
  // Tested before result, since the cancelled operation may have left its own "aborted" code
  // there.
  if (timed_out) return fail(timeout_text);
  if (result) {
    if (!resolved)
      return fail("cannot resolve host '" + host_ + "': " + lower_first(result.message()));
    return fail(lower_first(result.message()));
  }
  std::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  // Takes the descriptor out of asio, so the socket's destructor no longer closes it; from here on
  // fail() does.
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
    // Recognises failures by the wording exchange() passes on, so a change to those texts must be
    // made here as well.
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
  // Must be stored before discover_accounts(), which sends it.
  login_user_id_.store(ack.s2c().loginuserid(), std::memory_order_release);
  // A negative interval counts as 0. The setting wins when positive: with a setting of 0 and 10
  // announced, keepalive_ becomes 10000 ms.
  const auto announced = std::chrono::seconds(std::max(0, ack.s2c().keepaliveinterval()));
  keepalive_ = settings_.keepalive_interval.count() > 0
                   ? settings_.keepalive_interval
                   : std::chrono::duration_cast<std::chrono::milliseconds>(announced);

  recovery_.clear();
  if (trade_) {
    // The order matters: the subscription needs the accounts, and reconcile() below comes after
    // it, so a change that happens while the lists are read can still arrive as a push.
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
  last_recv_ns_.store(now_ns(), std::memory_order_relaxed);
  return fd;
}

// Reads one connection until it ends, then replaces it, until the link closes, reconnecting is
// switched off or reconnect() gives up.
void DaemonLink::reader_loop() {
  name_this_thread("futu-reader");
  // The reading role, held except in poll(): every lock the reader takes nests under read_mu_.
  std::unique_lock reading(read_mu_);
  while (true) {
    read_connection(reading);
    if (closing_.load() || !settings_.reconnect) return;
    if (!reconnect()) return;
  }
}

// Retries until a connection is installed (true) or the link is closing (false). The first attempt
// also waits for the back-off.
bool DaemonLink::reconnect() {
  // At least 1 ms, because doubling 0 would never grow and the loop would spin.
  auto backoff = std::max(settings_.reconnect_backoff_min, std::chrono::milliseconds(1));
  while (true) {
    {
      // On the link's clock; close() ends the wait.
      std::unique_lock lock(state_mu_);
      wait_until(reconnect_cv_, lock, now() + backoff, [&] { return closing_.load(); });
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
      // Doubles up to the maximum: 500 ms with a maximum of 3000 gives 1000, 2000, 3000. A maximum
      // below the current wait does not shorten it.
      backoff = std::min(backoff * 2, std::max(settings_.reconnect_backoff_max, backoff));
      continue;
    }
    std::string line = "reconnected to " + endpoint_;
    if (!recovery_.empty()) line += "; " + recovery_;
    {
      // Lock order: (read_mu_ ->) write_mu_ -> fd_mu_ (see daemon_link.hpp).
      std::lock_guard wlock(write_mu_);
      // Requests carry on after the handshake's serials: if InitConnect used 1 and one
      // subscription 2, the next is 3.
      next_serial_ = handshake_serial_;
      conn_id_ = handshake_conn_id_;
      std::lock_guard lock(fd_mu_);
      // The old descriptor is closed once it is out of fd_ and with both locks held, since the
      // system may give its number to another file at once.
      const int old = fd_.exchange(fd);
      if (old >= 0) ::close(old);
      // A close() that came before the exchange could not reach this descriptor through fd_, so it
      // is shut down here.
      if (closing_.load()) ::shutdown(fd, SHUT_RDWR);
    }
    // The line goes out before the connection shows as up: whoever sees is_connected() (or
    // returns from wait_connected) can read it already.
    if (closing_.load()) return false;
    report_line(Level::info, line);
    {
      std::lock_guard lock(state_mu_);
      // Checked again under state_mu_, so that a link closed while the line was reported is not
      // shown as connected. The generation rises before connected_ is set, so whoever reads
      // connected_ as true with acquire order sees the new generation too.
      if (closing_.load()) return false;
      generation_.fetch_add(1, std::memory_order_acq_rel);
      connected_.store(true, std::memory_order_release);
      error_.clear();
    }
    connected_cv_.notify_all();
    return true;
  }
}

}  // namespace futu::detail
