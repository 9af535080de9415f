// Shared helpers of the daemon tests: a settable clock and checks of table columns and kinds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "futu/columns.hpp"
#include "futu/result_table.hpp"
#include "opend_sim/broker.hpp"

namespace sim_test {

using opend_sim::DateTime;

// 2026-01-14 is a Wednesday.
inline DateTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  return DateTime{local_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss};
}

class TestClock {
 public:
  explicit TestClock(DateTime t) : t_(t) {}
  DateTime now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(DateTime t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  opend_sim::Clock clock() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  DateTime t_;
};

// Every column of `columns` is there and each cell holds the kind named.
inline ::testing::AssertionResult has_columns(const futu::ResultTable& t,
                                              std::span<const futu::ColumnSpec> columns) {
  for (const auto& c : columns) {
    if (!t.has_column(c.name)) return ::testing::AssertionFailure() << "missing column " << c.name;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      const auto& v = t.at(r, c.name);
      bool ok = false;
      switch (c.kind) {
        case futu::CellKind::BOOL:
          ok = v.is_bool();
          break;
        case futu::CellKind::INT:
          ok = v.is_int();
          break;
        case futu::CellKind::FLOAT:
          ok = v.is_float();
          break;
        case futu::CellKind::TEXT:
          ok = v.is_text();
          break;
        case futu::CellKind::NUMBER_OR_TEXT:
          ok = v.is_number() || v.is_text();
          break;
      }
      if (!ok)
        return ::testing::AssertionFailure()
               << "column " << c.name << " row " << r << " holds " << v.kind_name();
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::string text(const futu::ResultTable& t, std::string_view col, std::size_t row = 0) {
  return t.at(row, col).as_text(col);
}
inline double num(const futu::ResultTable& t, std::string_view col, std::size_t row = 0) {
  return t.at(row, col).as_double(col);
}

}  // namespace sim_test
