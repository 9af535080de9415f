// Shared pieces of the market-data tests: a gateway built on the client doubles, K-line and
// capital-distribution tables, and a scripted history service that records every request.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "futu/columns.hpp"
#include "futu_mocks.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "support/captured_output.hpp"

namespace md_test {

using korvel_trader::Bar;
using korvel_trader::CapitalDistribution;
using korvel_trader::DateTime;
using korvel_trader::Exchange;
using korvel_trader::Options;
using korvel_trader::SecurityPtr;
using korvel_trader::Value;
using korvel_trader::gateways::BaseFees;
using korvel_trader::gateways::futu::FutuGateway;

inline SecurityPtr tencent() {
  return std::make_shared<const korvel_trader::Stock>("HK.00700", "Tencent", 100, Exchange::SEHK);
}

inline DateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return local_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// A K-line table (current K-line or history page) of `n` rows; row i is the minute bar
// `first_minute + i` counted from 2024-03-01 09:30, with open = that index and volume = 10 * index.
inline futu::ResultTable kline_rows(std::size_t n, std::int64_t first_minute = 0,
                                    const std::string& code = "HK.00700") {
  std::vector<std::string> names;
  for (const auto& c : futu::kKlineColumns) names.emplace_back(c.name);
  futu::ResultTable t(names);
  t.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = first_minute + static_cast<std::int64_t>(i);
    const double o = static_cast<double>(k);
    const DateTime when = at(2024, 3, 1, 9, 30) + std::chrono::minutes(k);
    t.add_row({code, korvel_trader::format_datetime(when), o, o + 0.5, o + 1.0, o - 1.0,
               Value(static_cast<std::int64_t>(10 * k)), 1000.0, 12.5, 0.1, o - 0.25});
  }
  return t;
}

inline std::string minute_key(std::int64_t k) {
  return korvel_trader::format_datetime(at(2024, 3, 1, 9, 30) + std::chrono::minutes(k));
}

// A capital-distribution table; row r has amounts 100 * (r + 1) + column number.
inline futu::ResultTable capdist_rows(std::size_t n, const std::string& update_time) {
  std::vector<std::string> names;
  for (const auto& c : futu::kCapitalDistributionColumns) names.emplace_back(c.name);
  futu::ResultTable t(names);
  for (std::size_t r = 0; r < n; ++r) {
    const double b = 100.0 * static_cast<double>(r + 1);
    t.add_row({b + 0, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7,
               r == 0 ? update_time : std::string("2000-01-01 00:00:00")});
  }
  return t;
}

// A gateway on the client doubles, with the settings entry it needs.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel_trader_config::set_GATEWAYS(
        {{"Futu", {{"host", "127.0.0.1"}, {"port", 11111}, {"pwd_unlock", "x"}}}});
    korvel_trader::gateways::futu::recapture_settings();
    korvel_trader_config::set_TIME_STEP(60000);
    korvel_trader_config::set_DATA_PATH({{"kline", "data/k_line"}});
    connector = std::make_shared<futu_mocks::MockConnector>();
    security = tencent();
  }
  void TearDown() override {
    korvel_trader_config::set_TIME_STEP(60000);
    korvel_trader_config::set_DATA_PATH(korvel_trader_config::default_data_path());
  }

  template <class G = FutuGateway>
  std::unique_ptr<G> make_gateway(std::vector<SecurityPtr> securities = {}) {
    if (securities.empty()) securities.push_back(security);
    test_support::Captured captured;  // keep the connection lines out of the test output
    return std::make_unique<G>(std::move(securities), "futu", std::nullopt, std::nullopt,
                               BaseFees::model(), Options{}, connector);
  }

  futu_mocks::MockQuoteContext& quote() { return *connector->quote; }

  std::shared_ptr<futu_mocks::MockConnector> connector;
  SecurityPtr security;
};

// A page answer's table as typed rows, as the TCP client reads a page for req_historical_bars;
// the answer as it is when a cell is not of its column's kind (no wire page holds it).
inline futu::HistoryKlineRet typed_page(futu::HistoryKlineRet r) {
  std::vector<std::string> names;
  for (const auto& c : futu::kKlineColumns) names.emplace_back(c.name);
  if (!r.ok() || r.data.column_names() != names) return r;
  futu::HistoryKlinePage page;
  for (std::size_t i = 0; i < r.data.rows(); ++i) {
    const auto number = [&](std::size_t c) {
      const auto* d = std::get_if<double>(&r.data.at(i, c).storage());
      return d ? std::optional<double>(*d) : std::nullopt;
    };
    const auto* code = std::get_if<std::string>(&r.data.at(i, 0).storage());
    const auto* time = std::get_if<std::string>(&r.data.at(i, 1).storage());
    const auto* volume = std::get_if<std::int64_t>(&r.data.at(i, 6).storage());
    const std::optional<double> open = number(2), close = number(3), high = number(4),
                                low = number(5), turnover = number(7), pe = number(8),
                                rate = number(9), last = number(10);
    if (!code || !time || !volume || !open || !close || !high || !low || !turnover || !pe ||
        !rate || !last)
      return r;
    page.code = *code;
    futu::HistoryKline& k = page.rows.emplace_back();
    k.time_at = static_cast<std::uint32_t>(page.text.size());
    k.time_size = static_cast<std::uint32_t>(time->size());
    page.text += *time;
    k.open = *open;
    k.close = *close;
    k.high = *high;
    k.low = *low;
    k.volume = *volume;
    k.turnover = *turnover;
    k.pe_ratio = *pe;
    k.turnover_rate = *rate;
    k.last_close = *last;
  }
  r.page = std::move(page);
  r.data = futu::ResultTable{};
  return r;
}

// Answers request_history_kline from a script of answers and records each request's arguments.
// Past the end of the script every answer is a failure, so a runaway consumer is visible. With
// `typed`, request_history_kline_page answers its pages as typed rows (typed_page); either way
// both requests take the next answer of the one script.
struct HistoryScript {
  std::vector<futu::HistoryKlineRet> answers;
  std::vector<futu::HistoryKlineArgs> requests;
  bool typed = false;
  std::size_t typed_answers = 0;  // pages answered as typed rows

  static futu::HistoryKlineRet page(futu::ResultTable t, std::optional<std::string> key) {
    futu::HistoryKlineRet r;
    r.ret = futu::RET_OK;
    r.data = std::move(t);
    r.page_req_key = std::move(key);
    return r;
  }
  static futu::HistoryKlineRet failure(std::string msg, std::optional<std::string> key = {}) {
    futu::HistoryKlineRet r;
    r.ret = futu::RET_ERROR;
    r.msg = std::move(msg);
    r.page_req_key = std::move(key);
    return r;
  }

  void install(futu_mocks::MockQuoteContext& q) {
    EXPECT_CALL(q, request_history_kline(::testing::_))
        .WillRepeatedly(::testing::Invoke([this](const futu::HistoryKlineArgs& a) {
          requests.push_back(a);
          if (requests.size() > answers.size()) return failure("script exhausted");
          return answers[requests.size() - 1];
        }));
    EXPECT_CALL(q, request_history_kline_page(::testing::_))
        .WillRepeatedly(::testing::Invoke([this](const futu::HistoryKlineArgs& a) {
          requests.push_back(a);
          if (requests.size() > answers.size()) return failure("script exhausted");
          const futu::HistoryKlineRet& r = answers[requests.size() - 1];
          if (!typed) return r;
          futu::HistoryKlineRet out = typed_page(r);
          if (out.page) ++typed_answers;
          return out;
        }));
  }
};

}  // namespace md_test
