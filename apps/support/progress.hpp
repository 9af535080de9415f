// A progress bar for long downloads, written to one stream (standard error in the program).
// On a terminal it redraws one line in place; otherwise it writes a plain line at every tenth of
// the way and at the end, so logs stay short. Not thread-safe: drive it from one thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace korvel_cli {

class ProgressBar {
 public:
  ProgressBar(std::ostream& out, std::string label, std::size_t total, bool terminal,
              std::size_t width = 30);
  // Reports `done` units (clamped to the total for the bar) with a short note ("page 3").
  void update(std::size_t done, std::string_view note = {});
  // Ends the line (terminal) or writes the final plain line; idempotent.
  void finish(std::string_view note = {});

  // The bar text for a state, e.g. "history [#####.....]  50% 10000/20000 page 20".
  std::string render(std::size_t done, std::string_view note) const;

 private:
  std::ostream& out_;
  std::string label_;
  std::size_t total_;
  bool terminal_;
  std::size_t width_;
  std::size_t last_done_ = 0;
  int last_decile_ = -1;
  bool finished_ = false;
};

}  // namespace korvel_cli
