// The broker's trade journal: every order (with its remark) and every fill, kept oldest first,
// their rows as the order and fill lists and the trade pushes carry them. These lists are what a
// client reconciles its orders against after a reconnect.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "broker_impl.hpp"
#include "opend_sim/broker.hpp"

namespace opend_sim {

using namespace broker_impl;

namespace {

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

const std::vector<std::string>& order_columns() {
  static const std::vector<std::string> names = {
      "trd_side",     "order_type", "order_status", "order_id",     "code",      "stock_name",
      "qty",          "price",      "create_time",  "updated_time", "dealt_qty", "dealt_avg_price",
      "last_err_msg", "trd_env",    "remark"};
  return names;
}

const std::vector<std::string>& deal_columns() {
  static const std::vector<std::string> names = {"code",     "stock_name",  "deal_id",
                                                 "order_id", "qty",         "price",
                                                 "trd_side", "create_time", "trd_env"};
  return names;
}

}  // namespace

// A row is made on every placement, fill and cancellation (and copied into its push): its table
// holds room for the one row only (a table grown by add_row alone holds eight).
futu::ResultTable Broker::order_row(const Order& o) const {
  futu::ResultTable t(order_columns());
  t.reserve(1);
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
  futu::ResultTable d(deal_columns());
  d.reserve(1);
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

futu::RetTable Broker::order_list_query(TradeKind market, TrdEnv env) {
  std::lock_guard lock(mu_);
  std::vector<futu::ResultTable> rows;
  for (const Order* o : order_seq_)
    if (o->market == market && o->env == env) rows.push_back(order_row(*o));
  if (rows.empty()) return RetTable::success(futu::ResultTable(order_columns()));
  return RetTable::success(futu::ResultTable::concat(std::move(rows)));
}

futu::RetTable Broker::deal_list_query(TradeKind market, TrdEnv env) {
  std::lock_guard lock(mu_);
  std::vector<futu::ResultTable> rows;
  for (const auto& f : fills_)
    if (f->market == market && f->env == env) rows.push_back(deal_row(*f));
  if (rows.empty()) return RetTable::success(futu::ResultTable(deal_columns()));
  return RetTable::success(futu::ResultTable::concat(std::move(rows)));
}

}  // namespace opend_sim
