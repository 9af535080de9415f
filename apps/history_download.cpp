#include "history_download.hpp"

#include <fmt/format.h>

#include <iostream>

#include "support/errors.hpp"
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

}  // namespace

HistoryResult download_history(korvel_trader::gateways::futu::FutuGateway& gateway,
                               const HistoryRequest& request, const SignalWatcher& signals,
                               bool progress_on_terminal) {
  if (request.periods < 1) throw UsageError("--periods must be at least 1");
  const auto ktype = request.freq == BarFreq::Min1 ? futu::KLType::K_1M : futu::KLType::K_DAY;
  const auto today = local_today();
  std::size_t last_rows = 0;
  DateRange range;
  for (double widen : {1.0, 2.0, 4.0}) {
    range = history_range(today, request.periods, request.freq, widen);
    if (range.days > max_days_back(request.freq)) {
      range = history_range(today, 1, request.freq);
      range.days = max_days_back(request.freq);
      range.start = format_date(std::chrono::year_month_day{std::chrono::sys_days{today} -
                                                            std::chrono::days{range.days}});
    }
    ProgressBar bar(std::cerr,
                    fmt::format("history {} {} {}..{}", request.code, to_string(request.freq),
                                range.start, range.end),
                    static_cast<std::size_t>(request.periods), progress_on_terminal);
    auto pager = gateway._api_req_historical_bar(request.code, range.start, range.end, ktype);
    std::vector<futu::ResultTable> pages;
    std::size_t rows = 0;
    bar.update(0, "page 0");
    while (auto page = pager.next()) {
      rows += page->rows();
      pages.push_back(std::move(*page));
      bar.update(rows, fmt::format("page {}", pages.size()));
      signals.check();
    }
    bar.finish(fmt::format("{} pages", pages.size()));
    last_rows = rows;
    if (rows >= static_cast<std::size_t>(request.periods)) {
      HistoryResult result;
      result.pages = pages.size();
      futu::ResultTable all = futu::ResultTable::concat(std::move(pages));
      result.bars = to_candles(all.tail(static_cast<std::size_t>(request.periods)));
      result.range = range;
      result.rows = rows;
      return result;
    }
    if (range.days >= max_days_back(request.freq)) break;
    if (rows == 0 && pages.empty()) break;  // the daemon refused: widening will not help
  }
  throw RuntimeFailure(fmt::format(
      "history of {}: the daemon gave {} {} bars from {} to {}, fewer than the {} asked for",
      request.code, last_rows, to_string(request.freq), range.start, range.end, request.periods));
}

}  // namespace korvel_cli
