// The trading commands: buy and sell (one order, followed until final or its wait ends), cancel,
// orders (the open orders, then the order and deal pushes followed), deals (the fills of the day).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "command_support.hpp"
#include "commands.hpp"
#include "korvel_trader/core/utility.hpp"
#include "market_view.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "support/errors.hpp"
#include "support/failures.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {

using namespace std::chrono_literals;
using korvel_trader::Direction;
using korvel_trader::Order;
using korvel_trader::OrderType;

namespace {

// Deals of paper trading are made up by the gateway from order updates: each carries the order's
// cumulative fill, not one execution.
bool cumulative_deals(const kgf::FutuGateway& gw) {
  // The crypto gateway is excluded whatever its mode, so its deals are shown as single executions.
  return gw.trade_mode() == TradeMode::SIMULATE &&
         dynamic_cast<const kgf::FutuCryptoGateway*>(&gw) == nullptr;
}

}  // namespace

// Foretells the gateway's rounding without sending anything; cmd_order shows the result and
// decides on it. The values must follow what the gateway does, since the order itself carries the
// typed quantity.
QuantityPlan plan_quantity(const korvel_trader::Security& security, SecurityKind kind,
                           double typed) {
  QuantityPlan p;
  p.typed = typed;
  if (kind == SecurityKind::Crypto) {
    p.sent = kgf::FutuCryptoGateway::round_quantity_to_tick(typed);
    p.unit = "coins";
    p.rule = fmt::format("rounded up to a whole step of {}",
                         format_quantity(kgf::FutuCryptoGateway::TICK));
  } else if (const auto* stock = korvel_trader::as_hk_stock(security)) {
    // The gateway sends whole shares: the lots times the lot size, cut to a whole number.
    const double lot = static_cast<double>(stock->lot_size);
    // With a lot size of 100, 1.234 lots are 123.4 shares, cut to 123. That is sent as 1.23 lots,
    // and differs becomes true.
    const double shares = std::trunc(typed * lot);
    p.sent = shares / lot;
    // Compared in shares, before the division by the lot size, so that a rounding error in that
    // division cannot mark a whole number of shares as changed. For this reason the branch returns
    // early and skips the general comparison at the end.
    p.differs = shares != typed * lot;
    p.unit = "lots";
    p.rule = fmt::format("{} lots of {} shares are {} shares, cut to {} whole shares",
                         format_quantity(typed), stock->lot_size, format_quantity(typed * lot),
                         format_quantity(shares));
    return p;
  } else {
    // 2.7 contracts become 2, and 0.5 becomes 0, which cmd_order then refuses.
    p.sent = std::trunc(typed);
    p.unit = kind == SecurityKind::Futures ? "contracts" : "shares";
    p.rule = "cut to a whole number";
  }
  p.differs = p.sent != typed;
  return p;
}

// ---- Trading ---------------------------------------------------------------------------------

int cmd_order(const GlobalOptions& g, const OrderOptions& o, const SignalWatcher& signals) {
  // Written as a negated "greater than" because NaN fails every comparison: a test for QTY <= 0
  // would let it through. Infinity is caught by isfinite.
  if (!(o.quantity > 0) || !std::isfinite(o.quantity)) {
    throw UsageError("QTY must be a positive number");
  }
  if (o.limit && (!(*o.limit > 0) || !std::isfinite(*o.limit))) {
    throw UsageError("--limit must be a positive price");
  }
  // The kind may not be known from the code alone; both checks that use it are then skipped here.
  // The account flags are compared only when one was typed, so a futures code without --futures is
  // not rejected as a mismatch.
  const auto kind = kind_of_code(o.code);
  const SecurityKind chosen = o.account.kind();
  if (kind && (o.account.futures || o.account.crypto) && *kind != chosen) {
    throw UsageError(fmt::format("{} is a {} code, not one for the {} account", o.code,
                                 to_string(*kind), to_string(chosen)));
  }
  // Done before the session exists, so a crypto code without --live fails without connecting.
  if (kind) require_live_for(*kind, o.account.live);
  start_json(o.json);
  CommandSession s(g);
  const SecuritySpec info = s.resolve_for_order(o.code);
  const SecurityPtr sec = make_security(info);
  // What the gateway will send, shown and checked before anything is sent.
  const QuantityPlan plan = plan_quantity(*sec, info.kind, o.quantity);
  // Crypto orders count as live in any case, because crypto has no paper trading.
  const bool live = info.kind == SecurityKind::Crypto || o.account.live;
  // This is where a quantity cut to nothing stops, such as 0.5 of a futures contract.
  if (!(plan.sent > 0)) {
    throw UsageError(fmt::format("QTY {} of {} would send nothing ({})",
                                 format_quantity(o.quantity), o.code, plan.rule));
  }
  // A paper order goes ahead with a note. A live order stops unless --allow-rounding was given:
  // 2.7 contracts typed live throws and suggests typing 2, while with the flag 2 are sent and the
  // note is printed.
  if (plan.differs) {
    if (live && !o.allow_rounding) {
      throw UsageError(
          fmt::format("the live order would send {} {}, not the {} typed ({}): type {}, or add "
                      "--allow-rounding to send the rounded quantity",
                      format_quantity(plan.sent), plan.unit, format_quantity(o.quantity), plan.rule,
                      format_quantity(plan.sent)));
    }
    err_line(fmt::format("korvel-futu: note: sending {} {} of {}, not the {} typed ({})",
                         format_quantity(plan.sent), plan.unit, o.code, format_quantity(o.quantity),
                         plan.rule));
  }
  kgf::FutuGateway& gw = s.gateway(info.kind, {sec}, mode_for(info.kind, o.account.live));
  // The order holds the typed quantity, not plan.sent, because the gateway does the rounding
  // itself. The price 0.0 goes with a market order, which has no limit.
  auto order = std::make_shared<Order>(sec, o.limit.value_or(0.0), o.quantity,
                                       o.sell ? Direction::SHORT : Direction::LONG,
                                       o.limit ? OrderType::LIMIT : OrderType::MARKET,
                                       korvel_trader::Offset::NONE, gw.market_datetime());
  // Without this, a failure recorded while connecting could be reported as the reason for a
  // refused order.
  Output::instance().clear_gateway_failure();
  const std::string id = gw.place_order(order);
  // An empty id means the order was not placed. The error text gets the orders command for the
  // same account, with its flags: for a live futures order that is "korvel-futu orders --live
  // --futures".
  if (id.empty()) {
    s.close_all();
    const std::string what =
        fmt::format("{} {} {} {}", o.sell ? "SELL" : "BUY", format_quantity(plan.sent), o.code,
                    o.limit ? "@ " + format_price(*o.limit) : std::string("MARKET"));
    const std::string reason = gateway_reason("no reason given");
    throw RuntimeFailure(
        order_failure_text(
            what, reason,
            fmt::format("korvel-futu orders{}{}",
                        o.account.live || info.kind == SecurityKind::Crypto ? " --live" : "",
                        info.kind == SecurityKind::Futures  ? " --futures"
                        : info.kind == SecurityKind::Crypto ? " --crypto"
                                                            : "")),
        error_kind(reason, true));
  }
  // The order object is shared with the gateway, and its status is polled here every 50 ms.
  // Running out of time is not an error: the order is printed with the status it has by then. An
  // interrupt only ends the loop, so the order id is still printed before signals.check() at the
  // end.
  const auto deadline = end_after(o.wait_seconds);
  while (!is_final(order->status()) && std::chrono::steady_clock::now() < deadline &&
         !signals.interrupted()) {
    signals.wait_for(50ms);
  }
  // Deals can arrive after the status that reports the fill, so at least 2 more seconds are
  // allowed. With a wait of 10 seconds, an order filled after 1 second keeps the limit at 10, and
  // one filled after 9 seconds moves it to 11.
  wait_for_deals(gw, id, order->filled_quantity(),
                 std::max(deadline, std::chrono::steady_clock::now() + 2s), signals);
  std::vector<std::shared_ptr<const korvel_trader::Deal>> deals;
  // The gateway's deals are not limited to this order, so they are filtered by order id and then
  // sorted by time for printing.
  for (const auto& [did, d] : gw.deals.items()) {
    if (d->orderid == id) deals.push_back(d);
  }
  std::sort(deals.begin(), deals.end(),
            [](const auto& a, const auto& b) { return a->updated_time < b->updated_time; });
  const bool cumulative = cumulative_deals(gw);
  if (o.json) {
    Json j = order_json(id, *order, plan.sent);
    Json ds = Json::array();
    for (const auto& d : deals) ds.push(deal_json(*d, cumulative));
    j.set("deals", std::move(ds));
    out_line(j.dump());
  } else {
    out_line(order_line(id, *order, plan.sent));
    for (const auto& d : deals) out_line(deal_line(*d, cumulative));
  }
  s.close_all();
  signals.check();
  return kExitOk;
}

// The call's own result is not used: a refusal is seen through the gateway failure that Output
// records. It must therefore be cleared just before the call and taken just after it, or an older
// failure would count as a refusal. Success means that the request was accepted, not that the
// order is already cancelled.
int cmd_cancel(const GlobalOptions& g, const std::string& order_id, const AccountChoice& a) {
  if (order_id.empty()) throw UsageError("ORDER_ID must not be empty");
  require_live_for(a.kind(), a.live);
  CommandSession s(g);
  kgf::FutuGateway& gw = account_gateway(s, a);
  Output::instance().clear_gateway_failure();
  gw.cancel_order(order_id);
  const auto failure = Output::instance().take_gateway_failure();
  s.close_all();
  const char* env = a.live || a.crypto ? "live" : "paper";
  if (failure) {
    throw_request_failure(fmt::format("the cancel of order {} ({}, {})", order_id, gw.name(), env),
                          failure->reason,
                          fmt::format("the daemon refused to cancel order {} ({}, {}): {}",
                                      order_id, gw.name(), env, failure->reason));
  }
  out_line(fmt::format("cancel of order {} accepted by {} ({})", order_id, gw.name(), env));
  return kExitOk;
}

namespace {

// The rows of an order or deal push.
void print_push(std::string_view what, const futu::PushResult& r, bool json) {
  // A push that reports an error, or that holds something other than a table, prints nothing.
  const auto* t = std::get_if<futu::ResultTable>(&r.second);
  if (r.first != futu::RET_OK || !t) return;
  for (std::size_t row = 0; row < t->rows(); ++row)
    out_line(json ? row_json("push", what, *t, row).dump() : row_line(what, *t, row));
}

// Whether an order status (the broker's name) is one an order leaves no more.
bool final_status(std::string_view status) {
  // CANCELLED_PART is final although part of the order was filled, because the rest will not trade
  // any more. A status missing from this list counts as open, so an unfamiliar one is listed
  // rather than hidden.
  for (const char* s : {"FILLED_ALL", "CANCELLED_PART", "CANCELLED_ALL", "FAILED", "DISABLED",
                        "DELETED", "FILL_CANCELLED", "SUBMIT_FAILED", "TIMEOUT"})
    if (status == s) return true;
  return false;
}

// A trade connection's list (`what`: "the stock account's order list at host:port") that came
// back failed with `reason`.
[[noreturn]] void throw_list_failure(const std::string& what, const std::string& reason) {
  throw_request_failure(what, reason, fmt::format("{} was refused: {}", what, reason));
}

// The environment an account command addresses: crypto trades live only.
futu::TrdEnv trd_env_for(SecurityKind kind, bool live) {
  // Goes through mode_for, as cmd_order does, so that orders shows the environment in which an
  // order with the same flags was placed.
  return mode_for(kind, live) == TradeMode::LIVETRADE ? futu::TrdEnv::REAL : futu::TrdEnv::SIMULATE;
}

// Prints every push of a trade connection (`Base`: the order or the deal handler base) as rows
// `what`. Called on the connection's push thread: it holds nothing that changes and prints
// through Output, which is thread-safe.
template <class Base>
class PushPrinter : public Base {
 public:
  PushPrinter(std::string_view what, bool json) : what_(what), json_(json) {}
  // The base class handles the push first, and its result is returned unchanged; printing is only
  // added in between.
  futu::PushResult on_recv_rsp(std::string_view rsp) override {
    auto r = Base::on_recv_rsp(rsp);
    print_push(what_, r, json_);
    return r;
  }

 private:
  std::string_view what_;  // a string literal
  bool json_;
};

}  // namespace

// The order of calls matters: handlers first, then the list query, then start(). This way the open
// orders are printed ahead of the pushes, and the handlers are in place when the dispatch begins.
int cmd_orders(const GlobalOptions& g, const AccountChoice& a, bool json,
               std::optional<double> seconds, const SignalWatcher& signals) {
  const SecurityKind kind = a.kind();
  require_live_for(kind, a.live);
  start_json(json);
  CommandSession s(g);
  const futu::TrdEnv env = trd_env_for(kind, a.live);
  std::string where;
  const auto ctx = s.open_trade_context(kind, where);
  ctx->set_handler(std::make_shared<PushPrinter<futu::TradeOrderHandlerBase>>("order", json));
  ctx->set_handler(std::make_shared<PushPrinter<futu::TradeDealHandlerBase>>("deal", json));
  // The orders still open first (the pushes wait until the dispatch starts).
  const futu::RetTable listed = ctx->order_list_query(env);
  if (!listed.ok()) {
    ctx->close();
    throw_list_failure(fmt::format("the {} account's order list at {}", to_string(kind), where),
                       listed.msg);
  }
  std::size_t open = 0;
  for (std::size_t row = 0; row < listed.data.rows(); ++row) {
    // The list also holds orders that are already finished; only those that can still change are
    // printed and counted.
    if (final_status(listed.data.at(row, "order_status").as_text("order_status"))) continue;
    ++open;
    out_line(json ? row_json("list", "order", listed.data, row).dump()
                  : row_line("open order", listed.data, row));
  }
  // Counts and progress notes go to standard error, so standard output carries only rows, which a
  // program can read with --json.
  err_line(fmt::format("{} open {} of the {} account ({}) at {}", open,
                       open == 1 ? "order" : "orders", to_string(kind),
                       env == futu::TrdEnv::REAL ? "live" : "paper", where));
  if (ctx->start() != futu::RET_OK) {
    throw RuntimeFailure(
        fmt::format("cannot follow the {} account's pushes at {}", to_string(kind), where),
        ErrorKind::Connection);
  }
  err_line(fmt::format(
      "following order and deal pushes of the {} account at {}{}", to_string(kind), where,
      seconds ? fmt::format(" for {} s", *seconds) : std::string(" (Ctrl-C ends)")));
  // The time is counted from here, so connecting and listing do not use it up. Without seconds,
  // only a signal ends the loop.
  const auto end = end_after(seconds);
  while (still_streaming(signals, end)) signals.wait_for(100ms);
  ctx->close();
  s.close_all();
  signals.check();
  return kExitOk;
}

// Does not call require_live_for, unlike the other account commands: the query below asks for the
// real environment whatever a.live says.
int cmd_deals(const GlobalOptions& g, const AccountChoice& a, bool json) {
  start_json(json);
  CommandSession s(g);
  const SecurityKind kind = a.kind();
  std::string where;
  const auto ctx = s.open_trade_context(kind, where);
  // The broker lists the fills of the real environment only.
  const futu::RetTable fills = ctx->deal_list_query(futu::TrdEnv::REAL);
  // Closed before the result is examined, so a refused query and a good one leave the connection
  // the same way.
  ctx->close();
  if (!fills.ok()) {
    throw_list_failure(fmt::format("the {} account's fill list at {}", to_string(kind), where),
                       fills.msg);
  }
  const futu::ResultTable& t = fills.data;
  // A day without fills is an empty list in JSON but a sentence in text.
  if (json) {
    std::vector<Json> items;
    for (std::size_t row = 0; row < t.rows(); ++row)
      items.push_back(row_json("list", "deal", t, row));
    out_line(json_array(items));
  } else if (t.rows() == 0) {
    out_line(fmt::format("{} account: no fills today", to_string(kind)));
  } else {
    for (std::size_t row = 0; row < t.rows(); ++row) out_line(row_line("deal", t, row));
  }
  return kExitOk;
}

}  // namespace korvel_cli
