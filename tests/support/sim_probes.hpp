// Probes of the simulated daemon's engine for tests and benchmarks, built on its interface: what
// the daemon's history answers hold as a table, and a wait until the history worker is idle.
// Include only where opend_sim is linked (the korvel_sim_test_support target).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "history_ahead.hpp"
#include "opend_sim/broker.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim {

// Waits for the worker of a HistoryAnswers (a friend of it).
struct HistoryAnswersProbe {
  // Blocks until no page is waiting to be made ahead or being made.
  static void wait_idle(const HistoryAnswers& answers) {
    HistoryAnswers::Impl& m = *answers.impl_;
    std::unique_lock lock(m.mu);
    m.changed.wait(lock, [&] {
      return std::none_of(m.pages.begin(), m.pages.end(), [](const HistoryAnswers::Impl::Ahead& a) {
        return a.state == HistoryAnswers::Impl::State::waiting ||
               a.state == HistoryAnswers::Impl::State::making;
      });
    });
  }
};

}  // namespace opend_sim

namespace sim_probes {

// The rows of a planned page: its bars made from the price model (the rows its answer frame
// carries, in the code as requested) and its page key; a page that failed as its failure pair.
inline futu::HistoryKlineRet page_table(const std::string& code, const opend_sim::PriceModel* model,
                                        opend_sim::HistoryPage page) {
  futu::HistoryKlineRet r;
  if (!page.ok()) {
    r.ret = page.ret;
    r.msg = std::move(page.msg);
    return r;
  }
  r.data = opend_sim::kline_table(code, *model, opend_sim::BarCalendar(page.minutes, page.schedule),
                                  page.first, page.count, page.as_of);
  r.page_req_key = std::move(page.page_req_key);
  return r;
}

// One page of request_history_kline as the broker plans it for `subscriber` (checks, rate limit,
// page keys, messages), as a table.
inline futu::HistoryKlineRet request_history_kline(opend_sim::Broker& broker,
                                                   std::uint64_t subscriber,
                                                   const futu::HistoryKlineArgs& args) {
  opend_sim::Broker::PlannedHistoryPage p = broker.plan_history_kline(subscriber, args);
  return page_table(args.code, p.model, std::move(p.page));
}

// One page of history from a price model alone: `args.code` as requested (a main-contract code is
// kept in the rows); `secret` keys the page keys.
inline futu::HistoryKlineRet history_page(const futu::HistoryKlineArgs& args,
                                          const opend_sim::PriceModel& model,
                                          opend_sim::DateTime now, std::uint64_t secret,
                                          const opend_sim::HistoryLimits& limits) {
  return page_table(args.code, &model,
                    opend_sim::plan_history_page(args, now, secret, limits, model.schedule()));
}

// Blocks until no page of `answers` is waiting to be made ahead or being made.
inline void wait_idle(const opend_sim::HistoryAnswers& answers) {
  opend_sim::HistoryAnswersProbe::wait_idle(answers);
}

}  // namespace sim_probes
