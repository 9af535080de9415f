/*
 * Collects the newest bars by asking for date ranges that step back from today until enough rows
 * have arrived or the age limit is passed. Each range is drained page by page and kept as one
 * chunk, and the chunks are then joined oldest first and cut to the number wanted. Failures of the
 * pager are picked up through the gateway lines that Output captures, so Output must be capturing
 * before a download starts.
 */
#include "history_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "output.hpp"
#include "support/errors.hpp"
#include "support/failures.hpp"
#include "support/progress.hpp"

namespace korvel_cli {

namespace {

// How far back the daemon keeps bars: minute bars 2 years, day bars 10 years.
std::int64_t max_days_back(BarFreq f) {
  return f == BarFreq::Min1 ? 730 : 3650;
}

std::vector<Candle> to_candles(const futu::ResultTable& t) {
  const auto& time = t.column("time_key");
  const auto& open = t.column("open");
  const auto& high = t.column("high");
  const auto& low = t.column("low");
  const auto& close = t.column("close");
  const auto& volume = t.column("volume");
  std::vector<Candle> out;
  out.reserve(t.rows());
  for (std::size_t i = 0; i < t.rows(); ++i) {
    out.push_back({time[i].as_text("time_key"), open[i].as_double("open"),
                   high[i].as_double("high"), low[i].as_double("low"), close[i].as_double("close"),
                   volume[i].as_double("volume")});
  }
  return out;
}

// Goes through sys_days so that months and years carry: 1 March 2024 less 1 day is 29 February.
std::chrono::year_month_day days_before(std::chrono::year_month_day d, std::int64_t n) {
  return std::chrono::year_month_day{std::chrono::sys_days{d} - std::chrono::days{n}};
}

}  // namespace

HistoryResult download_history(korvel_trader::gateways::futu::FutuGateway& gateway,
                               const HistoryRequest& request, const SignalWatcher& signals,
                               bool progress_on_terminal) {
  // Also keeps a negative count from turning into a huge unsigned one in the cast below.
  if (request.periods < 1) throw UsageError("--periods must be at least 1");
  const auto ktype = request.freq == BarFreq::Min1 ? futu::KLType::K_1M : futu::KLType::K_DAY;
  const auto today = local_today();
  const std::int64_t oldest = max_days_back(request.freq);
  const auto want = static_cast<std::size_t>(request.periods);

  ProgressBar bar(std::cerr, fmt::format("history {} {}", request.code, to_string(request.freq)),
                  want, progress_on_terminal);
  // Chunks of bars, newest first; each covers the days before the previous one.
  std::vector<std::vector<Candle>> chunks;
  HistoryResult result;
  std::size_t have = 0;
  std::int64_t back = 0;  // days before today already covered (the next range ends there)
  double widen = 1.0;
  bar.update(0, "page 0");
  while (have < want && back <= oldest) {
    // The cap keeps the start within the age limit; at back == oldest it leaves a range of a
    // single day.
    const std::int64_t days =
        std::min(history_days_back(static_cast<std::int64_t>(want - have), request.freq, widen),
                 oldest - back);
    const std::string start = format_date(days_before(today, back + days));
    const std::string end = format_date(days_before(today, back));
    // The first range is the newest, so it alone sets the end, while the start moves back on each
    // pass.
    if (chunks.empty()) result.range.end = end;
    result.range.start = start;
    // A failure left over from an earlier request would otherwise be blamed on this one.
    Output::instance().clear_gateway_failure();
    auto pager = gateway._api_req_historical_bar(request.code, start, end, ktype);
    std::vector<futu::ResultTable> pages;
    std::size_t rows = 0;
    while (auto page = pager.next()) {
      rows += page->rows();
      pages.push_back(std::move(*page));
      bar.update(std::min(have + rows, want), fmt::format("page {}", result.pages + pages.size()));
      signals.check();
    }
    // A failure ends the whole download, even when some pages of the range have already arrived.
    if (const auto failure = Output::instance().take_gateway_failure()) {
      const bool refused = classify(failure->reason) == Failure::Refused;
      bar.finish(refused ? "refused" : "no answer");
      throw_request_failure(
          fmt::format("the history of {} from {} to {}", request.code, start, end),
          failure->reason);
    }
    result.pages += pages.size();
    result.rows += rows;
    have += rows;
    // Pushed even when it holds no bars, because chunks.empty() marks the first pass above.
    chunks.push_back(to_candles(futu::ResultTable::concat(std::move(pages))));
    // Both end dates count as covered: from back 0, days 4 spans 5 dates, and the next range ends
    // 5 days before today.
    back += days + 1;
    // After a range without bars (holidays, a halt) the next one reaches further.
    widen = rows == 0 ? widen * 2 : 1.0;
  }
  bar.finish(fmt::format("{} pages", result.pages));
  result.range.days = back;
  std::vector<Candle> all;
  all.reserve(have);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    all.insert(all.end(), it->begin(), it->end());
  }
  // Since at least one bar is wanted, this is reached only after the search has gone back to the
  // age limit.
  if (all.empty()) {
    throw RuntimeFailure(
        fmt::format("the daemon has no {} bars of {} from {} to {}", to_string(request.freq),
                    request.code, result.range.start, result.range.end),
        ErrorKind::NoData);
  }
  result.complete = all.size() >= want;
  // The surplus is the oldest bars: with 130 received and 100 wanted, the first 30 go. The range
  // and row count still describe everything received.
  if (all.size() > want) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(want));
  result.bars = std::move(all);
  return result;
}

}  // namespace korvel_cli
