// FutuGateway construction, connections, settings capture, adapters and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace spine_support;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Return;

// Builds gateways on client doubles whose shared log records opens, registrations, starts,
// subscriptions, unlocks and closes as text, and compares that log and the captured console output
// with what construction should leave behind. The settings entry has to be captured before a
// gateway is built, since construction reads the captured entry and reads host and port once more
// when it reaches the trade connection. Later tests take the registered adapters out of the
// doubles and feed them encoded pushes, to see what reaches the gateway and what comes back to the
// caller.
std::string set_handler_call(const char* ctx, futu::PushKind kind) {
  return std::string(ctx) + ".set_handler(" + std::string(futu::to_string(kind)) + ")";
}

// The log of a construction that succeeds. On each context the handlers are registered before
// start(), so a push that arrives right after the start already has its adapter. The quote side is
// finished, subscription included, before the trade context is opened, and the unlock comes before
// the trade start.
std::vector<std::string> full_sequence() {
  return {"OpenQuoteContext(host=127.0.0.1, port=11111)",
          set_handler_call("quote", futu::PushKind::QUOTE),
          set_handler_call("quote", futu::PushKind::ORDER_BOOK),
          "quote.start()",
          "quote.subscribe()",
          "OpenSecTradeContext(host=127.0.0.1, port=11111)",
          set_handler_call("trade", futu::PushKind::ORDER),
          set_handler_call("trade", futu::PushKind::DEAL),
          "trade.unlock_trade()",
          "trade.start()"};
}

using SpineConstruction = GatewayFixture;

TEST_F(SpineConstruction, OpensRegistersSubscribesAndUnlocksInOrderWithExactLines) {
  // Expectations must be in place before the gateway is built, because subscribing and unlocking
  // happen inside the constructor. ElementsAre is sensitive to order, so the codes must follow the
  // order of the securities and the subtypes must come exactly as listed.
  EXPECT_CALL(quote(), subscribe(ElementsAre("HK.00700", "HK.09988"),
                                 ElementsAre(futu::SubType::K_1M, futu::SubType::QUOTE,
                                             futu::SubType::ORDER_BOOK),
                                 Field(&futu::SubscribeOptions::subscribe_push, true)));
  EXPECT_CALL(trade(), unlock_trade(std::string(kPassword)));

  // The capture has to be open before construction, since the lines are printed while the
  // constructor runs.
  test_support::Captured captured;
  auto gw = make_gateway_loud();
  const std::string out = captured.text();

  EXPECT_EQ(conn->log->calls(), full_sequence());
  // The "(0, None)" line is the printed answer of the unlock: code 0 and no data. It stands before
  // the trade line because the unlock is done before that connection is reported.
  EXPECT_EQ(out,
            "FUTU successfully connected to Quote and Orderbook.\n"
            "Successfully subscribed K_1M, QUOTE, and ORDER_BOOK for [HK.00700, HK.09988]\n"
            "(0, None)\n"
            "FUTU successfully connected to Order and Deal.\n");
  // The exact comparison above already implies this, but the check keeps its meaning if the
  // expected lines are ever changed.
  EXPECT_THAT(out, Not(HasSubstr(kPassword)));
  EXPECT_EQ(gw->pwd_unlock, kPassword);
  EXPECT_EQ(gw->quote_ctx, conn->quote);
  EXPECT_EQ(gw->trd_ctx, conn->sec_trade);
  // Both are empty optionals here, not some default mode or environment, so callers must test them
  // before use.
  EXPECT_FALSE(gw->trade_mode().has_value());
  EXPECT_FALSE(gw->futu_trd_env().has_value());
}

TEST_F(SpineConstruction, StoresArgumentsAndPassesOptionsToTheBase) {
  const kt::DateTime t0 = kt::try_parsing_datetime("2024-01-02 09:30:00");
  // The sessions are expected in two places: still inside the stored options, and lifted out into
  // the trading_sessions member. The count entry is only checked as part of the options as a
  // whole.
  kt::Options options{{"trading_sessions", Value(kt::Sessions{{t0, t0}})}, {"count", Value(3)}};
  TestGateway gw({tencent}, "futu-a", t0, std::nullopt, kt::gateways::BaseFees::model(), options,
                 conn);
  EXPECT_EQ(gw.gateway_name, "futu-a");
  EXPECT_EQ(gw.options, options);
  ASSERT_TRUE(gw.trading_sessions.has_value());
  EXPECT_EQ(*gw.trading_sessions, *options.find("trading_sessions"));
  EXPECT_EQ(gw.start, t0);
  EXPECT_FALSE(gw.end.has_value());
  EXPECT_EQ(gw.fees, kt::gateways::BaseFees::model());

  // Without options the member stays an empty optional, which differs from an empty list of
  // sessions.
  auto plain = make_gateway();
  EXPECT_FALSE(plain->trading_sessions.has_value());
  EXPECT_TRUE(plain->options.empty());
}

TEST_F(SpineConstruction, FailedUnlockIsOnlyALineAndConstructionCompletes) {
  // The unlock answers with a failure value and does not throw, so the constructor has the chance
  // to print it and go on.
  EXPECT_CALL(trade(), unlock_trade(_))
      .WillOnce(Return(futu::RetTable::failure("unlock failed: wrong password")));
  test_support::Captured captured;
  auto gw = make_gateway_loud();
  const std::string out = captured.text();
  // One substring spans both lines, so the failed answer must be printed directly before the
  // success line with nothing between them.
  EXPECT_THAT(out, HasSubstr("(-1, 'unlock failed: wrong password')\n"
                             "FUTU successfully connected to Order and Deal.\n"));
  // Being last in the log, the start shows that the steps after the failed unlock were still
  // carried out.
  EXPECT_EQ(conn->log->calls().back(), "trade.start()");
}

TEST_F(SpineConstruction, FailedSubscriptionEndsConstructionBeforeTheTradeConnection) {
  // An explicit action replaces the default one of the double, which is why the expected calls at
  // the end of this test hold no "quote.subscribe()" entry although the call is made.
  EXPECT_CALL(quote(), subscribe(_, _, _))
      .WillOnce(Return(futu::RetMsg{futu::RET_ERROR, "unknown stock HK.99999"}));
  test_support::Captured captured;
  try {
    make_gateway_loud();
    ADD_FAILURE() << "construction should fail";
  } catch (const std::invalid_argument& e) {
    // The text of the client's answer is kept whole behind a fixed prefix, so the rejected code
    // stays readable in the error.
    EXPECT_STREQ(e.what(), "Subscription Error: unknown stock HK.99999");
  }
  const std::string out = captured.text();
  // The quote line is printed before the subscription is tried, so it remains. The line reporting
  // a successful subscription must be absent.
  EXPECT_EQ(out, "FUTU successfully connected to Quote and Orderbook.\n");
  // The quote connection was opened and started; no trade connection. The construction itself
  // does not close it: only the failed object's destruction does, so that no push reaches a
  // gateway that no longer exists.
  EXPECT_EQ(conn->log->calls(),
            (std::vector<std::string>{"OpenQuoteContext(host=127.0.0.1, port=11111)",
                                      set_handler_call("quote", futu::PushKind::QUOTE),
                                      set_handler_call("quote", futu::PushKind::ORDER_BOOK),
                                      "quote.start()", "quote.close()"}));
}

TEST_F(SpineConstruction, MissingEntryIsATypeErrorBeforeAnyConnection) {
  // The only entry has a name that merely begins with "Futu". The lookup goes by the whole name,
  // so the captured settings come out as an empty optional.
  install_settings({{"Futufutures", futu_entry()}});
  EXPECT_FALSE(kg::FUTU().has_value());
  EXPECT_THROW(make_gateway(), kt::TypeError);
  // An empty log proves that the entry is checked before the first context is opened, so nothing
  // is left to close.
  EXPECT_TRUE(conn->log->calls().empty());
}

// One faulty settings entry and the error it must cause. An absent key gives a KeyError that names
// it, and a value of the wrong kind gives a TypeError.
struct BadEntryCase {
  const char* what;
  korvel_trader_config::SettingsEntry entry;
  const char* missing_key;  // nullptr: a TypeError is expected instead
};

TEST_F(SpineConstruction, BadEntriesFailAtTheStepThatReadsThemBeforeAnyConnection) {
  using korvel_trader_config::SettingsEntry;
  // Values are not converted: the text "11111" is refused as a port although it is all digits, and
  // 1.5 is not cut to 1. The password cases end with an empty log too, so the password is read
  // before the quote connection and not first at the unlock.
  const std::vector<BadEntryCase> cases{
      {"no password", SettingsEntry{{"host", Value("h")}, {"port", Value(1)}}, "pwd_unlock"},
      {"no host", SettingsEntry{{"port", Value(1)}, {"pwd_unlock", Value("p")}}, "host"},
      {"no port", SettingsEntry{{"host", Value("h")}, {"pwd_unlock", Value("p")}}, "port"},
      {"text port",
       SettingsEntry{{"host", Value("h")}, {"port", Value("11111")}, {"pwd_unlock", Value("p")}},
       nullptr},
      {"float port",
       SettingsEntry{{"host", Value("h")}, {"port", Value(1.5)}, {"pwd_unlock", Value("p")}},
       nullptr},
      {"numeric password",
       SettingsEntry{{"host", Value("h")}, {"port", Value(1)}, {"pwd_unlock", Value(987654)}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_settings({{"Futu", c.entry}});
    // A fresh connector for each case gives each its own empty log, so calls made in one case
    // cannot show up in the check of another.
    auto connector = std::make_shared<futu_mocks::MockConnector>();
    // The gateway is a local of the lambda, so if a bad entry were accepted by mistake it would be
    // destroyed before the next case starts.
    auto build = [&] {
      TestGateway gw({tencent}, "futu", std::nullopt, std::nullopt, kt::gateways::BaseFees::model(),
                     {}, connector);
    };
    if (c.missing_key != nullptr) {
      try {
        build();
        ADD_FAILURE() << "construction should fail";
      } catch (const kt::KeyError& e) {
        EXPECT_EQ(e.key(), c.missing_key);
      }
    } else {
      try {
        build();
        ADD_FAILURE() << "construction should fail";
      } catch (const kt::TypeError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("987654")));  // a password is never echoed
      }
    }
    EXPECT_TRUE(connector->log->calls().empty());
  }
}

// The trade connection reads the entry again at its own step: a capture made meanwhile (here,
// during the subscription) is what it sees.
TEST_F(SpineConstruction, TradeConnectionReadsTheEntryAgain) {
  using korvel_trader_config::SettingsEntry;
  // With missing_key set, construction must fail with that key and trade_open is null. With
  // missing_key null, construction must succeed and trade_open is the log entry to look for.
  struct Case {
    const char* what;
    SettingsEntry entry;
    const char* missing_key;
    const char* trade_open;
  };
  const std::vector<Case> cases{
      {"moved daemon", futu_entry("10.1.1.1", 2024), nullptr,
       "OpenSecTradeContext(host=10.1.1.1, port=2024)"},
      {"port gone", SettingsEntry{{"host", Value("h")}, {"pwd_unlock", Value("p")}}, "port",
       nullptr},
      {"host gone", SettingsEntry{{"port", Value(1)}, {"pwd_unlock", Value("p")}}, "host", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the good entry back in each round, because the previous case left its changed entry
    // captured and the quote connection would otherwise read that one.
    install_settings();
    auto connector = std::make_shared<futu_mocks::MockConnector>();
    // This action runs inside the constructor, after the quote connection was made and before the
    // trade connection is tried. Returning a default RetMsg counts as success, so construction
    // goes on to the trade step and meets the new entry there.
    EXPECT_CALL(*connector->quote, subscribe(_, _, _)).WillOnce([&](auto&&...) {
      install_settings({{"Futu", c.entry}});
      return futu::RetMsg{};
    });
    auto build = [&] {
      test_support::Captured captured;  // ended also when the construction throws
      TestGateway gw({tencent}, "futu", std::nullopt, std::nullopt, kt::gateways::BaseFees::model(),
                     {}, connector);
    };
    if (c.missing_key != nullptr) {
      try {
        build();
        ADD_FAILURE() << "construction should fail";
      } catch (const kt::KeyError& e) {
        EXPECT_EQ(e.key(), c.missing_key);
      }
      // The log is not empty here, since the quote context was opened with the good entry. What
      // must be absent is any entry for a trade context.
      for (const auto& call : connector->log->calls())
        EXPECT_THAT(call, Not(HasSubstr("TradeContext")));
    } else {
      build();
      // The gateway is already destroyed when the log is read, so closing calls stand at its end.
      // The open is therefore searched for and not expected in the last place.
      const auto calls = connector->log->calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), c.trade_open), calls.end());
    }
  }
}

TEST_F(SpineConstruction, SettingsAreCapturedOnceUntilCapturedAgain) {
  // This has to be a reference. With a copy, the last check of the test would pass whatever a new
  // capture does to the old settings.
  const auto& before = kg::FUTU();
  ASSERT_TRUE(before.has_value());
  // Changes only the configuration. The gateway built next still connects with the earlier host
  // and port, as the first log entry shows.
  korvel_trader_config::set_GATEWAYS({{"Futu", futu_entry("10.0.0.9", 2222)}});
  // Not seen without a new capture.
  auto gw = make_gateway();
  EXPECT_EQ(conn->log->calls().front(), "OpenQuoteContext(host=127.0.0.1, port=11111)");
  EXPECT_EQ(kg::FUTU()->at("host"), Value("127.0.0.1"));

  kg::recapture_settings();
  EXPECT_EQ(kg::FUTU()->at("host"), Value("10.0.0.9"));
  // A reference taken before a new capture stays valid.
  EXPECT_EQ(before->at("host"), Value("127.0.0.1"));
}

TEST_F(SpineConstruction, CloseClosesQuoteThenTrade) {
  auto gw = make_gateway();
  // Counting the entries made by construction lets the checks look only at what close() adds, so
  // they hold even if construction gains a step.
  const std::size_t opened = conn->log->calls().size();
  gw->close();
  const auto calls = conn->log->calls();
  // Must be an ASSERT, since the next lines index into the list and would read past its end if a
  // close were missing.
  ASSERT_EQ(calls.size(), opened + 2);
  EXPECT_EQ(calls[opened], "quote.close()");
  EXPECT_EQ(calls[opened + 1], "trade.close()");
  // The members still refer to the connections.
  EXPECT_EQ(gw->quote_ctx, conn->quote);
  EXPECT_EQ(gw->trd_ctx, conn->sec_trade);
}

// Destroying a gateway closes its connections (the adapters refer to it), quote first.
TEST_F(SpineConstruction, DestructionClosesBothConnections) {
  auto gw = make_gateway();
  const std::size_t opened = conn->log->calls().size();
  // The fixture still owns the connector, so the log can be read after the gateway is gone. The
  // result is the same pair of calls as after an explicit close().
  gw.reset();
  const auto calls = conn->log->calls();
  ASSERT_EQ(calls.size(), opened + 2);
  EXPECT_EQ(calls[opened], "quote.close()");
  EXPECT_EQ(calls[opened + 1], "trade.close()");
}

TEST_F(SpineConstruction, ConnectingAgainRegistersFreshAdaptersBoundToTheGateway) {
  auto gw = make_gateway();
  // Keeping the first adapter alive means a new one cannot be placed at the same address, so the
  // comparison of pointers below is reliable.
  const auto first = quote().handlers.get(futu::PushKind::QUOTE);
  test_support::Captured captured;
  gw->connect_quote();
  gw->connect_trade();
  const std::string out = captured.text();
  const auto second = quote().handlers.get(futu::PushKind::QUOTE);
  EXPECT_NE(first, second);
  ASSERT_NE(dynamic_cast<kg::QuoteHandler*>(second.get()), nullptr);
  // The adapter holds a reference to its gateway, not a copy. The address must be that of this
  // gateway, or pushes would be delivered to another one.
  EXPECT_EQ(&dynamic_cast<kg::QuoteHandler&>(*second).gateway, gw.get());
  // There is no subscription line, so connecting again does not subscribe again. The unlock is
  // repeated, as "(0, None)" shows.
  EXPECT_EQ(out,
            "FUTU successfully connected to Quote and Orderbook.\n(0, None)\n"
            "FUTU successfully connected to Order and Deal.\n");
  // The count is of registrations, not of kinds: two kinds on each context, registered twice, give
  // 4. Asking for a kind returns the adapter registered last.
  EXPECT_EQ(quote().handlers.count(), 4u);
  EXPECT_EQ(trade().handlers.count(), 4u);
}

// ---- Adapters ----------------------------------------------------------------------------

class CountingGateway : public TestGateway {
 public:
  using TestGateway::TestGateway;
  // The overrides count and do not call the base, so no store is touched and the pushed rows need
  // not make sense to the gateway. last_rows is shared by the three table kinds and holds the size
  // of the latest one.
  void process_quote(const futu::ResultTable& t) override {
    ++quotes;
    last_rows = t.rows();
  }
  void process_orderbook(const futu::OrderBookPush& b) override {
    ++books;
    last_code = b.code;
  }
  void process_order(const futu::ResultTable& t) override {
    ++order_pushes;
    last_rows = t.rows();
  }
  void process_deal(const futu::ResultTable& t) override {
    ++deal_pushes;
    last_rows = t.rows();
  }
  int quotes = 0, books = 0, order_pushes = 0, deal_pushes = 0;
  std::size_t last_rows = 0;
  std::string last_code;
};

TEST_F(SpineConstruction, AdaptersHandParsedPushesToTheGatewayAndAnswerFailuresWithoutIt) {
  CountingGateway gw({tencent}, "futu", std::nullopt, std::nullopt, kt::gateways::BaseFees::model(),
                     {}, conn);
  const auto quote_h = quote().handlers.get(futu::PushKind::QUOTE);
  const auto book_h = quote().handlers.get(futu::PushKind::ORDER_BOOK);
  const auto order_h = trade().handlers.get(futu::PushKind::ORDER);
  const auto deal_h = trade().handlers.get(futu::PushKind::DEAL);
  // All four must exist before any is called, because the loop below dereferences them without
  // another check.
  ASSERT_TRUE(quote_h && book_h && order_h && deal_h);

  // Pushes the base cannot parse: (RET_ERROR, message), the gateway is not called.
  for (const auto& h : {quote_h, book_h, order_h, deal_h}) {
    // Bytes that cannot be parsed are reported through the returned pair and not by an exception,
    // so a caller has to look at the code before it uses the content.
    const auto [ret, content] = h->on_recv_rsp("\x01\x02 not a push");
    EXPECT_EQ(ret, futu::RET_ERROR);
    ASSERT_TRUE(std::holds_alternative<std::string>(content));
    EXPECT_FALSE(std::get<std::string>(content).empty());
  }
  EXPECT_EQ(gw.quotes + gw.books + gw.order_pushes + gw.deal_pushes, 0);

  // Two rows in one push must lead to one call with a table of 2 rows, not to one call per row.
  const auto quotes = make_table(futu::kQuoteColumns,
                                 {{{"code", Value("HK.00700")}}, {{"code", Value("HK.00700")}}});
  auto [qret, qcontent] = quote_h->on_recv_rsp(futu::encode_push(futu::PushKind::QUOTE, quotes));
  EXPECT_EQ(qret, futu::RET_OK);
  EXPECT_EQ(gw.quotes, 1);
  EXPECT_EQ(gw.last_rows, 2u);
  // On success the variant holds the parsed table, so the caller gets the data as well as the
  // gateway.
  ASSERT_TRUE(std::holds_alternative<futu::ResultTable>(qcontent));

  // Both sides are empty, which is still a valid push: it is delivered and its code can be read.
  futu::OrderBookPush book{"HK.00700", "2024-03-01 10:00:00", "2024-03-01 10:00:01", {}, {}};
  EXPECT_EQ(book_h->on_recv_rsp(futu::encode_push(book)).first, futu::RET_OK);
  EXPECT_EQ(gw.books, 1);
  EXPECT_EQ(gw.last_code, "HK.00700");

  EXPECT_EQ(
      order_h
          ->on_recv_rsp(futu::encode_push(futu::PushKind::ORDER, order_push("1", "SUBMITTED", 0)))
          .first,
      futu::RET_OK);
  EXPECT_EQ(gw.order_pushes, 1);
  EXPECT_EQ(
      deal_h->on_recv_rsp(futu::encode_push(futu::PushKind::DEAL, deal_push("1", "11", 1))).first,
      futu::RET_OK);
  EXPECT_EQ(gw.deal_pushes, 1);
}

TEST_F(SpineConstruction, AnErrorOfTheGatewayOperationLeavesTheAdapter) {
  auto gw = make_gateway();
  const auto order_h = trade().handlers.get(futu::PushKind::ORDER);
  ASSERT_TRUE(order_h);
  kt::OrderPtr order =
      std::make_shared<kt::Order>(tencent, 350.0, 1.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  // The key is the same id that the push below is made with, so the push refers to an order the
  // gateway holds.
  gw->orders.put("77", order);
  const std::string raw =
      futu::encode_push(futu::PushKind::ORDER, order_push("77", "CANCELLING_ALL", 0));
  // Unlike bytes that cannot be parsed, an error raised while the gateway processes a readable
  // push is not turned into a RET_ERROR pair. It passes through the adapter, so whoever calls
  // on_recv_rsp must be ready for exceptions.
  EXPECT_THROW(order_h->on_recv_rsp(raw), std::invalid_argument);
}

}  // namespace
