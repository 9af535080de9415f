// The broker's accounts: one per market and trading environment, the daemon-wide unlock, and the
// cash and positions that fills change, as the account and position queries show them.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "broker_impl.hpp"
#include "futu/opend/frame.hpp"
#include "opend_sim/broker.hpp"

namespace opend_sim {

using namespace broker_impl;

// Lists and finds accounts, guards trading with one unlock flag for all of them, and keeps the
// money side of fills. settle() books a fill into the account of the order's market and
// environment, changing its position, realised profit and cash; the two queries then value those
// positions at the instruments' last prices under mu_ and store nothing back. The constructor also
// makes a paper crypto account, which the lists and queries here hide or refuse.
std::vector<AccountInfo> Broker::accounts() const {
  std::vector<AccountInfo> out;
  for (const auto& [key, acc] : accounts_) {  // accounts_ never changes its keys: no lock
    if (acc->market == TradeKind::CRYPTO && acc->env == TrdEnv::SIMULATE) continue;
    out.push_back({acc->acc_id, acc->market, acc->env, acc->currency});
  }
  return out;
}

// Asked by every trade request: a walk of the few accounts, with no list made first.
std::optional<AccountInfo> Broker::account_info(std::uint64_t acc_id) const {
  for (const auto& [key, acc] : accounts_) {  // accounts_ never changes its keys: no lock
    if (acc->acc_id != acc_id) continue;
    // The same filter as in accounts(), so an id that is not listed is not found by asking for it
    // either.
    if (acc->market == TradeKind::CRYPTO && acc->env == TrdEnv::SIMULATE) continue;
    return AccountInfo{acc->acc_id, acc->market, acc->env, acc->currency};
  }
  return std::nullopt;
}

futu::RetTable Broker::unlock_trade(bool unlock, std::string_view pwd_md5) {
  std::lock_guard lock(mu_);
  if (!unlock) {
    // Counted only when the flag really changes; locking twice adds one change at most. Locking
    // needs no password.
    if (unlocked_) ++state_changes_;
    unlocked_ = false;
    return RetTable::success(futu::ResultTable{});
  }
  // Constant-time comparison: the time taken does not depend on where the texts differ. Upper
  // case hex is the same digest.
  const std::string& want = password_md5_;
  // A difference in length already fails the check; the loop still runs over the longer text, with
  // zeros standing in past the end of the shorter.
  unsigned char diff = want.size() == pwd_md5.size() ? 0 : 1;
  const std::size_t n = std::max(want.size(), pwd_md5.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    unsigned char b = i < pwd_md5.size() ? static_cast<unsigned char>(pwd_md5[i]) : 0;
    // Only the given text is folded to lower case, which relies on md5_hex() writing lower case
    // digits.
    if (b >= 'A' && b <= 'F') b = static_cast<unsigned char>(b - 'A' + 'a');
    // Differences are gathered with OR, so a later matching byte cannot cancel an earlier
    // mismatch.
    diff = static_cast<unsigned char>(diff | (a ^ b));
  }
  // A wrong password leaves the flag as it was: trading that is already unlocked stays unlocked.
  if (diff != 0) return fail("unlock_trade: unlock failed: wrong password");
  if (!unlocked_) ++state_changes_;
  unlocked_ = true;
  return RetTable::success(futu::ResultTable{});
}

futu::RetTable Broker::unlock_trade(std::string_view password) {
  // The other overload takes mu_, so this one must be called without it.
  return unlock_trade(true, futu::opend::md5_hex(password));
}

bool Broker::unlocked() const {
  std::lock_guard lock(mu_);
  return unlocked_;
}

// Whether one more request fits the limit at `now` (counted when it does): at most per_30s in any
// What a fill of `units` (in the order's steps) at `price` does to the order's account: the
// position grows, shrinks or reverses (its average cost follows), the cash pays for it (a future
// only settles its realised profit).
void Broker::settle(const Order& o, const Instrument& ins, std::int64_t units, double price) {
  const double qty = static_cast<double>(units) * o.step;
  Account* acc = account(o.market, o.env);
  const double mult = ins.sec.multiplier;
  // The first fill of a code creates a flat position here, which the opening branch below then
  // fills.
  Position& p = acc->positions[ins.sec.code];
  p.step = o.step;
  const std::int64_t signed_units = o.buy ? units : -units;
  double realized = 0;
  // Flat, or a fill in the position's own direction: nothing is realised and only the average cost
  // moves.
  if (p.units == 0 || (p.units > 0) == (signed_units > 0)) {
    const double old = static_cast<double>(std::llabs(p.units));
    const double add = static_cast<double>(units);
    // Weighted by absolute units, so shorts average the same way: 100 at 10 and then 50 at 13 give
    // (1000 + 650) / 150 = 11. A flat position needs units above zero here, or the divisor would
    // be zero.
    p.cost = (p.cost * old + price * add) / (old + add);
    p.units += signed_units;
  } else {
    // Only the part that offsets the position realises profit. Long 100 at 10 and selling 150 at
    // 12, with step and multiplier 1, closes 100 for a profit of 200 and leaves a short of 50 at
    // cost 12.
    const std::int64_t closing = std::min<std::int64_t>(std::llabs(p.units), units);
    const double closed_qty = static_cast<double>(closing) * o.step;
    // Must be worked out before p.units changes, as its sign tells whether a rise in price was a
    // gain or a loss.
    realized = (price - p.cost) * closed_qty * mult * (p.units > 0 ? 1 : -1);
    p.units += signed_units;
    // A partial close keeps the old average cost; only the units left over after a reversal were
    // opened at this price.
    if (p.units != 0 && (p.units > 0) == (signed_units > 0)) p.cost = price;  // reversed
  }
  acc->realized += realized;
  if (ins.sec.kind == SecurityKind::FUTURE) {
    acc->cash += realized;
  } else {
    // The full value changes hands, and selling short brings in its proceeds. Realised profit is
    // not added again, since it is already the difference between what was paid and received.
    acc->cash += (o.buy ? -1.0 : 1.0) * qty * price * mult;
  }
  acc->cash = money(acc->cash);
  // Comes last because p refers into this map and dangles after the erase. Flat positions
  // therefore never reach the queries from here.
  if (p.units == 0) acc->positions.erase(ins.sec.code);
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
    // Signed: a short has a negative market value, which offsets the sale proceeds sitting in
    // cash.
    const double mv = q * ins->last * ins->sec.multiplier;
    market_val += mv;
    unrealized += (ins->last - p.cost) * q * ins->sec.multiplier;
    // Futures tie up 10% of their absolute value and short stocks 30%; long stocks and crypto add
    // no margin.
    if (ins->sec.kind == SecurityKind::FUTURE) margin += std::abs(mv) * 0.1;
    if (ins->sec.kind == SecurityKind::STOCK && q < 0) margin += std::abs(mv) * 0.3;
  }
  const bool futures = market == TradeKind::FUTURES;
  // Opening a future moves no cash, so only its open profit is added. Elsewhere the price was
  // paid: 5000 less 100 shares at 10 leaves 4000, and at a last price of 11 the total is 4000 +
  // 1100 = 5100.
  const double total = futures ? acc->cash + unrealized : acc->cash + market_val;
  const double available = (futures ? acc->cash + unrealized : acc->cash) - margin;
  // Buying power stops at zero, while available_funds shows the negative figure.
  const double power = std::max(0.0, available);
  futu::ResultTable t({"power", "max_power_short", "net_cash_power", "total_assets", "cash",
                       "market_val", "available_funds", "maintenance_margin", "unrealized_pl",
                       "realized_pl", "currency", "frozen_cash", "debt_cash", "avl_withdrawal_cash",
                       "initial_margin"});
  const bool paper = env == TrdEnv::SIMULATE;
  // In the paper environment max_power_short and net_cash_power hold the text N/A instead of a
  // number, so a reader must accept both. Negative cash appears as a positive debt_cash.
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
    // Open orders that would reduce this position: sells against a long, buys against a short.
    // Only what is still undealt counts, as settle() has already taken the dealt part off the
    // position.
    for (const Order* o : open_orders_)
      if (o->ins == ins && o->env == env && o->buy == (q < 0))
        on_sale += static_cast<double>(o->units - o->dealt) * o->step;
    // From 100 held, a sell order for 60 with 20 dealt leaves 80 held, 40 on sale and 40 that can
    // be sold. The floor at zero covers orders larger than the position. The signed q gives a
    // short its gain when the price falls: 10 short at 50 with a last price of 45 shows +50 at
    // multiplier 1.
    t.add_row({Value(code), Value(ins->sec.name), Value(q > 0 ? "LONG" : "SHORT"), Value(held),
               Value(std::max(0.0, held - on_sale)), Value(std::round(p.cost * 1e6) / 1e6),
               Value(ins->last), Value(money(q * ins->last * mult)),
               Value(money((ins->last - p.cost) * q * mult)), Value(futu::to_string(env))});
  }
  return RetTable::success(std::move(t));
}

}  // namespace opend_sim
