// The broker's order life cycle: placement (checks, rate limits, funds and holdings), cancellation,
// and matching against the book, at placement and at every market step.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "broker_impl.hpp"
#include "opend_sim/broker.hpp"

namespace opend_sim {

using namespace broker_impl;

// Decides whether one more call fits an account's limits. The deque holds the times of accepted
// calls, oldest first, and is trimmed to the last 30 seconds, which also covers the one-second
// window. On refusal `why` gets the text and nothing is recorded, so repeated refused calls do not
// prolong the wait.
bool Broker::within_limit(std::deque<DateTime>& times, const RateLimit& limit, DateTime now,
                          std::string& why, std::string_view what) {
  using std::chrono::seconds;
  while (!times.empty() && now - times.front() > seconds(30)) times.pop_front();
  auto in_window = [&](seconds w) {
    return static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [&](DateTime t) { return now - t <= w; }));
  };
  // A limit of zero or less switches its window off. With a limit of 15, fourteen recorded calls
  // let the next one through and fifteen refuse it; a call exactly 30 seconds old still counts.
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
  // Recorded after both windows have passed, so one refusal never uses up the other window. With
  // both limits off nothing is stored and the deque does not grow.
  if (limit.per_30s > 0 || limit.per_1s > 0) times.push_back(now);
  return true;
}

// Books one fill of `o` and announces it. The quantity arrives as a whole number of steps held in
// a double: 150 units at a step of 0.001 are a quantity of 0.15.
void Broker::apply_fill(Order& o, Instrument& ins, double qty_units_d, double price, DateTime t) {
  const auto units = static_cast<std::int64_t>(qty_units_d);
  const double qty = static_cast<double>(units) * o.step;
  o.dealt += units;
  o.dealt_value += qty * price;
  o.updated = t;
  // Completion is judged on integer units, so rounding in the quantities cannot leave a full order
  // looking partial. An order of 500 units with 200 dealt is FILLED_PART, and a further fill of
  // 300 makes it FILLED_ALL.
  o.status = o.dealt >= o.units ? OrderStatus::FILLED_ALL : OrderStatus::FILLED_PART;

  settle(o, ins, units, price);

  ins.volume += std::llround(qty);
  ins.turnover = money(ins.turnover + qty * price * ins.sec.multiplier);

  // Pushed after the dealt totals and the status have changed, so that the pushed order includes
  // this fill.
  push_order(o);
  // Paper orders get the order push but no deal. The deal ID is 7 plus the market's number, then
  // the serial padded to eleven digits; load_state recognises IDs by the same digit and width, so
  // the two must change together.
  if (o.env == TrdEnv::REAL) {
    push_deal(o, fmt::format("{}{:011}", 7 + static_cast<int>(o.market), next_deal_++), qty, price,
              t);
  }
}

// Fills as much of `o` as the opposite side of the book allows, taking the units out of the levels
// so that a later order sees what is left. It does not touch open_orders_: place_order adds the
// order afterwards if it is still unfinished.
void Broker::match(Order& o, Instrument& ins, DateTime t) {
  if (is_finished(o.status)) return;
  auto& levels = o.buy ? ins.asks : ins.bids;
  const bool market = o.type == futu::OrderType::MARKET;
  auto marketable = [&](double px) { return market || (o.buy ? px <= o.price : px >= o.price); };
  // At most two fills per pass: the best level, then the rest at its average price.
  double first_units = 0, first_price = 0, rest_units = 0, rest_value = 0;
  std::int64_t remaining = o.units - o.dealt;
  for (std::size_t i = 0; i < levels.size() && remaining > 0; ++i) {
    auto& l = levels[i];
    // The levels run from best to worst, so the first price outside the limit ends the search,
    // while an empty level at an acceptable price is just stepped over.
    if (!marketable(l.price) || l.units <= 0) {
      if (!marketable(l.price)) break;
      continue;
    }
    std::int64_t take = std::min(remaining, l.units);
    l.units -= take;
    remaining -= take;
    // A buy of 500 against asks of 200 at 10.00, 200 at 10.02 and 100 at 10.04 gives a first fill
    // of 200 at 10.00. The other 300 gather a value of 3008, an average of about 10.0267.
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
    // What the levels could not supply goes at the worst level's price, or at the last price when
    // that side has no levels. It becomes the first fill if nothing was taken before.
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
  // Nothing was marketable: the order stays as it is, without a push, and can be matched again
  // later.
  if (first_units == 0) return;
  apply_fill(o, ins, first_units, first_price, t);
  if (rest_units > 0) {
    double avg = rest_value / rest_units;
    // Rounding to the tick only cleans floating-point noise off an average that is already a tick
    // price. A true in-between average such as 10.0267 is kept, since moving it to a tick would
    // change the money exchanged.
    double px = ins.model.round_tick(avg);
    apply_fill(o, ins, rest_units, std::abs(px - avg) < 1e-9 ? px : avg, t);
  }
}

// Checks a request and, if it passes, creates, announces and matches the order under a single
// lock. No order exists and no order number is used until the last check has passed.
futu::RetTable Broker::place_order(TradeKind market, const futu::PlaceOrderArgs& a,
                                   const std::string& remark) {
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  // Declared after the lock, so it is destroyed first, while mu_ is still held.
  const HandOver handing(*this);
  const std::string where = "place_order: ";
  if (remark.size() > 64)
    return fail(where + fmt::format("remark of {} bytes is longer than 64 bytes", remark.size()));
  {
    std::string why;
    // Each pair of market and environment has its own window. A request that gets past this check
    // counts against it even if a later check refuses it; one refused for its remark does not.
    auto& times = placed_[{static_cast<int>(market), static_cast<int>(a.trd_env)}];
    if (!within_limit(times, cfg_.place_limit, now, why, "orders")) return fail(where + why);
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
  // Tested before the rounding below, because llround has no usable result for a value outside its
  // integer type.
  if (a.qty / step > static_cast<double>(kMaxUnits))
    return fail(where + fmt::format("qty {} is too large", a.qty));
  const std::int64_t units = std::llround(a.qty / step);
  // The tolerance admits the binary error of decimal quantities but no real fraction. At a step of
  // 0.001, 0.15 becomes 150 units and passes; 0.1503 also rounds to 150 but is off by 0.0003 and
  // is refused. A quantity under half a step rounds to zero units and is refused too.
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

  const bool open = trading(*ins, now);
  if (!limit && !open)
    return fail(where + fmt::format("the market of {} is closed ({} sessions); a market order "
                                    "needs an open market, a limit order rests until it opens",
                                    sec.code, to_string(ins->model.schedule())));

  // Funds and holdings.
  const double qty = static_cast<double>(units) * step;
  // Must come before the best opposite price is read, as a market order is valued at it.
  ensure_book(*ins);
  const auto& near_side = buy ? ins->asks : ins->bids;
  const double ref = limit ? price : (near_side.empty() ? ins->last : near_side.front().price);
  auto pos_it = acc->positions.find(sec.code);
  const std::int64_t held = pos_it == acc->positions.end() ? 0 : pos_it->second.units;
  if (sec.kind == SecurityKind::FUTURE) {
    // Margin is asked for when the order opens, adds to or reverses a position. Holding 3
    // contracts, selling 2 only reduces and needs none; selling 5 passes through zero, and the
    // margin is then taken on all 5. Two contracts at 20000 with a multiplier of 50 need 200000.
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
    // Units already on sale in this environment are still part of the holding, so they are added
    // to the new order. With 100 held and 60 on sale, selling 50 more makes 110 and is refused.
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
  // The ID is 1 plus the market's number, then the serial padded to twelve digits, the form
  // load_state tests against the next order number.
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
  o.created = o.updated = now;
  o.remark = remark;
  // orders_ owns the order; order_seq_ and open_orders_ hold plain pointers to it. Moving the
  // unique_ptr leaves the object where it is, so `o` stays valid below.
  order_seq_.push_back(&o);
  orders_[o.id] = std::move(order);

  // The answer is the order as submitted, which is also its first push.
  futu::ResultTable answer = order_row(o);
  // Sent before matching, so a client sees the order as submitted before any push about its fills.
  // A limit order placed while the market is closed skips matching and rests.
  push_trade(market, o.env, EventKind::ORDER, answer);
  if (open) match(o, *ins, now);
  if (!is_finished(o.status)) open_orders_.push_back(&o);
  return RetTable::success(std::move(answer));
}

// Cancels an unfinished order; the new quantity and price are ignored. An unsupported operation or
// an unknown ID still counts against the modification limit, which is checked first.
futu::RetTable Broker::modify_order(TradeKind market, futu::ModifyOrderOp op,
                                    const std::string& order_id, double qty, double price,
                                    TrdEnv env) {
  (void)qty;
  (void)price;
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  const HandOver handing(*this);
  const std::string where = "modify_order: ";
  {
    std::string why;
    auto& times = modified_[{static_cast<int>(market), static_cast<int>(env)}];
    if (!within_limit(times, cfg_.modify_limit, now, why, "modifications"))
      return fail(where + why);
  }
  if (op != futu::ModifyOrderOp::CANCEL)
    return fail(where + fmt::format("unsupported operation {}; only CANCEL is supported",
                                    futu::to_string(op)));
  auto it = orders_.find(order_id);
  // An order of another market or environment gets the same answer as an ID that does not exist.
  if (it == orders_.end() || it->second->market != market || it->second->env != env)
    return fail(where + fmt::format("unknown order id {}", shown(order_id)));
  Order& o = *it->second;
  if (env == TrdEnv::REAL && !unlocked_)
    return fail(where + "trading is locked: call unlock_trade first");
  if (is_finished(o.status))
    return fail(where + fmt::format("order {} is already {} and cannot be cancelled", o.id,
                                    futu::to_string(o.status)));
  // Fills already made stand: 200 dealt of 500 ends as CANCELLED_PART. The order leaves the open
  // list but stays in orders_ and order_seq_, so it is still saved.
  o.status = o.dealt > 0 ? OrderStatus::CANCELLED_PART : OrderStatus::CANCELLED_ALL;
  o.updated = now;
  std::erase(open_orders_, &o);
  futu::ResultTable row = order_row(o);
  push_trade(market, env, EventKind::ORDER, row);
  return RetTable::success(std::move(row));
}

}  // namespace opend_sim
