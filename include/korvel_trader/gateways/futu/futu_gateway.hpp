// The Futu gateway: FutuGateway (securities accounts), FutuFuturesGateway (futures accounts),
// FutuCryptoGateway (crypto spot, live only), their four push adapters and the module functions.
//
// Threads: the engine calls the gateway's operations on its own thread(s); the client calls the
// push adapters from each context's dispatch thread. The stores are the base's thread-safe keyed
// stores; the trade mode is read by the push thread and written by the engine (both guarded);
// registered orders are updated in place through Order's thread-safe execution state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "futu/futu.hpp"
#include "futu/opend/fast_readers.hpp"
#include "korvel_trader/core/balance.hpp"
#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/deal.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/core/position.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/value.hpp"
#include "korvel_trader/gateways/base_gateway.hpp"
#include "korvel_trader/gateways/futu/futu_fees.hpp"
#include "korvel_trader_config.hpp"

namespace korvel_trader::gateways::futu {

// The host's order type and status, named apart from the client's OrderType and OrderStatus.
using HXOrderType = korvel_trader::OrderType;
using HXOrderStatus = korvel_trader::OrderStatus;
using korvel_trader_config::SettingsEntry;

// ---- Captured settings ---------------------------------------------------------------------
// The GATEWAYS entries "Futu", "Futufutures" and "Futucrypto", captured once on first use
// (thread-safe); later changes to GATEWAYS are not seen. Absent when the entry is missing.
const std::optional<SettingsEntry>& FUTU();
const std::optional<SettingsEntry>& FUTUFUTURES();
const std::optional<SettingsEntry>& FUTUCRYPTO();
// Captures the three entries again from the current GATEWAYS (for tests and host start-up).
void recapture_settings();

// ---- Module functions --------------------------------------------------------------------
::futu::TrdEnv convert_trade_mode_hx2futu(TradeMode trade_mode);
::futu::TrdSide convert_direction_hx2futu(Direction direction);
HXOrderStatus convert_orderstatus_futu2hx(::futu::OrderStatus status);
// The security's code with every "main" replaced by characters 3 to 6 of its expiry date.
// TypeError when the expiry date is absent.
std::string get_hk_futures_code(const Futures& security);

class FutuGateway;

// ---- Push adapters -------------------------------------------------------------------------
// Each holds a non-owning reference to its gateway (the gateway outlives its contexts' dispatch:
// close() joins it). on_recv_rsp answers (RET_ERROR, message) for a push the base could not
// parse and calls nothing; otherwise it hands the content to the gateway and answers (RET_OK,
// content). An error raised by the gateway leaves on_recv_rsp towards the client. A quote or
// order-book push the gateway stores straight from its bytes (the library's own gateway classes,
// the usual shape of push) is answered (RET_OK, an empty table): no content is made for it.
class QuoteHandler : public ::futu::StockQuoteHandlerBase {
 public:
  explicit QuoteHandler(FutuGateway& gw) : gateway(gw) {}
  ::futu::PushResult on_recv_rsp(std::string_view rsp_str) override;
  FutuGateway& gateway;
};

class OrderBookHandler : public ::futu::OrderBookHandlerBase {
 public:
  explicit OrderBookHandler(FutuGateway& gw) : gateway(gw) {}
  ::futu::PushResult on_recv_rsp(std::string_view rsp_str) override;
  FutuGateway& gateway;
};

class TradeOrderHandler : public ::futu::TradeOrderHandlerBase {
 public:
  explicit TradeOrderHandler(FutuGateway& gw) : gateway(gw) {}
  ::futu::PushResult on_recv_rsp(std::string_view rsp_str) override;
  FutuGateway& gateway;
};

class TradeDealHandler : public ::futu::TradeDealHandlerBase {
 public:
  explicit TradeDealHandler(FutuGateway& gw) : gateway(gw) {}
  ::futu::PushResult on_recv_rsp(std::string_view rsp_str) override;
  FutuGateway& gateway;
};

// ---- History pager -------------------------------------------------------------------------
// A lazy sequence of history pages: each next() makes exactly one request_history_kline (none
// before the first next()), the first without page_req_key, every later one with the key of the
// previous answer. Ends (absent) when the previous answer had no key or a request failed (after
// writing "error: <message>"). Not thread-safe; use it on one thread.
class HistoryPager {
 public:
  HistoryPager(std::shared_ptr<::futu::QuoteContext> ctx, ::futu::HistoryKlineArgs args);
  std::optional<::futu::ResultTable> next();
  // The same step for a caller that reads the rows itself: the page's answer, its page as typed
  // rows or as a table (request_history_kline_page). Once a page with a next-page key is in, the
  // next page's request is sent before the page is returned (begin_history_kline_page), so that
  // its answer comes while the caller reads this one; a pager dropped before reading it drops that
  // request's answer. One request per page still: none after a page without a key or a failed
  // one. A pager is read with next() or with next_answer(); next() after next_answer() drops the
  // request sent ahead and asks for the page's table afresh.
  std::optional<::futu::HistoryKlineRet> next_answer();
  bool finished() const noexcept { return state_ == State::finished; }

 private:
  enum class State { created, yielded, finished };
  std::optional<::futu::HistoryKlineRet> step(bool typed);
  std::shared_ptr<::futu::QuoteContext> ctx_;
  ::futu::HistoryKlineArgs args_;
  State state_ = State::created;
  std::optional<std::string> page_req_key_;
  std::unique_ptr<::futu::QuoteContext::HistoryPageCall> ahead_;  // the next page, asked already
};

// Result of get_recent_data: one field's result, or a mapping from field name to result.
using RecentValue = std::variant<std::monostate, Bar, CapitalDistribution>;  // monostate: absent
using RecentMap = std::vector<std::pair<std::string, RecentValue>>;
using RecentData = std::variant<RecentValue, RecentMap>;

// ---- FutuGateway ---------------------------------------------------------------------------
// Thread safety: the push paths (process_quote, process_orderbook, process_order, process_deal,
// store_quote, store_orderbook) run on the client's push threads, process_order / process_deal
// also on the engine's thread that registers an order whose pushes came first (place_order);
// every other method runs on the engine's threads, at the same time as pushes (construction and
// close() on one thread alone).
class FutuGateway : public BaseGateway {
 public:
  static constexpr std::string_view DESCRIPTION = "Futu Gateway";
  static constexpr double SHORT_INTEREST_RATE = 0.0098;
  static constexpr std::string_view NAME = "FUTU";
  static constexpr std::array<std::string_view, 2> KL_ALLOWED{"1Day", "1Min"};
  // The host configuration's TIME_STEP, copied once when first read.
  static std::int64_t TIME_STEP();

  // Construction: base (with the options), fees/start/end, trading_sessions, pwd_unlock from
  // FUTU, quote connection, connect_quote, subscribe, trade connection, connect_trade.
  FutuGateway(std::vector<SecurityPtr> securities, std::string gateway_name,
              std::optional<DateTime> start = std::nullopt,
              std::optional<DateTime> end = std::nullopt, FeesPtr fees = BaseFees::model(),
              Options options = {},
              std::shared_ptr<::futu::Connector> connector = ::futu::tcp_connector());
  ~FutuGateway() override;

  // The class constants of the object's own class (inherited operations print these).
  virtual std::string_view name() const noexcept { return NAME; }
  virtual const std::array<std::string_view, 2>& kl_allowed() const noexcept { return KL_ALLOWED; }

  // Members set by construction.
  FeesPtr fees;
  std::optional<DateTime> start;
  std::optional<DateTime> end;
  std::string pwd_unlock;  // never written to any output
  std::shared_ptr<::futu::QuoteContext> quote_ctx;
  std::shared_ptr<::futu::TradeContext> trd_ctx;

  // Connections.
  void connect_quote();
  void connect_trade();
  void close();

  // Trade mode: absent until first set. The setter rejects anything but SIMULATE and LIVETRADE.
  std::optional<TradeMode> trade_mode() const;
  virtual void set_trade_mode(TradeMode mode);
  std::optional<::futu::TrdEnv> futu_trd_env() const;

  SecurityPtr get_security(std::string_view code) const;
  // The local wall-clock date-time (the clock is replaceable for tests).
  DateTime market_datetime() const;
  void set_clock(std::function<DateTime()> clock);

  // Subscription.
  void subscribe();
  void unsubscribe();

  // Quote and order-book pushes.
  virtual void process_quote(const ::futu::ResultTable& content);
  virtual void process_orderbook(const ::futu::OrderBookPush& content);
  // The security's latest quote (a copy of the quote store's value), absent before its first.
  std::optional<Quote> get_quote(const SecurityPtr& security) const;
  std::shared_ptr<const OrderBook> get_orderbook(const SecurityPtr& security) const;

  // Recent data.
  virtual std::optional<Bar> get_recent_bar(const SecurityPtr& security);
  RecentData get_recent_data(const SecurityPtr& security, const Options& options = {});
  virtual std::optional<CapitalDistribution> get_recent_capital_distribution(
      const SecurityPtr& security);

  // History. `code`, `start` and `end` must be present (TypeError naming the argument).
  HistoryPager _api_req_historical_bar(
      std::optional<std::string> code, std::optional<std::string> start,
      std::optional<std::string> end, ::futu::KLType ktype = ::futu::KLType::K_DAY,
      ::futu::AuType autype = ::futu::AuType::QFQ,
      std::vector<::futu::KL_FIELD> fields = {::futu::KL_FIELD::ALL},
      int max_count = ::futu::kHistoryPageSize, bool extended_time = false);
  std::optional<::futu::ResultTable> _api_get_historical_bar(
      const std::string& instrument, const std::string& asset_type,
      const std::string& end_date = "today", std::optional<std::string> start_date = std::nullopt,
      std::int64_t periods = 1, const Options& options = {});
  // The last `periods` bars of `security` at `freq` ("1Day" or "1Min", KL_ALLOWED), ending
  // today, in time order. Hong Kong stocks (Equity_SEHK) and futures (Futures_HKFE) only.
  //
  // trading_sessions: for day bars ("1Day") it must be present, or the call fails with
  // std::invalid_argument "Parameters trading_sessions is mandatory if freq=1Day." before any
  // request. Any value will do, an empty Sessions{} included: the gateway checks only that it is
  // given and never reads it, so its contents change no request and no bar (the day bars are the
  // daemon's, one per trading day it has). A host may pass the security's sessions (each a
  // Session of date-times, typically open and close) as it does for other gateways. For minute
  // bars it may be absent and is not read either.
  // cur_datetime and mode are accepted and not used. Fails (std::runtime_error naming the security
  // and freq) when no page arrived, and with AssertionError when fewer than `periods` bars exist.
  std::vector<Bar> req_historical_bars(const SecurityPtr& security, std::int64_t periods,
                                       const std::string& freq, DateTime cur_datetime,
                                       std::optional<Sessions> trading_sessions = std::nullopt,
                                       const std::string& mode = "direct");

  // Orders.
  virtual std::string place_order(const OrderPtr& order);
  void cancel_order(const std::string& orderid);
  virtual void process_order(const ::futu::ResultTable& content);
  virtual void process_deal(const ::futu::ResultTable& content);

  // Account.
  std::optional<AccountBalance> get_broker_balance();
  virtual std::optional<std::vector<PositionData>> get_all_broker_positions();
  std::optional<PositionData> get_broker_position(const SecurityPtr& security, Direction direction);

  // The settings entry's key for how many deals the deals store keeps, the newest (an integer
  // of at least 1; absent: DealStore::kDefaultRetention).
  static constexpr const char* kDealsRetainedKey = "deals_retained";

  // Bounds of the keeping of trade pushes that arrive before their order is registered.
  static constexpr std::size_t kMaxEarlyPushes = 1024;
  static constexpr std::chrono::seconds kMaxEarlyPushAge{60};

 protected:
  // Base construction only (the variants run the connection sequence themselves).
  struct BaseOnly {};
  FutuGateway(BaseOnly, std::vector<SecurityPtr> securities, std::string gateway_name,
              Options base_options, std::shared_ptr<::futu::Connector> connector);

  // Construction steps shared by the three classes.
  void store_arguments(FeesPtr fees, std::optional<DateTime> start, std::optional<DateTime> end,
                       const Options& options);
  void open_connections(const std::optional<SettingsEntry>& entry, ::futu::TradeKind kind);

  // The registered order for a trade push's "order_id", or nullptr when the order is not
  // registered yet: the push is then kept (bounded by kMaxEarlyPushes and kMaxEarlyPushAge) and
  // replayed through process_order / process_deal, in arrival order, when register_order
  // registers that id. Exactly-once: a push is either applied now or kept, never both.
  OrderPtr order_for_push(const ::futu::ResultTable& content, ::futu::PushKind kind);
  // Registers an order under its broker id, then replays the pushes kept for that id.
  void register_order(const std::string& order_id, const OrderPtr& order);

  // Trade mode storage, written together under one lock.
  void store_trade_mode(TradeMode mode, ::futu::TrdEnv env);
  // futu_trd_env, or TypeError when the trade mode has not been set.
  ::futu::TrdEnv require_trd_env() const;

  // close() for destructors: never throws.
  void close_quietly() noexcept;

  // One whole line through the log sink (korvel_trader/log.hpp): a status line at info level, a
  // failed broker request at warning level. The default sink writes both to standard output.
  static void write_line(std::string_view line);
  static void write_failure(std::string_view line);

  // get_recent_bar's request and reply handling with the given price adjustment: the securities
  // gateway asks for AuType::QFQ, the crypto gateway for AuType::NONE.
  std::optional<Bar> recent_bar_with(const SecurityPtr& security, ::futu::AuType autype);

  std::shared_ptr<::futu::Connector> connector_;

 private:
  // The gateway's securities by code, for the push paths (built at construction; see
  // find_security in futu_gateway.cpp).
  struct SecurityIndex;
  // The security serving a pushed code, as the handle the gateway puts into its records; nullptr
  // for a code it does not serve. Reads as get_security does.
  const SecurityPtr* find_security(std::string_view code) const;
  // find_security with the security's hash in the quote and order-book stores (SecurityHash), so
  // that a push puts its record without hashing the security again.
  struct PushSecurity {
    const SecurityPtr* security;  // nullptr for a code the gateway does not serve
    std::size_t store_hash;
    QuoteStore::Slot quote_slot;  // the security's slot in the quote store (none: look it up)
  };
  PushSecurity find_push_security(std::string_view code) const;

  // The direct push paths: a quote or order-book push read straight from its bytes into the
  // gateway's record (QuoteHandler, OrderBookHandler). Taken only by the library's own gateway
  // classes, whose process_quote / process_orderbook these do exactly; a class derived further
  // may override those and gets its tables as before. Each answers false, having changed
  // nothing, for a push it leaves to the general path.
  friend class QuoteHandler;
  friend class OrderBookHandler;
  bool takes_direct_pushes() const noexcept;
  bool store_quote(const ::futu::opend::QuotePushRecord& q);
  bool store_orderbook(const ::futu::opend::OrderBookPushRecord& b);
  // Where both push paths put their records (process_quote / store_quote, process_orderbook /
  // store_orderbook): what is done with every stored record is done here. A quote is written in
  // place into the security's next node of the store: `fill(Quote&)` writes every field but the
  // security and its exchange. `code` is the pushed code (the security's).
  template <class Fill>
  void put_quote(const PushSecurity& found, std::string_view code, Fill&& fill);
  void put_orderbook(const PushSecurity& found, DateTime datetime, std::vector<BookLevel> bids,
                     std::vector<BookLevel> asks);

  std::unique_ptr<const SecurityIndex> security_index_;

  mutable std::mutex mode_mu_;
  std::optional<TradeMode> trade_mode_;
  std::optional<::futu::TrdEnv> trd_env_;

  mutable std::mutex clock_mu_;
  std::function<DateTime()> clock_;

  struct EarlyPush {
    ::futu::PushKind kind;
    ::futu::ResultTable content;
    std::chrono::steady_clock::time_point arrived;
  };
  struct EarlyPushes;
  std::unique_ptr<EarlyPushes> early_;
};

// ---- FutuFuturesGateway --------------------------------------------------------------------
class FutuFuturesGateway : public FutuGateway {
 public:
  static constexpr std::string_view DESCRIPTION = "Futu futures gateway";
  static constexpr double SHORT_INTEREST_RATE = 0.0;
  static constexpr std::string_view NAME = "FUTUFUTURES";
  static std::int64_t TIME_STEP();

  // Construction: base without the options, then the sequence against FUTUFUTURES with a
  // futures trade connection.
  FutuFuturesGateway(std::vector<SecurityPtr> securities, std::string gateway_name,
                     std::optional<DateTime> start = std::nullopt,
                     std::optional<DateTime> end = std::nullopt, FeesPtr fees = BaseFees::model(),
                     Options options = {},
                     std::shared_ptr<::futu::Connector> connector = ::futu::tcp_connector());
  // Closes the connections before this class's part is torn down, so that no push reaches a
  // half-destroyed object.
  ~FutuFuturesGateway() override;

  std::string_view name() const noexcept override { return NAME; }
};

// ---- FutuCryptoGateway ---------------------------------------------------------------------
class FutuCryptoGateway : public FutuGateway {
 public:
  static constexpr std::string_view DESCRIPTION =
      "Futu cryptocurrency spot gateway (OpenCryptoTradeContext).";
  static constexpr double SHORT_INTEREST_RATE = 0.0;
  static constexpr std::string_view NAME = "FUTUCRYPTO";
  static constexpr std::array<std::string_view, 2> KL_ALLOWED{"1Day", "1Min"};
  static std::int64_t TIME_STEP();
  static constexpr double TICK = 0.00001;

  // Construction: the missing-entry check, base with the options, then the sequence against
  // FUTUCRYPTO with a crypto trade connection.
  FutuCryptoGateway(std::vector<SecurityPtr> securities, std::string gateway_name,
                    std::optional<DateTime> start = std::nullopt,
                    std::optional<DateTime> end = std::nullopt,
                    FeesPtr fees = FutuFeesCrypto::model(), Options options = {},
                    std::shared_ptr<::futu::Connector> connector = ::futu::tcp_connector());
  // Closes the connections before this class's part is torn down (its push operations are its
  // own), so that no push reaches a half-destroyed object.
  ~FutuCryptoGateway() override;

  std::string_view name() const noexcept override { return NAME; }
  const std::array<std::string_view, 2>& kl_allowed() const noexcept override { return KL_ALLOWED; }

  // Live trading only.
  void set_trade_mode(TradeMode mode) override;

  std::string place_order(const OrderPtr& order) override;
  void process_order(const ::futu::ResultTable& content) override;
  void process_deal(const ::futu::ResultTable& content) override;
  std::optional<Bar> get_recent_bar(const SecurityPtr& security) override;
  std::optional<std::vector<PositionData>> get_all_broker_positions() override;

  // The quantity sent for a requested one: rounded up to whole ticks of 0.00001 (with a
  // tolerance of 1e-12 tick) and read back from its five-decimal text. std::invalid_argument for
  // a quantity that is not finite.
  static double round_quantity_to_tick(double q);
};

}  // namespace korvel_trader::gateways::futu
