// FutuGateway: construction and connections, the trade mode, lookups, subscription, the push
// adapters, and the keeping of trade pushes that overtake their order's registration.
#include "korvel_trader/gateways/futu/futu_gateway.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>

#include "futu/opend/codec.hpp"
#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/log.hpp"
#include "push_columns.hpp"
#include "settings_capture.hpp"

namespace korvel_trader::gateways::futu {

namespace {

void write_error_line(std::string_view line) {
  log::write(log::Level::error, log::Source::gateway, line);
}

std::string securities_text(const std::vector<SecurityPtr>& securities) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : securities) {
    if (!first) out += ", ";
    first = false;
    out += s ? s->code : std::string("None");
  }
  out += "]";
  return out;
}

// Python-style floor division by a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && (a < 0)) --q;
  return q;
}

// The pieces of the trade connection each trade kind opens.
std::shared_ptr<::futu::TradeContext> open_trade_context(::futu::Connector& connector,
                                                         ::futu::TradeKind kind,
                                                         const std::string& host, int port) {
  switch (kind) {
    case ::futu::TradeKind::SECURITIES:
      return connector.OpenSecTradeContext(host, port);
    case ::futu::TradeKind::FUTURES:
      return connector.OpenFutureTradeContext(host, port);
    case ::futu::TradeKind::CRYPTO:
      return connector.OpenCryptoTradeContext(host, port);
  }
  throw std::invalid_argument("unknown trade connection kind");
}

std::string read_host(const SettingsEntry& entry) {
  return entry.at("host").as_text("host");
}

int read_port(const SettingsEntry& entry) {
  const std::int64_t port = entry.at("port").as_int("port");
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max())
    throw std::invalid_argument("'port' " + std::to_string(port) + " is not a valid port number");
  return static_cast<int>(port);
}

// The replay in progress on this thread (see EarlyPushes): the order whose kept pushes this
// thread is applying right now, so that the push operations it runs find that order directly.
struct ReplayInProgress {
  const void* gateway = nullptr;
  const std::string* order_id = nullptr;
  OrderPtr order;
};
thread_local ReplayInProgress* tl_replay = nullptr;

}  // namespace

// ---- Module functions --------------------------------------------------------------------
::futu::TrdEnv convert_trade_mode_hx2futu(TradeMode trade_mode) {
  if (trade_mode == TradeMode::SIMULATE) return ::futu::TrdEnv::SIMULATE;
  if (trade_mode == TradeMode::LIVETRADE) return ::futu::TrdEnv::REAL;
  throw std::invalid_argument("TradeMode " + to_string(trade_mode) + " is not supported.");
}

// ---- Early trade pushes --------------------------------------------------------------------
// A trade push can overtake the answer of the placement that created its order: the daemon pushes
// the order's first updates while the placing thread is still waiting for its answer, so the push
// finds no registered order. Such pushes are kept here and applied once the order is registered.
//
// Protocol (all under `mu`, so there is no window between a lookup and a registration):
//  - order_for_push(id): if `replaying` holds id, the push is appended to that queue (the
//    replaying thread applies it in turn) and nullptr is returned; else if `orders` holds the id
//    the order is returned and the caller applies the push now; else the push is appended to
//    `kept` (arrival order) and nullptr is returned.
//  - register_order(id): puts the order into `orders`, moves the id's kept pushes (arrival order)
//    into `replaying[id]` when there are any, and then, outside the lock, on the placing thread,
//    pops and applies them one by one through process_order / process_deal. The queue is popped
//    under the lock; when it is found empty the id is removed from `replaying` in the same
//    critical section, and from then on pushes for it are applied directly by the push thread.
// So each push is applied exactly once, in arrival order, and no push of an id is applied while
// an earlier one of the same id is still waiting. No lock is held while a push is applied.
//
// `kept` is bounded by kMaxEarlyPushes and kMaxEarlyPushAge: the oldest pushes are dropped
// silently (pushes of orders placed elsewhere are never claimed). Queues being replayed are not
// bounded: their pushes belong to a registered order and are applied shortly.
struct FutuGateway::EarlyPushes {
  struct Kept {
    std::string order_id;
    EarlyPush push;
  };
  std::mutex mu;
  std::deque<Kept> kept;
  std::unordered_map<std::string, std::deque<EarlyPush>> replaying;

  void prune_locked(std::chrono::steady_clock::time_point now) {
    while (!kept.empty() && now - kept.front().push.arrived > kMaxEarlyPushAge) kept.pop_front();
  }
};

// ---- Securities by code -------------------------------------------------------------------
// Every push names its security by code, so the push thread looks one up per push. The index maps
// each code to the position of the first security with that code in `securities`, to the handle
// the push paths put into the records they make, and to that security's hash in the quote and
// order-book stores (computed once here, so that a push does not hash the security again). The
// handle is a SecurityPtr that shares ownership of the security through a block of its own (a
// cache line apart), so that the reference counts the push thread moves for every record stay off
// the security's own memory, which engine threads read for every store look-up (hashing and
// comparing it). Each security's slot in the quote store is made here too (a quote push writes
// it without a look-up in the store).
//
// `securities` is not meant to change after construction. Should it change, a hit is used only
// while the same security is still at its position, and anything else falls back to the scan.
struct FutuGateway::SecurityIndex {
  struct alignas(64) Pin {
    SecurityPtr security;
  };
  // A code as the index compares and hashes it. Codes are short ("HK.00700", "US.AAPL"): their
  // first and last eight bytes (overlapping, or fewer for a shorter code) and their length tell
  // most of them apart in two word comparisons; only a code longer than 16 bytes is compared
  // whole as well.
  struct CodeKey {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t size = 0;

    explicit CodeKey(std::string_view code) : size(code.size()) {
      if (size >= 8) {
        std::memcpy(&head, code.data(), 8);
        std::memcpy(&tail, code.data() + size - 8, 8);
      } else {
        for (std::size_t i = 0; i < size; ++i)
          head |= std::uint64_t{static_cast<unsigned char>(code[i])} << (8 * i);
      }
    }
    bool operator==(const CodeKey&) const = default;
  };
  struct Item {
    std::string_view code;  // the security's own code (the index holds the security)
    CodeKey key;
    std::size_t position;
    SecurityPtr handle;
    std::size_t store_hash;  // SecurityHash of the security
    QuoteStore::Slot quote_slot;
  };

  SecurityIndex(const std::vector<SecurityPtr>& securities, QuoteStore& quotes) {
    std::size_t slot_count = 16;
    while (slot_count < 2 * securities.size()) slot_count *= 2;
    slots.assign(slot_count, 0);
    mask = slot_count - 1;
    items.reserve(securities.size());
    for (std::size_t position = 0; position < securities.size(); ++position) {
      const SecurityPtr& s = securities[position];
      if (!s || find(s->code) != nullptr) continue;  // the first of equal codes serves it
      const CodeKey key(s->code);
      SecurityPtr handle(std::make_shared<const Pin>(Pin{s}), s.get());
      const std::size_t hash = SecurityHash{}(s);
      const QuoteStore::Slot quote_slot = quotes.slot_with_hash(handle, hash);
      items.push_back(Item{s->code, key, position, std::move(handle), hash, quote_slot});
      std::size_t i = home(key);
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = items.size();
    }
  }

  const Item* find(std::string_view code) const {
    const CodeKey key(code);
    for (std::size_t i = home(key); slots[i] != 0; i = (i + 1) & mask) {
      const Item& item = items[slots[i] - 1];
      if (item.key == key && (key.size <= 16 || item.code == code)) return &item;
    }
    return nullptr;
  }

  // A code's first slot: both words of its key through the murmur3 finaliser, in which every bit
  // of the input moves every bit of the output (codes often differ only in their last byte).
  std::size_t home(const CodeKey& key) const {
    std::uint64_t h = key.head ^ std::rotl(key.tail, 32) ^ key.size;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h) & mask;
  }

  std::vector<Item> items;
  std::vector<std::size_t> slots;  // item number + 1, or 0 for an empty slot
  std::size_t mask = 0;
};

FutuGateway::PushSecurity FutuGateway::find_push_security(std::string_view code) const {
  if (const SecurityIndex::Item* item = security_index_->find(code)) {
    if (item->position < securities.size() &&
        securities[item->position].get() == item->handle.get())
      return {&item->handle, item->store_hash, item->quote_slot};
  }
  for (const auto& s : securities)
    if (s && s->code == code) return {&s, SecurityHash{}(s), {}};
  return {nullptr, 0, {}};
}

const SecurityPtr* FutuGateway::find_security(std::string_view code) const {
  return find_push_security(code).security;
}

OrderPtr FutuGateway::order_for_push(const ::futu::ResultTable& content, ::futu::PushKind kind) {
  const std::string& order_id =
      first_cell(content, kind == ::futu::PushKind::DEAL ? deal_column("order_id")
                                                         : order_column("order_id"))
          .as_text("order_id");
  if (tl_replay != nullptr && tl_replay->gateway == this && *tl_replay->order_id == order_id)
    return tl_replay->order;

  std::lock_guard lock(early_->mu);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = early_->replaying.find(order_id); it != early_->replaying.end()) {
    it->second.push_back(EarlyPush{kind, content, now});
    return nullptr;
  }
  if (OrderPtr order = orders.get(order_id)) return order;
  early_->prune_locked(now);
  while (early_->kept.size() >= kMaxEarlyPushes) early_->kept.pop_front();
  early_->kept.push_back(EarlyPushes::Kept{order_id, EarlyPush{kind, content, now}});
  return nullptr;
}

void FutuGateway::register_order(const std::string& order_id, const OrderPtr& order) {
  {
    std::lock_guard lock(early_->mu);
    orders.put(order_id, order);
    early_->prune_locked(std::chrono::steady_clock::now());
    std::deque<EarlyPush> claimed;
    for (auto it = early_->kept.begin(); it != early_->kept.end();) {
      if (it->order_id == order_id) {
        claimed.push_back(std::move(it->push));
        it = early_->kept.erase(it);
      } else {
        ++it;
      }
    }
    if (claimed.empty()) return;
    auto& queue = early_->replaying[order_id];
    // A queue can only exist here if the id is registered twice while replaying; keep order.
    for (auto& p : claimed) queue.push_back(std::move(p));
    if (queue.size() != claimed.size()) return;  // another thread is already replaying this id
  }

  ReplayInProgress replay{this, &order_id, order};
  ReplayInProgress* const outer = tl_replay;
  tl_replay = &replay;
  for (;;) {
    std::optional<EarlyPush> next;
    {
      std::lock_guard lock(early_->mu);
      auto it = early_->replaying.find(order_id);
      if (it == early_->replaying.end() || it->second.empty()) {
        if (it != early_->replaying.end()) early_->replaying.erase(it);
        break;
      }
      next.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
    // A kept push is applied as the client's dispatcher would have applied it: an error is
    // reported with the push kind and the next push goes on; it never reaches the placing caller.
    try {
      if (next->kind == ::futu::PushKind::DEAL)
        process_deal(next->content);
      else
        process_order(next->content);
    } catch (const std::exception& e) {
      write_error_line("[" + std::string(::futu::to_string(next->kind)) + " push] " + e.what());
    }
  }
  tl_replay = outer;
}

// ---- Construction --------------------------------------------------------------------------
std::int64_t FutuGateway::TIME_STEP() {
  static const std::int64_t value = korvel_trader_config::TIME_STEP();
  return value;
}

FutuGateway::FutuGateway(std::vector<SecurityPtr> securities_, std::string gateway_name_,
                         std::optional<DateTime> start_, std::optional<DateTime> end_,
                         FeesPtr fees_, Options options_,
                         std::shared_ptr<::futu::Connector> connector)
    : FutuGateway(BaseOnly{}, std::move(securities_), std::move(gateway_name_), options_,
                  std::move(connector)) {
  store_arguments(std::move(fees_), start_, end_, options_);
  open_connections(FUTU(), ::futu::TradeKind::SECURITIES);
}

FutuGateway::FutuGateway(BaseOnly, std::vector<SecurityPtr> securities_, std::string gateway_name_,
                         Options base_options, std::shared_ptr<::futu::Connector> connector)
    : BaseGateway(std::move(securities_), std::move(gateway_name_), std::move(base_options)),
      connector_(std::move(connector)),
      security_index_(std::make_unique<const SecurityIndex>(securities, quote)),
      early_(std::make_unique<EarlyPushes>()) {
  if (!connector_) throw TypeError("FutuGateway needs a connector, got None");
}

// Closing joins the contexts' dispatch threads, so no push reaches the gateway once it is gone.
FutuGateway::~FutuGateway() {
  close_quietly();
}

void FutuGateway::close_quietly() noexcept {
  try {
    close();
  } catch (...) {
    // close() of a context does not throw; nothing can be reported from a destructor anyway.
  }
}

void FutuGateway::store_arguments(FeesPtr fees_, std::optional<DateTime> start_,
                                  std::optional<DateTime> end_, const Options& options_) {
  fees = std::move(fees_);
  start = start_;
  end = end_;
  if (const Value* sessions = options_.find("trading_sessions")) trading_sessions = *sessions;
}

void FutuGateway::open_connections(const std::optional<SettingsEntry>& entry,
                                   ::futu::TradeKind kind) {
  // Step 4: the password. An absent entry cannot be read by key.
  if (!entry)
    throw TypeError("the settings entry of " + std::string(name()) +
                    " is absent: 'NoneType' object is not subscriptable");
  pwd_unlock = entry->at("pwd_unlock").as_text("pwd_unlock");
  // How many deals the deals store keeps (the newest; the default when absent).
  if (const Value* kept = entry->find(kDealsRetainedKey)) {
    const std::int64_t n = kept->as_int(kDealsRetainedKey);
    if (n < 1)
      throw std::invalid_argument("'" + std::string(kDealsRetainedKey) + "' " + std::to_string(n) +
                                  " keeps no deal; it must be at least 1");
    deals.set_retention(static_cast<std::size_t>(n));
  }

  // Steps 5 to 7: quote connection, its adapters, the subscription.
  {
    const std::string host = read_host(*entry);
    const int port = read_port(*entry);
    quote_ctx = connector_->OpenQuoteContext(host, port);
  }
  if (!quote_ctx) throw std::runtime_error("OpenQuoteContext gave no connection");
  connect_quote();
  subscribe();

  // Steps 8 and 9: trade connection (the entry is read again, as the module holds it now), its
  // adapters and the unlock.
  {
    const std::optional<SettingsEntry>& again = current_slot(entry);
    if (!again)
      throw TypeError("the settings entry of " + std::string(name()) +
                      " is absent: 'NoneType' object is not subscriptable");
    const std::string host = read_host(*again);
    const int port = read_port(*again);
    trd_ctx = open_trade_context(*connector_, kind, host, port);
  }
  if (!trd_ctx) throw std::runtime_error("the trade connection could not be opened");
  connect_trade();
}

void FutuGateway::connect_quote() {
  quote_ctx->set_handler(std::make_shared<QuoteHandler>(*this));
  quote_ctx->set_handler(std::make_shared<OrderBookHandler>(*this));
  quote_ctx->start();
  write_line(std::string(name()) + " successfully connected to Quote and Orderbook.");
}

void FutuGateway::connect_trade() {
  trd_ctx->set_handler(std::make_shared<TradeOrderHandler>(*this));
  trd_ctx->set_handler(std::make_shared<TradeDealHandler>(*this));
  const ::futu::RetTable unlocked = trd_ctx->unlock_trade(pwd_unlock);
  log::write(unlocked.ret == ::futu::RET_OK ? log::Level::info : log::Level::warning,
             log::Source::gateway, ::futu::pair_text(unlocked.ret, unlocked.msg));
  trd_ctx->start();
  write_line(std::string(name()) + " successfully connected to Order and Deal.");
}

void FutuGateway::close() {
  if (quote_ctx) quote_ctx->close();
  if (trd_ctx) trd_ctx->close();
}

void FutuGateway::write_line(std::string_view line) {
  log::write(log::Level::info, log::Source::gateway, line);
}

void FutuGateway::write_failure(std::string_view line) {
  log::write(log::Level::warning, log::Source::gateway, line);
}

// ---- Trade mode and accessors --------------------------------------------------------------
std::optional<TradeMode> FutuGateway::trade_mode() const {
  std::lock_guard lock(mode_mu_);
  return trade_mode_;
}

void FutuGateway::set_trade_mode(TradeMode mode) {
  if (mode != TradeMode::SIMULATE && mode != TradeMode::LIVETRADE)
    throw std::invalid_argument("FutuGateway only supports `SIMULATE` or `LIVETRADE` mode, " +
                                to_string(mode) + " was passed in instead.");
  store_trade_mode(mode, convert_trade_mode_hx2futu(mode));
}

std::optional<::futu::TrdEnv> FutuGateway::futu_trd_env() const {
  std::lock_guard lock(mode_mu_);
  return trd_env_;
}

void FutuGateway::store_trade_mode(TradeMode mode, ::futu::TrdEnv env) {
  std::lock_guard lock(mode_mu_);
  trade_mode_ = mode;
  trd_env_ = env;
}

::futu::TrdEnv FutuGateway::require_trd_env() const {
  std::lock_guard lock(mode_mu_);
  if (!trd_env_)
    throw TypeError("trade mode is not set; set_trade_mode(SIMULATE or LIVETRADE) first");
  return *trd_env_;
}

SecurityPtr FutuGateway::get_security(std::string_view code) const {
  const SecurityPtr* s = find_security(code);
  return s != nullptr ? *s : nullptr;
}

DateTime FutuGateway::market_datetime() const {
  std::function<DateTime()> clock;
  {
    std::lock_guard lock(clock_mu_);
    clock = clock_;
  }
  return clock ? clock() : korvel_trader::local_now();
}

void FutuGateway::set_clock(std::function<DateTime()> clock) {
  std::lock_guard lock(clock_mu_);
  clock_ = std::move(clock);
}

// ---- Subscription --------------------------------------------------------------------------
void FutuGateway::subscribe() {
  const std::int64_t seconds = floor_div(korvel_trader_config::TIME_STEP(), 1000);
  const std::string kline_name = korvel_trader::get_kline_dfield_from_seconds(seconds);

  std::vector<std::string> codes;
  codes.reserve(securities.size());
  for (const auto& s : securities) {
    if (!s) throw TypeError("securities holds None where a security is needed");
    codes.push_back(s->code);
  }

  const auto kline = ::futu::from_name<::futu::SubType>(kline_name);
  if (!kline) throw std::invalid_argument("SubType has no member " + kline_name);
  const std::vector<::futu::SubType> subtypes{*kline, ::futu::SubType::QUOTE,
                                              ::futu::SubType::ORDER_BOOK};

  ::futu::SubscribeOptions sub_options;
  sub_options.subscribe_push = true;
  const ::futu::RetMsg answer = quote_ctx->subscribe(codes, subtypes, sub_options);
  if (answer.ret == ::futu::RET_OK) {
    write_line("Successfully subscribed " + kline_name + ", QUOTE, and ORDER_BOOK for " +
               securities_text(securities));
    return;
  }
  throw std::invalid_argument("Subscription Error: " + answer.msg);
}

void FutuGateway::unsubscribe() {}

// ---- Push adapters -------------------------------------------------------------------------
namespace {

template <class Content>
const Content& content_as(const ::futu::PushContent& content, std::string_view what) {
  if (const auto* c = std::get_if<Content>(&content)) return *c;
  throw TypeError("the " + std::string(what) + " push was parsed into an unexpected content");
}

}  // namespace

// Each adapter hands back the base's own result (its content not moved again): a failed parse
// answers RET_ERROR with the base's message, a parsed push goes to the gateway.
namespace {

template <class Content, class Process>
void forward_push(::futu::PushResult& result, std::string_view what, Process&& process) {
  if (result.first != ::futu::RET_OK) {
    result.first = ::futu::RET_ERROR;
    return;
  }
  process(content_as<Content>(result.second, what));
}

}  // namespace

::futu::PushResult QuoteHandler::on_recv_rsp(std::string_view rsp_str) {
  if (gateway.takes_direct_pushes()) {
    ::futu::opend::QuotePushRecord q;
    if (::futu::opend::read_single_quote_push(rsp_str, q) && gateway.store_quote(q))
      return {::futu::RET_OK, ::futu::ResultTable{}};
  }
  ::futu::PushResult result = ::futu::StockQuoteHandlerBase::on_recv_rsp(rsp_str);
  forward_push<::futu::ResultTable>(result, "quote",
                                    [this](const auto& table) { gateway.process_quote(table); });
  return result;
}

::futu::PushResult OrderBookHandler::on_recv_rsp(std::string_view rsp_str) {
  if (gateway.takes_direct_pushes()) {
    // Room for the usual depths; a deeper book takes the general path.
    std::array<::futu::OrderBookPush::Level, 64> asks;
    std::array<::futu::OrderBookPush::Level, 64> bids;
    ::futu::opend::OrderBookPushRecord b;
    b.ask_room = asks;
    b.bid_room = bids;
    if (::futu::opend::read_order_book_push(rsp_str, b) && gateway.store_orderbook(b))
      return {::futu::RET_OK, ::futu::ResultTable{}};
  }
  ::futu::PushResult result = ::futu::OrderBookHandlerBase::on_recv_rsp(rsp_str);
  forward_push<::futu::OrderBookPush>(
      result, "order-book", [this](const auto& book) { gateway.process_orderbook(book); });
  return result;
}

::futu::PushResult TradeOrderHandler::on_recv_rsp(std::string_view rsp_str) {
  ::futu::PushResult result = ::futu::TradeOrderHandlerBase::on_recv_rsp(rsp_str);
  forward_push<::futu::ResultTable>(result, "order",
                                    [this](const auto& table) { gateway.process_order(table); });
  return result;
}

::futu::PushResult TradeDealHandler::on_recv_rsp(std::string_view rsp_str) {
  ::futu::PushResult result = ::futu::TradeDealHandlerBase::on_recv_rsp(rsp_str);
  forward_push<::futu::ResultTable>(result, "deal",
                                    [this](const auto& table) { gateway.process_deal(table); });
  return result;
}

}  // namespace korvel_trader::gateways::futu
