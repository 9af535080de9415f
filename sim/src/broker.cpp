#include "opend_sim/broker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/qot_update_kl.pb.h"
#include "sim_state.pb.h"
#include "state_file.hpp"
#include "twister.hpp"

namespace opend_sim {

namespace {

using futu::OrderStatus;
using futu::RetTable;
using futu::TradeKind;
using futu::TrdEnv;
using futu::Value;

constexpr std::int64_t kMaxUnits = 1'000'000'000'000LL;  // a sane upper bound on order sizes
constexpr double kMaxPrice = 1e12;

// Text of a peer-supplied value for a message, cut to a sane length.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : s.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > kMax) out += "...";
  return out;
}

TradeKind market_of(SecurityKind k) {
  switch (k) {
    case SecurityKind::STOCK:
      return TradeKind::SECURITIES;
    case SecurityKind::FUTURE:
      return TradeKind::FUTURES;
    case SecurityKind::CRYPTO:
      return TradeKind::CRYPTO;
  }
  return TradeKind::SECURITIES;
}

// Quantity step of a security's orders and positions.
double qty_step(const SecurityConfig& s) {
  return s.kind == SecurityKind::CRYPTO ? s.lot_size : 1.0;
}

bool is_finished(OrderStatus s) {
  switch (s) {
    case OrderStatus::FILLED_ALL:
    case OrderStatus::CANCELLED_ALL:
    case OrderStatus::CANCELLED_PART:
    case OrderStatus::SUBMIT_FAILED:
    case OrderStatus::FAILED:
    case OrderStatus::DELETED:
    case OrderStatus::FILL_CANCELLED:
      return true;
    default:
      return false;
  }
}

double round_to(double v, double unit) {
  return std::round(v / unit) * unit;
}
double money(double v) {
  return std::round(v * 100) / 100;
}

std::int64_t minute_of(DateTime t) {
  return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}

RetTable fail(std::string msg) {
  return RetTable::failure(std::move(msg));
}

// The text format_datetime_ms gives ("2026-01-14 10:15:30.123"), written digit by digit: an order
// row carries two of them and is made on every placement, fill and cancellation, where parsing a
// format string cost more than the rest of the row. Years outside 0..9999 go to
// format_datetime_ms.
std::string datetime_ms_text(DateTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return format_datetime_ms(t);
  const auto ms = duration_cast<milliseconds>(t - day).count();
  std::string out = "0000-00-00 00:00:00.000";
  auto put = [&out](std::size_t at, long long v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10)
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  };
  put(0, y, 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  put(11, ms / 3'600'000, 2);
  put(14, ms / 60'000 % 60, 2);
  put(17, ms / 1000 % 60, 2);
  put(20, ms % 1000, 3);
  return out;
}

// Fetches the cache lines of [p, p + n) for writing ahead of the writes to them. Memory the io
// thread has read since it was last written (frames it sent, events it took) is in that core's
// cache: written without this, every line would stall the market step for a transfer between
// cores; fetched first, the transfers overlap the work before the writes. (On x86 PREFETCHW:
// __builtin_prefetch asks for a write only when the compiler is told the processor has that
// instruction, and otherwise fetches the line shared, which the write still has to upgrade.)
void prefetch_for_write(const void* p, std::size_t n) noexcept {
  constexpr std::size_t kLine = 64;
  const auto* bytes = static_cast<const char*>(p);
  for (std::size_t at = 0; at < n; at += kLine) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(bytes[at]));
#else
    __builtin_prefetch(bytes + at, 1);
#endif
  }
}

}  // namespace

// Buffers for the frames of market-data pushes, used again once everything that held one (the
// events, the connections' queues) has let it go: a fresh buffer for every batch of steps would
// cost page faults as it grows. Any thread may let a buffer go. Enough are kept for the steps
// whose frames wait in the io thread at once (each market step fills one; an embedder stepping
// the broker from its own thread may make dozens before the io thread sends them).
//
// Buffers are taken under the broker's mutex from a list of the broker's own, which takes in the
// buffers let go since only when it runs dry: the lock and the list the io thread returns buffers
// to (on cache lines apart from the broker's list) are touched once for many steps, not for each.
class FrameBuffers : public std::enable_shared_from_this<FrameBuffers> {
 public:
  // Under the broker's mutex.
  std::shared_ptr<std::string> get() {
    if (mine_.empty()) {
      std::lock_guard lock(mu_);
      mine_.swap(returned_);
    }
    std::unique_ptr<std::string> b;
    if (!mine_.empty()) {
      b = std::move(mine_.back());
      mine_.pop_back();
    } else {
      b = std::make_unique<std::string>();
    }
    b->clear();
    return {b.release(), [self = shared_from_this()](std::string* s) { self->put(s); }};
  }

 private:
  static constexpr std::size_t kKept = 64;
  static constexpr std::size_t kLargestKept = std::size_t{4} << 20;

  void put(std::string* s) {
    std::unique_ptr<std::string> b(s);
    if (b->capacity() > kLargestKept) return;
    std::lock_guard lock(mu_);
    if (returned_.size() < kKept) returned_.push_back(std::move(b));
  }

  std::vector<std::unique_ptr<std::string>> mine_;  // under the broker's mutex
  alignas(64) std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> returned_;  // under mu_
};

// The pushes of one code (an instrument's exact code, or its main-contract code): the subscribers
// that want its quote and its order-book pushes, each list in ascending order.
struct Broker::Feed {
  std::string code;
  Targets quote_to, book_to;  // none while nobody subscribed
  // K-line pushes by (sub-type, rehab type).
  std::map<std::pair<futu::SubType, int>, Targets> kline_to;
};

struct Broker::Instrument {
  SecurityConfig sec;
  const PriceModel model;  // never changes: history pages are made from it outside mu_
  TradeKind market;
  MersenneTwister64 rng;  // the price walk and the sizes of the book's levels
  std::int64_t anchor_minute = std::numeric_limits<std::int64_t>::min();
  double anchor = 0;  // the long-run path at anchor_minute
  double last = 0, open = 0, high = 0, low = 0, prev_close = 0, turnover = 0;
  std::int64_t volume = 0;
  struct Level {
    double price;
    std::int64_t units;  // in quantity steps
    std::int64_t orders;
  };
  // The book: while it is in use, its price ladder follows the last price (laid out again only
  // when the price moved) and the sizes of its levels are drawn every step; otherwise both wait
  // until it is next looked at (sizes_current false until then). Mutable: a book is materialised
  // when looked at.
  mutable std::vector<Level> bids, asks;
  mutable double ladder_last = 0;
  mutable bool sizes_current = false;
  mutable MersenneTwister64 book_rng;  // the sizes of a book looked at while not in use
  bool resting = false;                // this step: a resting order waits on the book
  bool trading = true;                 // this step: its market is open (Config::trade_in_sessions)
  std::vector<Feed> feeds;             // exact code first, then the main-contract code if any

  Instrument(const SecurityConfig& s, std::uint64_t seed)
      : sec(s),
        model(s, seed),
        market(market_of(s.kind)),
        rng(mix64(seed ^ hash_text(s.code))),
        book_rng(mix64(seed ^ hash_text(s.code, 0xb00cULL))) {}
};

struct Broker::Order {
  std::string id;
  TradeKind market;
  TrdEnv env;
  Instrument* ins;
  bool buy;            // the side's direction (BUY and BUY_BACK buy)
  futu::TrdSide side;  // as placed, written back in its rows
  futu::OrderType type;
  std::int64_t units;  // ordered, in steps
  double step;
  double price;
  DateTime created, updated;
  std::int64_t dealt = 0;
  double dealt_value = 0;
  OrderStatus status = OrderStatus::SUBMITTED;
  std::string remark;
};

struct Broker::Fill {
  std::string id;
  std::string order_id;
  TradeKind market;
  TrdEnv env;
  const Instrument* ins;
  bool buy;
  futu::TrdSide side;  // the order's
  double qty;
  double price;
  DateTime time;
};

struct Broker::Position {
  std::int64_t units = 0;  // signed: long > 0
  double cost = 0;
  double step = 1;
};

struct Broker::Account {
  std::uint64_t acc_id = 0;
  TradeKind market;
  TrdEnv env;
  std::string currency;
  double cash = 0;
  double realized = 0;
  std::map<std::string, Position> positions;  // exact code
};

struct Broker::Subscriber {
  struct Sub {
    bool push = false;
    std::vector<int> rehab;  // K-line pushes: the rehab types registered
  };
  std::map<std::pair<std::string, futu::SubType>, Sub> subs;
  std::deque<DateTime> history_requests;
};

Broker::Broker(Config cfg, Clock clock)
    : cfg_(std::move(cfg)), clock_(std::move(clock)), buffers_(std::make_shared<FrameBuffers>()) {
  validate(cfg_);
  if (!clock_) clock_ = &local_now;
  secret_ = mix64(cfg_.seed ^ 0x5eedc0ffeeULL);
  password_md5_ = futu::opend::md5_hex(cfg_.unlock_password);
  const DateTime clock_now = clock_();
  for (const auto& s : cfg_.securities) {
    auto ins = std::make_unique<Instrument>(s, cfg_.seed);
    ins->feeds.push_back({s.code, {}, {}, {}});
    if (!s.main_code.empty()) ins->feeds.push_back({s.main_code, {}, {}, {}});
    const BarCalendar day_cal(0, ins->model.schedule());
    const DateTime now = market_time(ins->model.schedule(), clock_now);
    const std::int64_t minute = minute_of(now);
    const std::int64_t today_bar = day_cal.last_available(now);
    ins->last = ins->model.price_at(minute);
    ins->prev_close = ins->model.price_at(day_cal.end_minute(today_bar - 1));
    ins->open = ins->model.price_at(day_cal.begin_minute(today_bar));
    ins->high = std::max(ins->open, ins->last);
    ins->low = std::min(ins->open, ins->last);
    ins->volume = static_cast<std::int64_t>(ins->model.unit(minute, 21) * 1e4) *
                  static_cast<std::int64_t>(qty_step(s) == 1.0 ? s.lot_size : 1);
    ins->turnover = money(static_cast<double>(ins->volume) * ins->last * s.multiplier);
    lay_out_ladder(*ins);
    draw_sizes(*ins, ins->rng);
    for (const auto& f : ins->feeds) by_code_[f.code] = instruments_.size();
    instruments_.push_back(std::move(ins));
  }
  for (const auto& a : cfg_.accounts) {
    for (TrdEnv env : {TrdEnv::SIMULATE, TrdEnv::REAL}) {
      auto acc = std::make_unique<Account>();
      acc->market = a.market;
      acc->env = env;
      acc->currency = a.currency;
      acc->cash = env == TrdEnv::SIMULATE ? a.simulate_cash : a.real_cash;
      const std::uint64_t given = env == TrdEnv::SIMULATE ? a.simulate_acc_id : a.real_acc_id;
      acc->acc_id = given != 0 ? given : default_account_id(a.market, env);
      accounts_[{static_cast<int>(a.market), static_cast<int>(env)}] = std::move(acc);
    }
  }
}

Broker::~Broker() = default;

DateTime Broker::now() const {
  std::lock_guard lock(mu_);
  return now_locked();
}

DateTime Broker::now_locked() const {
  return clock_();
}

bool Broker::trading(const Instrument& ins, DateTime t) const {
  return !cfg_.trade_in_sessions || trades_at(ins.model.schedule(), t);
}

Broker::Instrument* Broker::find(const std::string& code) {
  auto it = by_code_.find(code);
  return it == by_code_.end() ? nullptr : instruments_[it->second].get();
}

const Broker::Instrument* Broker::find(const std::string& code) const {
  auto it = by_code_.find(code);
  return it == by_code_.end() ? nullptr : instruments_[it->second].get();
}

Broker::Feed* Broker::feed(const std::string& code) {
  Instrument* ins = find(code);
  if (!ins) return nullptr;
  for (auto& f : ins->feeds)
    if (f.code == code) return &f;
  return nullptr;
}

Broker::Account* Broker::account(TradeKind market, TrdEnv env) {
  auto it = accounts_.find({static_cast<int>(market), static_cast<int>(env)});
  return it == accounts_.end() ? nullptr : it->second.get();
}

// ---- Market ----------------------------------------------------------------------------------

// The time of a step (or a snapshot) and its texts, made once for all its pushes.
struct Broker::Stamp {
  DateTime now;
  std::string date, time, datetime_ms;
};

// The texts of a time; those of its second are formatted once and kept for the next stamps.
Broker::Stamp Broker::stamp(DateTime t) const {
  const auto second = std::chrono::floor<std::chrono::seconds>(t);
  if (second != stamp_second_) {
    stamp_second_ = second;
    stamp_date_ = format_date(t);
    stamp_time_ = format_time(t);
    stamp_datetime_ = format_datetime(t) + ".";
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - second).count();
  Stamp st{t, stamp_date_, stamp_time_, stamp_datetime_};
  st.datetime_ms += static_cast<char>('0' + ms / 100);
  st.datetime_ms += static_cast<char>('0' + ms / 10 % 10);
  st.datetime_ms += static_cast<char>('0' + ms % 10);
  return st;
}

namespace {

// A level's volume from its size in quantity steps.
std::int64_t volume_of(std::int64_t units, double step) {
  return step == 1.0 ? units : std::llround(static_cast<double>(units) * step);
}

std::int64_t fresh_orders(MersenneTwister64& rng) {
  return static_cast<std::int64_t>(1 + rng() % 20);
}

}  // namespace

// One step of the price walk: a random walk held loosely to the security's long-run path.
void Broker::walk(Instrument& ins, std::int64_t minute) {
  if (minute != ins.anchor_minute) {
    ins.anchor_minute = minute;
    ins.anchor = ins.model.price_at(minute);
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  const double z = normal(ins.rng);
  const double pull = 0.002 * std::log(ins.anchor / ins.last);
  ins.last = ins.model.round_tick(ins.last * std::exp(ins.sec.volatility * z + pull));
  ins.high = std::max(ins.high, ins.last);
  ins.low = std::min(ins.low, ins.last);
  const std::int64_t traded =
      static_cast<std::int64_t>(ins.rng() % 20) *
      static_cast<std::int64_t>(ins.sec.kind == SecurityKind::STOCK ? ins.sec.lot_size : 1);
  ins.volume += traded;
  ins.turnover = money(ins.turnover + static_cast<double>(traded) * ins.last * ins.sec.multiplier);
}

// The price ladder around the last price: bids from it down, asks from the next valid price up,
// book_levels each, every level a price of the security's tick table (a client may place at any
// of them). Valid prices are numbered in order, so a ladder k places away holds the same prices k
// places along: when the price moved, the ladder is shifted and only the prices new to it are
// looked up. Near the table's lowest or highest price (where levels drop out) it is laid out in
// full.
void Broker::lay_out_ladder(const Instrument& ins) const {
  if (!ins.asks.empty() && ins.ladder_last == ins.last) return;
  const PriceTicks& ticks = ins.model.ticks();
  const auto levels = static_cast<std::int64_t>(cfg_.book_levels);
  const std::int64_t at = ticks.index_of(ins.last);
  const auto bid_at = [&](std::size_t i) {
    return ticks.price_at(at - static_cast<std::int64_t>(i));
  };
  const auto ask_at = [&](std::size_t i) {
    return ticks.price_at(at + 1 + static_cast<std::int64_t>(i));
  };
  const std::int64_t was = ins.asks.empty() ? at : ticks.index_of(ins.ladder_last);
  const std::int64_t moved = at - was;
  const auto n = static_cast<std::size_t>(levels);
  const bool full_sides = ins.bids.size() == n && ins.asks.size() == n;
  auto clear = [&](std::int64_t k) {
    return k >= levels + 2 && k + levels + 2 <= ticks.last_index();
  };
  if (full_sides && clear(at) && clear(was) && std::abs(moved) < levels) {
    const auto k = static_cast<std::size_t>(std::abs(moved));
    auto shift = [&](std::vector<Instrument::Level>& side, bool toward_front, auto price_at) {
      if (toward_front) {  // level i takes level i + k; the last k are new
        for (std::size_t i = 0; i + k < n; ++i) side[i].price = side[i + k].price;
        for (std::size_t i = n - k; i < n; ++i) side[i].price = price_at(i);
      } else {  // level i takes level i - k; the first k are new
        for (std::size_t i = n; i-- > k;) side[i].price = side[i - k].price;
        for (std::size_t i = 0; i < k; ++i) side[i].price = price_at(i);
      }
    };
    const bool up = moved > 0;
    shift(ins.bids, !up, bid_at);  // a lower price: bids move up the ladder
    shift(ins.asks, up, ask_at);
  } else {
    ins.bids.clear();
    ins.asks.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (at - static_cast<std::int64_t>(i) >= 0) ins.bids.push_back({bid_at(i), 0, 0});
      if (at + 1 + static_cast<std::int64_t>(i) <= ticks.last_index())
        ins.asks.push_back({ask_at(i), 0, 0});
    }
  }
  ins.ladder_last = ins.last;
}

// Fresh sizes for every level, drawn from `rng` level by level (bid, then ask). The valid bids are
// a prefix of the ladder, so the draws come in the order of a book built level by level.
void Broker::draw_sizes(const Instrument& ins, MersenneTwister64& rng) const {
  auto draw = [&](auto units_of) {
    for (std::size_t i = 0; i < std::max(ins.bids.size(), ins.asks.size()); ++i) {
      if (i < ins.bids.size()) {
        ins.bids[i].units = units_of(rng());
        ins.bids[i].orders = fresh_orders(rng);
      }
      if (i < ins.asks.size()) {
        ins.asks[i].units = units_of(rng());
        ins.asks[i].orders = fresh_orders(rng);
      }
    }
  };
  // The size of a level from a draw, in quantity steps (one loop per kind of security).
  switch (ins.sec.kind) {
    case SecurityKind::STOCK: {
      const auto lot = static_cast<std::uint64_t>(ins.sec.lot_size);
      draw([lot](std::uint64_t r) { return static_cast<std::int64_t>((1 + r % 20) * lot); });
      break;
    }
    case SecurityKind::FUTURE:
      draw([](std::uint64_t r) { return static_cast<std::int64_t>(1 + r % 30); });
      break;
    case SecurityKind::CRYPTO: {
      const double step = qty_step(ins.sec);
      draw([step](std::uint64_t r) {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(1 + r % 20) / step));
      });
      break;
    }
  }
  ins.sizes_current = true;
}

// A step of a book. The walk's stream gives each step's sizes (two numbers a level) whether or
// not the book is in use, so that the prices (drawn from the same stream) never depend on who
// watches; a book not in use only skips laying them out.
void Broker::step_book(Instrument& ins, bool in_use) {
  if (in_use) {
    lay_out_ladder(ins);
    draw_sizes(ins, ins.rng);
    return;
  }
  ins.rng.discard(2 * book_levels_at(ins));
  ins.sizes_current = false;
}

// The levels (bids and asks) the ladder around the last price holds: book_levels a side, fewer
// near the tick table's lowest or highest price.
std::size_t Broker::book_levels_at(const Instrument& ins) const {
  const PriceTicks& ticks = ins.model.ticks();
  const auto levels = static_cast<std::int64_t>(cfg_.book_levels);
  const std::int64_t at = ticks.index_of(ins.last);
  const std::int64_t bids = std::min(levels, at + 1);
  const std::int64_t asks = std::min(levels, ticks.last_index() - at);
  return static_cast<std::size_t>(bids + std::max<std::int64_t>(asks, 0));
}

void Broker::ensure_book(const Instrument& ins) const {
  lay_out_ladder(ins);
  if (!ins.sizes_current) draw_sizes(ins, ins.book_rng);
}

futu::opend::QuoteView Broker::quote_row(const Instrument& ins, std::string_view code,
                                         const Stamp& st) const {
  const auto& s = ins.sec;
  const double amplitude = ins.prev_close > 0 ? (ins.high - ins.low) / ins.prev_close * 100 : 0.0;
  const double base_units = s.kind == SecurityKind::STOCK ? s.lot_size * 1e7 : 1e6;
  futu::opend::QuoteView r;
  r.code = code;
  r.data_date = st.date;
  r.data_time = st.time;
  r.last_price = ins.last;
  r.open_price = ins.open;
  r.high_price = ins.high;
  r.low_price = ins.low;
  r.prev_close_price = ins.prev_close;
  r.volume = ins.volume;
  r.turnover = ins.turnover;
  r.turnover_rate = round_to(static_cast<double>(ins.volume) / base_units * 100, 1e-5);
  r.amplitude = round_to(amplitude, 1e-3);
  r.suspension = false;
  r.price_spread = ins.model.ticks().tick_at(ins.last);
  r.sec_status = "NORMAL";
  return r;
}

futu::OrderBookPush Broker::book_of(const Instrument& ins, const std::string& code) const {
  ensure_book(ins);
  const Stamp st = stamp(now_locked());
  futu::OrderBookPush b;
  b.code = code;
  b.svr_recv_time_bid = st.datetime_ms;
  b.svr_recv_time_ask = st.datetime_ms;
  const double step = qty_step(ins.sec);
  for (const auto& l : ins.bids) b.Bid.push_back({l.price, volume_of(l.units, step), l.orders});
  for (const auto& l : ins.asks) b.Ask.push_back({l.price, volume_of(l.units, step), l.orders});
  return b;
}

// The end of an operation that queued pushes (under mu_): its events, with the buffer their frames
// are in, are handed to take_events(), which so never waits for a market step.
struct Broker::HandOver {
  explicit HandOver(Broker& b) : broker(b) {}
  Broker& broker;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() { broker.hand_over(); }
};

// Appends a frame to the buffer the outbox's market-data events share.
template <class Write>
FrameRef Broker::add_frame(Write&& write) {
  if (!frames_) frames_ = buffers_->get();
  const std::size_t at = frames_->size();
  const std::size_t n = write(*frames_);
  return {frames_, at, n};
}

void Broker::push_quote(const Instrument& ins, const std::string& code, Targets targets,
                        const Stamp& st) {
  const FrameRef frame = add_frame([&](std::string& out) {
    return futu::opend::append_quote_push_frame(out, quote_row(ins, code, st));
  });
  Event& ev = outbox_.emplace_back();
  ev.kind = EventKind::QUOTE;
  ev.code = code;
  ev.targets = std::move(targets);
  ev.frame = frame;
}

void Broker::push_book(const Instrument& ins, const std::string& code, Targets targets,
                       const Stamp& st) {
  ensure_book(ins);
  const double step = qty_step(ins.sec);
  auto shares = [&](const std::vector<Instrument::Level>& side,
                    std::vector<futu::OrderBookPush::Level>& out) {
    out.resize(side.size());
    for (std::size_t i = 0; i < side.size(); ++i)
      out[i] = {side[i].price, volume_of(side[i].units, step), side[i].orders};
  };
  shares(ins.bids, bid_scratch_);
  shares(ins.asks, ask_scratch_);
  const FrameRef frame = add_frame([&](std::string& out) {
    return futu::opend::append_order_book_push_frame(
        out, {code, st.datetime_ms, st.datetime_ms, bid_scratch_, ask_scratch_});
  });
  Event& ev = outbox_.emplace_back();
  ev.kind = EventKind::ORDER_BOOK;
  ev.code = code;
  ev.targets = std::move(targets);
  ev.frame = frame;
}

// The bar in progress of a K-line sub-type (Qot_UpdateKL). Rare next to quotes and books: made
// through the generated message.
void Broker::push_kline(const Instrument& ins, const std::string& code, futu::SubType type,
                        int rehab, Targets targets, const Stamp& st) {
  const auto minutes = kline_minutes(type);
  if (!minutes) return;
  const BarCalendar cal(*minutes, ins.model.schedule());
  const auto au = futu::opend::au_type_from_wire(rehab);
  if (!au) return;  // a rehab type no push is made for (Qot_Sub refuses it)
  const DateTime now = market_time(ins.model.schedule(), st.now);
  const futu::ResultTable bar =
      kline_table(code, ins.model, cal, cal.current(now), 1, epoch_minute(now));
  const auto body = futu::opend::encode_kline_push(bar, type, *au, code);
  if (!body) return;
  const FrameRef frame = add_frame([&](std::string& out) {
    const std::size_t at = out.size();
    futu::opend::append_frame(out, futu::opend::to_u32(futu::opend::ProtoId::Qot_UpdateKL),
                              futu::opend::kPushSerialNo, *body);
    return out.size() - at;
  });
  Event& ev = outbox_.emplace_back();
  ev.kind = EventKind::KLINE;
  ev.code = code;
  ev.targets = std::move(targets);
  ev.frame = frame;
}

void Broker::step() {
  std::lock_guard lock(mu_);
  const HandOver handing(*this);
  // This step's frames go into a buffer back from the io thread: its lines, about as many as the
  // last step wrote, are fetched for writing while the prices move.
  if (!frames_) frames_ = buffers_->get();
  prefetch_for_write(frames_->data(), std::min(last_step_bytes_, frames_->capacity()));
  const Stamp st = stamp(now_locked());
  const std::int64_t minute = minute_of(st.now);
  const std::int64_t us_minute = minute_of(market_time(Schedule::US, st.now));
  for (auto& up : instruments_) {
    up->trading = trading(*up, st.now);
    if (up->trading) walk(*up, up->model.schedule() == Schedule::US ? us_minute : minute);
    up->resting = false;
  }
  for (Order* o : open_orders_) o->ins->resting = true;
  // The books in use (order-book subscribers, resting orders) get this step's sizes; any other
  // is materialised when it is looked at.
  for (auto& up : instruments_) {
    Instrument& ins = *up;
    bool in_use = ins.resting;
    for (const auto& f : ins.feeds) in_use = in_use || f.book_to != nullptr;
    step_book(ins, in_use);
  }
  // Resting orders that became marketable.
  std::vector<Order*> open = open_orders_;
  for (Order* o : open)
    if (o->ins->trading) match(*o, *o->ins);
  std::erase_if(open_orders_, [](const Order* o) { return is_finished(o->status); });
  for (auto& up : instruments_) {
    for (const auto& f : up->feeds) {
      if (f.quote_to) push_quote(*up, f.code, f.quote_to, st);
      if (f.book_to) push_book(*up, f.code, f.book_to, st);
      for (const auto& [key, to] : f.kline_to)
        push_kline(*up, f.code, key.first, key.second, to, st);
    }
  }
  last_step_bytes_ = frames_->size();
}

std::optional<futu::ResultTable> Broker::quote(const std::string& code) const {
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return std::nullopt;
  const Stamp st = stamp(now_locked());
  const futu::opend::QuoteView r = quote_row(*ins, code, st);
  std::vector<std::string> names;
  names.reserve(futu::kQuoteColumns.size());
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  futu::ResultTable t(std::move(names));
  t.add_row({Value(std::string(r.code)), Value(std::string(r.data_date)),
             Value(std::string(r.data_time)), Value(r.last_price), Value(r.open_price),
             Value(r.high_price), Value(r.low_price), Value(r.prev_close_price), Value(r.volume),
             Value(r.turnover), Value(r.turnover_rate), Value(r.amplitude), Value(r.suspension),
             Value(r.price_spread), Value(std::string(r.sec_status))});
  return t;
}

std::optional<futu::OrderBookPush> Broker::order_book(const std::string& code) const {
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return std::nullopt;
  return book_of(*ins, code);
}

namespace {

bool is_kline(futu::SubType t) {
  return kline_minutes(t).has_value();
}

// `to` with `id` added (or removed), as a new shared list (none when it becomes empty).
void change_targets(Targets& to, std::uint64_t id, bool add) {
  std::vector<std::uint64_t> ids = to ? *to : std::vector<std::uint64_t>{};
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (add) {
    if (at != ids.end() && *at == id) return;
    ids.insert(at, id);
  } else {
    if (at == ids.end() || *at != id) return;
    ids.erase(at);
  }
  to = ids.empty() ? nullptr : std::make_shared<const std::vector<std::uint64_t>>(std::move(ids));
}

}  // namespace

futu::RetMsg Broker::subscribe(std::uint64_t subscriber, const std::vector<std::string>& codes,
                               const std::vector<futu::SubType>& sub_types,
                               const futu::SubscribeOptions& options,
                               const std::vector<int>& kline_rehab) {
  std::lock_guard lock(mu_);
  const HandOver handing(*this);
  if (codes.empty()) return {futu::RET_ERROR, "subscribe: code_list is empty"};
  if (sub_types.empty()) return {futu::RET_ERROR, "subscribe: subtype_list is empty"};
  for (const auto& c : codes)
    if (!find(c)) return {futu::RET_ERROR, fmt::format("subscribe: unknown code {}", shown(c))};
  for (auto st : sub_types)
    if (st == futu::SubType::NONE) return {futu::RET_ERROR, "subscribe: unsupported sub-type NONE"};
  std::vector<int> rehab = kline_rehab;
  if (rehab.empty()) rehab.push_back(1);  // forward-adjusted
  for (int r : rehab)
    if (r < 0 || r > 2)
      return {futu::RET_ERROR, fmt::format("subscribe: unknown rehab type {}", r)};
  Subscriber& s = subscribers_[subscriber];
  std::set<std::pair<std::string, futu::SubType>> wanted;
  for (const auto& c : codes)
    for (auto st : sub_types) wanted.insert({c, st});
  std::size_t total = s.subs.size();
  for (const auto& w : wanted)
    if (!s.subs.contains(w)) ++total;
  if (total > static_cast<std::size_t>(cfg_.subscription_quota))
    return {
        futu::RET_ERROR,
        fmt::format("subscribe: subscription quota exceeded ({} code x sub-type pairs, quota {})",
                    total, cfg_.subscription_quota)};
  for (const auto& w : wanted) {
    Subscriber::Sub& sub = s.subs[w];
    if (!options.subscribe_push || sub.push) continue;
    sub.push = true;
    Feed& f = *feed(w.first);
    if (w.second == futu::SubType::QUOTE) {
      change_targets(f.quote_to, subscriber, true);
    } else if (w.second == futu::SubType::ORDER_BOOK) {
      change_targets(f.book_to, subscriber, true);
    } else if (is_kline(w.second)) {
      sub.rehab = rehab;
      for (int r : rehab) change_targets(f.kline_to[{w.second, r}], subscriber, true);
    }
  }
  if (options.is_first_push && options.subscribe_push) {
    const Stamp st = stamp(now_locked());
    const auto only = std::make_shared<const std::vector<std::uint64_t>>(1, subscriber);
    for (const auto& c : codes) {
      const Instrument* ins = find(c);
      for (auto st_type : sub_types) {
        if (st_type == futu::SubType::QUOTE) {
          push_quote(*ins, c, only, st);
        } else if (st_type == futu::SubType::ORDER_BOOK) {
          push_book(*ins, c, only, st);
        } else if (is_kline(st_type)) {
          for (int r : rehab) push_kline(*ins, c, st_type, r, only, st);
        }
      }
    }
  }
  return {futu::RET_OK, {}};
}

void Broker::unregister_push(std::uint64_t subscriber, const std::vector<std::string>& codes,
                             const std::vector<futu::SubType>& sub_types) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(subscriber);
  if (it == subscribers_.end()) return;
  for (const auto& c : codes)
    for (auto type : sub_types) {
      auto sub = it->second.subs.find({c, type});
      if (sub == it->second.subs.end() || !sub->second.push) continue;
      sub->second.push = false;
      Feed* f = feed(c);
      if (!f) continue;
      if (type == futu::SubType::QUOTE) {
        change_targets(f->quote_to, subscriber, false);
      } else if (type == futu::SubType::ORDER_BOOK) {
        change_targets(f->book_to, subscriber, false);
      } else {
        for (int r : sub->second.rehab) {
          auto k = f->kline_to.find({type, r});
          if (k == f->kline_to.end()) continue;
          change_targets(k->second, subscriber, false);
          if (!k->second) f->kline_to.erase(k);
        }
      }
    }
}

futu::RetMsg Broker::unsubscribe(std::uint64_t subscriber, const std::vector<std::string>& codes,
                                 const std::vector<futu::SubType>& sub_types, bool all) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(subscriber);
  std::vector<std::pair<std::string, futu::SubType>> gone;
  if (all) {
    if (it != subscribers_.end())
      for (const auto& [key, sub] : it->second.subs) gone.push_back(key);
  } else {
    if (codes.empty()) return {futu::RET_ERROR, "unsubscribe: code_list is empty"};
    if (sub_types.empty()) return {futu::RET_ERROR, "unsubscribe: subtype_list is empty"};
    for (const auto& c : codes)
      if (!find(c)) return {futu::RET_ERROR, fmt::format("unsubscribe: unknown code {}", shown(c))};
    for (const auto& c : codes)
      for (auto st : sub_types)
        if (it != subscribers_.end() && it->second.subs.contains({c, st})) gone.push_back({c, st});
  }
  for (const auto& key : gone) {
    const Subscriber::Sub sub = it->second.subs[key];
    it->second.subs.erase(key);
    Feed* f = sub.push ? feed(key.first) : nullptr;
    if (!f) continue;
    if (key.second == futu::SubType::QUOTE) {
      change_targets(f->quote_to, subscriber, false);
    } else if (key.second == futu::SubType::ORDER_BOOK) {
      change_targets(f->book_to, subscriber, false);
    } else {
      for (int r : sub.rehab) {
        auto k = f->kline_to.find({key.second, r});
        if (k == f->kline_to.end()) continue;
        change_targets(k->second, subscriber, false);
        if (!k->second) f->kline_to.erase(k);
      }
    }
  }
  return {futu::RET_OK, {}};
}

bool Broker::subscribed(std::uint64_t subscriber, const std::string& code,
                        futu::SubType type) const {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(subscriber);
  return it != subscribers_.end() && it->second.subs.contains({code, type});
}

std::optional<SecurityConfig> Broker::security(const std::string& code) const {
  const Instrument* ins = find(code);  // the universe never changes: no lock
  if (!ins) return std::nullopt;
  return ins->sec;
}

void Broker::drop_subscriber(std::uint64_t subscriber) {
  (void)unsubscribe(subscriber, {}, {}, true);
  std::lock_guard lock(mu_);
  subscribers_.erase(subscriber);
}

futu::RetTable Broker::get_cur_kline(const std::string& code, int num, futu::SubType ktype,
                                     futu::AuType autype) {
  (void)autype;  // no corporate actions: every adjustment gives the same prices
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return fail(fmt::format("get_cur_kline: unknown code {}", shown(code)));
  if (num < 1 || num > 1000)
    return fail(fmt::format("get_cur_kline: num must be between 1 and 1000, got {}", num));
  auto minutes = kline_minutes(ktype);
  if (!minutes)
    return fail(fmt::format("get_cur_kline: unsupported K-line type {}", futu::to_string(ktype)));
  const BarCalendar cal(*minutes, ins->model.schedule());
  const DateTime now = market_time(ins->model.schedule(), now_locked());
  const std::int64_t cur = cal.current(now);
  return RetTable::success(
      kline_table(code, ins->model, cal, cur - num + 1, num, epoch_minute(now)));
}

futu::RetTable Broker::get_capital_distribution(const std::string& code) {
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return fail(fmt::format("get_capital_distribution: unknown code {}", shown(code)));
  const DateTime now = now_locked();
  const std::int64_t m = minute_of(now);
  const double base = std::max(ins->turnover, ins->last * 1e4) / 8;
  auto amount = [&](std::uint64_t salt) { return money(base * (0.5 + ins->model.unit(m, salt))); };
  futu::ResultTable t({"capital_in_super", "capital_in_big", "capital_in_mid", "capital_in_small",
                       "capital_out_super", "capital_out_big", "capital_out_mid",
                       "capital_out_small", "update_time"});
  t.add_row({Value(amount(31)), Value(amount(32)), Value(amount(33)), Value(amount(34)),
             Value(amount(35)), Value(amount(36)), Value(amount(37)), Value(amount(38)),
             Value(format_datetime(now))});
  return RetTable::success(std::move(t));
}

Broker::PlannedHistoryPage Broker::plan_history_kline(std::uint64_t subscriber,
                                                      const futu::HistoryKlineArgs& args) {
  PlannedHistoryPage r;
  auto fail = [&r](std::string msg) {
    r.page.ret = futu::RET_ERROR;
    r.page.msg = "request_history_kline: " + msg;
    return std::move(r);
  };
  std::lock_guard lock(mu_);
  const Instrument* ins = find(args.code);
  if (!ins) return fail(fmt::format("unknown code {}", shown(args.code)));
  const DateTime now = now_locked();
  const bool first_page = !args.page_req_key.has_value();
  Subscriber& s = subscribers_[subscriber];
  if (first_page) {
    const auto window = std::chrono::seconds{cfg_.history_rate_window_s};
    while (!s.history_requests.empty() && s.history_requests.front() + window <= now)
      s.history_requests.pop_front();
    if (s.history_requests.size() >= static_cast<std::size_t>(cfg_.history_rate_limit)) {
      return fail(fmt::format("rate limit exceeded: at most {} history requests per {} seconds",
                              cfg_.history_rate_limit, cfg_.history_rate_window_s));
    }
  }
  r.page =
      plan_history_page(args, now, secret_, {cfg_.history_minute_years, cfg_.history_day_years},
                        ins->model.schedule());
  if (!r.page.ok()) return fail(std::move(r.page.msg));
  if (first_page) s.history_requests.push_back(now);
  r.model = &ins->model;
  return r;
}

futu::HistoryKlineRet Broker::request_history_kline(std::uint64_t subscriber,
                                                    const futu::HistoryKlineArgs& args) {
  PlannedHistoryPage p = plan_history_kline(subscriber, args);
  futu::HistoryKlineRet r;
  if (!p.page.ok()) {
    r.ret = p.page.ret;
    r.msg = std::move(p.page.msg);
    return r;
  }
  // Outside the lock: the market steps and pushes go on while the page is made.
  r.data = kline_table(args.code, *p.model, BarCalendar(p.page.minutes, p.page.schedule),
                       p.page.first, p.page.count, p.page.as_of);
  r.page_req_key = std::move(p.page.page_req_key);
  return r;
}

// ---- Trading ---------------------------------------------------------------------------------

std::vector<AccountInfo> Broker::accounts() const {
  std::vector<AccountInfo> out;
  for (const auto& [key, acc] : accounts_) {  // accounts_ never changes its keys: no lock
    if (acc->market == TradeKind::CRYPTO && acc->env == TrdEnv::SIMULATE) continue;
    out.push_back({acc->acc_id, acc->market, acc->env, acc->currency});
  }
  return out;
}

std::optional<AccountInfo> Broker::account_info(std::uint64_t acc_id) const {
  for (const auto& a : accounts())
    if (a.acc_id == acc_id) return a;
  return std::nullopt;
}

futu::RetTable Broker::unlock_trade(bool unlock, std::string_view pwd_md5) {
  std::lock_guard lock(mu_);
  if (!unlock) {
    if (unlocked_) ++state_changes_;
    unlocked_ = false;
    return RetTable::success(futu::ResultTable{});
  }
  // Constant-time comparison: the time taken does not depend on where the texts differ. Upper
  // case hex is the same digest.
  const std::string& want = password_md5_;
  unsigned char diff = want.size() == pwd_md5.size() ? 0 : 1;
  const std::size_t n = std::max(want.size(), pwd_md5.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    unsigned char b = i < pwd_md5.size() ? static_cast<unsigned char>(pwd_md5[i]) : 0;
    if (b >= 'A' && b <= 'F') b = static_cast<unsigned char>(b - 'A' + 'a');
    diff = static_cast<unsigned char>(diff | (a ^ b));
  }
  if (diff != 0) return fail("unlock_trade: unlock failed: wrong password");
  if (!unlocked_) ++state_changes_;
  unlocked_ = true;
  return RetTable::success(futu::ResultTable{});
}

futu::RetTable Broker::unlock_trade(std::string_view password) {
  return unlock_trade(true, futu::opend::md5_hex(password));
}

bool Broker::unlocked() const {
  std::lock_guard lock(mu_);
  return unlocked_;
}

// Whether one more request fits the limit at `now` (counted when it does): at most per_30s in any
// 30 seconds and per_1s in any second, the (n+1)-th more than the window after the first.
bool Broker::within_limit(std::deque<DateTime>& times, const RateLimit& limit, DateTime now,
                          std::string& why, std::string_view what) {
  using std::chrono::seconds;
  while (!times.empty() && now - times.front() > seconds(30)) times.pop_front();
  auto in_window = [&](seconds w) {
    return static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [&](DateTime t) { return now - t <= w; }));
  };
  if (limit.per_30s > 0 && in_window(seconds(30)) >= static_cast<std::size_t>(limit.per_30s)) {
    why = fmt::format("rate limit exceeded: at most {} {} per 30 seconds per account",
                      limit.per_30s, what);
    return false;
  }
  if (limit.per_1s > 0 && in_window(seconds(1)) >= static_cast<std::size_t>(limit.per_1s)) {
    why = fmt::format("rate limit exceeded: at most {} {} per second per account", limit.per_1s,
                      what);
    return false;
  }
  if (limit.per_30s > 0 || limit.per_1s > 0) times.push_back(now);
  return true;
}

futu::ResultTable Broker::order_row(const Order& o) const {
  futu::ResultTable t({"trd_side", "order_type", "order_status", "order_id", "code", "stock_name",
                       "qty", "price", "create_time", "updated_time", "dealt_qty",
                       "dealt_avg_price", "last_err_msg", "trd_env", "remark"});
  const double dealt = static_cast<double>(o.dealt) * o.step;
  const double avg = o.dealt > 0 ? o.dealt_value / dealt : 0.0;
  t.add_row({Value(futu::to_string(o.side)), Value(futu::to_string(o.type)),
             Value(futu::to_string(o.status)), Value(o.id), Value(o.ins->sec.code),
             Value(o.ins->sec.name), Value(static_cast<double>(o.units) * o.step), Value(o.price),
             Value(datetime_ms_text(o.created)), Value(datetime_ms_text(o.updated)), Value(dealt),
             Value(std::round(avg * 1e6) / 1e6), Value(""), Value(futu::to_string(o.env)),
             Value(o.remark)});
  return t;
}

void Broker::push_trade(TradeKind market, TrdEnv env, EventKind kind, futu::ResultTable table) {
  Event ev;
  ev.kind = kind;
  ev.market = market;
  ev.env = env;
  ++state_changes_;
  ev.table = std::move(table);
  outbox_.push_back(std::move(ev));
}

void Broker::push_order(const Order& o) {
  push_trade(o.market, o.env, EventKind::ORDER, order_row(o));
}

futu::ResultTable Broker::deal_row(const Fill& f) const {
  futu::ResultTable d({"code", "stock_name", "deal_id", "order_id", "qty", "price", "trd_side",
                       "create_time", "trd_env"});
  d.add_row({Value(f.ins->sec.code), Value(f.ins->sec.name), Value(f.id), Value(f.order_id),
             Value(f.qty), Value(f.price), Value(futu::to_string(f.side)),
             Value(datetime_ms_text(f.time)), Value(futu::to_string(f.env))});
  return d;
}

void Broker::push_deal(const Order& o, const std::string& deal_id, double qty, double price,
                       DateTime t) {
  auto f = std::make_unique<Fill>(
      Fill{deal_id, o.id, o.market, o.env, o.ins, o.buy, o.side, qty, price, t});
  push_trade(o.market, o.env, EventKind::DEAL, deal_row(*f));
  fills_.push_back(std::move(f));
}

void Broker::apply_fill(Order& o, Instrument& ins, double qty_units_d, double price, DateTime t) {
  const auto units = static_cast<std::int64_t>(qty_units_d);
  const double qty = static_cast<double>(units) * o.step;
  o.dealt += units;
  o.dealt_value += qty * price;
  o.updated = t;
  o.status = o.dealt >= o.units ? OrderStatus::FILLED_ALL : OrderStatus::FILLED_PART;

  Account* acc = account(o.market, o.env);
  const double mult = ins.sec.multiplier;
  Position& p = acc->positions[ins.sec.code];
  p.step = o.step;
  const std::int64_t signed_units = o.buy ? units : -units;
  double realized = 0;
  if (p.units == 0 || (p.units > 0) == (signed_units > 0)) {
    const double old = static_cast<double>(std::llabs(p.units));
    const double add = static_cast<double>(units);
    p.cost = (p.cost * old + price * add) / (old + add);
    p.units += signed_units;
  } else {
    const std::int64_t closing = std::min<std::int64_t>(std::llabs(p.units), units);
    const double closed_qty = static_cast<double>(closing) * o.step;
    realized = (price - p.cost) * closed_qty * mult * (p.units > 0 ? 1 : -1);
    p.units += signed_units;
    if (p.units != 0 && (p.units > 0) == (signed_units > 0)) p.cost = price;  // reversed
  }
  acc->realized += realized;
  if (ins.sec.kind == SecurityKind::FUTURE) {
    acc->cash += realized;
  } else {
    acc->cash += (o.buy ? -1.0 : 1.0) * qty * price * mult;
  }
  acc->cash = money(acc->cash);
  if (p.units == 0) acc->positions.erase(ins.sec.code);

  ins.volume += std::llround(qty);
  ins.turnover = money(ins.turnover + qty * price * mult);

  push_order(o);
  if (o.env == TrdEnv::REAL) {
    push_deal(o, fmt::format("{}{:011}", 7 + static_cast<int>(o.market), next_deal_++), qty, price,
              t);
  }
}

void Broker::match(Order& o, Instrument& ins) {
  if (is_finished(o.status)) return;
  auto& levels = o.buy ? ins.asks : ins.bids;
  const bool market = o.type == futu::OrderType::MARKET;
  auto marketable = [&](double px) { return market || (o.buy ? px <= o.price : px >= o.price); };
  // At most two fills per pass: the best level, then the rest at its average price.
  double first_units = 0, first_price = 0, rest_units = 0, rest_value = 0;
  std::int64_t remaining = o.units - o.dealt;
  for (std::size_t i = 0; i < levels.size() && remaining > 0; ++i) {
    auto& l = levels[i];
    if (!marketable(l.price) || l.units <= 0) {
      if (!marketable(l.price)) break;
      continue;
    }
    std::int64_t take = std::min(remaining, l.units);
    l.units -= take;
    remaining -= take;
    if (first_units == 0) {
      first_units = static_cast<double>(take);
      first_price = l.price;
    } else {
      rest_units += static_cast<double>(take);
      rest_value += static_cast<double>(take) * l.price;
    }
  }
  // A market order is never left half done: the book is deep behind its last level.
  if (market && remaining > 0) {
    double px = levels.empty() ? ins.last : levels.back().price;
    if (first_units == 0) {
      first_units = static_cast<double>(remaining);
      first_price = px;
    } else {
      rest_units += static_cast<double>(remaining);
      rest_value += static_cast<double>(remaining) * px;
    }
    remaining = 0;
  }
  if (first_units == 0) return;
  const DateTime t = now_locked();
  apply_fill(o, ins, first_units, first_price, t);
  if (rest_units > 0) {
    double avg = rest_value / rest_units;
    double px = ins.model.round_tick(avg);
    apply_fill(o, ins, rest_units, std::abs(px - avg) < 1e-9 ? px : avg, t);
  }
}

futu::RetTable Broker::place_order(TradeKind market, const futu::PlaceOrderArgs& a,
                                   const std::string& remark) {
  std::lock_guard lock(mu_);
  const HandOver handing(*this);
  const std::string where = "place_order: ";
  if (remark.size() > 64)
    return fail(where + fmt::format("remark of {} bytes is longer than 64 bytes", remark.size()));
  {
    std::string why;
    auto& times = placed_[{static_cast<int>(market), static_cast<int>(a.trd_env)}];
    if (!within_limit(times, cfg_.place_limit, now_locked(), why, "orders"))
      return fail(where + why);
  }
  Instrument* ins = find(a.code);
  if (!ins) return fail(where + fmt::format("unknown code {}", shown(a.code)));
  const SecurityConfig& sec = ins->sec;
  if (a.code != sec.code)
    return fail(where + fmt::format("{} is a main-contract code and cannot be traded; use the "
                                    "exact contract code {}",
                                    a.code, sec.code));
  if (ins->market != market)
    return fail(where + fmt::format("{} cannot be traded on a {} trade connection", sec.code,
                                    futu::to_string(market)));
  if (market == TradeKind::CRYPTO && a.trd_env == TrdEnv::SIMULATE)
    return fail(where + "crypto trading has no paper environment (SIMULATE); use REAL");
  Account* acc = account(market, a.trd_env);
  if (!acc)
    return fail(where + fmt::format("no {} account in the {} environment", futu::to_string(market),
                                    futu::to_string(a.trd_env)));
  if (a.trd_env == TrdEnv::REAL && !unlocked_)
    return fail(where + "trading is locked: call unlock_trade first");
  bool buy;
  switch (a.trd_side) {
    case futu::TrdSide::BUY:
    case futu::TrdSide::BUY_BACK:
      buy = true;
      break;
    case futu::TrdSide::SELL:
    case futu::TrdSide::SELL_SHORT:
      buy = false;
      break;
    default:
      return fail(where + fmt::format("unsupported trd_side {}", futu::to_string(a.trd_side)));
  }
  if (a.order_type != futu::OrderType::NORMAL && a.order_type != futu::OrderType::MARKET)
    return fail(where + fmt::format("unsupported order_type {}", futu::to_string(a.order_type)));
  if (!std::isfinite(a.qty) || a.qty <= 0)
    return fail(where + fmt::format("qty must be a finite number > 0, got {}", a.qty));
  const double step = qty_step(sec);
  if (a.qty / step > static_cast<double>(kMaxUnits))
    return fail(where + fmt::format("qty {} is too large", a.qty));
  const std::int64_t units = std::llround(a.qty / step);
  if (units <= 0 || std::abs(static_cast<double>(units) * step - a.qty) > step * 1e-6) {
    if (sec.kind == SecurityKind::CRYPTO)
      return fail(where +
                  fmt::format("qty {} is not a multiple of {} for {}", a.qty, step, sec.code));
    if (sec.kind == SecurityKind::FUTURE)
      return fail(where + fmt::format("qty {} is not a whole number of contracts", a.qty));
    return fail(where + fmt::format("qty {} is not a whole number of shares", a.qty));
  }
  if (sec.kind == SecurityKind::STOCK && sec.lot_size > 1 &&
      units % static_cast<std::int64_t>(sec.lot_size) != 0)
    return fail(where + fmt::format("qty {} is not a multiple of the lot size {} of {}", a.qty,
                                    static_cast<std::int64_t>(sec.lot_size), sec.code));
  const bool limit = a.order_type == futu::OrderType::NORMAL;
  // A limit price is one of the security's tick table (kept as the table's own double, so a
  // price given as 350.2 rests and shows as the ladder's 350.2); a market order's price is not
  // used, but it must still be a number.
  double price = a.price;
  if (limit) {
    if (auto why = ins->model.ticks().why_invalid(a.price))
      return fail(where + fmt::format("{} for a limit order of {}", *why, sec.code));
    price = ins->model.ticks().round(a.price);
  } else if (!std::isfinite(a.price) || a.price < 0 || a.price > kMaxPrice) {
    return fail(where + fmt::format("price must be a finite number >= 0 (it is not used by a "
                                    "market order), got {}",
                                    a.price));
  }

  const bool open = trading(*ins, now_locked());
  if (!limit && !open)
    return fail(where + fmt::format("the market of {} is closed ({} sessions); a market order "
                                    "needs an open market, a limit order rests until it opens",
                                    sec.code, to_string(ins->model.schedule())));

  // Funds and holdings.
  const double qty = static_cast<double>(units) * step;
  ensure_book(*ins);
  const auto& near_side = buy ? ins->asks : ins->bids;
  const double ref = limit ? price : (near_side.empty() ? ins->last : near_side.front().price);
  auto pos_it = acc->positions.find(sec.code);
  const std::int64_t held = pos_it == acc->positions.end() ? 0 : pos_it->second.units;
  if (sec.kind == SecurityKind::FUTURE) {
    const bool opening = held == 0 || (held > 0) == buy || units > std::llabs(held);
    const double margin = qty * ref * sec.multiplier * 0.1;
    if (opening && margin > acc->cash)
      return fail(where + fmt::format("insufficient margin: {:.2f} {} needed, {:.2f} available",
                                      margin, acc->currency, acc->cash));
  } else if (buy) {
    const double cost = qty * ref * sec.multiplier;
    if (cost > acc->cash)
      return fail(where + fmt::format("insufficient buying power: {:.2f} {} needed, {:.2f} "
                                      "available",
                                      cost, acc->currency, acc->cash));
  } else if (sec.kind == SecurityKind::CRYPTO) {
    std::int64_t selling = 0;
    for (const Order* o : open_orders_)
      if (o->ins == ins && !o->buy && o->env == a.trd_env) selling += o->units - o->dealt;
    if (units + selling > held)
      return fail(where + fmt::format("insufficient position: {} {} held, {} on sale",
                                      static_cast<double>(held) * step, sec.code,
                                      static_cast<double>(selling) * step));
  }

  auto order = std::make_unique<Order>();
  Order& o = *order;
  o.id = fmt::format("{}{:012}", 1 + static_cast<int>(market), next_order_++);
  o.market = market;
  o.env = a.trd_env;
  o.ins = ins;
  o.buy = buy;
  o.side = a.trd_side;
  o.type = a.order_type;
  o.units = units;
  o.step = step;
  o.price = price;
  o.created = o.updated = now_locked();
  o.remark = remark;
  order_seq_.push_back(&o);
  orders_[o.id] = std::move(order);

  // The answer is the order as submitted, which is also its first push.
  futu::ResultTable answer = order_row(o);
  push_trade(market, o.env, EventKind::ORDER, answer);
  if (open) match(o, *ins);
  if (!is_finished(o.status)) open_orders_.push_back(&o);
  return RetTable::success(std::move(answer));
}

futu::RetTable Broker::modify_order(TradeKind market, futu::ModifyOrderOp op,
                                    const std::string& order_id, double qty, double price,
                                    TrdEnv env) {
  (void)qty;
  (void)price;
  std::lock_guard lock(mu_);
  const HandOver handing(*this);
  const std::string where = "modify_order: ";
  {
    std::string why;
    auto& times = modified_[{static_cast<int>(market), static_cast<int>(env)}];
    if (!within_limit(times, cfg_.modify_limit, now_locked(), why, "modifications"))
      return fail(where + why);
  }
  if (op != futu::ModifyOrderOp::CANCEL)
    return fail(where + fmt::format("unsupported operation {}; only CANCEL is supported",
                                    futu::to_string(op)));
  auto it = orders_.find(order_id);
  if (it == orders_.end() || it->second->market != market || it->second->env != env)
    return fail(where + fmt::format("unknown order id {}", shown(order_id)));
  Order& o = *it->second;
  if (env == TrdEnv::REAL && !unlocked_)
    return fail(where + "trading is locked: call unlock_trade first");
  if (is_finished(o.status))
    return fail(where + fmt::format("order {} is already {} and cannot be cancelled", o.id,
                                    futu::to_string(o.status)));
  o.status = o.dealt > 0 ? OrderStatus::CANCELLED_PART : OrderStatus::CANCELLED_ALL;
  o.updated = now_locked();
  std::erase(open_orders_, &o);
  futu::ResultTable row = order_row(o);
  push_trade(market, env, EventKind::ORDER, row);
  return RetTable::success(std::move(row));
}

futu::RetTable Broker::accinfo_query(TradeKind market, TrdEnv env) {
  std::lock_guard lock(mu_);
  if (market == TradeKind::CRYPTO && env == TrdEnv::SIMULATE)
    return fail("accinfo_query: crypto trading has no paper environment (SIMULATE); use REAL");
  Account* acc = account(market, env);
  if (!acc)
    return fail(fmt::format("accinfo_query: no {} account in the {} environment",
                            futu::to_string(market), futu::to_string(env)));
  double market_val = 0, unrealized = 0, margin = 0;
  for (const auto& [code, p] : acc->positions) {
    const Instrument* ins = find(code);
    const double q = static_cast<double>(p.units) * p.step;
    const double mv = q * ins->last * ins->sec.multiplier;
    market_val += mv;
    unrealized += (ins->last - p.cost) * q * ins->sec.multiplier;
    if (ins->sec.kind == SecurityKind::FUTURE) margin += std::abs(mv) * 0.1;
    if (ins->sec.kind == SecurityKind::STOCK && q < 0) margin += std::abs(mv) * 0.3;
  }
  const bool futures = market == TradeKind::FUTURES;
  const double total = futures ? acc->cash + unrealized : acc->cash + market_val;
  const double available = (futures ? acc->cash + unrealized : acc->cash) - margin;
  const double power = std::max(0.0, available);
  futu::ResultTable t({"power", "max_power_short", "net_cash_power", "total_assets", "cash",
                       "market_val", "available_funds", "maintenance_margin", "unrealized_pl",
                       "realized_pl", "currency", "frozen_cash", "debt_cash", "avl_withdrawal_cash",
                       "initial_margin"});
  const bool paper = env == TrdEnv::SIMULATE;
  t.add_row({Value(money(power)), paper ? Value("N/A") : Value(money(power)),
             paper ? Value("N/A") : Value(money(acc->cash)), Value(money(total)),
             Value(money(acc->cash)), Value(money(market_val)), Value(money(available)),
             Value(money(margin)), Value(money(unrealized)), Value(money(acc->realized)),
             Value(acc->currency), Value(0.0), Value(money(std::max(0.0, -acc->cash))),
             Value(money(std::max(0.0, available))), Value(money(margin))});
  return RetTable::success(std::move(t));
}

futu::RetTable Broker::position_list_query(TradeKind market, TrdEnv env) {
  std::lock_guard lock(mu_);
  if (market == TradeKind::CRYPTO && env == TrdEnv::SIMULATE)
    return fail(
        "position_list_query: crypto trading has no paper environment (SIMULATE); use REAL");
  Account* acc = account(market, env);
  if (!acc)
    return fail(fmt::format("position_list_query: no {} account in the {} environment",
                            futu::to_string(market), futu::to_string(env)));
  futu::ResultTable t({"code", "stock_name", "position_side", "qty", "can_sell_qty", "cost_price",
                       "nominal_price", "market_val", "pl_val", "trd_env"});
  for (const auto& [code, p] : acc->positions) {
    const Instrument* ins = find(code);
    const double q = static_cast<double>(p.units) * p.step;
    const double mult = ins->sec.multiplier;
    double held = std::abs(q);
    double on_sale = 0;
    for (const Order* o : open_orders_)
      if (o->ins == ins && o->env == env && o->buy == (q < 0))
        on_sale += static_cast<double>(o->units - o->dealt) * o->step;
    t.add_row({Value(code), Value(ins->sec.name), Value(q > 0 ? "LONG" : "SHORT"), Value(held),
               Value(std::max(0.0, held - on_sale)), Value(std::round(p.cost * 1e6) / 1e6),
               Value(ins->last), Value(money(q * ins->last * mult)),
               Value(money((ins->last - p.cost) * q * mult)), Value(futu::to_string(env))});
  }
  return RetTable::success(std::move(t));
}

futu::RetTable Broker::order_list_query(TradeKind market, TrdEnv env) {
  std::lock_guard lock(mu_);
  std::vector<futu::ResultTable> rows;
  for (const Order* o : order_seq_)
    if (o->market == market && o->env == env) rows.push_back(order_row(*o));
  if (rows.empty())
    return RetTable::success(
        futu::ResultTable({"trd_side", "order_type", "order_status", "order_id", "code",
                           "stock_name", "qty", "price", "create_time", "updated_time", "dealt_qty",
                           "dealt_avg_price", "last_err_msg", "trd_env", "remark"}));
  return RetTable::success(futu::ResultTable::concat(std::move(rows)));
}

futu::RetTable Broker::deal_list_query(TradeKind market, TrdEnv env) {
  std::lock_guard lock(mu_);
  std::vector<futu::ResultTable> rows;
  for (const auto& f : fills_)
    if (f->market == market && f->env == env) rows.push_back(deal_row(*f));
  if (rows.empty())
    return RetTable::success(futu::ResultTable({"code", "stock_name", "deal_id", "order_id", "qty",
                                                "price", "trd_side", "create_time", "trd_env"}));
  return RetTable::success(futu::ResultTable::concat(std::move(rows)));
}

// ---- Pushes ----------------------------------------------------------------------------------

void Broker::hand_over() {
  frames_.reset();  // the events own their frames; the next operation writes into a new buffer
  if (outbox_.empty()) return;
  std::lock_guard lock(ready_mu_);
  const std::size_t handed = outbox_.size();
  if (ready_.empty()) {
    ready_.swap(outbox_);
  } else {
    ready_.insert(ready_.end(), std::make_move_iterator(outbox_.begin()),
                  std::make_move_iterator(outbox_.end()));
    outbox_.clear();
  }
  // The next operation's pushes (as many again, when it is the next market step) are moved in
  // behind these, into room the io thread made (take_events()): fetched for writing now, while
  // that operation works.
  const std::size_t room = std::min(handed, ready_.capacity() - ready_.size());
  prefetch_for_write(ready_.data() + ready_.size(), room * sizeof(Event));
}

std::vector<Event> Broker::take_events() {
  std::lock_guard lock(ready_mu_);
  std::vector<Event> out;
  out.swap(ready_);
  ready_.reserve(out.size());
  return out;
}

std::uint64_t Broker::state_changes() const {
  std::lock_guard lock(mu_);
  return state_changes_;
}

// ---- State across restarts ------------------------------------------------------------------

namespace {

// A failure to load, naming the file and what is wrong.
[[noreturn]] void refuse(const std::string& source, const std::string& why) {
  throw ConfigError(
      fmt::format("state file {}: {}; refusing to start with it (move it away to "
                  "start afresh)",
                  source, why));
}

template <class E>
E name_or_refuse(const std::string& source, std::string_view what, const std::string& text) {
  auto v = futu::from_name<E>(text);
  if (!v) refuse(source, fmt::format("{}: unknown name '{}'", what, shown(text)));
  return *v;
}

bool finite(double v) {
  return std::isfinite(v);
}

// The side of a stored order or fill: its name, or (files written before sides were kept) BUY or
// SELL by its direction; a side against the direction is refused.
futu::TrdSide side_or_refuse(const std::string& source, std::string_view what,
                             const std::string& id, const std::string& name, bool buy) {
  if (name.empty()) return buy ? futu::TrdSide::BUY : futu::TrdSide::SELL;
  const auto side = name_or_refuse<futu::TrdSide>(source, fmt::format("{} side", what), name);
  const bool buys = side == futu::TrdSide::BUY || side == futu::TrdSide::BUY_BACK;
  if (side == futu::TrdSide::NONE || buys != buy)
    refuse(source, fmt::format("{} {}: side {} does not match its direction ({})", what, shown(id),
                               shown(name), buy ? "buy" : "sell"));
  return side;
}

// The serial number in `id` when it is an ID the broker makes for `market` ("<first digit +
// market><number, at least `width` digits>"): an order or fill of the file with that number at or
// past the next one to be given would share its ID with a new one.
std::optional<std::uint64_t> made_serial(const std::string& id, int first_digit, TradeKind market,
                                         int width) {
  const char lead = static_cast<char>('0' + first_digit + static_cast<int>(market));
  if (id.size() < static_cast<std::size_t>(width) + 1 || id[0] != lead) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = id.data() + id.size();
  const auto [p, ec] = std::from_chars(id.data() + 1, end, n);
  if (ec != std::errc{} || p != end || fmt::format("{}{:0{}}", lead, n, width) != id)
    return std::nullopt;
  return n;
}

constexpr TradeKind kTradeKinds[] = {TradeKind::SECURITIES, TradeKind::FUTURES, TradeKind::CRYPTO};
// Beyond any number of orders or fills a daemon gives (and far from the counters' wrap-around).
constexpr std::uint64_t kMaxSerial = std::uint64_t{1} << 60;

}  // namespace

std::string Broker::save_state() const {
  std::lock_guard lock(mu_);
  state::SimState st;
  st.set_next_order(next_order_);
  st.set_next_deal(next_deal_);
  st.set_unlocked(unlocked_);
  for (const auto& [key, acc] : accounts_) {
    auto* a = st.add_accounts();
    a->set_market(std::string(futu::to_string(acc->market)));
    a->set_env(std::string(futu::to_string(acc->env)));
    a->set_cash(acc->cash);
    a->set_realized(acc->realized);
    for (const auto& [code, p] : acc->positions) {
      auto* w = a->add_positions();
      w->set_code(code);
      w->set_units(p.units);
      w->set_cost(p.cost);
      w->set_step(p.step);
    }
  }
  for (const Order* o : order_seq_) {
    auto* w = st.add_orders();
    w->set_id(o->id);
    w->set_market(std::string(futu::to_string(o->market)));
    w->set_env(std::string(futu::to_string(o->env)));
    w->set_code(o->ins->sec.code);
    w->set_buy(o->buy);
    w->set_side(std::string(futu::to_string(o->side)));
    w->set_order_type(std::string(futu::to_string(o->type)));
    w->set_units(o->units);
    w->set_step(o->step);
    w->set_price(o->price);
    w->set_created_us(o->created.time_since_epoch().count());
    w->set_updated_us(o->updated.time_since_epoch().count());
    w->set_dealt(o->dealt);
    w->set_dealt_value(o->dealt_value);
    w->set_status(std::string(futu::to_string(o->status)));
    w->set_remark(o->remark);
  }
  for (const auto& f : fills_) {
    auto* w = st.add_fills();
    w->set_id(f->id);
    w->set_order_id(f->order_id);
    w->set_market(std::string(futu::to_string(f->market)));
    w->set_env(std::string(futu::to_string(f->env)));
    w->set_code(f->ins->sec.code);
    w->set_buy(f->buy);
    w->set_side(std::string(futu::to_string(f->side)));
    w->set_qty(f->qty);
    w->set_price(f->price);
    w->set_time_us(f->time.time_since_epoch().count());
  }
  return state_file::wrap(st.SerializeAsString());
}

void Broker::load_state(std::string_view bytes, const std::string& source) {
  std::string why;
  auto payload = state_file::unwrap(bytes, why);
  if (!payload) refuse(source, why);
  state::SimState st;
  if (!st.ParseFromArray(payload->data(), static_cast<int>(payload->size())))
    refuse(source, "corrupt: the state does not parse");

  if (st.next_order() > kMaxSerial || st.next_deal() > kMaxSerial)
    refuse(source, fmt::format("the next order number {} or deal number {} is beyond any the "
                               "daemon gives",
                               st.next_order(), st.next_deal()));
  const std::uint64_t next_order = std::max<std::uint64_t>(st.next_order(), 1);
  const std::uint64_t next_deal = std::max<std::uint64_t>(st.next_deal(), 1);

  std::lock_guard lock(mu_);
  // Everything is built aside first: a refused file leaves the state as it was.
  std::map<std::pair<int, int>, std::unique_ptr<Account>> accounts;
  for (const auto& [key, acc] : accounts_) {
    auto copy = std::make_unique<Account>(*acc);
    copy->positions.clear();
    accounts[key] = std::move(copy);
  }
  std::set<std::pair<int, int>> loaded;
  for (const auto& a : st.accounts()) {
    const auto market = name_or_refuse<TradeKind>(source, "account market", a.market());
    const auto env = name_or_refuse<TrdEnv>(source, "account environment", a.env());
    auto it = accounts.find({static_cast<int>(market), static_cast<int>(env)});
    if (it == accounts.end())
      refuse(source, fmt::format("the configuration has no {} account", futu::to_string(market)));
    if (!loaded.insert(it->first).second)
      refuse(source, fmt::format("the {} {} account is in the file twice", futu::to_string(market),
                                 futu::to_string(env)));
    if (!finite(a.cash()) || !finite(a.realized()))
      refuse(source, fmt::format("the {} {} account's cash is not a finite number",
                                 futu::to_string(market), futu::to_string(env)));
    Account& acc = *it->second;
    acc.cash = a.cash();
    acc.realized = a.realized();
    for (const auto& p : a.positions()) {
      const Instrument* ins = find(p.code());
      if (!ins || ins->sec.code != p.code() || ins->market != market)
        refuse(source, fmt::format("a {} position in {}, which the configuration does not trade "
                                   "there",
                                   futu::to_string(market), shown(p.code())));
      if (!finite(p.cost()) || !(p.step() > 0) || !finite(p.step()) || p.units() == 0 ||
          p.units() > kMaxUnits || p.units() < -kMaxUnits)
        refuse(source, fmt::format("the position in {} holds invalid numbers", p.code()));
      if (acc.positions.contains(p.code()))
        refuse(source, fmt::format("the {} {} account holds {} twice", futu::to_string(market),
                                   futu::to_string(env), shown(p.code())));
      acc.positions[p.code()] = Position{p.units(), p.cost(), p.step()};
    }
  }
  std::unordered_map<std::string, std::unique_ptr<Order>> orders;
  std::vector<Order*> open, seq;
  for (const auto& w : st.orders()) {
    auto o = std::make_unique<Order>();
    o->id = w.id();
    if (o->id.empty() || orders.contains(o->id))
      refuse(source, fmt::format("order id '{}' is empty or repeated", shown(o->id)));
    for (TradeKind m : kTradeKinds)
      if (auto n = made_serial(o->id, 1, m, 12); n && *n >= next_order)
        refuse(source, fmt::format("order {} is numbered at or past the next order number {}: a "
                                   "new order would take its ID",
                                   shown(o->id), next_order));
    o->market = name_or_refuse<TradeKind>(source, "order market", w.market());
    o->env = name_or_refuse<TrdEnv>(source, "order environment", w.env());
    Instrument* ins = find(w.code());
    if (!ins || ins->sec.code != w.code() || ins->market != o->market)
      refuse(source, fmt::format("order {} is in {}, which the configuration does not trade on "
                                 "that market",
                                 shown(o->id), shown(w.code())));
    o->ins = ins;
    o->buy = w.buy();
    o->side = side_or_refuse(source, "order", o->id, w.side(), o->buy);
    o->type = name_or_refuse<futu::OrderType>(source, "order type", w.order_type());
    o->units = w.units();
    o->step = w.step();
    o->price = w.price();
    o->created = DateTime(std::chrono::microseconds(w.created_us()));
    o->updated = DateTime(std::chrono::microseconds(w.updated_us()));
    o->dealt = w.dealt();
    o->dealt_value = w.dealt_value();
    o->status = name_or_refuse<OrderStatus>(source, "order status", w.status());
    o->remark = w.remark();
    if (o->remark.size() > 64)
      refuse(source, fmt::format("order {}: its remark is longer than 64 bytes", shown(o->id)));
    if (o->units <= 0 || o->units > kMaxUnits || o->dealt < 0 || o->dealt > o->units ||
        !(o->step > 0) || !finite(o->step) || !finite(o->price) || !finite(o->dealt_value))
      refuse(source, fmt::format("order {} holds invalid numbers", shown(o->id)));
    if (!is_finished(o->status)) open.push_back(o.get());
    seq.push_back(o.get());
    orders[o->id] = std::move(o);
  }
  std::vector<std::unique_ptr<Fill>> fills;
  std::set<std::string> fill_ids;
  for (const auto& w : st.fills()) {
    auto f = std::make_unique<Fill>();
    f->id = w.id();
    f->order_id = w.order_id();
    f->market = name_or_refuse<TradeKind>(source, "fill market", w.market());
    f->env = name_or_refuse<TrdEnv>(source, "fill environment", w.env());
    const Instrument* ins = find(w.code());
    if (f->id.empty() || !ins || ins->sec.code != w.code() || ins->market != f->market)
      refuse(source, fmt::format("fill '{}' is in {}, which the configuration does not trade on "
                                 "that market",
                                 shown(f->id), shown(w.code())));
    f->ins = ins;
    f->buy = w.buy();
    f->side = side_or_refuse(source, "fill", f->id, w.side(), f->buy);
    f->qty = w.qty();
    f->price = w.price();
    f->time = DateTime(std::chrono::microseconds(w.time_us()));
    if (!finite(f->qty) || !(f->qty > 0) || !finite(f->price))
      refuse(source, fmt::format("fill {} holds invalid numbers", shown(f->id)));
    if (!fill_ids.insert(f->id).second)
      refuse(source, fmt::format("fill id '{}' is repeated", shown(f->id)));
    for (TradeKind m : kTradeKinds)
      if (auto n = made_serial(f->id, 7, m, 11); n && *n >= next_deal)
        refuse(source, fmt::format("fill {} is numbered at or past the next deal number {}: a "
                                   "new fill would take its ID",
                                   shown(f->id), next_deal));
    fills.push_back(std::move(f));
  }

  accounts_ = std::move(accounts);
  orders_ = std::move(orders);
  open_orders_ = std::move(open);
  order_seq_ = std::move(seq);
  fills_ = std::move(fills);
  unlocked_ = st.unlocked();
  next_order_ = next_order;
  next_deal_ = next_deal;
  ++state_changes_;
}

}  // namespace opend_sim
