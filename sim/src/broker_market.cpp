// The broker's market: each security's price walk, its order book (the price ladder and the sizes
// of its levels), the market step that moves them and matches resting orders, the quote, book and
// K-line pushes written as frames, and the market-data requests answered from them (quote, book,
// current K-lines, capital distribution).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "broker_impl.hpp"
#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend_sim/broker.hpp"

namespace opend_sim {

using namespace broker_impl;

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

futu::OrderBookPush Broker::book_of(const Instrument& ins, const std::string& code,
                                    DateTime now) const {
  ensure_book(ins);
  const Stamp st = stamp(now);
  futu::OrderBookPush b;
  b.code = code;
  b.svr_recv_time_bid = st.datetime_ms;
  b.svr_recv_time_ask = st.datetime_ms;
  const double step = qty_step(ins.sec);
  for (const auto& l : ins.bids) b.Bid.push_back({l.price, volume_of(l.units, step), l.orders});
  for (const auto& l : ins.asks) b.Ask.push_back({l.price, volume_of(l.units, step), l.orders});
  return b;
}

// The quote and order-book frames are written without their SHA1, which is most of a push's cost
// after the prices: the taker of the events (the daemon's io thread) seals them, off the thread
// that steps the market. The buffers are no longer written by the broker once handed over, and
// nobody else sees them before they are taken. K-line and trade frames come sealed.
void Broker::seal(std::vector<Event>& events) {
  for (Event& ev : events) {
    if (ev.kind != EventKind::QUOTE && ev.kind != EventKind::ORDER_BOOK) continue;
    if (!ev.frame.buffer) continue;
    // The buffer was made writable (FrameBuffers) and is only shared as const.
    auto* bytes = const_cast<char*>(ev.frame.buffer->data());
    futu::opend::seal_frame(bytes + ev.frame.offset);
  }
}

template <class Write>
FrameRef Broker::add_frame(Write&& write) {
  if (!frames_) frames_ = buffers_->get();
  const std::size_t at = frames_->size();
  const std::size_t n = write(*frames_);
  return {frames_, at, n};
}

void Broker::push_quote(const Instrument& ins, const std::string& code, Targets targets,
                        const Stamp& st) {
  FrameRef frame = add_frame([&](std::string& out) {
    return futu::opend::append_quote_push_frame(out, quote_row(ins, code, st),
                                                futu::opend::Sha1Field::left_to_seal);
  });
  Event& ev = outbox_.emplace_back();
  ev.kind = EventKind::QUOTE;
  ev.code = code;
  ev.targets = std::move(targets);
  ev.frame = std::move(frame);  // one reference to the buffer taken per push, not three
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
  FrameRef frame = add_frame([&](std::string& out) {
    return futu::opend::append_order_book_push_frame(
        out, {code, st.datetime_ms, st.datetime_ms, bid_scratch_, ask_scratch_},
        futu::opend::Sha1Field::left_to_seal);
  });
  Event& ev = outbox_.emplace_back();
  ev.kind = EventKind::ORDER_BOOK;
  ev.code = code;
  ev.targets = std::move(targets);
  ev.frame = std::move(frame);
}

// The bar in progress of a K-line sub-type (Qot_UpdateKL). Made through the generated message
// when the bar or the minute it is cut at moved on since the last push of the same code, sub-type
// and rehab type; otherwise the bytes of that push again (see Instrument::KlineFrame).
void Broker::push_kline(Instrument& ins, const std::string& code, futu::SubType type, int rehab,
                        Targets targets, const Stamp& st) {
  const auto minutes = kline_minutes(type);
  if (!minutes) return;
  const BarCalendar cal(*minutes, ins.model.schedule());
  const auto au = futu::opend::au_type_from_wire(rehab);
  if (!au) return;  // a rehab type no push is made for (Qot_Sub refuses it)
  const DateTime now = market_time(ins.model.schedule(), st.now);
  const std::int64_t index = cal.current(now);
  const std::int64_t as_of = epoch_minute(now);
  const std::int64_t cut = cut_of(cal, index, 1, as_of);
  auto kept = std::find_if(ins.kline_frames.begin(), ins.kline_frames.end(), [&](const auto& k) {
    return k.type == type && k.rehab == rehab && k.code == code;
  });
  if (kept == ins.kline_frames.end() || kept->index != index || kept->cut != cut) {
    const futu::ResultTable bar = kline_table(code, ins.model, cal, index, 1, as_of);
    const auto body = futu::opend::encode_kline_push(bar, type, *au, code);
    if (!body) return;
    if (kept == ins.kline_frames.end())
      kept = ins.kline_frames.insert(kept, {code, type, rehab, index, cut, {}});
    kept->index = index;
    kept->cut = cut;
    kept->frame.clear();
    futu::opend::append_frame(kept->frame, futu::opend::to_u32(futu::opend::ProtoId::Qot_UpdateKL),
                              futu::opend::kPushSerialNo, *body);
  }
  const std::string& bytes = kept->frame;
  FrameRef frame = add_frame([&](std::string& out) {
    out.append(bytes);
    return bytes.size();
  });
  Event& ev = outbox_.emplace_back();
  ev.kind = EventKind::KLINE;
  ev.code = code;
  ev.targets = std::move(targets);
  ev.frame = std::move(frame);
}

void Broker::step() {
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  const HandOver handing(*this);
  // This step's frames go into a buffer back from the io thread: its lines, about as many as the
  // last step wrote, are fetched for writing while the prices move.
  if (!frames_) frames_ = buffers_->get();
  prefetch_for_write(frames_->data(), std::min(last_step_bytes_, frames_->capacity()));
  const Stamp st = stamp(now);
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
    if (o->ins->trading) match(*o, *o->ins, st.now);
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
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return std::nullopt;
  const Stamp st = stamp(now);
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
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return std::nullopt;
  return book_of(*ins, code, now);
}

futu::RetTable Broker::get_cur_kline(const std::string& code, int num, futu::SubType ktype,
                                     futu::AuType autype) {
  (void)autype;  // no corporate actions: every adjustment gives the same prices
  const DateTime clock_now = clock_();
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return fail(fmt::format("get_cur_kline: unknown code {}", shown(code)));
  if (num < 1 || num > 1000)
    return fail(fmt::format("get_cur_kline: num must be between 1 and 1000, got {}", num));
  auto minutes = kline_minutes(ktype);
  if (!minutes)
    return fail(fmt::format("get_cur_kline: unsupported K-line type {}", futu::to_string(ktype)));
  const BarCalendar cal(*minutes, ins->model.schedule());
  const DateTime now = market_time(ins->model.schedule(), clock_now);
  const std::int64_t cur = cal.current(now);
  return RetTable::success(
      kline_table(code, ins->model, cal, cur - num + 1, num, epoch_minute(now)));
}

futu::RetTable Broker::get_capital_distribution(const std::string& code) {
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  const Instrument* ins = find(code);
  if (!ins) return fail(fmt::format("get_capital_distribution: unknown code {}", shown(code)));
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

}  // namespace opend_sim
