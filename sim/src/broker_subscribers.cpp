// The broker's quote connections: their subscriptions (quota, push registration, the lists of
// subscribers each code's pushes go to) and their history requests (the rate limit of first
// pages, the page planned for the request).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "broker_impl.hpp"
#include "opend_sim/broker.hpp"

namespace opend_sim {

using namespace broker_impl;

namespace {

// A sub-type is a K-line one exactly when kline_minutes gives it a bar length.
bool is_kline(futu::SubType t) {
  return kline_minutes(t).has_value();
}

// `to` with `id` added (or removed), as a new shared list (none when it becomes empty).
void change_targets(Targets& to, std::uint64_t id, bool add) {
  // Works on a copy because the shared list is const: a holder of the old pointer goes on reading
  // an unchanged list.
  std::vector<std::uint64_t> ids = to ? *to : std::vector<std::uint64_t>{};
  // The ids stay sorted, so one search serves the duplicate check and the insert position: adding
  // 5 to {3, 7} gives {3, 5, 7}.
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (add) {
    if (at != ids.end() && *at == id) return;
    ids.insert(at, id);
  } else {
    if (at == ids.end() || *at != id) return;
    ids.erase(at);
  }
  // The null for an empty list is what unregister_push and unsubscribe test before they erase a
  // K-line entry.
  to = ids.empty() ? nullptr : std::make_shared<const std::vector<std::uint64_t>>(std::move(ids));
}

}  // namespace

// Arguments and quota are checked before a subscription is added, so a refused call adds no pair
// and no push target.
futu::RetMsg Broker::subscribe(std::uint64_t subscriber, const std::vector<std::string>& codes,
                               const std::vector<futu::SubType>& sub_types,
                               const futu::SubscribeOptions& options,
                               const std::vector<int>& kline_rehab) {
  const bool first_push = options.is_first_push && options.subscribe_push;
  const DateTime now = first_push ? clock_() : DateTime{};
  std::lock_guard lock(mu_);
  // Declared after the lock, so it is destroyed first, while mu_ is still held.
  const HandOver handing(*this);
  if (codes.empty()) return {futu::RET_ERROR, "subscribe: code_list is empty"};
  if (sub_types.empty()) return {futu::RET_ERROR, "subscribe: subtype_list is empty"};
  // The first pushes below dereference find(c) without a test and rely on this check.
  for (const auto& c : codes)
    if (!find(c)) return {futu::RET_ERROR, fmt::format("subscribe: unknown code {}", shown(c))};
  for (auto st : sub_types)
    if (st == futu::SubType::NONE) return {futu::RET_ERROR, "subscribe: unsupported sub-type NONE"};
  std::vector<int> rehab = kline_rehab;
  if (rehab.empty()) rehab.push_back(1);  // forward-adjusted
  for (int r : rehab)
    if (r < 0 || r > 2)
      return {futu::RET_ERROR, fmt::format("subscribe: unknown rehab type {}", r)};
  Subscriber& s = subscribers_[subscriber];
  // The set drops repeats: the same code given twice with two sub-types makes two pairs, not four.
  std::set<std::pair<std::string, futu::SubType>> wanted;
  for (const auto& c : codes)
    for (auto st : sub_types) wanted.insert({c, st});
  // Pairs already held are not counted again: with 98 held and 4 wanted, 1 of them held, the total
  // is 101.
  std::size_t total = s.subs.size();
  for (const auto& w : wanted)
    if (!s.subs.contains(w)) ++total;
  if (total > static_cast<std::size_t>(cfg_.subscription_quota))
    return {
        futu::RET_ERROR,
        fmt::format("subscribe: subscription quota exceeded ({} code x sub-type pairs, quota {})",
                    total, cfg_.subscription_quota)};
  for (const auto& w : wanted) {
    Subscriber::Sub& sub = s.subs[w];
    // A pair already pushing keeps its registration and rehab list, and subscribing again without
    // push does not switch the push off.
    if (!options.subscribe_push || sub.push) continue;
    sub.push = true;
    Feed& f = *feed(w.first);
    if (w.second == futu::SubType::QUOTE) {
      change_targets(f.quote_to, subscriber, true);
    } else if (w.second == futu::SubType::ORDER_BOOK) {
      change_targets(f.book_to, subscriber, true);
    } else if (is_kline(w.second)) {
      // Kept with the pair so that a later removal visits the same (sub-type, rehab) lists that
      // are joined here.
      sub.rehab = rehab;
      for (int r : rehab) change_targets(f.kline_to[{w.second, r}], subscriber, true);
    }
  }
  if (first_push) {
    const Stamp st = stamp(now);
    // One element holding this id: the first push goes to the new subscriber alone, not to the
    // others on the code's lists.
    const auto only = std::make_shared<const std::vector<std::uint64_t>>(1, subscriber);
    // Runs over the request rather than over newly added pairs, so a pair subscribed earlier gets
    // a first push too.
    for (const auto& c : codes) {
      Instrument* ins = find(c);
      for (auto st_type : sub_types) {
        if (st_type == futu::SubType::QUOTE) {
          push_quote(*ins, c, only, st);
        } else if (st_type == futu::SubType::ORDER_BOOK) {
          push_book(*ins, c, only, st);
        } else if (is_kline(st_type)) {
          for (int r : rehab) push_kline(*ins, c, st_type, r, only, st);
        }
      }
    }
  }
  return {futu::RET_OK, {}};
}

// Stops pushes but keeps the pairs in subs, so they still count against the quota. Unknown
// subscribers and pairs not held are passed over.
void Broker::unregister_push(std::uint64_t subscriber, const std::vector<std::string>& codes,
                             const std::vector<futu::SubType>& sub_types) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(subscriber);
  if (it == subscribers_.end()) return;
  for (const auto& c : codes)
    for (auto type : sub_types) {
      auto sub = it->second.subs.find({c, type});
      if (sub == it->second.subs.end() || !sub->second.push) continue;
      sub->second.push = false;
      Feed* f = feed(c);
      if (!f) continue;
      if (type == futu::SubType::QUOTE) {
        change_targets(f->quote_to, subscriber, false);
      } else if (type == futu::SubType::ORDER_BOOK) {
        change_targets(f->book_to, subscriber, false);
      } else {
        // Sub-types without a push list come here too; subscribe stores no rehab values for them,
        // so the loop has nothing to do.
        for (int r : sub->second.rehab) {
          auto k = f->kline_to.find({type, r});
          if (k == f->kline_to.end()) continue;
          change_targets(k->second, subscriber, false);
          // Erasing the emptied entry keeps kline_to to the keys somebody listens to. The next
          // round searches afresh, so the erased iterator is not reused.
          if (!k->second) f->kline_to.erase(k);
        }
      }
    }
}

// With `all` set, the codes and sub-types are ignored and an unknown subscriber is no error.
// Otherwise the lists must be filled and the codes known, but pairs not held are skipped.
futu::RetMsg Broker::unsubscribe(std::uint64_t subscriber, const std::vector<std::string>& codes,
                                 const std::vector<futu::SubType>& sub_types, bool all) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(subscriber);
  // Keys are collected first because erasing from subs while iterating over it would invalidate
  // the loop's iterator.
  std::vector<std::pair<std::string, futu::SubType>> gone;
  if (all) {
    if (it != subscribers_.end())
      for (const auto& [key, sub] : it->second.subs) gone.push_back(key);
  } else {
    if (codes.empty()) return {futu::RET_ERROR, "unsubscribe: code_list is empty"};
    if (sub_types.empty()) return {futu::RET_ERROR, "unsubscribe: subtype_list is empty"};
    for (const auto& c : codes)
      if (!find(c)) return {futu::RET_ERROR, fmt::format("unsubscribe: unknown code {}", shown(c))};
    for (const auto& c : codes)
      for (auto st : sub_types)
        if (it != subscribers_.end() && it->second.subs.contains({c, st})) gone.push_back({c, st});
  }
  for (const auto& key : gone) {
    // Copied before the erase, since push and rehab are still needed to find the target lists.
    // `it` is valid here: gone has entries only if the subscriber was found.
    const Subscriber::Sub sub = it->second.subs[key];
    it->second.subs.erase(key);
    Feed* f = sub.push ? feed(key.first) : nullptr;
    if (!f) continue;
    if (key.second == futu::SubType::QUOTE) {
      change_targets(f->quote_to, subscriber, false);
    } else if (key.second == futu::SubType::ORDER_BOOK) {
      change_targets(f->book_to, subscriber, false);
    } else {
      for (int r : sub.rehab) {
        auto k = f->kline_to.find({key.second, r});
        if (k == f->kline_to.end()) continue;
        change_targets(k->second, subscriber, false);
        if (!k->second) f->kline_to.erase(k);
      }
    }
  }
  return {futu::RET_OK, {}};
}

// True for a held pair whether or not it pushes.
bool Broker::subscribed(std::uint64_t subscriber, const std::string& code,
                        futu::SubType type) const {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(subscriber);
  return it != subscribers_.end() && it->second.subs.contains({code, type});
}

std::optional<SecurityConfig> Broker::security(const std::string& code) const {
  const Instrument* ins = find(code);  // the universe never changes: no lock
  if (!ins) return std::nullopt;
  return ins->sec;
}

// The pairs must go first: they tell which target lists hold this id, and erasing the record
// before that would leave the id in them. unsubscribe takes mu_ itself, so the lock here follows
// its return.
void Broker::drop_subscriber(std::uint64_t subscriber) {
  (void)unsubscribe(subscriber, {}, {}, true);
  std::lock_guard lock(mu_);
  subscribers_.erase(subscriber);
}

// Checks and plans one page under the lock. The result carries a pointer to the instrument's
// model, not a copy.
Broker::PlannedHistoryPage Broker::plan_history_kline(std::uint64_t subscriber,
                                                      const futu::HistoryKlineArgs& args) {
  PlannedHistoryPage r;
  auto fail = [&r](std::string msg) {
    r.page.ret = futu::RET_ERROR;
    r.page.msg = "request_history_kline: " + msg;
    // Moves the captured result out, so each caller must return at once and not touch r again.
    return std::move(r);
  };
  const DateTime now = clock_();
  std::lock_guard lock(mu_);
  const Instrument* ins = find(args.code);
  if (!ins) return fail(fmt::format("unknown code {}", shown(args.code)));
  const bool first_page = !args.page_req_key.has_value();
  Subscriber& s = subscribers_[subscriber];
  if (first_page) {
    const auto window = std::chrono::seconds{cfg_.history_rate_window_s};
    // Sliding window: with a window of 30 s, a request made at 10:00:00 stops counting at 10:00:30
    // sharp.
    while (!s.history_requests.empty() && s.history_requests.front() + window <= now)
      s.history_requests.pop_front();
    if (s.history_requests.size() >= static_cast<std::size_t>(cfg_.history_rate_limit)) {
      return fail(fmt::format("rate limit exceeded: at most {} history requests per {} seconds",
                              cfg_.history_rate_limit, cfg_.history_rate_window_s));
    }
  }
  r.page =
      plan_history_page(args, now, secret_,
                        {cfg_.history_minute_years, cfg_.history_day_years, cfg_.history_page_size},
                        ins->model.schedule());
  // The message moves into fail's own parameter before fail writes r.page.msg, so the text is not
  // lost.
  if (!r.page.ok()) return fail(std::move(r.page.msg));
  // Counted after planning succeeded: refused requests and follow-up pages use up none of the
  // limit.
  if (first_page) s.history_requests.push_back(now);
  r.model = &ins->model;
  return r;
}

}  // namespace opend_sim
