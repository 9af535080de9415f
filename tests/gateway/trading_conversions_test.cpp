// Direction, order-status and contract-code conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"

namespace {

using namespace spine_support;
using futu::OrderStatus;
using HX = kg::HXOrderStatus;

// Checks three conversions that keep no state: direction to trade side, client order status to the
// gateway's own status, and a Hong Kong main futures code to a dated one. Input with no
// counterpart must throw instead of falling back to a default, and where the message matters the
// test catches the exception and compares its text.
TEST(TradingConversions, DirectionToTradeSide) {
  EXPECT_EQ(kg::convert_direction_hx2futu(kt::Direction::LONG), futu::TrdSide::BUY);
  EXPECT_EQ(kg::convert_direction_hx2futu(kt::Direction::SHORT), futu::TrdSide::SELL);
  try {
    kg::convert_direction_hx2futu(kt::Direction::NET);
    // Reached only if nothing was thrown, which would otherwise let the test pass unnoticed.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Direction Direction.NET is not supported.");
  }
}

TEST(TradingConversions, EveryClientStatusFallsInItsGroupOrIsRejected) {
  struct Case {
    OrderStatus status;
    // No value means that the conversion has to throw for this status.
    std::optional<HX> expected;
  };
  // A partial cancel still under way already counts as CANCELLED, yet CANCELLING_ALL is rejected,
  // so the groups cannot be inferred from the names.
  const std::vector<Case> cases{
      {OrderStatus::NONE, HX::UNKNOWN},
      {OrderStatus::UNSUBMITTED, HX::UNKNOWN},
      {OrderStatus::WAITING_SUBMIT, HX::UNKNOWN},
      {OrderStatus::SUBMITTING, HX::UNKNOWN},
      {OrderStatus::DISABLED, HX::UNKNOWN},
      {OrderStatus::DELETED, HX::UNKNOWN},
      {OrderStatus::SUBMITTED, HX::SUBMITTED},
      {OrderStatus::FILLED_ALL, HX::FILLED},
      {OrderStatus::FILLED_PART, HX::PART_FILLED},
      {OrderStatus::CANCELLED_ALL, HX::CANCELLED},
      {OrderStatus::CANCELLED_PART, HX::CANCELLED},
      {OrderStatus::CANCELLING_PART, HX::CANCELLED},
      {OrderStatus::SUBMIT_FAILED, HX::FAILED},
      {OrderStatus::TIMEOUT, HX::FAILED},
      {OrderStatus::FAILED, HX::FAILED},
      {OrderStatus::CANCELLING_ALL, std::nullopt},
      {OrderStatus::FILL_CANCELLED, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(futu::to_string(c.status)));
    if (c.expected) {
      EXPECT_EQ(kg::convert_orderstatus_futu2hx(c.status), *c.expected);
    } else {
      try {
        kg::convert_orderstatus_futu2hx(c.status);
        ADD_FAILURE();
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(),
                  "Order status " + std::string(futu::to_string(c.status)) + " is not recognized.");
      }
    }
  }
}

TEST(TradingConversions, HongKongFuturesCodeTakesCharactersThreeToSixOfTheExpiry) {
  struct Case {
    const char* code;
    std::optional<std::string> expiry;
    const char* expected;
  };
  // Characters three to six of 20240130 are 2401, which replace "main". In the last case the
  // expiry itself yields "main", and it must stay in the result, so replaced text is not searched
  // again.
  const std::vector<Case> cases{
      {"HK.HSImain", "20240130", "HK.HSI2401"},
      {"HK.mainHSImain", "20261229", "HK.2612HSI2612"},  // every occurrence
      {"HK.HSI2403", "20240328", "HK.HSI2403"},          // no "main": unchanged
      {"HK.MHImain", "20245", "HK.MHI245"},              // five characters: 3 to 5
      {"HK.MHImain", "20", "HK.MHI"},                    // nothing at 3 to 6
      {"HK.MHImain", "", "HK.MHI"},
      {"HK.maimainn", "20240130", "HK.mai2401n"},
      {"HK.XXmain", "xxmainxx", "HK.XXmain"},  // the piece itself is not rewritten again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto f = futures(c.code, c.expiry);
    EXPECT_EQ(kg::get_hk_futures_code(dynamic_cast<const kt::Futures&>(*f)), c.expected);
  }
  // An expiry that is not set is an error, unlike one that is merely too short, which just
  // shortens the code.
  const auto no_expiry = futures("HK.HSImain", std::nullopt);
  EXPECT_THROW(kg::get_hk_futures_code(dynamic_cast<const kt::Futures&>(*no_expiry)),
               kt::TypeError);
}

}  // namespace
