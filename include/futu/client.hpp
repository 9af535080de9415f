// The TCP client: the four contexts over the broker's OpenD protocol (docs/PROTOCOL.md).
//
// Each context is one TCP connection to host:port with its own reader thread, opened and
// handshaken (InitConnect; on a trade connection also account discovery and the trade push
// subscription) in the constructor. A connection that is refused, times out or is turned away by
// the daemon leaves the context unusable but never throws: every request then answers a failure
// pair naming the reason ("not connected to 127.0.0.1:11111: connection refused").
//
// Thread safety: every operation of a context may be called from several threads at once. Pushes
// reach the registered handlers on the context's own dispatch thread after start(), one at a
// time, in the order the daemon sent them; no internal lock is held while a handler runs. A
// handler may make requests on its own context and may call close() (close then does not wait for
// the dispatch thread it runs on).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "futu/context.hpp"

namespace futu {

// A clock for a connection's timed waits (ClientSettings::clock), e.g. a test's, moved by hand.
// A connection reads a clock other than the steady one again every two milliseconds while it
// waits, so that a wait ends soon after the clock passes its end.
//
// Thread safety: must be thread-safe; the connection's threads and its waiting callers call it.
class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Told as a wait for `until` begins (a wait that is read again tells it again), so that whoever
  // moves the clock can see what is waited for. Nothing by default.
  virtual void waiting_until(time_point until) const { (void)until; }
};

// Settings of one connection. A plain value type (a clock given is shared by the copies).
struct ClientSettings {
  // How long a request waits for its answer. Past it the request answers a failure pair
  // (RET_TIMEOUT for a placement, whose outcome is then unknown; RET_ERROR otherwise).
  std::chrono::milliseconds request_timeout{15000};
  // How long connecting and the handshake may take together.
  std::chrono::milliseconds connect_timeout{5000};
  // Interval of the KeepAlive requests, sent when nothing has come from the daemon, or nothing
  // has gone to it, for that long; two intervals without a frame from the daemon and the
  // connection is taken as lost. Zero: the interval the daemon announces in its InitConnect
  // answer (keepAliveInterval, seconds; none when it announces 0).
  std::chrono::milliseconds keepalive_interval{0};
  // The clock the connection's timed waits are measured on: the keepalive rule (when frames came
  // and went, when a keepalive is due, how long the daemon has been silent), the back-off between
  // reconnection attempts, and each request's wait for its answer (request_timeout). Empty:
  // std::chrono::steady_clock. Connecting and the handshake (connect_timeout), writing to the
  // socket and the callers' polling (spin_wait) always run on the steady clock.
  std::shared_ptr<const WaitClock> clock;
  // Largest frame body accepted from the daemon, checked from the header before anything is
  // allocated; a larger one closes the connection.
  std::size_t max_frame_bytes = std::size_t{8} * 1024 * 1024;
  // Whether each received frame's body is checked against the SHA1 in its header. Off only for
  // a daemon on the loopback, where the kernel already guards the bytes.
  bool check_sha1 = true;
  // Pushes held for dispatch. Before start() further pushes are dropped (and the count reported on
  // standard error at start()); after start() the reader waits for the dispatcher instead.
  std::size_t max_queued_pushes = 100000;
  // A caller waiting alone for its answer reads the connection itself while no other thread
  // does, so its answer reaches it without a thread wake-up (the reader thread keeps keepalives
  // and reconnecting, and reads for all callers while several wait). False: only the reader
  // thread reads.
  bool callers_read = true;
  // How long a waiting caller polls before it sleeps: the caller reading the connection polls
  // the socket without blocking, one whose answer another thread reads polls for it (yielding
  // the processor, and taking over the reading once it is free and it waits alone). An answer
  // arriving meanwhile costs no wake-up; it spends the caller's processor meanwhile. Callers poll
  // only while fewer of them wait than the process has processors (its CPU affinity) and fewer
  // poll than that less two, one at least (none on one processor); the others sleep at once.
  // Zero: sleep at once.
  std::chrono::microseconds spin_wait{200};
  // After a lost connection the client connects again (waiting reconnect_backoff_min, doubling
  // up to reconnect_backoff_max between attempts), repeats its handshake, restores its
  // subscriptions and, on a trade connection, reconciles: it reads the order and fill lists and
  // delivers the order changes and fills it had not delivered, once each and in time order. One
  // line on standard error tells the loss, one the recovery. Requests in flight fail at once,
  // except placements, which are never sent twice: one whose answer was lost waits (within its
  // timeout) for the next connection's order list, or an order push, to show its remark; that
  // order is then its answer, otherwise it fails with RET_TIMEOUT (outcome unknown). Requests
  // fail at once while not connected.
  bool reconnect = true;
  std::chrono::milliseconds reconnect_backoff_min{100};
  std::chrono::milliseconds reconnect_backoff_max{5000};
  // Beginning of the InitConnect clientID (made unique per connection).
  std::string client_name = "korvel_trader";
};

// The process-wide default settings: those of a context constructed without settings, and of
// every context tcp_connector() opens. Thread-safe; a change affects contexts opened afterwards.
ClientSettings default_client_settings();
void set_default_client_settings(const ClientSettings& settings);

namespace detail {
class DaemonLink;
}

// The quote connection.
class OpenQuoteContext final : public QuoteContext {
 public:
  OpenQuoteContext(const std::string& host, int port);
  OpenQuoteContext(const std::string& host, int port, const ClientSettings& settings);
  ~OpenQuoteContext() override;
  OpenQuoteContext(const OpenQuoteContext&) = delete;
  OpenQuoteContext& operator=(const OpenQuoteContext&) = delete;

  int set_handler(std::shared_ptr<HandlerBase> handler) override;
  int start() override;
  void close() override;

  // Remembered on success (restored after a reconnect).
  RetMsg subscribe(const std::vector<std::string>& code_list,
                   const std::vector<SubType>& subtype_list,
                   const SubscribeOptions& options) override;
  RetTable get_cur_kline(const std::string& code, int num, SubType ktype, AuType autype) override;
  RetTable get_capital_distribution(const std::string& code) override;
  HistoryKlineRet request_history_kline(const HistoryKlineArgs& args) override;
  HistoryKlineRet request_history_kline_page(const HistoryKlineArgs& args) override;
  // The request leaves now; the reader thread reads and checks its answer while the caller does
  // other work, and wait() waits for it (its timeout counted from the send) and decodes it.
  std::unique_ptr<HistoryPageCall> begin_history_kline_page(const HistoryKlineArgs& args) override;
  RetTable get_stock_quote(const std::vector<std::string>& code_list) override;
  OrderBookRet get_order_book(const std::string& code, int num) override;
  RetTable get_stock_basicinfo(const std::vector<std::string>& code_list) override;
  RetTable get_global_state() override;

  // Whether the connection is up (handshake done, not lost, not closed).
  bool is_connected() const noexcept;
  // Waits until the connection is up (after a reconnection), or down (lost or closed), at most
  // `limit` of real time; whether it is then.
  bool wait_connected(std::chrono::milliseconds limit) const;
  bool wait_disconnected(std::chrono::milliseconds limit) const;
  // Why the context is not connected: empty while it is.
  std::string last_error() const;

 private:
  std::shared_ptr<detail::DaemonLink> link_;
};

// The trade connections: one class per account kind over one implementation.
class OpenTradeContext : public TradeContext {
 public:
  ~OpenTradeContext() override;
  OpenTradeContext(const OpenTradeContext&) = delete;
  OpenTradeContext& operator=(const OpenTradeContext&) = delete;

  int set_handler(std::shared_ptr<HandlerBase> handler) override;
  int start() override;
  void close() override;

  TradeKind trade_kind() const noexcept override { return kind_; }
  // Sends the password's MD5 (lowercase hex); the password itself is kept nowhere.
  RetTable unlock_trade(const std::string& password) override;
  // Each placement carries a remark unique in the process (its client key) and a PacketID.
  RetTable place_order(const PlaceOrderArgs& args) override;
  RetTable modify_order(ModifyOrderOp op, const std::string& order_id, double qty, double price,
                        TrdEnv trd_env) override;
  RetTable accinfo_query(TrdEnv trd_env) override;
  RetTable position_list_query(TrdEnv trd_env) override;
  RetTable order_list_query(TrdEnv trd_env) override;
  RetTable deal_list_query(TrdEnv trd_env) override;
  RetTable get_global_state();

  bool is_connected() const noexcept;
  bool wait_connected(std::chrono::milliseconds limit) const;
  bool wait_disconnected(std::chrono::milliseconds limit) const;
  std::string last_error() const;
  // The account this context trades in the environment, as found at the last connect (0: the
  // daemon has none of this kind).
  std::uint64_t account_id(TrdEnv trd_env) const;

 protected:
  OpenTradeContext(TradeKind kind, const std::string& host, int port,
                   const ClientSettings& settings);

 private:
  TradeKind kind_;
  std::shared_ptr<detail::DaemonLink> link_;
};

class OpenSecTradeContext final : public OpenTradeContext {
 public:
  OpenSecTradeContext(const std::string& host, int port);
  OpenSecTradeContext(const std::string& host, int port, const ClientSettings& settings);
};

class OpenFutureTradeContext final : public OpenTradeContext {
 public:
  OpenFutureTradeContext(const std::string& host, int port);
  OpenFutureTradeContext(const std::string& host, int port, const ClientSettings& settings);
};

class OpenCryptoTradeContext final : public OpenTradeContext {
 public:
  OpenCryptoTradeContext(const std::string& host, int port);
  OpenCryptoTradeContext(const std::string& host, int port, const ClientSettings& settings);
};

// A connector opening the TCP contexts with these settings (tcp_connector() uses the defaults
// current at each opening).
std::shared_ptr<Connector> tcp_connector(const ClientSettings& settings);

}  // namespace futu
