// Recovery of a trade connection: what was delivered (each order change and fill once; the class in
// delivered.hpp), the order
// and fill lists read at each connect (a baseline first, the missed changes after a reconnect),
// and placements whose answer was lost found again by their remark. Runs with the reading role.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "daemon_link.hpp"
#include "delivered.hpp"
#include "futu/opend/protocol.hpp"
#include "link_io.hpp"
#include "opend/trd_common.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"

namespace futu::detail {

namespace {

using korvel_trader::log::Level;
using opend::ProtoId;

std::int32_t wire_env(TrdEnv env) {
  return env == TrdEnv::REAL ? pb::trd_common::TrdEnv_Real : pb::trd_common::TrdEnv_Simulate;
}

// An order as the body of an order push, and a fill as that of a fill push (what the handler
// bases decode).
std::string order_push_body(const pb::trd_common::TrdHeader& header,
                            const pb::trd_common::Order& order) {
  pb::trd_update_order::Response r;
  r.set_rettype(pb::common::RetType_Succeed);
  *r.mutable_s2c()->mutable_header() = header;
  *r.mutable_s2c()->mutable_order() = order;
  return r.SerializePartialAsString();
}

std::string fill_push_body(const pb::trd_common::TrdHeader& header,
                           const pb::trd_common::OrderFill& fill) {
  pb::trd_update_order_fill::Response r;
  r.set_rettype(pb::common::RetType_Succeed);
  *r.mutable_s2c()->mutable_header() = header;
  *r.mutable_s2c()->mutable_orderfill() = fill;
  return r.SerializePartialAsString();
}

// What tells two changes of one order at the same update time apart: the status, the four
// numbers' bits (every NaN of a sign alike) and the error text, as bytes (no text formatting on
// the reading path: every order push passes here).
std::string change_of(const pb::trd_common::Order& o) {
  const std::int32_t status = o.orderstatus();
  const double numbers[] = {o.qty(), o.price(), o.fillqty(), o.fillavgprice()};
  std::string key(sizeof status + sizeof numbers, '\0');
  std::memcpy(key.data(), &status, sizeof status);
  char* at = key.data() + sizeof status;
  for (double v : numbers) {
    if (std::isnan(v)) v = std::copysign(std::numeric_limits<double>::quiet_NaN(), v);
    std::memcpy(at, &v, sizeof v);
    at += sizeof v;
  }
  key += o.lasterrmsg();
  return key;
}

}  // namespace

// ---- What was delivered -------------------------------------------------------------------------

bool Delivered::order_is_new(const pb::trd_common::Order& order) {
  const std::uint64_t oid = order.orderid();
  auto it = orders_.find(oid);
  if (it == orders_.end()) {
    if (order_age_.size() >= kRemembered) {
      orders_.erase(order_age_.front());
      order_age_.pop_front();
    }
    order_age_.push_back(oid);
    orders_.emplace(oid, OrderSeen{order.updatetime(), {change_of(order)}});
    return true;
  }
  OrderSeen& seen = it->second;
  if (order.updatetime() < seen.update_time) return false;
  std::string change = change_of(order);
  if (order.updatetime() == seen.update_time) {
    if (std::find(seen.changes.begin(), seen.changes.end(), change) != seen.changes.end())
      return false;
    seen.changes.push_back(std::move(change));
    return true;
  }
  seen.update_time = order.updatetime();
  seen.changes.assign(1, std::move(change));
  return true;
}

bool Delivered::fill_is_new(const pb::trd_common::OrderFill& fill) {
  // A fill is one change per status (a fill cancelled or changed later comes again).
  const std::uint64_t key = fill.fillid();
  const std::uint32_t bit = 1u << (static_cast<std::uint32_t>(fill.status()) & 31u);
  auto it = fills_.find(key);
  if (it == fills_.end()) {
    if (fill_age_.size() >= kRemembered) {
      fills_.erase(fill_age_.front());
      fill_age_.pop_front();
    }
    fill_age_.push_back(key);
    fills_.emplace(key, bit);
    return true;
  }
  if (it->second & bit) return false;
  it->second |= bit;
  return true;
}

std::optional<std::string> DaemonLink::reconcile(int fd, bool first, std::string& error) {
  if (!trade_) return std::string();
  error.clear();
  const TradeAccounts acc = accounts();
  struct Change {
    std::string time;
    int order;  // orders before fills of the same time
    PushKind kind;
    std::string body;
  };
  std::vector<Change> changes;
  std::vector<std::string> gaps;
  std::size_t placements_found = 0;
  for (const TrdEnv env : {TrdEnv::REAL, TrdEnv::SIMULATE}) {
    const std::uint64_t acc_id = acc.of(env);
    if (acc_id == 0) continue;
    pb::trd_common::TrdHeader header;
    header.set_trdenv(wire_env(env));
    header.set_accid(acc_id);
    header.set_trdmarket(trd_market());
    {
      pb::trd_get_order_list::Request req;
      *req.mutable_c2s()->mutable_header() = header;
      std::string err;
      auto body = exchange(fd, id(ProtoId::Trd_GetOrderList), req.SerializeAsString(),
                           Clock::now() + settings_.request_timeout, err);
      if (!body) {
        error = "the order list: " + err;
        break;
      }
      pb::trd_get_order_list::Response resp;
      bool& based = baseline_[env == TrdEnv::REAL ? 0 : 1];
      if (std::string failure = step_failure(body, resp, "the order list"); !failure.empty()) {
        gaps.push_back("the " + std::string(env_name(env)) + " order list: " + failure);
      } else {
        // Without a baseline the list is taken as one now (its rows cannot be told apart).
        const bool seed = first || !based;
        if (!first && !based)
          gaps.push_back("the " + std::string(env_name(env)) +
                         " order list had no baseline from an earlier connection");
        based = true;
        std::vector<const pb::trd_common::Order*> rows;
        for (const auto& o : resp.s2c().orderlist()) rows.push_back(&o);
        std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
          return a->updatetime() < b->updatetime();
        });
        for (const auto* o : rows) {
          const bool deliver = delivered_.order_is_new(*o) && !seed;
          const bool lookup = lost_count_.load() > 0 && !o->remark().empty();
          std::string push = deliver || lookup ? order_push_body(header, *o) : std::string();
          if (lookup && resolve_placement(*o, push)) ++placements_found;
          if (deliver) changes.push_back({o->updatetime(), 0, PushKind::ORDER, std::move(push)});
        }
      }
    }
    if (env != TrdEnv::REAL) continue;  // fills are listed for the real environment only
    {
      pb::trd_get_order_fill_list::Request req;
      *req.mutable_c2s()->mutable_header() = header;
      std::string err;
      auto body = exchange(fd, id(ProtoId::Trd_GetOrderFillList), req.SerializeAsString(),
                           Clock::now() + settings_.request_timeout, err);
      if (!body) {
        error = "the fill list: " + err;
        break;
      }
      pb::trd_get_order_fill_list::Response resp;
      if (std::string failure = step_failure(body, resp, "the fill list"); !failure.empty()) {
        gaps.push_back("the REAL fill list: " + failure);
      } else {
        const bool seed = first || !baseline_[2];
        if (!first && !baseline_[2])
          gaps.push_back("the REAL fill list had no baseline from an earlier connection");
        baseline_[2] = true;
        for (const auto& f : resp.s2c().orderfilllist())
          if (delivered_.fill_is_new(f) && !seed)
            changes.push_back({f.createtime(), 1, PushKind::DEAL, fill_push_body(header, f)});
      }
    }
  }
  // (A connection failing meanwhile still hands on what was taken as delivered.)
  const bool failed = !error.empty();
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  std::size_t orders = 0;
  std::size_t fills = 0;
  // Marked delivered above: handed on whatever becomes of this connection (see reconnect()).
  for (const auto& c : changes) {
    batch_.add(c.kind, c.body);
    ++(c.kind == PushKind::ORDER ? orders : fills);
  }
  if (failed) return std::nullopt;
  if (!gaps.empty()) {
    std::string line = first ? "the trade history of " + endpoint_ +
                                   " cannot be told from new trade pushes after a reconnect: "
                             : "trade pushes from " + endpoint_ +
                                   " while the connection was lost may be missing: ";
    for (std::size_t i = 0; i < gaps.size(); ++i) line += (i ? "; " : "") + gaps[i];
    report_line(Level::warning, line);
  }
  if (first) return std::string();
  std::string part = "trade pushes reconciled (" + std::to_string(orders) +
                     (orders == 1 ? " order update, " : " order updates, ") +
                     std::to_string(fills) + (fills == 1 ? " fill" : " fills") + " missed)";
  if (placements_found > 0)
    part += ", " + std::to_string(placements_found) +
            (placements_found == 1 ? " placement" : " placements") + " found by remark";
  return part;
}

bool DaemonLink::resolve_placement(const pb::trd_common::Order& order, std::string_view push_body) {
  if (order.remark().empty()) return false;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(state_mu_);
    auto it = lost_placements_.find(order.remark());
    if (it == lost_placements_.end()) return false;
    p = std::move(it->second);
    lost_placements_.erase(it);
    lost_count_.store(lost_placements_.size());
  }
  {
    std::lock_guard lock(p->mu);
    p->found_order.assign(push_body);
    p->done = true;
    p->ready.store(true, std::memory_order_release);
  }
  p->cv.notify_all();
  return true;
}

void DaemonLink::on_trade_push(PushKind kind, std::string_view body, PushBatch& batch) {
  const int size = static_cast<int>(body.size());
  if (kind == PushKind::ORDER) {
    pb::trd_update_order::Response r;
    // An unreadable body goes on: the handler base says what is wrong with it.
    if (r.ParseFromArray(body.data(), size) && r.has_s2c()) {
      if (!delivered_.order_is_new(r.s2c().order())) return;
      if (lost_count_.load() > 0) resolve_placement(r.s2c().order(), body);
    }
  } else {
    pb::trd_update_order_fill::Response r;
    if (r.ParseFromArray(body.data(), size) && r.has_s2c() &&
        !delivered_.fill_is_new(r.s2c().orderfill()))
      return;
  }
  batch.add(kind, body);
}

}  // namespace futu::detail
