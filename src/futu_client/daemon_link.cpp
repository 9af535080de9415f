// A daemon link's life: opening (the first handshake, then the reader thread), its accessors,
// start() of the dispatch thread, and close().
#include "daemon_link.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "futu/opend/protocol.hpp"
#include "link_io.hpp"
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

using korvel_trader::log::Level;
using opend::ProtoId;

// 256 * 1024 is 262,144 bytes, the size read_buf_ is given once, in the constructor.
constexpr std::size_t kReadChunk = 256 * 1024;

// Protobuf builds the descriptors of a generated file on their first use, inside its own library,
// where ThreadSanitizer cannot see how it synchronises. The client builds those of every message
// it reads once, before its first threads start, so that its threads only read them later (and
// the first answer or push does not pay for it).
void build_descriptors() {
  static std::once_flag once;
  // Links may be opened from several threads at once: call_once holds the others back until the
  // first has finished, so no link goes on to start its threads while descriptors are still being
  // built.
  std::call_once(once, [] {
    // A message the client newly reads belongs in this list too; otherwise its descriptor is first
    // built on whichever thread happens to use it first.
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

}  // namespace

// ---- Opening ------------------------------------------------------------------------------------

DaemonLink::DaemonLink(std::string host, int port, std::optional<TradeKind> trade,
                       const ClientSettings& settings)
    : host_(std::move(host)),
      port_(port),
      endpoint_(host_ + ":" + std::to_string(port)),
      trade_(trade),
      settings_(settings),
      reader_frames_(settings.max_frame_bytes, settings.check_sha1),
      read_buf_(kReadChunk, '\0'),
      spin_cpus_(usable_cpus()),
      dispatcher_(settings.max_queued_pushes, closing_, connected_) {
  // A push whose SHA1 the check stage refused ends its connection, as the reader would have.
  dispatcher_.on_bad_push([this](const std::string& why, std::uint64_t generation) {
    // The generation says which connection the refused push belongs to, as the check may run after
    // that connection has been replaced.
    connection_lost(why, generation);
  });
}

// Counts the processors in the affinity mask, not those of the machine: a process pinned to 2 of
// 16 gets 2, which keeps waiting callers from polling on processors they cannot have.
int DaemonLink::usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// Returns a link even when the handshake fails, so the caller must look at connected(). No reader
// thread is started then, and as reconnecting is that thread's work, such a link stays
// disconnected.
std::shared_ptr<DaemonLink> DaemonLink::open(const std::string& host, int port,
                                             std::optional<TradeKind> trade,
                                             const ClientSettings& settings) {
  build_descriptors();
  std::shared_ptr<DaemonLink> s(new DaemonLink(host, port, trade, settings));
  const int fd = s->connect_and_handshake(/*first=*/true);
  if (fd >= 0) {
    // The connection's numbering goes on where the handshake left it, so no serial is used twice.
    // These plain fields need no lock here, since no other thread has the link yet.
    s->next_serial_ = s->handshake_serial_;
    s->conn_id_ = s->handshake_conn_id_;
    s->fd_.store(fd, std::memory_order_release);
    // Stored after the descriptor and the serials, with release order: a thread that sees
    // connected() true also sees those.
    s->connected_.store(true, std::memory_order_release);
    // The thread gets a raw pointer because a shared one would keep the link alive for as long as
    // it reads, and the destructor that ends it would not run. The pointer stays valid because
    // close() joins the thread.
    s->reader_ = std::thread([raw = s.get()] { raw->reader_loop(); });
  }
  return s;
}

DaemonLink::~DaemonLink() {
  close();
  // Only joins here when the dispatch thread held the last reference: it is finishing.
  dispatcher_.finish();
  // close() only shuts the socket down. The descriptor is released here, after the threads are
  // done, so that its number cannot be reused by another file while one of them still reads from
  // it.
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

TradeAccounts DaemonLink::accounts() const {
  // Both account IDs are copied under one lock, so a caller cannot get one from before a reconnect
  // and the other from after it.
  std::lock_guard lock(accounts_mu_);
  return accounts_;
}

std::int32_t DaemonLink::trd_market() const noexcept {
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

std::string DaemonLink::last_error() const {
  std::lock_guard lock(state_mu_);
  return error_;
}

// The result is the state, not whether the wait succeeded: with up false, a return of true means
// the limit passed while the link was still connected.
bool DaemonLink::wait_connected(bool up, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_mu_);
  connected_cv_.wait_for(lock, limit, [&] { return connected() == up; });
  return connected();
}

// ---- The link's clock ---------------------------------------------------------------------------

Clock::time_point DaemonLink::now() const {
  return settings_.clock ? settings_.clock->now() : Clock::now();
}

int DaemonLink::wait_ms(Clock::time_point at) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now());
  if (left.count() <= 0) return 0;
  // The cap of 1,000,000,000 ms, about eleven and a half days, keeps a distant deadline within the
  // range of int.
  if (!settings_.clock) {
    // Round up so that a sub-millisecond remainder still waits.
    return static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000'000));
  }
  // Another clock than the steady one moves by itself or is moved: it is read again soon.
  settings_.clock->waiting_until(at);
  // With 5 s left this still returns 2, so the caller has to compare the clock with its deadline
  // again after each wait.
  return static_cast<int>(kOtherClockRecheck.count());
}

void DaemonLink::remember_subscription(std::string c2s) {
  std::lock_guard lock(state_mu_);
  // The same subscription made again is restored once.
  if (std::find(subscriptions_.begin(), subscriptions_.end(), c2s) == subscriptions_.end())
    subscriptions_.push_back(std::move(c2s));
}

int DaemonLink::set_handler(std::shared_ptr<HandlerBase> handler) {
  return dispatcher_.set_handler(std::move(handler));
}

int DaemonLink::start() {
  if (closing_.load(std::memory_order_acquire)) return RET_ERROR;
  const std::optional<std::size_t> dropped = dispatcher_.mark_started();
  // No value ends the call with success before run(), so no second dispatch thread is started; a
  // value of 0 goes on to run() without the warning.
  if (!dropped) return RET_OK;
  if (*dropped > 0)
    report_line(Level::warning,
                std::to_string(*dropped) + " pushes from " + endpoint_ +
                    " arrived before start() beyond the queue limit and were dropped");
  // The dispatch thread is handed a shared reference, so the link outlives a handler that drops
  // the last outside one. This needs the link to be owned by a shared_ptr, as open() makes it.
  dispatcher_.run(shared_from_this());
  return RET_OK;
}

void DaemonLink::close() {
  const bool on_dispatcher = dispatcher_.on_dispatch_thread();
  // Only the first caller goes through the shutdown steps; later ones skip to the joins below and
  // so also return with the reader ended.
  if (!closing_.exchange(true, std::memory_order_acq_rel)) {
    {
      // Changing connected_ under the lock keeps a waiter in wait_connected() from missing the
      // wake between its test and its sleep.
      std::lock_guard lock(state_mu_);
      connected_.store(false, std::memory_order_release);
      error_ = "the context is closed";
    }
    connected_cv_.notify_all();
    reconnect_cv_.notify_all();
    fail_all_pending("the context was closed");
    {
      std::lock_guard lock(fd_mu_);
      // shutdown() wakes a thread blocked on the socket, and fd_mu_ keeps the reader from swapping
      // the descriptor meanwhile.
      if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    dispatcher_.stop();
  }
  join_reader();
  // A handler may call close() on the dispatch thread, which would wait for itself forever if it
  // joined here.
  if (!on_dispatcher) dispatcher_.join();
}

void DaemonLink::join_reader() {
  // Two closing threads must not join the same thread: the second waits here, then finds it no
  // longer joinable. A reader that was never started is skipped the same way.
  std::lock_guard lock(join_reader_mu_);
  if (reader_.joinable()) reader_.join();
}

}  // namespace futu::detail
