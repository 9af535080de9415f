// Shared pieces of the gateway spine and trading tests: settings, securities, result tables built
// from the client's column lists, and a gateway subclass that opens the protected helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "futu_mocks.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "support/captured_output.hpp"

namespace spine_support {

namespace kt = korvel_trader;
namespace kg = korvel_trader::gateways::futu;
using kt::Value;

// Supplies the common ground for the gateway tests: global settings, sample securities,
// client-style result tables and a gateway wired to a mock connector. The fixture installs the
// settings before each test, and make_gateway then builds a gateway over the connector the fixture
// holds. A test sets its expectations through quote() and trade(), and uses the tables from
// make_table either as mock replies or as pushes handed straight to the gateway. Settings come
// before construction, and the connector is shared by the gateways one fixture makes.
inline constexpr const char* kPassword = "pw-9f3c-never-print";

inline korvel_trader_config::SettingsEntry futu_entry(std::string host = "127.0.0.1",
                                                      int port = 11111) {
  return korvel_trader_config::SettingsEntry{
      {"host", Value(host)}, {"port", Value(port)}, {"pwd_unlock", Value(kPassword)}};
}

// Installs a "Futu" entry and TIME_STEP 60000, and captures the settings again.
inline void install_settings(korvel_trader_config::Gateways gateways = {{"Futu", futu_entry()}},
                             std::int64_t time_step = 60000) {
  korvel_trader_config::set_GATEWAYS(std::move(gateways));
  korvel_trader_config::set_TIME_STEP(time_step);
  // Has to come last: the recapture must see both values set above.
  kg::recapture_settings();
}

// An order counts lots of a Hong Kong stock, so lot_size scales what is sent: 2 lots of 500 go out
// as 1000 shares. Each call makes a new object, and position lookup still matches an equal one.
inline kt::SecurityPtr hk_stock(std::string code, long lot_size = 100) {
  return std::make_shared<const kt::Stock>(std::move(code), "name", lot_size, kt::Exchange::SEHK);
}

// The lot size of 100 does not scale orders here: a quantity of 10.7 is sent as 10.
inline kt::SecurityPtr us_stock(std::string code) {
  return std::make_shared<const kt::Stock>(std::move(code), "name", 100, kt::Exchange::NASDAQ);
}

// Leave expiry unset to exercise the failure path: a Hong Kong main contract without one makes the
// code conversion throw TypeError.
inline kt::SecurityPtr futures(std::string code, std::optional<std::string> expiry) {
  return std::make_shared<const kt::Futures>(std::move(code), "fut", 50, kt::Exchange::HKFE,
                                             std::move(expiry));
}

using Row = std::vector<std::pair<std::string, Value>>;

// A table with every column of a client column list: each row gives the cells it names, the other
// cells get a neutral value of their column's kind.
template <std::size_t N>
futu::ResultTable make_table(const std::array<futu::ColumnSpec, N>& spec,
                             const std::vector<Row>& rows) {
  std::vector<std::string> names;
  for (const auto& c : spec) names.emplace_back(c.name);
  futu::ResultTable t(names);
  for (const auto& row : rows) {
    std::vector<Value> cells;
    for (const auto& c : spec) {
      Value v;
      // Integer and float columns need different neutral values, because the gateway tells the two
      // types apart: a balance power of integer 5000 is read as -1, while 0.0 stays 0.0.
      switch (c.kind) {
        case futu::CellKind::BOOL:
          v = Value(false);
          break;
        case futu::CellKind::INT:
          v = Value(0);
          break;
        case futu::CellKind::FLOAT:
        case futu::CellKind::NUMBER_OR_TEXT:
          v = Value(0.0);
          break;
        case futu::CellKind::TEXT:
          v = Value("");
          break;
      }
      // The whole row is scanned without stopping, so the last of two cells with the same name
      // wins. A name that matches no column is passed over, and that column keeps its neutral
      // value.
      for (const auto& [name, value] : row)
        if (name == c.name) v = value;
      cells.push_back(v);
    }
    // Cells were gathered in the order of spec, the same order as names, so each value lands under
    // its own column.
    t.add_row(std::move(cells));
  }
  return t;
}

// dealt_qty is in shares, not lots: 300 on a stock with lots of 100 fills an order of 3.0.
inline futu::ResultTable order_push(const std::string& order_id, const std::string& status,
                                    double dealt_qty, double avg_price = 350.0,
                                    const std::string& updated = "2024-03-01 10:15:30") {
  return make_table(futu::kOrderColumns, {{{"trd_side", Value("BUY")},
                                           {"order_type", Value("NORMAL")},
                                           {"code", Value("HK.00700")},
                                           {"trd_env", Value("REAL")},
                                           {"order_id", Value(order_id)},
                                           {"order_status", Value(status)},
                                           {"dealt_qty", Value(dealt_qty)},
                                           {"dealt_avg_price", Value(avg_price)},
                                           {"updated_time", Value(updated)}}});
}

inline futu::ResultTable deal_push(const std::string& order_id, const std::string& deal_id,
                                   double qty, double price = 351.0,
                                   const std::string& created = "2024-03-01 10:16:00") {
  return make_table(futu::kDealColumns, {{{"code", Value("HK.00700")},
                                          {"trd_side", Value("BUY")},
                                          {"trd_env", Value("REAL")},
                                          {"order_id", Value(order_id)},
                                          {"deal_id", Value(deal_id)},
                                          {"qty", Value(qty)},
                                          {"price", Value(price)},
                                          {"create_time", Value(created)}}});
}

// Reply to a successful placement. Only the id is set, and place_order returns it and stores the
// order under it.
inline futu::ResultTable placed(const std::string& order_id) {
  return make_table(futu::kOrderColumns, {{{"order_id", Value(order_id)}}});
}

// Opens the protected helpers to the tests.
class TestGateway : public kg::FutuGateway {
 public:
  using kg::FutuGateway::FutuGateway;
  using kg::FutuGateway::kMaxEarlyPushes;
  using kg::FutuGateway::order_for_push;
  using kg::FutuGateway::register_order;
  using kg::FutuGateway::require_trd_env;
  using kg::FutuGateway::write_line;
};

// Fixture: settings installed, a mock connector, two Hong Kong stocks.
class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override { install_settings(); }

  // Construction's lines are swallowed unless `quiet` is false (the caller captures them).
  std::unique_ptr<TestGateway> make_gateway(std::vector<kt::SecurityPtr> securities = {},
                                            bool quiet = true) {
    // An empty list stands for the two default stocks, so a gateway serving nothing cannot be
    // built through this helper.
    if (securities.empty()) securities = {tencent, alibaba};
    std::optional<test_support::Captured> captured;
    // The capture lives until the function returns, so it covers the whole construction and ends
    // before the caller uses the gateway.
    if (quiet) captured.emplace();
    return std::make_unique<TestGateway>(std::move(securities), "futu", std::nullopt, std::nullopt,
                                         kt::gateways::BaseFees::model(), kt::Options{}, conn);
  }
  std::unique_ptr<TestGateway> make_gateway_loud() { return make_gateway({}, false); }

  futu_mocks::MockQuoteContext& quote() { return *conn->quote; }
  futu_mocks::MockTradeContext& trade() { return *conn->sec_trade; }

  // Held in the base fixture, so a gateway kept as a member of a derived fixture is destroyed
  // before this pointer is released.
  std::shared_ptr<futu_mocks::MockConnector> conn = std::make_shared<futu_mocks::MockConnector>();
  kt::SecurityPtr tencent = hk_stock("HK.00700", 100);
  kt::SecurityPtr alibaba = hk_stock("HK.09988", 100);
};

}  // namespace spine_support
