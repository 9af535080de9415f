// Downloads the last N bars of a security over an explicit date range wide enough for them,
// page by page through the gateway's history pager, with a progress bar on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "signals.hpp"
#include "support/candles.hpp"
#include "support/history_range.hpp"

namespace korvel_cli {

struct HistoryRequest {
  std::string code;
  BarFreq freq = BarFreq::Min1;
  std::int64_t periods = 1;
};

struct HistoryResult {
  std::vector<Candle> bars;  // the last `periods` bars, oldest first
  DateRange range;           // the range of the successful download
  std::size_t pages = 0;
  std::size_t rows = 0;  // rows received over the range
};

// RuntimeFailure when the daemon gives fewer bars than asked even over a widened range;
// Interrupted on Ctrl-C.
HistoryResult download_history(korvel_trader::gateways::futu::FutuGateway& gateway,
                               const HistoryRequest& request, const SignalWatcher& signals,
                               bool progress_on_terminal);

}  // namespace korvel_cli
