// The broker: its construction from the configuration, the lookups its parts share, and the
// hand-over of the pushes its operations queue. The operations themselves are in the files
// broker_impl.hpp lists.
#include "opend_sim/broker.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include "broker_impl.hpp"
#include "futu/opend/frame.hpp"

namespace opend_sim {

using namespace broker_impl;

// Builds every instrument and account up front, so the lookups below only search maps and hand
// back pointers to objects held by unique_ptr. Operations queue events in outbox_ under mu_; at
// their end hand_over() moves them to ready_ under ready_mu_, and take_events() empties that list
// holding ready_mu_ alone, so the taker does not wait for a running operation.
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
    // The daily bar before today's supplies the previous close and today's bar the open, both from
    // the price model, so they agree with the history made from it.
    ins->prev_close = ins->model.price_at(day_cal.end_minute(today_bar - 1));
    ins->open = ins->model.price_at(day_cal.begin_minute(today_bar));
    ins->high = std::max(ins->open, ins->last);
    ins->low = std::min(ins->open, ins->last);
    // The draw is cut to a whole number before the lot multiplies it: 0.25 with a lot of 100 gives
    // 2500 * 100 = 250000. A fractional crypto step counts as 1, since cast to an integer it would
    // make the volume 0.
    ins->volume = static_cast<std::int64_t>(ins->model.unit(minute, 21) * 1e4) *
                  static_cast<std::int64_t>(qty_step(s) == 1.0 ? s.lot_size : 1);
    ins->turnover = money(static_cast<double>(ins->volume) * ins->last * s.multiplier);
    // The ladder comes first because draw_sizes() only fills levels that already exist. The draws
    // advance the stream the price walk uses.
    lay_out_ladder(*ins);
    draw_sizes(*ins, ins->rng);
    // The size before the push_back below is the index this instrument is about to get; its exact
    // and main-contract codes both lead to it.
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
      // A configured id of 0 means none was given.
      acc->acc_id = given != 0 ? given : default_account_id(a.market, env);
      accounts_[{static_cast<int>(a.market), static_cast<int>(env)}] = std::move(acc);
    }
  }
}

Broker::~Broker() = default;

DateTime Broker::now() const {
  return clock_();  // never under mu_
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

// ---- Pushes ----------------------------------------------------------------------------------

void Broker::hand_over() {
  frames_.reset();  // the events own their frames; the next operation writes into a new buffer
  if (outbox_.empty()) return;
  std::lock_guard lock(ready_mu_);
  // Counted before the swap or the clear empties outbox_.
  const std::size_t handed = outbox_.size();
  if (ready_.empty()) {
    // The swap also gives outbox_ the room take_events() reserved. When earlier events still wait,
    // the new ones go behind them to keep their order.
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
  // Bounded by the spare capacity: 8 events handed over with room for 12 and 8 in use fetch only 4
  // slots.
  prefetch_for_write(ready_.data() + ready_.size(), room * sizeof(Event));
}

std::vector<Event> Broker::take_events() {
  std::vector<Event> out;
  {
    std::lock_guard lock(ready_mu_);
    out.swap(ready_);
    ready_.reserve(out.size());
  }
  // Sealed after the lock is released: the events now belong to this call, and hashing under
  // ready_mu_ would hold up hand_over().
  if (seal_on_take_) seal(out);
  return out;
}

std::uint64_t Broker::state_changes() const {
  std::lock_guard lock(mu_);
  return state_changes_;
}

}  // namespace opend_sim
