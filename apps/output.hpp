// Where results go. Results are written to standard output and errors to standard error. With
// --json, standard output must hold JSON only, so the gateway's status lines (which it writes to
// standard output) are diverted to standard error while results keep the real standard output.
// Thread-safe: each line is written whole.
#pragma once

#include <mutex>
#include <string_view>

namespace korvel_cli {

class Output {
 public:
  static Output& instance();
  // From now on, what anything writes to standard output goes to standard error; result lines
  // still reach the original standard output.
  void divert_status_lines();
  // One result line (a newline is added), flushed.
  void line(std::string_view text);
  // Text as it is (no newline added), flushed.
  void raw(std::string_view text);

 private:
  Output() = default;
  std::mutex mu_;
  int fd_ = -1;  // the original standard output once diverted
};

inline void out_line(std::string_view text) {
  Output::instance().line(text);
}

// One line to standard error, e.g. "korvel-futu: error: ...".
void err_line(std::string_view text);

}  // namespace korvel_cli
