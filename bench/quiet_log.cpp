// The benchmarks' output is Google Benchmark's table: the gateway's and the client's informational
// lines (connections made, subscriptions, unlocks) are dropped, their warnings and errors still go
// where they always go.
#include "korvel_trader/log.hpp"

namespace {

struct QuietInfoLines {
  QuietInfoLines() {
    korvel_trader::log::set_sink([](const korvel_trader::log::Record& r) {
      if (r.level >= korvel_trader::log::Level::warning) korvel_trader::log::write_default(r);
    });
  }
};

const QuietInfoLines quiet_info_lines;

}  // namespace
