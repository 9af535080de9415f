/*
 * Checks that enum values and their names convert both ways without loss, and that a return code
 * with its message prints as a Python tuple. One template walks an enum by number from zero and
 * compares it with a list of names in declaration order, so a list must change together with its
 * enum. The remaining tests cover near-miss names, stream output and the choice of quotes and
 * escapes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "futu/common.hpp"
#include "futu/enums.hpp"
#include "futu/handlers.hpp"

namespace {

using namespace futu;

// Every member from the first to the last, by its underlying number.
template <class E>
void check_round_trip(E last, std::vector<std::string_view> expected) {
  // Enumerators must run from zero without gaps. AuType::NONE is number 2, so three names are
  // expected; a member added before the last one without a name here fails at this point, before
  // the loop runs.
  ASSERT_EQ(static_cast<std::size_t>(last) + 1, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto v = static_cast<E>(i);
    EXPECT_EQ(to_string(v), expected[i]);
    EXPECT_EQ(from_name<E>(expected[i]), v) << expected[i];
  }
  EXPECT_EQ(from_name<E>(""), std::nullopt);
  EXPECT_EQ(from_name<E>("no_such_member"), std::nullopt);
}

TEST(Enums, NamesRoundTrip) {
  check_round_trip(SubType::K_MON,
                   {"NONE", "QUOTE", "ORDER_BOOK", "TICKER", "RT_DATA", "BROKER", "K_1M", "K_3M",
                    "K_5M", "K_15M", "K_30M", "K_60M", "K_DAY", "K_WEEK", "K_MON"});
  check_round_trip(KLType::K_MON,
                   {"K_1M", "K_3M", "K_5M", "K_15M", "K_30M", "K_60M", "K_DAY", "K_WEEK", "K_MON"});
  check_round_trip(AuType::NONE, {"QFQ", "HFQ", "NONE"});
  check_round_trip(KL_FIELD::CHANGE_RATE,
                   {"ALL", "DATE_TIME", "HIGH", "OPEN", "LOW", "CLOSE", "LAST_CLOSE", "TRADE_VOL",
                    "TRADE_VAL", "TURNOVER_RATE", "PE_RATIO", "CHANGE_RATE"});
  check_round_trip(TrdSide::BUY_BACK, {"NONE", "BUY", "SELL", "SELL_SHORT", "BUY_BACK"});
  check_round_trip(TrdEnv::SIMULATE, {"REAL", "SIMULATE"});
  check_round_trip(OrderType::STOP_LIMIT,
                   {"NONE", "NORMAL", "MARKET", "ABSOLUTE_LIMIT", "AUCTION", "AUCTION_LIMIT",
                    "SPECIAL_LIMIT", "SPECIAL_LIMIT_ALL", "STOP", "STOP_LIMIT"});
  check_round_trip(
      OrderStatus::FILL_CANCELLED,
      {"NONE", "UNSUBMITTED", "WAITING_SUBMIT", "SUBMITTING", "SUBMIT_FAILED", "TIMEOUT",
       "SUBMITTED", "FILLED_PART", "FILLED_ALL", "CANCELLING_PART", "CANCELLING_ALL",
       "CANCELLED_PART", "CANCELLED_ALL", "FAILED", "DISABLED", "DELETED", "FILL_CANCELLED"});
  check_round_trip(ModifyOrderOp::DELETE,
                   {"NONE", "NORMAL", "CANCEL", "DISABLE", "ENABLE", "DELETE"});
  check_round_trip(TradeKind::CRYPTO, {"SECURITIES", "FUTURES", "CRYPTO"});
}

TEST(Enums, NamesAreExactText) {
  EXPECT_EQ(from_name<OrderStatus>("filled_all"), std::nullopt);
  EXPECT_EQ(from_name<OrderStatus>(" FILLED_ALL"), std::nullopt);
  // The literal converts through a C string, so the view ends at the first NUL and holds just the
  // ten letters. The next line passes a length of 11, which keeps the NUL in the name and makes it
  // unknown.
  EXPECT_EQ(from_name<OrderStatus>("FILLED_ALL\0"), OrderStatus::FILLED_ALL);
  EXPECT_EQ(from_name<OrderStatus>(std::string_view("FILLED_ALL\0", 11)), std::nullopt);
  EXPECT_EQ(to_string(PushKind::ORDER_BOOK), "ORDER_BOOK");
  std::ostringstream os;
  os << OrderType::MARKET << ' ' << TrdEnv::SIMULATE;
  EXPECT_EQ(os.str(), "MARKET SIMULATE");
}

TEST(PairText, SuccessAndFailureLikePython) {
  struct Case {
    int ret;
    std::string msg;
    std::string text;
  };
  // RET_OK prints None and drops the message. On failure the quoting follows Python's repr: single
  // quotes by default, double quotes when the text holds only a single quote, and an escaped
  // single quote when it holds both. Control characters without a short escape print as \x and two
  // digits, and Chinese text stays unescaped.
  const std::vector<Case> cases{
      {RET_OK, "", "(0, None)"},
      {RET_OK, "ignored", "(0, None)"},
      {RET_ERROR, "unlock failed", "(-1, 'unlock failed')"},
      {RET_ERROR, "", "(-1, '')"},
      {RET_ERROR, "it's locked", "(-1, \"it's locked\")"},
      {RET_ERROR, "both ' and \"", "(-1, 'both \\' and \"')"},
      {RET_ERROR, "a\\b\nc\td\x01", "(-1, 'a\\\\b\\nc\\td\\x01')"},
      {RET_TIMEOUT, "timed out", "(-100, 'timed out')"},
      {RET_ERROR, "价格", "(-1, '价格')"},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_text(c.ret, c.msg), c.text) << c.msg;
}

}  // namespace
