// Balance and positions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace spine_support;
using ::testing::_;
using ::testing::Return;

// Checks how the rows of the broker's balance and position queries become the gateway's own
// records. Each test lets the mock trade context return a table or a refusal, calls the gateway,
// and compares the result or the line written. The gateway serves one stock and three main futures
// contracts, whose codes are chosen so that a wrongly cut contract code finds the wrong one. The
// trade mode must be set before a query, and the clock is replaced so that position times can be
// compared exactly.
class TradingAccount : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    gw = make_gateway({tencent, abc_main, abcde_main, abc2_main});
    gw->set_trade_mode(kt::TradeMode::SIMULATE);
    // The lambda reads the member on each call, so a test that changes now also changes the
    // gateway's time from then on.
    gw->set_clock([this] { return now; });
  }
  futu::ResultTable positions(const std::vector<Row>& rows) {
    return make_table(futu::kPositionColumns, rows);
  }
  // The side is raw text rather than an enum, so that tests can pass spellings the broker would
  // not normally send.
  static Row position(const std::string& code, const std::string& side = "LONG", double qty = 100,
                      double cost = 10.0, const std::string& name = "nm") {
    return {{"code", Value(code)},
            {"stock_name", Value(name)},
            {"position_side", Value(side)},
            {"qty", Value(qty)},
            {"cost_price", Value(cost)}};
  }
  // The expiry plays no part in matching positions: HK.ABCDE1234 belongs to the contract below
  // that expires in December 2024.
  kt::SecurityPtr abc_main = futures("HK.ABCmain", "20240130");
  kt::SecurityPtr abcde_main = futures("HK.ABCDEmain", "20241230");
  kt::SecurityPtr abc2_main = futures("HK.ABC2main", "20240130");
  kt::DateTime now = kt::try_parsing_datetime("2024-03-01 12:00:00");
  std::unique_ptr<TestGateway> gw;
};

TEST_F(TradingAccount, BalanceMapsColumnsAndReplacesNonFloatPowersByMinusOne) {
  struct Case {
    const char* what;
    Value max_power_short;
    Value net_cash_power;
    double expected_short;
    double expected_net;
  };
  // The type of the cell decides, not its size: the float 0.0 is kept, while the integer 5000
  // gives -1 just as text and None do.
  const std::vector<Case> cases{
      {"text", Value("N/A"), Value("N/A"), -1, -1},
      {"float zero stays", Value(0.0), Value(12.5), 0.0, 12.5},
      {"integer becomes -1", Value(5000), Value(7), -1, -1},
      {"None becomes -1", Value(), Value(3.25), -1, 3.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's "cash" and "total_assets" hold -1 and -2, so reading either in place of "power"
    // would miss the expected 1000.
    EXPECT_CALL(trade(), accinfo_query(futu::TrdEnv::SIMULATE))
        .WillOnce(Return(futu::RetTable::success(
            make_table(futu::kAccInfoColumns, {{{"power", Value(1000.0)},
                                                {"cash", Value(-1.0)},
                                                {"total_assets", Value(-2.0)},
                                                {"available_funds", Value(900.0)},
                                                {"maintenance_margin", Value(50.0)},
                                                {"unrealized_pl", Value(-12.0)},
                                                {"max_power_short", c.max_power_short},
                                                {"net_cash_power", c.net_cash_power}}}))));
    const auto b = gw->get_broker_balance();
    ASSERT_TRUE(b.has_value());
    EXPECT_DOUBLE_EQ(b->cash, 1000.0);  // from "power"
    EXPECT_DOUBLE_EQ(b->available_cash, 900.0);
    EXPECT_DOUBLE_EQ(b->maintenance_margin, 50.0);
    EXPECT_DOUBLE_EQ(b->unrealized_pnl, -12.0);
    EXPECT_DOUBLE_EQ(b->max_power_short, c.expected_short);
    EXPECT_DOUBLE_EQ(b->net_cash_power, c.expected_net);
    // Verifies this case's single call while its trace is still active, and clears the shared mock
    // before the next case sets its own expectation.
    testing::Mock::VerifyAndClearExpectations(&trade());
  }
}

TEST_F(TradingAccount, RefusedQueriesWriteTheirLinesAndGiveNothing) {
  EXPECT_CALL(trade(), accinfo_query(_)).WillOnce(Return(futu::RetTable::failure("no account")));
  // Two calls are expected because a lookup of one position also runs the full query. That is why
  // its refusal is logged under get_all_broker_positions as well.
  EXPECT_CALL(trade(), position_list_query(_))
      .Times(2)
      .WillRepeatedly(Return(futu::RetTable::failure("not unlocked")));
  test_support::Captured captured;
  EXPECT_FALSE(gw->get_broker_balance().has_value());
  EXPECT_FALSE(gw->get_all_broker_positions().has_value());
  EXPECT_FALSE(gw->get_broker_position(tencent, kt::Direction::LONG).has_value());
  EXPECT_EQ(captured.text(),
            "[get_broker_balanc] failed: no account\n"
            "[get_all_broker_positions] failed: not unlocked\n"
            "[get_all_broker_positions] failed: not unlocked\n");
}

TEST_F(TradingAccount, ExactFuturesCodesAreMatchedThroughTheirMainContract) {
  struct Case {
    const char* code;
    kt::SecurityPtr expected;  // nullptr: a new Security with the row's own code
  };
  // The last four characters are cut and "main" takes their place. HK.ABC2401 leaves HK.ABC, while
  // HK.ABC24011 loses 4011 and leaves HK.ABC2, which is a different contract. Case matters, and
  // the code has to begin with HK.
  const std::vector<Case> cases{
      {"HK.ABC2401", abc_main},   {"HK.ABCDE1234", abcde_main},
      {"HK.ABC24011", abc2_main},  // five digits: only the last four go
      {"HK.ABC2401X", abc2_main},  // anything may follow; the last four go
      {"HK.AB2401", nullptr},     {"HK.ABCDEF2401", nullptr},
      {"hk.abc2401", nullptr},    {"HK.abc2401", nullptr},
      {"HK.ABC240", nullptr},     {"HK.00700", tencent},
      {"XHK.ABC2401", nullptr},
  };
  std::vector<Row> rows;
  // Each row gets a name of its own, so the fallback check below proves that the name came from
  // the matching row.
  for (const auto& c : cases)
    rows.push_back(position(c.code, "LONG", 1, 1, "name " + std::string(c.code)));
  EXPECT_CALL(trade(), position_list_query(futu::TrdEnv::SIMULATE))
      .WillOnce(Return(futu::RetTable::success(positions(rows))));
  const auto got = gw->get_all_broker_positions();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].code);
    const auto& p = (*got)[i];
    if (cases[i].expected) {
      // Compares pointers: the position must hold the very object the gateway was given, not an
      // equal copy.
      EXPECT_EQ(p.security, cases[i].expected);
    } else {
      ASSERT_NE(p.security, nullptr);
      EXPECT_EQ(p.security->kind_name(), "Security");
      EXPECT_EQ(p.security->code, cases[i].code);
      EXPECT_EQ(p.security->security_name, "name " + std::string(cases[i].code));
    }
  }
}

TEST_F(TradingAccount, PositionRowsKeepOrderSideAndQuantityAsReported) {
  EXPECT_CALL(trade(), position_list_query(_))
      .WillOnce(Return(futu::RetTable::success(positions(
          {position("HK.00700", "LONG", 300, 350.5), position("HK.00700", "SHORT", 200, 1.0),
           position("HK.00700", "long", 5, 2.0), position("HK.00700", "", 6, 3.0)}))));
  const auto got = gw->get_all_broker_positions();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].direction, kt::Direction::LONG);
  EXPECT_DOUBLE_EQ((*got)[0].quantity, 300.0);  // shares, no lot scaling
  EXPECT_DOUBLE_EQ((*got)[0].holding_price, 350.5);
  // The time is the gateway's clock reading, not something taken from the row.
  EXPECT_EQ((*got)[0].update_time, now);
  EXPECT_EQ((*got)[1].direction, kt::Direction::SHORT);
  // Only the exact text LONG counts as long. The lower-case and the empty side both come out as
  // SHORT.
  EXPECT_EQ((*got)[2].direction, kt::Direction::SHORT);
  EXPECT_EQ((*got)[3].direction, kt::Direction::SHORT);
}

TEST_F(TradingAccount, OnePositionIsTheFirstMatchOfSecurityAndDirection) {
  const auto table =
      positions({position("HK.00700", "SHORT", 1), position("HK.00700", "LONG", 2),
                 position("HK.00700", "LONG", 3), position("HK.ABC2401", "LONG", 4)});
  // Each lookup below queries the broker afresh, hence the repeated reply.
  EXPECT_CALL(trade(), position_list_query(_))
      .WillRepeatedly(Return(futu::RetTable::success(table)));
  const auto first_long = gw->get_broker_position(tencent, kt::Direction::LONG);
  ASSERT_TRUE(first_long.has_value());
  EXPECT_DOUBLE_EQ(first_long->quantity, 2.0);
  // The stock passed in is a new object with the same fields as tencent, so matching goes by
  // content. With a lot size of 500, further down, it no longer matches.
  EXPECT_DOUBLE_EQ(
      gw->get_broker_position(hk_stock("HK.00700", 100), kt::Direction::SHORT)->quantity, 1.0);
  // The row says HK.ABC2401, which was mapped to its main contract first, so the main contract is
  // what finds it.
  EXPECT_DOUBLE_EQ(gw->get_broker_position(abc_main, kt::Direction::LONG)->quantity, 4.0);
  EXPECT_FALSE(gw->get_broker_position(abc_main, kt::Direction::SHORT).has_value());
  EXPECT_FALSE(gw->get_broker_position(hk_stock("HK.00700", 500), kt::Direction::LONG).has_value());

  testing::Mock::VerifyAndClearExpectations(&trade());
  EXPECT_CALL(trade(), position_list_query(_))
      .WillRepeatedly(Return(futu::RetTable::success(positions({}))));
  const auto none = gw->get_all_broker_positions();
  // An empty account gives a value holding an empty list. No value at all is kept for a refused
  // query.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(gw->get_broker_position(tencent, kt::Direction::LONG).has_value());
}

}  // namespace
