// The broker's trading state as the state file keeps it (accounts with their cash and positions,
// orders with their remarks, fills, the unlock state): written out, and read back with every
// field checked against the configuration. The file's envelope is state.cpp's.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "broker_impl.hpp"
#include "opend_sim/broker.hpp"
#include "sim_state.pb.h"
#include "state_file.hpp"

namespace opend_sim {

using namespace broker_impl;

namespace {

// A failure to load, naming the file and what is wrong.
[[noreturn]] void refuse(const std::string& source, const std::string& why) {
  throw DaemonConfigError(
      fmt::format("state file {}: {}; refusing to start with it (move it away to "
                  "start afresh)",
                  source, why));
}

// Turns a stored name back into its enumerator. save_state writes these fields with to_string, so
// they do not depend on the enumerators' numbers, but renaming one makes older files unreadable
// here.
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
  // NONE needs its own test: it does not count as a buying side, so it would otherwise pass as the
  // side of a sell order.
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
  // The market's number is added to the first digit, so an order of a market numbered 1 begins
  // with 2. An ID that is too short or has another lead is not one the broker would make for this
  // market.
  const char lead = static_cast<char>('0' + first_digit + static_cast<int>(market));
  if (id.size() < static_cast<std::size_t>(width) + 1 || id[0] != lead) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = id.data() + id.size();
  const auto [p, ec] = std::from_chars(id.data() + 1, end, n);
  // Overflow shows in `ec` and trailing characters in `p`. Formatting the number again catches
  // surplus zeros: thirteen digits ending in 42 read as 42 but come back as twelve digits, so that
  // ID cannot clash with a new one. A serial that truly needs more digits than the width is
  // accepted.
  if (ec != std::errc{} || p != end || fmt::format("{}{:0{}}", lead, n, width) != id)
    return std::nullopt;
  return n;
}

// The markets whose ID forms are tried for each stored order and fill. A market added to the
// broker must be added here too, or clashes with its IDs go unnoticed.
constexpr TradeKind kTradeKinds[] = {TradeKind::SECURITIES, TradeKind::FUTURES, TradeKind::CRYPTO};
// Beyond any number of orders or fills a daemon gives (and far from the counters' wrap-around).
constexpr std::uint64_t kMaxSerial = std::uint64_t{1} << 60;

}  // namespace

// Copies the state into a message under the lock, so that accounts, orders and fills belong to the
// same moment. The open-order list is not written, because load_state derives it from the
// statuses.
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
  // Walks order_seq_ rather than the unordered orders_ map, so the file keeps the order of
  // placement and load_state can rebuild the sequence just by reading on.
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
    // The raw tick count is written, and load_state reads the number back as microseconds; the
    // resolution of DateTime has to agree with that.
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

// Replaces the trading state with the file's. Every refusal throws DaemonConfigError, and the
// members are assigned only after the last check. Codes are looked up among the configured
// instruments, so these must be in place before the call.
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
  // A counter of zero is raised to 1, so numbering starts at 1.
  const std::uint64_t next_order = std::max<std::uint64_t>(st.next_order(), 1);
  const std::uint64_t next_deal = std::max<std::uint64_t>(st.next_deal(), 1);

  std::lock_guard lock(mu_);
  // Everything is built aside first: a refused file leaves the state as it was.
  std::map<std::pair<int, int>, std::unique_ptr<Account>> accounts;
  // Starts from copies of the configured accounts, so what the file does not hold, such as the
  // currency, is kept. An account missing from the file keeps its present cash but loses its
  // positions.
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
    // Without this a second entry would silently overwrite the cash of the first and mix the
    // positions of both.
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
      // find can answer a main-contract code with the exact contract, so the codes are compared as
      // well. Positions are keyed by the exact code, the one place_order looks up; an entry under
      // another code would never be found.
      if (!ins || ins->sec.code != p.code() || ins->market != market)
        refuse(source, fmt::format("a {} position in {}, which the configuration does not trade "
                                   "there",
                                   futu::to_string(market), shown(p.code())));
      // Written as !(step > 0) so that NaN, for which every ordering comparison is false, is
      // refused as well. Negative units are a short position and are allowed down to -kMaxUnits;
      // zero units are refused, since a flat holding is expressed by having no entry.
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
    // With a next number of 43, order 42 is accepted and 43 is refused. Each market is tried,
    // because the first digit of a stored ID need not agree with the market stored beside it.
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
    // match relies on these bounds: it works out what remains as units minus dealt, which must not
    // be negative, and quantities are units times step.
    if (o->units <= 0 || o->units > kMaxUnits || o->dealt < 0 || o->dealt > o->units ||
        !(o->step > 0) || !finite(o->step) || !finite(o->price) || !finite(o->dealt_value))
      refuse(source, fmt::format("order {} holds invalid numbers", shown(o->id)));
    // The raw pointers are taken before the unique_ptr is moved into the map, after which `o` is
    // null. They stay valid because the order itself does not move, even when the whole map is
    // moved into orders_.
    if (!is_finished(o->status)) open.push_back(o.get());
    seq.push_back(o.get());
    orders[o->id] = std::move(o);
  }
  std::vector<std::unique_ptr<Fill>> fills;
  // Fills are kept in a plain vector with no lookup by ID, so this set exists just to find repeats
  // during the load.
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
    // The same test as for orders, with the digit 7 and the width 11 that apply_fill uses for deal
    // IDs, against the deal counter.
    for (TradeKind m : kTradeKinds)
      if (auto n = made_serial(f->id, 7, m, 11); n && *n >= next_deal)
        refuse(source, fmt::format("fill {} is numbered at or past the next deal number {}: a "
                                   "new fill would take its ID",
                                   shown(f->id), next_deal));
    fills.push_back(std::move(f));
  }

  // Nothing below can refuse the file. The open and sequence lists point into the new order map,
  // so they have to be replaced together with it under the same lock; keeping an old list would
  // leave pointers to destroyed orders.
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
