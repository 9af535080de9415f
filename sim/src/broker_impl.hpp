// The broker's private parts, shared by the files it is written in (one concern each):
//   broker.cpp                construction, lookups, the hand-over of pushes
//   broker_market.cpp         prices, market steps, quotes, books, K-line and capital requests
//   broker_subscribers.cpp    subscriptions, the pushes they register, history request planning
//   broker_matching.cpp       placement, cancellation, matching against the book
//   broker_accounts.cpp       accounts: unlock, cash, positions and what a fill does to them
//   broker_journal.cpp        the order and fill lists (their rows, the trade pushes)
//   broker_state.cpp          the state file's contents (save and load)
// Everything here is used under the broker's mutex unless it says otherwise.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opend_sim/broker.hpp"
#include "twister.hpp"

namespace opend_sim {

namespace broker_impl {

// The broker's files take these with `using namespace broker_impl`.
using futu::OrderStatus;
using futu::RetTable;
using futu::TradeKind;
using futu::TrdEnv;
using futu::Value;

inline constexpr std::int64_t kMaxUnits = 1'000'000'000'000LL;  // a sane upper bound on order sizes
inline constexpr double kMaxPrice = 1e12;

// Text of a peer-supplied value for a message, cut to a sane length.
inline std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : s.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > kMax) out += "...";
  return out;
}

inline futu::TradeKind market_of(SecurityKind k) {
  switch (k) {
    case SecurityKind::STOCK:
      return futu::TradeKind::SECURITIES;
    case SecurityKind::FUTURE:
      return futu::TradeKind::FUTURES;
    case SecurityKind::CRYPTO:
      return futu::TradeKind::CRYPTO;
  }
  return futu::TradeKind::SECURITIES;
}

// Quantity step of a security's orders and positions.
inline double qty_step(const SecurityConfig& s) {
  return s.kind == SecurityKind::CRYPTO ? s.lot_size : 1.0;
}

inline bool is_finished(futu::OrderStatus s) {
  switch (s) {
    case futu::OrderStatus::FILLED_ALL:
    case futu::OrderStatus::CANCELLED_ALL:
    case futu::OrderStatus::CANCELLED_PART:
    case futu::OrderStatus::SUBMIT_FAILED:
    case futu::OrderStatus::FAILED:
    case futu::OrderStatus::DELETED:
    case futu::OrderStatus::FILL_CANCELLED:
      return true;
    default:
      return false;
  }
}

inline double round_to(double v, double unit) {
  return std::round(v / unit) * unit;
}
inline double money(double v) {
  return std::round(v * 100) / 100;
}

inline std::int64_t minute_of(DateTime t) {
  return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}

inline futu::RetTable fail(std::string msg) {
  return futu::RetTable::failure(std::move(msg));
}

// Fetches the cache lines of [p, p + n) for writing ahead of the writes to them. Memory the io
// thread has read since it was last written (frames it sent, events it took) is in that core's
// cache: written without this, every line would stall the market step for a transfer between
// cores; fetched first, the transfers overlap the work before the writes. (On x86 PREFETCHW:
// __builtin_prefetch asks for a write only when the compiler is told the processor has that
// instruction, and otherwise fetches the line shared, which the write still has to upgrade.)
inline void prefetch_for_write(const void* p, std::size_t n) noexcept {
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

}  // namespace broker_impl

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
  futu::TradeKind market;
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
  // The K-line push frames made last, one per code, sub-type and rehab type pushed. A bar is a
  // function of the price model, its index and the minute it is cut at (when still running): a
  // push of the same bar at the same cut has the same bytes, so they are made once and copied
  // until the bar or its cut moves on (every step of a minute pushes the same bar).
  struct KlineFrame {
    std::string code;
    futu::SubType type;
    int rehab;
    std::int64_t index, cut;
    std::string frame;
  };
  std::vector<KlineFrame> kline_frames;

  Instrument(const SecurityConfig& s, std::uint64_t seed)
      : sec(s),
        model(s, seed),
        market(broker_impl::market_of(s.kind)),
        rng(mix64(seed ^ hash_text(s.code))),
        book_rng(mix64(seed ^ hash_text(s.code, 0xb00cULL))) {}
};

struct Broker::Order {
  std::string id;
  futu::TradeKind market;
  futu::TrdEnv env;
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
  futu::OrderStatus status = futu::OrderStatus::SUBMITTED;
  std::string remark;
};

struct Broker::Fill {
  std::string id;
  std::string order_id;
  futu::TradeKind market;
  futu::TrdEnv env;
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
  futu::TradeKind market;
  futu::TrdEnv env;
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

// The time of a step (or a snapshot) and its texts, made once for all its pushes.
struct Broker::Stamp {
  DateTime now;
  std::string date, time, datetime_ms;
};

// The end of an operation that queued pushes (under mu_): its events, with the buffer their frames
// are in, are handed to take_events(), which so never waits for a market step.
struct Broker::HandOver {
  explicit HandOver(Broker& b) : broker(b) {}
  Broker& broker;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() { broker.hand_over(); }
};

}  // namespace opend_sim
