// Construction and trade mode of FutuFuturesGateway and FutuCryptoGateway against client doubles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "variants_fixture.hpp"

namespace variants_test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Return;

using Factory = std::function<std::unique_ptr<kg::FutuGateway>(
    std::shared_ptr<futu_mocks::MockConnector>, kt::Options)>;

// Builds the futures gateway on the given connector and returns it through the base class pointer,
// so that one test body can run over both variants.
std::unique_ptr<kg::FutuGateway> make_futures(std::shared_ptr<futu_mocks::MockConnector> c,
                                              kt::Options options) {
  return std::make_unique<kg::FutuFuturesGateway>(
      std::vector<kt::SecurityPtr>{hsi_main()}, "fut", std::nullopt, std::nullopt,
      kt::gateways::BaseFees::model(), std::move(options), std::move(c));
}

// The crypto counterpart, with the crypto fee model and another gateway name. Like make_futures it
// passes no start or end, so the tests that use it depend on options and configuration alone.
std::unique_ptr<kg::FutuGateway> make_crypto(std::shared_ptr<futu_mocks::MockConnector> c,
                                             kt::Options options) {
  return std::make_unique<kg::FutuCryptoGateway>(
      std::vector<kt::SecurityPtr>{btc()}, "cc", std::nullopt, std::nullopt,
      kg::FutuFeesCrypto::model(), std::move(options), std::move(c));
}

// What one variant is expected to read, open and print. Host, port and password must agree with
// the entries that default_gateways() installs, as the tests compare them with what the gateway
// really used.
struct VariantCase {
  const char* label;
  Factory make;
  std::string name;        // NAME printed in the connection lines
  std::string trade_open;  // the connector call that opens the trade connection
  std::string host;        // from the variant's own entry
  int port;
  std::string password;
  // Picks the mock trade connection that belongs to the variant. It is a function of the connector
  // because the tests build a new connector for each construction.
  futu_mocks::MockTradeContext* (*trade)(futu_mocks::MockConnector&);
};

// The two rows differ in host, port and password, so a variant that read the other one's entry
// would fail the comparison.
std::vector<VariantCase> variant_cases() {
  return {
      {"futures", make_futures, "FUTUFUTURES", "OpenFutureTradeContext", "10.0.0.2", 22222,
       "fut-pw",
       [](futu_mocks::MockConnector& c) -> futu_mocks::MockTradeContext* {
         return c.future_trade.get();
       }},
      {"crypto", make_crypto, "FUTUCRYPTO", "OpenCryptoTradeContext", "10.0.0.3", 33333, "cc-pw",
       [](futu_mocks::MockConnector& c) -> futu_mocks::MockTradeContext* {
         return c.crypto_trade.get();
       }},
  };
}

// The configuration is shared by the whole program. It is set to its defaults before and after
// each test, so that a test which removes entries or keys cannot affect the next one.
class VariantConstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel_trader_config::set_TIME_STEP(60000);
    install_gateways(default_gateways());
  }
  void TearDown() override { install_gateways(default_gateways()); }
};

// Each variant reads only its own entry, opens its own kind of trade connection, runs the
// sequence in order and prints its own NAME.
TEST_F(VariantConstruction, ConnectsThroughItsOwnEntryInOrderAndPrintsItsName) {
  for (const auto& vc : variant_cases()) {
    SCOPED_TRACE(vc.label);
    // A new connector for each variant starts with an empty log, which the exact comparison of
    // calls below relies on.
    auto connector = std::make_shared<futu_mocks::MockConnector>();
    // Only the variant's own password on its own trade connection satisfies this. The action
    // writes the log line itself, so that the unlock has a place in the call sequence checked
    // below.
    EXPECT_CALL(*vc.trade(*connector), unlock_trade(vc.password))
        .WillOnce([log = connector->log](const std::string&) {
          log->add("trade.unlock_trade()");
          return futu::RetTable::success({});
        });
    std::unique_ptr<kg::FutuGateway> gw;
    // The connection lines are printed by the constructor, so construction has to happen inside
    // the capture. The pointer is declared outside to keep the gateway alive for the checks that
    // follow.
    const std::string out = stdout_of([&] { gw = vc.make(connector, {}); });

    const std::string addr = "(host=" + vc.host + ", port=" + std::to_string(vc.port) + ")";
    // ElementsAre demands exactly these calls in this order: handlers are set before a connection
    // starts, quotes are subscribed before the trade connection opens, and trading is unlocked
    // before it starts.
    EXPECT_THAT(connector->log->calls(),
                ElementsAre("OpenQuoteContext" + addr, "quote.set_handler(QUOTE)",
                            "quote.set_handler(ORDER_BOOK)", "quote.start()", "quote.subscribe()",
                            vc.trade_open + addr, "trade.set_handler(ORDER)",
                            "trade.set_handler(DEAL)", "trade.unlock_trade()", "trade.start()"));
    EXPECT_THAT(out, HasSubstr(vc.name + " successfully connected to Quote and Orderbook.\n"));
    EXPECT_THAT(out, HasSubstr(vc.name + " successfully connected to Order and Deal.\n"));
    // Would match if the base class name were printed in place of the variant's. "FUTUFUTURES
    // successfully" does not contain this text.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("FUTU successfully")));
    EXPECT_LT(out.find("Quote and Orderbook."), out.find("Order and Deal."));
    // The password is used for unlocking but must not appear in what the gateway prints.
    EXPECT_THAT(out, ::testing::Not(HasSubstr(vc.password)));
    EXPECT_EQ(gw->pwd_unlock, vc.password);
    EXPECT_EQ(gw->name(), vc.name);
    // Compares addresses: the gateway must hold this very connection, not another one that the
    // connector also offers.
    EXPECT_EQ(gw->trd_ctx.get(), vc.trade(*connector));
    EXPECT_EQ(gw->trd_ctx->trade_kind(), vc.trade(*connector)->trade_kind());
    // Construction leaves the trade mode unset, so the caller has to choose one.
    EXPECT_FALSE(gw->trade_mode().has_value());
    EXPECT_FALSE(gw->futu_trd_env().has_value());
  }
}

// The futures gateway keeps its options to itself; the crypto gateway hands the base a copy of
// all of them. Both store trading_sessions, also when it holds no value.
TEST_F(VariantConstruction, OptionsReachTheBaseOnlyForCrypto) {
  const kt::Sessions sessions{{at_time(2026, 1, 5, 9, 30, 0), at_time(2026, 1, 5, 12, 0, 0)}};
  struct Case {
    Factory make;
    bool base_gets_options;
  };
  for (const Case& c : {Case{make_futures, false}, Case{make_crypto, true}}) {
    SCOPED_TRACE(c.base_gets_options ? "crypto" : "futures");
    // The extra "count" key tells a full copy of the options from one that carries over the
    // sessions alone.
    const kt::Options given{{"trading_sessions", kt::Value(sessions)}, {"count", 3}};
    auto gw = c.make(std::make_shared<futu_mocks::MockConnector>(), given);
    if (c.base_gets_options)
      EXPECT_EQ(gw->options, given);
    else
      EXPECT_TRUE(gw->options.empty());
    ASSERT_TRUE(gw->trading_sessions.has_value());
    EXPECT_EQ(gw->trading_sessions->as_sessions(), sessions);

    // A key that is present with no value gives an engaged optional holding a Value of kind None.
    // That is a different result from the absent key below, which leaves the optional empty.
    auto with_none =
        c.make(std::make_shared<futu_mocks::MockConnector>(), {{"trading_sessions", kt::Value()}});
    ASSERT_TRUE(with_none->trading_sessions.has_value());
    EXPECT_EQ(with_none->trading_sessions->kind_name(), "None");

    auto without = c.make(std::make_shared<futu_mocks::MockConnector>(), {{"count", 3}});
    EXPECT_FALSE(without->trading_sessions.has_value());
  }
}

// fees, start and end are stored as given (the defaults need the TCP connector: see the e2e
// tests, which construct both variants with default arguments).
TEST_F(VariantConstruction, StoresFeesStartAndEndAsGiven) {
  const auto start = at_time(2026, 1, 2, 9, 30, 0);
  const auto end = at_time(2026, 1, 30, 16, 0, 0);
  // The fee models are swapped on purpose: the futures gateway gets the crypto fees and the crypto
  // gateway the base fees. A constructor that ignored its argument for a default of its own would
  // be caught.
  kg::FutuFuturesGateway futures({hsi_main()}, "fut", start, end, kg::FutuFeesCrypto::model(), {},
                                 std::make_shared<futu_mocks::MockConnector>());
  EXPECT_EQ(futures.fees, kg::FutuFeesCrypto::model());
  EXPECT_EQ(futures.start, start);
  EXPECT_EQ(futures.end, end);
  EXPECT_EQ(futures.gateway_name, "fut");

  // Start is left out while end is given, so the two limits are shown to be stored independently.
  kg::FutuCryptoGateway crypto({btc()}, "cc", std::nullopt, end, kt::gateways::BaseFees::model(),
                               {}, std::make_shared<futu_mocks::MockConnector>());
  EXPECT_EQ(crypto.fees, kt::gateways::BaseFees::model());
  EXPECT_FALSE(crypto.start.has_value());
  EXPECT_EQ(crypto.end, end);
  ASSERT_EQ(crypto.securities.size(), 1u);
  EXPECT_EQ(crypto.securities[0]->code, "CC.BTCUSD");
}

// The futures gateway has no entry check: the absent entry is a TypeError when pwd_unlock is
// read, before any connection. The crypto gateway refuses before anything is constructed.
TEST_F(VariantConstruction, MissingEntryFailsBeforeAnyConnection) {
  auto gateways = default_gateways();
  gateways.erase("Futufutures");
  gateways.erase("Futucrypto");
  install_gateways(gateways);

  auto c1 = std::make_shared<futu_mocks::MockConnector>();
  // The failure does not depend on the options: sessions are passed here and the missing entry
  // still stops construction.
  EXPECT_THROW(make_futures(c1, {{"trading_sessions", kt::Value()}}), kt::TypeError);
  // An empty log shows that neither the quote nor the trade connection was opened.
  EXPECT_TRUE(c1->log->calls().empty());

  auto c2 = std::make_shared<futu_mocks::MockConnector>();
  try {
    make_crypto(c2, {});
    ADD_FAILURE() << "crypto gateway constructed without its entry";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "GATEWAYS['Futucrypto'] is missing; add FUTUCRYPTO_GATEWAY to "
                 "korvel_trader_config.");
  }
  EXPECT_TRUE(c2->log->calls().empty());
}

// A missing key is a KeyError naming it, raised where it is first read.
TEST_F(VariantConstruction, MissingKeyNamesTheKeyAtTheStepThatReadsIt) {
  // Every key is read before the quote connection is opened.
  for (const auto& vc : variant_cases()) {
    // Three keys for each of two variants make six constructions, and each must fail on exactly
    // the key that was taken out.
    for (const std::string key : {"pwd_unlock", "host", "port"}) {
      SCOPED_TRACE(std::string(vc.label) + " without " + key);
      // Starts from a full copy each time. If the removals added up, a later round could fail on a
      // key removed earlier and name the wrong one.
      auto gateways = default_gateways();
      for (const char* name : {"Futufutures", "Futucrypto"}) gateways[name].erase(key);
      install_gateways(gateways);
      auto connector = std::make_shared<futu_mocks::MockConnector>();
      try {
        vc.make(connector, {});
        ADD_FAILURE() << "constructed without " << key;
      } catch (const kt::KeyError& e) {
        EXPECT_EQ(e.key(), key);
        // The message is the key in single quotes, 'host' for example, while key() returns it
        // bare.
        EXPECT_EQ(std::string(e.what()), "'" + key + "'");
      }
      EXPECT_TRUE(connector->log->calls().empty());
    }
  }
}

// A failed subscription ends construction with the quote connection open and no trade
// connection.
TEST_F(VariantConstruction, FailedSubscriptionStopsBeforeTheTradeConnection) {
  for (const auto& vc : variant_cases()) {
    SCOPED_TRACE(vc.label);
    auto connector = std::make_shared<futu_mocks::MockConnector>();
    // The client's error text "no quota" has to reappear in the exception behind the fixed prefix.
    EXPECT_CALL(*connector->quote, subscribe(_, _, _))
        .WillOnce(Return(futu::RetMsg{futu::RET_ERROR, "no quota"}));
    try {
      vc.make(connector, {});
      ADD_FAILURE() << "constructed despite the failed subscription";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Subscription Error: no quota");
    }
    // "TradeContext" is part of both OpenFutureTradeContext and OpenCryptoTradeContext, so one
    // check covers either variant.
    for (const auto& call : connector->log->calls())
      EXPECT_THAT(call, ::testing::Not(HasSubstr("TradeContext")));
  }
}

// ---- Trade mode ----------------------------------------------------------------------------

TEST_F(VariantConstruction, CryptoAcceptsOnlyLiveTrading) {
  // The same gateway is used for the whole test, so each step also shows what the step before it
  // left behind.
  auto gw = make_crypto(std::make_shared<futu_mocks::MockConnector>(), {});
  for (kt::TradeMode mode : {kt::TradeMode::SIMULATE, kt::TradeMode::BACKTEST}) {
    try {
      gw->set_trade_mode(mode);
      ADD_FAILURE() << "accepted " << mode;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "FutuCryptoGateway only supports `LIVETRADE` mode (Futu crypto has no paper "
                "trading); got " +
                    kt::to_string(mode) + ".");
    }
    // A refused mode must not be stored in part: both the mode and the broker environment are
    // still unset.
    EXPECT_FALSE(gw->trade_mode().has_value());
    EXPECT_FALSE(gw->futu_trd_env().has_value());
  }

  // The second round shows that setting the mode already in force is accepted and changes nothing.
  for (int i = 0; i < 2; ++i) {
    gw->set_trade_mode(kt::TradeMode::LIVETRADE);
    EXPECT_EQ(gw->trade_mode(), kt::TradeMode::LIVETRADE);
    EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::REAL);
  }

  // A refusal after a valid choice keeps that choice, so the gateway stays in live mode with the
  // real environment.
  EXPECT_THROW(gw->set_trade_mode(kt::TradeMode::SIMULATE), std::invalid_argument);
  EXPECT_EQ(gw->trade_mode(), kt::TradeMode::LIVETRADE);
  EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::REAL);
}

// The futures gateway keeps FutuGateway's accessor pair, message included.
TEST_F(VariantConstruction, FuturesInheritsTheSecuritiesTradeModeRules) {
  auto gw = make_futures(std::make_shared<futu_mocks::MockConnector>(), {});
  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  // The broker environment follows the trade mode at each change, from SIMULATE to REAL, without a
  // separate call.
  EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::SIMULATE);
  gw->set_trade_mode(kt::TradeMode::LIVETRADE);
  EXPECT_EQ(gw->futu_trd_env(), futu::TrdEnv::REAL);
  try {
    gw->set_trade_mode(kt::TradeMode::BACKTEST);
    ADD_FAILURE() << "accepted BACKTEST";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("FutuGateway only supports"));
  }
  // The refused BACKTEST leaves the mode set last, as in the crypto gateway.
  EXPECT_EQ(gw->trade_mode(), kt::TradeMode::LIVETRADE);
}

TEST(VariantClassConstants, EachClassCarriesItsOwn) {
  EXPECT_EQ(kg::FutuFuturesGateway::SHORT_INTEREST_RATE, 0.0);
  EXPECT_EQ(kg::FutuCryptoGateway::SHORT_INTEREST_RATE, 0.0);
  // The base class has a rate other than zero, so the zeros above are the variants' own values and
  // not inherited ones.
  EXPECT_EQ(kg::FutuGateway::SHORT_INTEREST_RATE, 0.0098);
  EXPECT_EQ(kg::FutuFuturesGateway::TIME_STEP(), kg::FutuGateway::TIME_STEP());
  EXPECT_EQ(kg::FutuCryptoGateway::TIME_STEP(), kg::FutuGateway::TIME_STEP());
  EXPECT_EQ(kg::FutuFuturesGateway::KL_ALLOWED, kg::FutuGateway::KL_ALLOWED);
  EXPECT_EQ(kg::FutuCryptoGateway::KL_ALLOWED, kg::FutuGateway::KL_ALLOWED);
}

}  // namespace
}  // namespace variants_test
