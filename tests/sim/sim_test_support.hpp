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
#include "futu/wire/codec.hpp"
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

// The push a market-data event's frame carries, decoded as a client decodes it.
inline futu::wire::Push push_of(const opend_sim::Event& e) {
  const std::string_view bytes = e.frame.bytes();
  EXPECT_GT(bytes.size(), futu::wire::kFrameHeaderSize);
  auto f = futu::wire::parse_frame(bytes.substr(futu::wire::kFrameHeaderSize));
  EXPECT_TRUE(f.ok() && f.value().has_push());
  return f.ok() ? f.value().push() : futu::wire::Push{};
}
inline futu::ResultTable quote_of(const opend_sim::Event& e) {
  auto t = futu::wire::decode_push_table(futu::PushKind::QUOTE, push_of(e).body());
  EXPECT_TRUE(t.ok()) << t.error();
  return t.ok() ? t.value() : futu::ResultTable{};
}
inline futu::OrderBookPush book_of(const opend_sim::Event& e) {
  auto b = futu::wire::decode_order_book(push_of(e).body());
  EXPECT_TRUE(b.ok()) << b.error();
  return b.ok() ? b.value() : futu::OrderBookPush{};
}

}  // namespace sim_test
