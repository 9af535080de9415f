// The history's private parts, shared by the files it is written in (one concern each):
//   history_model.cpp    the price model: the price path of a security, minute by minute
//   history_bars.cpp     the bars made of it (minute bars, longer bars of minute bars, tables)
//   history_pages.cpp    page planning: which bars a request's page holds, its page keys
//   history_answers.cpp  the answer frames of pages, and the worker that makes pages ahead
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "futu/opend/fast_writers.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim::history_impl {

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// One bar's values.
struct Bar {
  double open, close, high, low;
  std::int64_t volume;
  double turnover, turnover_rate, last_close;
  std::array<char, 32> time_key;  // "YYYY-MM-DD HH:MM:00", time_key_size characters
  std::uint8_t time_key_size;
};

// A page's bars made from the price model, as the views the shared writer encodes.
class PageKlines {
 public:
  PageKlines(const PriceModel& model, const HistoryPage& page);
  std::span<const futu::opend::KLineView> views() const noexcept { return views_; }

 private:
  std::vector<Bar> bars_;  // the views point into these
  std::vector<futu::opend::KLineView> views_;
};

}  // namespace opend_sim::history_impl
