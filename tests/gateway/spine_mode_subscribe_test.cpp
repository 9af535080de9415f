// Trade mode, lookups, the clock and the subscription.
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Return;

using SpineTradeMode = GatewayFixture;

// A new gateway has no mode, and one call to set_trade_mode must move trade_mode() and
// futu_trd_env() together: LIVETRADE pairs with REAL, SIMULATE with SIMULATE. The second switch
// shows that a mode can be replaced once set.
TEST_F(SpineTradeMode, AcceptedModesSetTheEnvironmentTogether) {
  auto gw = make_gateway();
  EXPECT_FALSE(gw->trade_mode().has_value());
  // Unlike futu_trd_env(), which returns an empty optional while the mode is unset,
  // require_trd_env() throws, so its callers get a plain value or an exception.
  EXPECT_THROW(gw->require_trd_env(), kt::TypeError);

  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  EXPECT_EQ(gw->trade_mode(), kt::TradeMode::LIVETRADE);
  EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::REAL);
  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  EXPECT_EQ(gw->trade_mode(), kt::TradeMode::SIMULATE);
  EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::SIMULATE);
  EXPECT_EQ(gw->require_trd_env(), futu::TrdEnv::SIMULATE);
}

// LIVETRADE is set first so that a rejection which cleared or half-changed the state would show in
// the two checks after the catch.
TEST_F(SpineTradeMode, RejectedModeLeavesThePreviousOneInPlace) {
  auto gw = make_gateway();
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  try {
    gw->set_trade_mode(kt::TradeMode::BACKTEST);
    ADD_FAILURE() << "BACKTEST should be rejected";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "FutuGateway only supports `SIMULATE` or `LIVETRADE` mode, TradeMode.BACKTEST "
                 "was passed in instead.");
  }
  EXPECT_EQ(gw->trade_mode(), kt::TradeMode::LIVETRADE);
  EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::REAL);

  // Rejected before the first write too: the mode stays unset.
  auto fresh = make_gateway();
  EXPECT_THROW(fresh->set_trade_mode(kt::TradeMode::BACKTEST), std::invalid_argument);
  EXPECT_FALSE(fresh->trade_mode().has_value());
  EXPECT_FALSE(fresh->futu_trd_env().has_value());
}

// The free conversion function needs no gateway, hence a plain TEST. Its text for BACKTEST is
// shorter than the one set_trade_mode gives, so the two messages are pinned separately.
TEST(SpineTradeModeConversion, MapsPaperAndLiveAndRejectsTheRest) {
  EXPECT_EQ(kg::convert_trade_mode_hx2futu(kt::TradeMode::SIMULATE), futu::TrdEnv::SIMULATE);
  EXPECT_EQ(kg::convert_trade_mode_hx2futu(kt::TradeMode::LIVETRADE), futu::TrdEnv::REAL);
  try {
    kg::convert_trade_mode_hx2futu(kt::TradeMode::BACKTEST);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TradeMode TradeMode.BACKTEST is not supported.");
  }
}

// Two securities share one code, and the shared pointers are compared by address, so only the
// earlier object in the list passes.
TEST_F(SpineTradeMode, GetSecurityFindsTheFirstExactCode) {
  auto first = hk_stock("HK.00700", 100);
  auto second = std::make_shared<const kt::Stock>("HK.00700", "other", 500, kt::Exchange::SEHK);
  auto gw = make_gateway({alibaba, first, second});
  EXPECT_EQ(gw->get_security("HK.00700"), first);
  EXPECT_EQ(gw->get_security("HK.09988"), alibaba);
  // Matching is exact: another case, a trailing blank or an empty code gives a null pointer, not
  // an exception.
  EXPECT_EQ(gw->get_security("hk.00700"), nullptr);
  EXPECT_EQ(gw->get_security("HK.00700 "), nullptr);
  EXPECT_EQ(gw->get_security(""), nullptr);
}

TEST_F(SpineTradeMode, MarketDatetimeIsTheLocalClockOrTheInjectedOne) {
  auto gw = make_gateway();
  const kt::DateTime a = gw->market_datetime();
  const kt::DateTime b = gw->market_datetime();
  // Less-or-equal is needed because two readings can fall on the same clock tick.
  EXPECT_LE(a, b);
  const kt::DateTime fixed = kt::try_parsing_datetime("2024-03-01 10:15:30");
  gw->set_clock([fixed] { return fixed; });
  EXPECT_EQ(gw->market_datetime(), fixed);
}

TEST_F(SpineTradeMode, ClassTimeStepIsCopiedOnce) {
  // This read comes before the config changes. Adding 1234 makes the config differ from the class
  // value, which must stay as it was; subscribe(), by contrast, follows the config at every call.
  const std::int64_t copied = kg::FutuGateway::TIME_STEP();
  korvel_trader_config::set_TIME_STEP(copied + 1234);
  EXPECT_EQ(kg::FutuGateway::TIME_STEP(), copied);
  EXPECT_EQ(kg::FutuGateway::NAME, "FUTU");
  EXPECT_DOUBLE_EQ(kg::FutuGateway::SHORT_INTEREST_RATE, 0.0098);
  EXPECT_EQ(kg::FutuGateway::KL_ALLOWED[0], "1Day");
  EXPECT_EQ(kg::FutuGateway::KL_ALLOWED[1], "1Min");
}

// ---- Subscription ------------------------------------------------------------------------

using SpineSubscribe = GatewayFixture;

// Either subtype and kline_name are set, for an interval that subscribes, or seconds_named alone
// is, for one that must be refused.
struct TimeStepCase {
  std::int64_t time_step;
  // The sub-type subscribed, or the number of seconds the error must name.
  std::optional<futu::SubType> subtype;
  const char* kline_name;
  const char* seconds_named;
};

// Milliseconds are divided by 1000 and the remainder dropped: 60999 gives 60 and still means K_1M,
// 59999 gives 59 and has no sub-type, 999 gives 0.
TEST_F(SpineSubscribe, TimeStepIsFloorDividedIntoSecondsAtEachCall) {
  auto gw = make_gateway();
  const std::vector<TimeStepCase> cases{
      {60000, futu::SubType::K_1M, "K_1M", nullptr},
      {60999, futu::SubType::K_1M, "K_1M", nullptr},
      {300000, futu::SubType::K_5M, "K_5M", nullptr},
      {3600000, futu::SubType::K_60M, "K_60M", nullptr},
      {86400000, futu::SubType::K_DAY, "K_DAY", nullptr},
      {59999, std::nullopt, nullptr, "59"},
      {999, std::nullopt, nullptr, "0"},
      {500, std::nullopt, nullptr, "0"},
      {0, std::nullopt, nullptr, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_step);
    korvel_trader_config::set_TIME_STEP(c.time_step);
    if (c.subtype) {
      // The K-line sub-type comes first, then QUOTE and ORDER_BOOK. A default RetMsg counts as
      // success.
      EXPECT_CALL(
          quote(),
          subscribe(ElementsAre("HK.00700", "HK.09988"),
                    ElementsAre(*c.subtype, futu::SubType::QUOTE, futu::SubType::ORDER_BOOK), _))
          .WillOnce(Return(futu::RetMsg{}));
      test_support::Captured captured;
      gw->subscribe();
      EXPECT_EQ(captured.text(), std::string("Successfully subscribed ") + c.kline_name +
                                     ", QUOTE, and ORDER_BOOK for [HK.00700, HK.09988]\n");
    } else {
      // An unsupported interval has to be refused before the client is reached.
      EXPECT_CALL(quote(), subscribe(_, _, _)).Times(0);
      try {
        gw->subscribe();
        ADD_FAILURE() << "no K-line sub-type for this interval";
      } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.seconds_named));
      }
    }
    // All cases share one mock. Without clearing it here, expectations would pile up across passes
    // and a missed call would be reported only at the end, outside its trace.
    testing::Mock::VerifyAndClearExpectations(&quote());
  }
}

// The repeated security shows that codes are passed on in list order without removing duplicates.
TEST_F(SpineSubscribe, CodesFollowTheSecuritiesWithRepeatsAndFailureWritesNoLine) {
  auto gw = make_gateway({alibaba, tencent, alibaba});
  EXPECT_CALL(quote(), subscribe(ElementsAre("HK.09988", "HK.00700", "HK.09988"), _, _))
      .WillOnce(Return(futu::RetMsg{futu::RET_ERROR, "quota exceeded"}));
  // Capture starts before the call so that a success line printed ahead of the error check would
  // be caught.
  test_support::Captured captured;
  try {
    gw->subscribe();
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Subscription Error: quota exceeded");
  }
  EXPECT_EQ(captured.text(), "");
}

TEST_F(SpineSubscribe, UnsubscribeCallsNothing) {
  auto gw = make_gateway();
  // The count is taken after construction, so calls made while building the gateway do not matter.
  const auto before = conn->log->calls();
  gw->unsubscribe();
  EXPECT_EQ(conn->log->calls(), before);
}

}  // namespace
