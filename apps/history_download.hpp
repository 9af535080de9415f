// Downloads the last N bars of a security page by page through the gateway's history pager, with
// a progress bar on standard error. It asks for about what is needed: a date range ending today
// just wide enough for N bars, then, while bars are missing, the range before it (wider after an
// empty one), back to as far as the daemon keeps bars.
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
  std::vector<Candle> bars;  // the last `periods` bars (or all there are), oldest first
  DateRange range;           // the whole range asked for
  std::size_t pages = 0;
  std::size_t rows = 0;  // rows received over the range
  bool complete = true;  // false when the daemon had fewer bars than asked for
};

// RuntimeFailure when the daemon refuses the history (with its reason) or has no bars at all;
// Interrupted on Ctrl-C.
HistoryResult download_history(korvel_trader::gateways::futu::FutuGateway& gateway,
                               const HistoryRequest& request, const SignalWatcher& signals,
                               bool progress_on_terminal);

}  // namespace korvel_cli
