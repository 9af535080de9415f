// The simulated daemon's pushes and activity log: the broker's events fanned out to the
// connections that asked for them (market data to its subscribers, trade pushes to the connections
// subscribed to the account), and one activity line per subscription, order state and fill. Io
// thread only.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_impl.hpp"
#include "futu/opend/fast_writers.hpp"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"

namespace opend_sim {

namespace {

using daemon_detail::shown;

// A trade push's frame (market-data events come encoded); empty, with one line on standard
// error, for a row the codec cannot encode.
std::string trade_push_bytes(const Event& ev, std::uint64_t acc_id) {
  const auto header = opend::make_trd_header(ev.env, acc_id, opend::trd_market_of(ev.market));
  const bool order = ev.kind == EventKind::ORDER;
  std::string bytes;
  const auto written = order ? opend::append_order_push_frame(bytes, header, ev.table)
                             : opend::append_fill_push_frame(bytes, header, ev.table);
  if (!written) {
    write_stderr_line(fmt::format("opend_sim: a {} push not sent: {}", order ? "order" : "deal",
                                  written.error()));
    return {};
  }
  return bytes;
}

}  // namespace

// ---- Pushes --------------------------------------------------------------------------------

void Daemon::Impl::deliver(std::vector<Event> events) {
  if (activity) {
    for (const auto& ev : events) {
      if (ev.kind == EventKind::ORDER || ev.kind == EventKind::DEAL) log_trade(ev);
    }
  }
  if (faults.plan().stop_pushes) return;
  // The market-data frames get their SHA1 here, off the thread that stepped the market (and after
  // the answer of the request that took them has left).
  Broker::seal(events);
  Batch batch(*this);
  for (const auto& ev : events) {
    if (ev.kind != EventKind::ORDER && ev.kind != EventKind::DEAL) {
      if (!ev.targets) continue;
      for (auto id : *ev.targets) {
        auto it = conns.find(id);
        if (it != conns.end() && it->second->initialized) enqueue(*it->second, ev.frame);
      }
      continue;
    }
    auto acc = acc_ids.find({static_cast<int>(ev.market), static_cast<int>(ev.env)});
    if (acc == acc_ids.end()) continue;
    std::vector<std::shared_ptr<Connection>> targets;
    for (auto& [id, c] : conns)
      if (c->initialized && c->push_accounts.contains(acc->second)) targets.push_back(c);
    if (targets.empty()) continue;
    const auto bytes = std::make_shared<const std::string>(trade_push_bytes(ev, acc->second));
    if (bytes->empty()) continue;
    for (auto& c : targets) enqueue(*c, Chunk{bytes, 0, bytes->size(), true, true}, false);
  }
}

// ---- Activity log ----------------------------------------------------------------------------

void Daemon::Impl::log_subscription(const Connection& c, const pb::qot_sub::C2S& in) {
  if (in.isunsuball()) {
    activity(fmt::format("connection {} unsubscribed everything", c.conn_id));
    return;
  }
  std::string codes, types;
  for (const auto& sec : in.securitylist()) {
    codes += (codes.empty() ? "" : " ") + shown(opend::prefixed_code(sec));
  }
  for (std::int32_t v : in.subtypelist()) {
    types +=
        (types.empty() ? "" : " ") + std::string(futu::to_string(opend::sub_type_from_wire(v)));
  }
  activity(fmt::format("connection {} {} {} ({})", c.conn_id,
                       in.issuborunsub() ? "subscribed" : "unsubscribed", codes, types));
}

// One line per order state and per fill of the trade events.
void Daemon::Impl::log_trade(const Event& ev) {
  if (ev.table.rows() == 0) return;
  const auto cell = [&](const char* col) {
    return ev.table.has_column(col) ? shown(ev.table.at(0, col).str()) : std::string("-");
  };
  const auto number = [&](const char* col) {
    return ev.table.has_column(col) && ev.table.at(0, col).is_number()
               ? ev.table.at(0, col).as_double()
               : 0.0;
  };
  const std::string account =
      fmt::format("{}, {}", futu::to_string(ev.market), futu::to_string(ev.env));
  if (ev.kind == EventKind::DEAL) {
    activity(fmt::format("fill {} of order {}: {} {} {} @ {} ({})", cell("deal_id"),
                         cell("order_id"), cell("code"), cell("trd_side"), number("qty"),
                         number("price"), account));
    return;
  }
  const std::string id = cell("order_id");
  const std::string status = cell("order_status");
  const std::string type = cell("order_type");
  const std::string price = type == "MARKET" ? type : fmt::format("{} @ {}", type, number("price"));
  activity(fmt::format("order {}: {} {} {} {} {}, dealt {} ({})", id, cell("code"),
                       cell("trd_side"), number("qty"), price, status, number("dealt_qty"),
                       account));
  if (ev.env != futu::TrdEnv::SIMULATE) return;
  const double dealt = number("dealt_qty");
  const double value = dealt * number("dealt_avg_price");
  auto& [prev, prev_value] = paper_dealt[id];
  if (dealt > prev) {
    activity(fmt::format("fill of order {}: {} {} {} @ {} ({}; cumulative {})", id, cell("code"),
                         cell("trd_side"), dealt - prev, (value - prev_value) / (dealt - prev),
                         account, dealt));
    prev = dealt;
    prev_value = value;
  }
  for (const char* done : {"FILLED_ALL", "CANCELLED_PART", "CANCELLED_ALL", "FAILED", "DISABLED",
                           "DELETED", "FILL_CANCELLED", "SUBMIT_FAILED"}) {
    if (status == done) paper_dealt.erase(id);
  }
}

}  // namespace opend_sim
