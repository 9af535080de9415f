// How the command line names a failure the gateway reported, from the client layer's own words
// for a request without an answer: a user told "refused" may place an order again and buy twice.
#include "support/failures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvel_cli::classify;
using korvel_cli::Failure;
using korvel_cli::failure_text;
using korvel_cli::order_failure_text;

struct Case {
  std::string reason;
  Failure kind;
};

// The client layer's texts (a placement without an answer carries its unknown outcome), and the
// daemon's own reasons.
const std::vector<Case>& cases() {
  static const std::vector<Case> c{
      {"no answer to place_order from 127.0.0.1:11111 within 15000 ms; the outcome of the order "
       "is unknown",
       Failure::OutcomeUnknown},
      {"no answer to place_order from 127.0.0.1:11111 within 15000 ms (the connection was lost "
       "before the answer, and the order was not found by its remark on the daemon in time); the "
       "outcome of the order is unknown",
       Failure::OutcomeUnknown},
      {"connection to 127.0.0.1:11111 lost before the answer to place_order: the daemon closed "
       "the connection; the outcome of the order is unknown",
       Failure::OutcomeUnknown},
      {"connection to 127.0.0.1:11111 lost before the answer to request_history_kline: the daemon "
       "closed the connection",
       Failure::ConnectionLost},
      {"not connected to 127.0.0.1:11111: Connection refused", Failure::NotSent},
      {"place_order: cannot send to 127.0.0.1:11111: Broken pipe", Failure::NotSent},
      {"place_order: the context is closed", Failure::NotSent},
      {"no answer to get_funds from 127.0.0.1:11111 within 15000 ms", Failure::NoAnswer},
      {"insufficient buying power: needs 36160000000.00 HKD, has 1000000.00 HKD", Failure::Refused},
      {"unknown order id 999999", Failure::Refused},
  };
  return c;
}

TEST(Failures, EachIsNamedForWhatHappened) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(classify(c.reason), c.kind);
    const std::string said = failure_text("the balance query of FUTU", c.reason);
    const std::string order =
        order_failure_text("BUY 1 HK.00700 MARKET", c.reason, "korvel-futu orders");
    // The reason is always shown whole.
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_NE(order.find(c.reason), std::string::npos) << order;
    const bool refused = c.kind == Failure::Refused;
    EXPECT_EQ(said.starts_with("the daemon refused the balance query of FUTU: "), refused) << said;
    EXPECT_EQ(order.starts_with("the daemon refused the order (BUY 1 HK.00700 MARKET): "), refused)
        << order;
    if (refused) continue;
    // Our own words, the reason aside (a lost connection's own "Connection refused" may stay).
    EXPECT_EQ(said.substr(0, said.find(c.reason)).find("refused"), std::string::npos) << said;
    EXPECT_EQ(order.substr(0, order.find(c.reason)).find("refused"), std::string::npos) << order;
    if (c.kind == Failure::NotSent) {
      EXPECT_TRUE(order.starts_with("the order (BUY 1 HK.00700 MARKET) was not placed")) << order;
    } else {
      // Sent without an answer: it may have been placed; where to look for it.
      EXPECT_TRUE(order.starts_with("the outcome of the order (BUY 1 HK.00700 MARKET) is unknown"))
          << order;
      EXPECT_NE(order.find("'korvel-futu orders'"), std::string::npos) << order;
    }
    if (c.kind == Failure::ConnectionLost) {
      EXPECT_NE(said.find("the connection to the daemon was lost"), std::string::npos) << said;
    }
  }
}

}  // namespace
