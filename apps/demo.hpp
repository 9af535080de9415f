// `korvel-futu demo`: the whole gateway against the simulated daemon run in-process.
#pragma once

#include <cstdint>
#include <string>

#include "signals.hpp"

namespace korvel_cli {

struct DemoOptions {
  std::string out_dir = "demo-output";
  double board_seconds = 3.0;
  std::int64_t history_bars = 20000;
  double fill_timeout_seconds = 20.0;
};

// Exit code: 0 when every step succeeded, 1 when one failed (each failure named on standard
// error). Interrupted on Ctrl-C.
int run_demo(const DemoOptions& options, const SignalWatcher& signals);

}  // namespace korvel_cli
