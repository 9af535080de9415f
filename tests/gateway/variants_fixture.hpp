// Shared setup of the variant-gateway tests: settings entries for the two variants, securities,
// and builders for the pushed order and deal tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "futu/futu.hpp"
#include "futu_mocks.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "support/captured_output.hpp"

namespace variants_test {

namespace kt = korvel_trader;
namespace kg = korvel_trader::gateways::futu;
using korvel_trader_config::SettingsEntry;

// Captures standard output for its lifetime; restored also when the test body throws (a failure
// inside an uncaught capture would swallow the rest of the run's output), and shown when the test
// has failed.
class StdoutCapture {
 public:
  std::string take() { return captured_.text(); }

 private:
  test_support::Captured captured_;
};

// What `f` writes to standard output.
template <class F>
std::string stdout_of(F&& f) {
  StdoutCapture capture;
  f();
  return capture.take();
}

inline SettingsEntry entry(const std::string& host, int port, const std::string& pwd) {
  return SettingsEntry{{"host", host}, {"port", port}, {"pwd_unlock", pwd}};
}

// "Futu" points elsewhere on purpose: a variant that read it would open the wrong address.
inline korvel_trader_config::Gateways default_gateways() {
  return {{"Futu", entry("10.0.0.1", 11111, "sec-pw")},
          {"Futufutures", entry("10.0.0.2", 22222, "fut-pw")},
          {"Futucrypto", entry("10.0.0.3", 33333, "cc-pw")}};
}

inline void install_gateways(korvel_trader_config::Gateways g) {
  korvel_trader_config::set_GATEWAYS(std::move(g));
  kg::recapture_settings();
}

inline kt::SecurityPtr btc() {
  return std::make_shared<kt::Commodity>("CC.BTCUSD", "Bitcoin/USD", 1, kt::Exchange::CRYPTO);
}
inline kt::SecurityPtr tencent() {
  return std::make_shared<kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK);
}
inline kt::SecurityPtr hsi_main(std::optional<std::string> expiry = "20260129") {
  return std::make_shared<kt::Futures>("HK.HSImain", "HSI main", 50, kt::Exchange::HKFE,
                                       std::move(expiry));
}

inline std::vector<std::string> names_of(const auto& specs) {
  std::vector<std::string> names;
  for (const auto& s : specs) names.emplace_back(s.name);
  return names;
}

struct OrderPush {
  std::string order_id = "A1";
  double dealt_qty = 0.0;
  double dealt_avg_price = 0.0;
  std::string order_status = "SUBMITTED";
  std::string updated_time = "2026-01-05 10:00:00";
};

// A one-row order push with every column of the order table.
inline futu::ResultTable order_push(const OrderPush& p) {
  futu::ResultTable t(names_of(futu::kOrderColumns));
  t.add_row({"BUY", "NORMAL", p.order_status, p.order_id, "CC.BTCUSD", "Bitcoin/USD", 1.0, 50000.0,
             "2026-01-05 09:59:00", p.updated_time, p.dealt_qty, p.dealt_avg_price, "", "REAL"});
  return t;
}

struct DealPush {
  std::string order_id = "A1";
  std::string deal_id = "D1";
  double qty = 0.0;
  double price = 0.0;
  std::string create_time = "2026-01-05 10:00:01";
};

inline futu::ResultTable deal_push(const DealPush& p) {
  futu::ResultTable t(names_of(futu::kDealColumns));
  t.add_row({"CC.BTCUSD", "Bitcoin/USD", p.deal_id, p.order_id, p.qty, p.price, "BUY",
             p.create_time, "REAL"});
  return t;
}

// The answer of place_order: one row holding the order id.
inline futu::RetTable placed(const std::string& order_id) {
  futu::ResultTable t(names_of(futu::kOrderColumns));
  t.add_row({"BUY", "NORMAL", "SUBMITTING", order_id, "CC.BTCUSD", "", 0.0, 0.0, "", "", 0.0, 0.0,
             "", "REAL"});
  return futu::RetTable::success(std::move(t));
}

struct PositionRow {
  std::string code;
  std::string stock_name;
  std::string position_side;
  double qty;
  double cost_price;
};

inline futu::ResultTable position_table(const std::vector<PositionRow>& rows) {
  futu::ResultTable t(names_of(futu::kPositionColumns));
  for (const auto& r : rows)
    t.add_row({r.code, r.stock_name, r.position_side, r.qty, r.qty, r.cost_price, r.cost_price,
               r.qty * r.cost_price, 0.0, "REAL"});
  return t;
}

inline kt::DateTime at_time(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace variants_test
