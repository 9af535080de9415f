// The broker engine of the simulated daemon: the market (a seeded random walk per security with
// an order book), subscriptions, history, accounts per market and trading environment, matching
// and order life cycles. It knows nothing of the network: it takes and returns futu types.
//
// Thread-safe: one mutex guards all state. The injected clock is read before it is taken, never
// under it: an operation runs at the time it was called at. State changes queue their pushes as
// events in an outbox, in the order they happen; the caller takes them with take_events() after
// the call and delivers them (nothing is called out under the lock). Each operation hands its
// pushes over as it ends, so taking them never waits for the state lock (a market step under way).
// Every order (with its remark) and every fill is kept, for the order and fill lists.
//
// Market data is the hot path: a step moves every price, lays out a book's price ladder again only
// when its price moved, stores the sizes of the books in use only (order-book subscribers, resting
// orders; any other book gets its sizes when it is next looked at), and writes each quote and
// order-book push once, as its frame's bytes (the broker's protocol: header, SHA1, Response), into
// one buffer that the pushes taken together share. Their SHA1 is filled in by take_events(), on
// the taker's thread, not by the step.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "futu/common.hpp"
#include "futu/context.hpp"
#include "futu/enums.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/fast_writers.hpp"
#include "opend_sim/calendar.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim {

// Whole frames (44-byte header and body) in a buffer shared by everything that sends them.
struct FrameRef {
  std::shared_ptr<const std::string> buffer;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string_view bytes() const {
    return buffer ? std::string_view(*buffer).substr(offset, size) : std::string_view{};
  }
};

// The subscribers a market-data push goes to, in ascending order: one list shared (not copied) by
// the pushes of a code until its subscriptions change.
using Targets = std::shared_ptr<const std::vector<std::uint64_t>>;

// What a push carries.
enum class EventKind {
  QUOTE,       // Qot_UpdateBasicQot
  ORDER_BOOK,  // Qot_UpdateOrderBook
  KLINE,       // Qot_UpdateKL
  ORDER,       // Trd_UpdateOrder
  DEAL,        // Trd_UpdateOrderFill
};

// A push the engine produced. Market data (QUOTE, ORDER_BOOK, KLINE) goes to `targets` (the
// subscribers that asked for it) as `frame`, encoded once; trade pushes (ORDER, DEAL) go to the
// connections that asked for the pushes of the account (`market`, `env`) and carry its `table`
// (one row of kOrderColumns or kDealColumns).
struct Event {
  EventKind kind = EventKind::QUOTE;
  std::string code;
  Targets targets;  // market data only
  futu::TradeKind market = futu::TradeKind::SECURITIES;
  futu::TrdEnv env = futu::TrdEnv::REAL;
  futu::ResultTable table;  // ORDER, DEAL
  FrameRef frame;           // market data: the push's whole frame
};

// An account: a market in one trading environment.
struct AccountInfo {
  std::uint64_t acc_id = 0;
  futu::TradeKind market = futu::TradeKind::SECURITIES;
  futu::TrdEnv env = futu::TrdEnv::REAL;
  std::string currency;
};

class FrameBuffers;
class MersenneTwister64;

// Thread-safe: every member may be called from any thread at once (one mutex; see the top).
class Broker {
 public:
  // `clock` gives the local time (default: the machine's clock). The configuration is validated
  // (DaemonConfigError).
  explicit Broker(Config cfg, Clock clock = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const Config& config() const noexcept { return cfg_; }
  DateTime now() const;

  // ---- Market data. `subscriber` identifies a quote connection (subscriptions, rate limits).
  // K-line sub-types with push send the bar in progress after every market step (its rehab type
  // as registered, `kline_rehab`: RehabType values, forward-adjusted when empty).
  futu::RetMsg subscribe(std::uint64_t subscriber, const std::vector<std::string>& codes,
                         const std::vector<futu::SubType>& sub_types,
                         const futu::SubscribeOptions& options,
                         const std::vector<int>& kline_rehab = {});
  // Stops the pushes of the subscriber's pairs; the subscriptions stay.
  void unregister_push(std::uint64_t subscriber, const std::vector<std::string>& codes,
                       const std::vector<futu::SubType>& sub_types);
  // Unsubscribes the pairs (or, with `all`, every subscription of the subscriber).
  futu::RetMsg unsubscribe(std::uint64_t subscriber, const std::vector<std::string>& codes,
                           const std::vector<futu::SubType>& sub_types, bool all);
  // Whether the subscriber holds the subscription (the data requests that need one check it).
  bool subscribed(std::uint64_t subscriber, const std::string& code, futu::SubType type) const;
  // The security's lot size, name and kind; absent for an unknown code.
  std::optional<SecurityConfig> security(const std::string& code) const;
  // Forgets a subscriber's subscriptions and rate-limit history (its connection closed).
  void drop_subscriber(std::uint64_t subscriber);
  futu::RetTable get_cur_kline(const std::string& code, int num, futu::SubType ktype,
                               futu::AuType autype);
  futu::RetTable get_capital_distribution(const std::string& code);
  // A page of request_history_kline, decided but not made: the request is checked, counted
  // against the rate limit and its page key read under the broker's lock, and the bars are left
  // to the caller, who makes them from `model` outside any lock (a security's price model never
  // changes and lives as long as the broker). Failure messages start "request_history_kline: ".
  struct PlannedHistoryPage {
    HistoryPage page;
    const PriceModel* model = nullptr;  // set when page.ok()
  };
  PlannedHistoryPage plan_history_kline(std::uint64_t subscriber,
                                        const futu::HistoryKlineArgs& args);

  // One market step: every security's price moves (the path depends on the seed, the clock and the
  // steps only, not on who watches), its book follows the price with fresh sizes, resting orders
  // that became marketable fill, and subscribers get quote and order-book pushes.
  void step();
  // Current quote row (kQuoteColumns) and book of a code (main-contract codes included); absent
  // for an unknown code.
  std::optional<futu::ResultTable> quote(const std::string& code) const;
  std::optional<futu::OrderBookPush> order_book(const std::string& code) const;

  // ---- Trading. An account is a market (the kind of trade connection) in an environment.
  // Every account, crypto in the real environment only, in a fixed order.
  std::vector<AccountInfo> accounts() const;
  std::optional<AccountInfo> account_info(std::uint64_t acc_id) const;
  // Unlocking applies to the whole daemon, as the broker's does: `pwd_md5` is the lowercase hex
  // MD5 of the password (compared in constant time; never echoed). Locking needs no password.
  futu::RetTable unlock_trade(bool unlock, std::string_view pwd_md5);
  futu::RetTable unlock_trade(std::string_view password);  // the MD5 of `password`
  bool unlocked() const;
  // Whether the market trades for real: every market unlocks with the daemon.
  bool unlocked(futu::TradeKind) const { return unlocked(); }
  // `remark` (at most 64 bytes) is kept on the order (its "remark" column) and in the state file.
  // Placements beyond Config::place_limit are refused.
  futu::RetTable place_order(futu::TradeKind market, const futu::PlaceOrderArgs& args,
                             const std::string& remark = {});
  futu::RetTable modify_order(futu::TradeKind market, futu::ModifyOrderOp op,
                              const std::string& order_id, double qty, double price,
                              futu::TrdEnv env);
  // kAccInfoColumns plus "frozen_cash", "debt_cash", "avl_withdrawal_cash", "initial_margin".
  futu::RetTable accinfo_query(futu::TradeKind market, futu::TrdEnv env);
  futu::RetTable position_list_query(futu::TradeKind market, futu::TrdEnv env);
  // The account's orders (kOrderColumns plus "remark"), oldest first.
  futu::RetTable order_list_query(futu::TradeKind market, futu::TrdEnv env);
  // The account's fills (kDealColumns), oldest first. The paper environment has none.
  futu::RetTable deal_list_query(futu::TradeKind market, futu::TrdEnv env);

  // ---- Pushes. The events of finished operations, their frames complete (SHA1 included), unless
  // the taker seals them itself (leave_sealing_to_taker): then seal() completes them, on whatever
  // thread, before they are sent (the daemon's io thread seals them after the answer it owes).
  std::vector<Event> take_events();
  // Whether take_events() seals the frames (true by default). Set before the broker is shared.
  void leave_sealing_to_taker() noexcept { seal_on_take_ = false; }
  // Writes the SHA1 of the quote and order-book frames of taken events (their writer left it).
  static void seal(std::vector<Event>& events);

  // ---- State across restarts (Config::state_file).
  // The state file's bytes: accounts, orders with their remarks, fills, unlock state.
  std::string save_state() const;
  // Replaces the trading state with the one in `bytes` (read from `source`, named in errors).
  // DaemonConfigError when the bytes are not a valid state file or do not fit the configuration;
  // the state is unchanged then.
  void load_state(std::string_view bytes, const std::string& source);
  // Grows with every change of the trading state (a trade push, an unlock): a saver compares it.
  std::uint64_t state_changes() const;

 private:
  struct Instrument;
  struct Feed;
  struct Order;
  struct Position;
  struct Account;
  struct Subscriber;
  struct Stamp;

  Instrument* find(const std::string& code);
  const Instrument* find(const std::string& code) const;
  Feed* feed(const std::string& code);
  Account* account(futu::TradeKind market, futu::TrdEnv env);
  // Whether the instrument's market trades at `t` (always, unless Config::trade_in_sessions).
  bool trading(const Instrument& ins, DateTime t) const;
  Stamp stamp(DateTime t) const;
  void walk(Instrument& ins, std::int64_t minute);
  void lay_out_ladder(const Instrument& ins) const;
  std::size_t book_levels_at(const Instrument& ins) const;
  void draw_sizes(const Instrument& ins, MersenneTwister64& rng) const;
  void step_book(Instrument& ins, bool in_use);
  // A book's sizes drawn when they lapsed (const: a book is materialised when looked at).
  void ensure_book(const Instrument& ins) const;
  futu::opend::QuoteView quote_row(const Instrument& ins, std::string_view code,
                                   const Stamp& st) const;
  futu::OrderBookPush book_of(const Instrument& ins, const std::string& code, DateTime now) const;
  void push_quote(const Instrument& ins, const std::string& code, Targets targets, const Stamp& st);
  void push_book(const Instrument& ins, const std::string& code, Targets targets, const Stamp& st);
  void push_kline(Instrument& ins, const std::string& code, futu::SubType type, int rehab,
                  Targets targets, const Stamp& st);
  bool within_limit(std::deque<DateTime>& times, const RateLimit& limit, DateTime now,
                    std::string& why, std::string_view what);
  template <class Write>
  FrameRef add_frame(Write&& write);
  struct HandOver;
  void hand_over();
  void match(Order& o, Instrument& ins, DateTime t);
  void apply_fill(Order& o, Instrument& ins, double qty, double price, DateTime t);
  void settle(const Order& o, const Instrument& ins, std::int64_t units, double price);
  futu::ResultTable order_row(const Order& o) const;
  void push_order(const Order& o);
  void push_deal(const Order& o, const std::string& deal_id, double qty, double price, DateTime t);
  void push_trade(futu::TradeKind market, futu::TrdEnv env, EventKind kind,
                  futu::ResultTable table);
  struct Fill;
  futu::ResultTable deal_row(const Fill& f) const;

  Config cfg_;
  Clock clock_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Instrument>> instruments_;
  std::unordered_map<std::string, std::size_t> by_code_;  // exact and main-contract codes
  std::map<std::pair<int, int>, std::unique_ptr<Account>> accounts_;  // (market, env)
  std::unordered_map<std::string, std::unique_ptr<Order>> orders_;
  std::vector<Order*> open_orders_;
  std::vector<Order*> order_seq_;             // every order, oldest first
  std::vector<std::unique_ptr<Fill>> fills_;  // oldest first
  std::map<std::pair<int, int>, std::deque<DateTime>> placed_, modified_;  // recent, per account
  std::unordered_map<std::uint64_t, Subscriber> subscribers_;
  bool unlocked_ = false;
  std::string password_md5_;
  std::vector<Event> outbox_;  // the pushes of the operation under way
  std::mutex ready_mu_;        // held only to hand pushes over and to take them
  std::vector<Event> ready_;   // the pushes of finished operations, for take_events()
  bool seal_on_take_ = true;
  mutable DateTime stamp_second_ = DateTime::min();  // the second whose texts follow
  mutable std::string stamp_date_, stamp_time_, stamp_datetime_;
  std::shared_ptr<FrameBuffers> buffers_;
  std::shared_ptr<std::string> frames_;  // the frames of the market-data events in outbox_
  std::size_t last_step_bytes_ = 0;      // the size of the last step's frames
  std::vector<futu::OrderBookPush::Level> bid_scratch_, ask_scratch_;
  std::uint64_t next_order_ = 1;
  std::uint64_t next_deal_ = 1;
  std::uint64_t state_changes_ = 0;
  std::uint64_t secret_;
};

}  // namespace opend_sim
