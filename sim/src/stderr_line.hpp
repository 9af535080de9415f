// Whole lines on standard error: the simulated daemon's reports and the opend-sim program's
// activity log. Header-only, so that the program writes its lines as the library does.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace opend_sim {

// `text` and a newline on standard error in one write (the rest of a short write after it), so
// that lines written by different threads never interleave. Any thread.
inline void write_stderr_line(std::string_view text) noexcept {
  try {
    std::string s;
    s.reserve(text.size() + 1);
    s.append(text);
    s.push_back('\n');
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  } catch (...) {  // no memory for the line: it is not written
  }
}

// "opend-sim: " and `line`, whole, on standard error. Any thread.
inline void report(std::string_view line) noexcept {
  try {
    write_stderr_line(std::string("opend-sim: ").append(line));
  } catch (...) {
  }
}

}  // namespace opend_sim
