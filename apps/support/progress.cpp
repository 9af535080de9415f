/*
 * Formats progress as one line of text and writes it to the stream given at construction. update
 * and finish both get their text from render and share the last count reported, which finish
 * repeats. After finish, both methods return at once.
 */
#include "support/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvel_cli {

ProgressBar::ProgressBar(std::ostream& out, std::string label, std::size_t total, bool terminal,
                         std::size_t width)
    : out_(out), label_(std::move(label)), total_(total), terminal_(terminal), width_(width) {}

std::string ProgressBar::render(std::size_t done, std::string_view note) const {
  const double frac =
      total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
  // frac is at most 1, so filled cannot exceed width_ and the unsigned subtraction below cannot
  // wrap. The 1e-9 makes up for products that land just under a whole number.
  const auto filled = static_cast<std::size_t>(frac * static_cast<double>(width_) + 1e-9);
  std::string bar(filled, '#');
  bar.append(width_ - filled, '.');
  std::string s = fmt::format("{} [{}] {:3d}% {}/{}", label_, bar,
                              static_cast<int>(frac * 100.0 + 1e-9), done, total_);
  if (!note.empty()) {
    s += ' ';
    s += note;
  }
  return s;
}

void ProgressBar::update(std::size_t done, std::string_view note) {
  if (finished_) return;
  last_done_ = done;
  if (terminal_) {
    out_ << '\r' << render(done, note) << "\x1b[K" << std::flush;
    return;
  }
  const double frac =
      total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
  const int decile = static_cast<int>(frac * 10.0 + 1e-9);
  // A jump from 10% to 50% prints one line, and a falling count prints none.
  if (decile > last_decile_) {
    last_decile_ = decile;
    out_ << render(done, note) << '\n' << std::flush;
  }
}

void ProgressBar::finish(std::string_view note) {
  if (finished_) return;
  finished_ = true;
  if (terminal_) {
    out_ << '\r' << render(last_done_, note) << "\x1b[K\n" << std::flush;
  } else if (last_decile_ < 10 || !note.empty()) {
    out_ << render(last_done_, note) << '\n' << std::flush;
  }
}

}  // namespace korvel_cli
