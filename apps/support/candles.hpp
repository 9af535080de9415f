// Plain bar rows as the command line writes them (CSV, chart). Independent of the host records so
// the writers can be used and tested on their own.
#pragma once

#include <string>

namespace korvel_cli {

struct Candle {
  std::string time;  // "YYYY-MM-DD HH:MM:SS" as the daemon reports it
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

}  // namespace korvel_cli
