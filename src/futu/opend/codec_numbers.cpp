// Codec: numbers (the shortest text, the failure of a non-finite one, a bar's change rate).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

double kline_change_rate(double close, double last_close) noexcept {
  return last_close != 0 ? (close - last_close) / last_close * 100 : 0.0;
}

namespace detail {

std::string finite_failure(std::string_view field, double v) {
  std::string text = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
  return std::string(field) + ": " + text + " is not a finite number";
}

std::string number_text(double v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // The shortest text that reads back as v.
  for (int prec = 1; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  return out;
}

}  // namespace detail

}  // namespace futu::opend
