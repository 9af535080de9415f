// Shared helpers of the daemon tests: a settable clock and checks of table columns and kinds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "futu/result_table.hpp"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_order_book.pb.h"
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

// The one frame of a market-data event: its protocol ID, serial number and body, read as a client
// reads frames (header, SHA1).
struct PushFrame {
  std::uint32_t proto_id = 0;
  std::uint32_t serial = 0;
  std::string body;
};
inline PushFrame frame_of(std::string_view bytes) {
  PushFrame out;
  int frames = 0;
  futu::opend::FrameReader reader;
  EXPECT_TRUE(reader.feed(bytes, [&](const futu::opend::FrameView& v) {
    out = {v.proto_id, v.serial, std::string(v.body)};
    ++frames;
  })) << reader.error();
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_EQ(out.serial, futu::opend::kPushSerialNo);
  return out;
}

// The prefix of a wire market ("HK" for 1, "US" for 11, "CC" for kCryptoMarket).
inline std::string prefixed(std::int32_t market, const std::string& code) {
  const char* p = market == 1                            ? "HK"
                  : market == 11                         ? "US"
                  : market == futu::opend::kCryptoMarket ? "CC"
                                                         : "??";
  return std::string(p) + "." + code;
}

// A quote push as the one-row table of futu::kQuoteColumns the engine's quote() gives.
inline futu::ResultTable quote_of(const opend_sim::Event& e) {
  const PushFrame f = frame_of(e.frame.bytes());
  EXPECT_EQ(f.proto_id, futu::opend::to_u32(futu::opend::ProtoId::Qot_UpdateBasicQot));
  auto t = futu::opend::decode_quote_push(f.body);
  if (!t.ok()) {
    ADD_FAILURE() << "a quote push that does not decode: " << t.error();
    return {};
  }
  if (t->rows() != 1) {
    ADD_FAILURE() << "a quote push of " << t->rows() << " quotes";
    return {};
  }
  return std::move(t).value();
}

// An order-book push as the engine's order_book() gives it.
inline futu::OrderBookPush book_of(const opend_sim::Event& e) {
  const PushFrame f = frame_of(e.frame.bytes());
  EXPECT_EQ(f.proto_id, futu::opend::to_u32(futu::opend::ProtoId::Qot_UpdateOrderBook));
  futu::pb::qot_update_order_book::Response r;
  EXPECT_TRUE(r.ParseFromString(f.body));
  futu::OrderBookPush b;
  b.code = prefixed(r.s2c().security().market(), r.s2c().security().code());
  b.svr_recv_time_bid = r.s2c().svrrecvtimebid();
  b.svr_recv_time_ask = r.s2c().svrrecvtimeask();
  for (const auto& l : r.s2c().orderbookbidlist())
    b.Bid.push_back({l.price(), l.volume(), l.oredercount()});
  for (const auto& l : r.s2c().orderbookasklist())
    b.Ask.push_back({l.price(), l.volume(), l.oredercount()});
  return b;
}

// The answer frame of a history page as the codec writes it through protobuf: Response{retType 0,
// s2c{security, klList of the table's rows, nextReqKey}} behind the header.
inline std::string protobuf_page_frame(std::uint32_t serial, const std::string& code,
                                       const futu::ResultTable& table,
                                       const std::optional<std::string>& key) {
  const auto body = futu::opend::encode_history_kline_answer(table, code, key);
  EXPECT_TRUE(body.ok()) << body.error();
  std::string out;
  if (body.ok())
    futu::opend::append_frame(out, futu::opend::ProtoId::Qot_RequestHistoryKL, serial, *body);
  return out;
}

}  // namespace sim_test
