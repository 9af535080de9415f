/*
 * Checks the contracts of the plain trading records: text forms, value equality, rejected input
 * and default values of enumerations, securities, order books, orders, gateways and fee models.
 * Each test builds its own objects, most of them through the two helpers below, so the tests share
 * no state and can run in any order. The expected texts are compared letter for letter, so a
 * renamed or reordered field in a repr fails here. Securities are also used as keys of the quote
 * store, which ties their equality and hash to lookups.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvel_trader/core/balance.hpp"
#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/deal.hpp"
#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/core/position.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/gateways/base_gateway.hpp"
#include "korvel_trader/gateways/futu/futu_fees.hpp"

namespace kt = korvel_trader;
using namespace std::chrono;
using ::testing::HasSubstr;

namespace {

// Adds the time of day to local midnight of the given date, so omitted parts mean 00:00:00. The
// date isn't validated: by the calendar rules of std::chrono, a day past the month's end runs into
// the next month.
kt::DateTime make(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return kt::DateTime{local_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} +
         seconds{s};
}

// Makes a new object on every call. The equality and lookup tests depend on this: two results
// share their field values but not their address, so a comparison by pointer would fail.
std::shared_ptr<const kt::Stock> tencent() {
  return std::make_shared<const kt::Stock>("HK.00700", "Tencent", 100, kt::Exchange::SEHK);
}

// The text is the type name, a dot and the enumerator's name as spelled in the code. The record
// reprs further down embed these same texts, so a change here shows up there too.
TEST(Enumerations, TextForms) {
  EXPECT_EQ(kt::to_string(kt::Direction::LONG), "Direction.LONG");
  EXPECT_EQ(kt::to_string(kt::Direction::SHORT), "Direction.SHORT");
  EXPECT_EQ(kt::to_string(kt::Direction::NET), "Direction.NET");
  EXPECT_EQ(kt::to_string(kt::TradeMode::BACKTEST), "TradeMode.BACKTEST");
  EXPECT_EQ(kt::to_string(kt::TradeMode::SIMULATE), "TradeMode.SIMULATE");
  EXPECT_EQ(kt::to_string(kt::TradeMode::LIVETRADE), "TradeMode.LIVETRADE");
  EXPECT_EQ(kt::to_string(kt::OrderType::LIMIT), "OrderType.LIMIT");
  EXPECT_EQ(kt::to_string(kt::OrderType::STOP_LIMIT), "OrderType.STOP_LIMIT");
  EXPECT_EQ(kt::to_string(kt::OrderStatus::FILLED), "OrderStatus.FILLED");
  EXPECT_EQ(kt::to_string(kt::OrderStatus::PART_FILLED), "OrderStatus.PART_FILLED");
  EXPECT_EQ(kt::to_string(kt::Offset::NONE), "Offset.NONE");
  EXPECT_EQ(kt::to_string(kt::Offset::CLOSEYESTERDAY), "Offset.CLOSEYESTERDAY");
  EXPECT_EQ(kt::to_string(kt::Exchange::SEHK), "Exchange.SEHK");
  // Streaming must give the same form as to_string.
  std::ostringstream os;
  os << kt::OrderStatus::CANCELLED;
  EXPECT_EQ(os.str(), "OrderStatus.CANCELLED");
}

// Ties three functions together: exchange_value gives the bare name, to_string adds the type
// prefix, and exchange_from_value reverses the bare name. For SEHK that is "SEHK",
// "Exchange.SEHK", then SEHK again.
TEST(Enumerations, ExchangeValuesRoundTrip) {
  for (auto e :
       {kt::Exchange::SEHK, kt::Exchange::HKFE, kt::Exchange::NYSE, kt::Exchange::NASDAQ,
        kt::Exchange::SMART, kt::Exchange::SHFE, kt::Exchange::CRYPTO, kt::Exchange::UNKNOWN}) {
    const auto text = kt::exchange_value(e);
    EXPECT_EQ("Exchange." + std::string(text), kt::to_string(e));
    EXPECT_EQ(kt::exchange_from_value(text), e);
  }
  EXPECT_EQ(kt::exchange_value(kt::Exchange::HKFE), "HKFE");
  // Parsing is case-sensitive, and an unknown name comes back as nullopt instead of an exception
  // or Exchange::UNKNOWN.
  EXPECT_EQ(kt::exchange_from_value("sehk"), std::nullopt);
  EXPECT_EQ(kt::exchange_from_value(""), std::nullopt);
}

// The constructors enforce the lot size, so an object with a lot below one can't come into being.
// Zero and negative values are tried on each of the three kinds that have a lot.
TEST(Securities, LotSizeMustBeAtLeastOne) {
  for (long bad : {0L, -1L, -100L}) {
    try {
      kt::Stock("HK.00700", "Tencent", bad, kt::Exchange::SEHK);
      // Reached only when the constructor accepted the bad lot. Without it, a missing exception
      // would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      // The message has to name both the security and the rejected value, so that a bad row can be
      // found among many.
      EXPECT_THAT(e.what(), HasSubstr("HK.00700"));
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(bad)));
    }
    EXPECT_THROW(kt::Futures("HK.HSImain", "HSI", bad, kt::Exchange::HKFE, std::nullopt),
                 std::invalid_argument);
    EXPECT_THROW(kt::Commodity("GC", "Gold", bad, kt::Exchange::SMART), std::invalid_argument);
  }
  // One is the smallest lot accepted, so the limit is inclusive.
  EXPECT_EQ(kt::Stock("US.AAPL", "Apple", 1, kt::Exchange::NASDAQ).lot_size, 1);
}

TEST(Securities, KindsAndTextForms) {
  const auto s = tencent();
  EXPECT_EQ(s->kind_name(), "Stock");
  // The asset class differs from the kind name for a stock: "Equity" against "Stock". For futures,
  // below, both are "Futures".
  EXPECT_EQ(std::string(s->asset_class()) + "_" + std::string(kt::exchange_value(s->exchange)),
            "Equity_SEHK");
  EXPECT_EQ(s->lot_size_or_one(), 100);
  EXPECT_EQ(
      s->repr(),
      "Stock(code='HK.00700', security_name='Tencent', lot_size=100, exchange=Exchange.SEHK)");
  const kt::Futures f("HK.HSImain", "HSI main", 50, kt::Exchange::HKFE, "20240328");
  EXPECT_EQ(f.kind_name(), "Futures");
  EXPECT_EQ(f.asset_class(), "Futures");
  EXPECT_EQ(f.repr(),
            "Futures(code='HK.HSImain', security_name='HSI main', lot_size=50, "
            "exchange=Exchange.HKFE, expiry_date='20240328')");
  // A missing expiry prints as None without quotes, while a given one is quoted as a string.
  EXPECT_THAT(kt::Futures("X", "", 1, kt::Exchange::HKFE, std::nullopt).repr(),
              HasSubstr("expiry_date=None"));
  const kt::Commodity c("GC", "Gold", 10, kt::Exchange::SMART);
  EXPECT_EQ(c.kind_name(), "Commodity");
  EXPECT_EQ(c.repr(),
            "Commodity(code='GC', security_name='Gold', lot_size=10, exchange=Exchange.SMART)");
  // The base class has no lot size: lot_size_or_one falls back to 1, and the repr leaves the field
  // out instead of showing that fallback.
  const kt::Security plain("BTC.USDT", "", kt::Exchange::CRYPTO);
  EXPECT_EQ(plain.kind_name(), "Security");
  EXPECT_EQ(plain.lot_size_or_one(), 1);
  EXPECT_EQ(plain.repr(), "Security(code='BTC.USDT', security_name='', exchange=Exchange.CRYPTO)");
}

// A security passes only if it is a Stock and from Hong Kong; the null results below each break
// one of these conditions.
TEST(Securities, HongKongStock) {
  // The security is a temporary that dies at the end of the statement, so the result is only
  // compared with null and not kept.
  EXPECT_NE(kt::as_hk_stock(*tencent()), nullptr);
  EXPECT_EQ(kt::as_hk_stock(kt::Stock("US.AAPL", "Apple", 1, kt::Exchange::NASDAQ)), nullptr);
  // A future with an HK code is not a stock.
  EXPECT_EQ(kt::as_hk_stock(kt::Futures("HK.HSImain", "", 50, kt::Exchange::HKFE, std::nullopt)),
            nullptr);
  // The code alone is not enough: this has the same code as the accepted stock, but its type is
  // the base class.
  EXPECT_EQ(kt::as_hk_stock(kt::Security("HK.00700")), nullptr);
}

TEST(Securities, EqualByValueAndUsableAsStoreKeys) {
  const kt::SecurityPtr a = tencent();
  const kt::SecurityPtr b = tencent();  // a different object with the same fields
  // Each variant from here differs from a in one respect: the lot, the kind, or being the base
  // class. The two futures differ from each other only in expiry.
  const kt::SecurityPtr other_lot =
      std::make_shared<const kt::Stock>("HK.00700", "Tencent", 200, kt::Exchange::SEHK);
  const kt::SecurityPtr other_kind =
      std::make_shared<const kt::Commodity>("HK.00700", "Tencent", 100, kt::Exchange::SEHK);
  const kt::SecurityPtr base =
      std::make_shared<const kt::Security>("HK.00700", "Tencent", kt::Exchange::SEHK);
  const kt::SecurityPtr fut1 = std::make_shared<const kt::Futures>(
      "HK.HSImain", "", 50, kt::Exchange::HKFE, std::string("20240328"));
  const kt::SecurityPtr fut2 = std::make_shared<const kt::Futures>(
      "HK.HSImain", "", 50, kt::Exchange::HKFE, std::string("20240427"));

  EXPECT_TRUE(kt::same_security(a, b));
  // Equal keys must hash alike, or a hashed container could look in the wrong bucket and miss an
  // entry that is there.
  EXPECT_EQ(kt::SecurityHash{}(a), kt::SecurityHash{}(b));
  EXPECT_FALSE(kt::same_security(a, other_lot));
  EXPECT_FALSE(kt::same_security(a, other_kind));
  // The comparison is repeated with its sides swapped, here and for base, because one driven by
  // the left side's type could accept a pair one way and refuse it the other.
  EXPECT_FALSE(kt::same_security(other_kind, a));
  EXPECT_FALSE(kt::same_security(a, base));
  EXPECT_FALSE(kt::same_security(base, a));
  EXPECT_FALSE(kt::same_security(fut1, fut2));
  // Null is a permitted argument: it equals another null and no real security.
  EXPECT_FALSE(kt::same_security(a, nullptr));
  EXPECT_TRUE(kt::same_security(nullptr, nullptr));

  kt::gateways::QuoteStore store;
  kt::Quote q;
  q.security = a;
  q.last_price = 350.0;
  store.put(a, q);
  ASSERT_TRUE(store.get(b).has_value());  // found through an equal key
  EXPECT_EQ(store.get(b)->last_price, 350.0);
  EXPECT_FALSE(store.get(other_lot).has_value());
  EXPECT_FALSE(store.get(other_kind).has_value());
  kt::Quote q2 = q;
  q2.last_price = 351.0;
  store.put(b, q2);  // replaces
  EXPECT_EQ(store.size(), 1U);
  // The value put under b is read back through a, so both pointers lead to a single entry.
  EXPECT_EQ(store.get(a)->last_price, 351.0);

  // Five pointers go in and four stay: a and b are equal and count once, while other_lot,
  // other_kind and base each remain distinct.
  std::unordered_set<kt::SecurityPtr, kt::SecurityHash, kt::SecurityEqual> keys{a, b, other_lot,
                                                                                other_kind, base};
  EXPECT_EQ(keys.size(), 4U);
}

TEST(OrderBookLevels, TenBidAndThreeAskLevels) {
  kt::OrderBook book(tencent(), kt::Exchange::SEHK, make(2024, 3, 1, 10, 15, 30));
  for (int n = 1; n <= 10; ++n) {
    const auto level = std::to_string(n);
    // Bids fall by 0.2 a level, from 349.8 at level 1 to 348.0 at level 10. They go through the
    // Value overload; the asks below use the plain double one.
    book.set_field("bid_price_" + level, kt::Value{350.0 - n * 0.2});
    book.set_field("bid_volume_" + level, kt::Value{1000 * n});  // integer cell
    book.set_field("bid_num_" + level, kt::Value{n});
  }
  for (int n = 1; n <= 3; ++n) {
    const auto level = std::to_string(n);
    book.set_field("ask_price_" + level, 350.0 + n * 0.2);
    book.set_field("ask_volume_" + level, 500.0 * n);
    book.set_field("ask_num_" + level, 2.0 * n);
  }
  EXPECT_EQ(book.bid_depth(), 10U);
  EXPECT_EQ(book.ask_depth(), 3U);
  // 350.0 - 0.2 isn't exact in binary, so prices are compared with a tolerance, while the
  // whole-number volumes and counts are compared exactly.
  EXPECT_DOUBLE_EQ(book.get_field("bid_price_1"), 349.8);
  EXPECT_DOUBLE_EQ(book.get_field("bid_price_10"), 348.0);
  EXPECT_EQ(book.get_field("bid_volume_10"), 10000.0);
  EXPECT_EQ(book.get_field("bid_num_3"), 3.0);
  EXPECT_EQ(book.bid(10), (kt::BookLevel{book.get_field("bid_price_10"), 10000.0, 10.0}));
  // 3 * 0.2 and 0.6 differ in their last bit, but adding 350 rounds that away, so the exact
  // comparison holds.
  EXPECT_EQ(book.ask(3), (kt::BookLevel{350.0 + 0.6, 1500.0, 6.0}));
  // Levels never set read as constructed (zero), on either side.
  for (const char* unset : {"ask_price_4", "ask_volume_4", "ask_num_4", "ask_price_10",
                            "bid_price_11", "bid_num_250"}) {
    // A well-formed name beyond the depth is a valid read, even at level 250; only malformed names
    // throw.
    EXPECT_EQ(book.get_field(unset), 0.0) << unset;
  }
  EXPECT_EQ(book.ask(4), kt::BookLevel{});
  // Levels count from 1. Reading level 0 gives an empty level, whereas set_bid(0, ...) throws, as
  // a later test checks.
  EXPECT_EQ(book.bid(0), kt::BookLevel{});
  // Setting a far level leaves the levels in between at zero.
  book.set_field("ask_price_6", 351.5);
  // Depth is the highest level set, gaps included, so it goes from 3 to 6. Reading ask_price_10
  // above did not deepen the side.
  EXPECT_EQ(book.ask_depth(), 6U);
  EXPECT_EQ(book.ask(5), kt::BookLevel{});
  EXPECT_EQ(book.get_field("ask_price_6"), 351.5);
}

TEST(OrderBookLevels, BothSidesGivenWholeReadAsSetLevelByLevel) {
  // The middle level has no volume, yet it must keep its place: bid_volume_3 below would not read
  // 300 if it were dropped.
  const std::vector<kt::BookLevel> bids{
      {350.0, 100.0, 1.0}, {349.8, 0.0, 0.0}, {349.6, 300.0, 3.0}};
  const std::vector<kt::BookLevel> asks{{350.2, 500.0, 5.0}};
  const kt::OrderBook whole(tencent(), kt::Exchange::SEHK, make(2024, 3, 1, 10, 15, 30), bids,
                            asks);
  kt::OrderBook by_level(tencent(), kt::Exchange::SEHK, make(2024, 3, 1, 10, 15, 30));
  // Vector indexes start at 0 and book levels at 1, hence i + 1.
  for (std::size_t i = 0; i < bids.size(); ++i) by_level.set_bid(i + 1, bids[i]);
  for (std::size_t i = 0; i < asks.size(); ++i) by_level.set_ask(i + 1, asks[i]);
  EXPECT_EQ(whole.bids(), by_level.bids());
  EXPECT_EQ(whole.asks(), by_level.asks());
  EXPECT_EQ(whole.repr(), by_level.repr());
  EXPECT_EQ(whole.bid(1), bids.front());
  EXPECT_EQ(whole.get_field("bid_volume_3"), 300.0);
  EXPECT_EQ(whole.get_field("ask_num_1"), 5.0);
  EXPECT_EQ(whole.ask(2), kt::BookLevel{});  // past the given levels, as constructed
  const kt::OrderBook empty(tencent(), kt::Exchange::SEHK, make(2024, 3, 1), {}, {});
  EXPECT_EQ(empty.bid_depth(), 0U);
  EXPECT_EQ(empty.ask_depth(), 0U);
}

TEST(OrderBookLevels, BadFieldNamesAreRejectedByName) {
  kt::OrderBook book;
  // Each name breaks the side_field_level pattern in its own way: a level of zero, a leading zero,
  // a sign, a space, trailing characters, an unknown side or field, wrong case, or a number too
  // large for 64 bits.
  for (const char* bad :
       {"bid_price_0", "bid_price_01", "bid_price_", "bid_price", "bid_price_-1", "bid_price_+1",
        "bid_price_1x", "bid_price_ 1", "bid_cost_1", "mid_price_1", "ask_num1", "",
        "bid_price_99999999999999999999", "BID_PRICE_1", "ask_volume_1.5"}) {
    SCOPED_TRACE(bad);
    try {
      book.set_field(bad, 1.0);
      ADD_FAILURE() << "set accepted";
    } catch (const std::invalid_argument& e) {
      // The quotes are part of the match, so the message must show the whole name as given, not
      // just a piece of it.
      EXPECT_THAT(e.what(), HasSubstr(std::string("'") + bad + "'"));
    }
    EXPECT_THROW((void)book.get_field(bad), std::invalid_argument);
    // Both set_field overloads must reject the name, so the Value one is tried as well.
    EXPECT_THROW(book.set_field(bad, kt::Value{1.0}), std::invalid_argument);
  }
  EXPECT_EQ(book.bid_depth(), 0U);
  EXPECT_EQ(book.ask_depth(), 0U);
  // A value of the wrong kind is a TypeError naming the field; nothing is set.
  try {
    // Text is not parsed as a number, even when it looks like one.
    book.set_field("bid_price_1", kt::Value{"350"});
    ADD_FAILURE();
  } catch (const kt::TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("bid_price_1"));
  }
  // The depth is still 0, so the kind is checked before the level is created.
  EXPECT_EQ(book.bid_depth(), 0U);
  EXPECT_THROW(book.set_bid(0, kt::BookLevel{}), std::invalid_argument);
}

// Rules shared by these texts: whole doubles keep a decimal (350.0), strings are in single quotes,
// booleans read True or False style, and a security appears by its code alone. The records are
// filled by position, so the order of their fields matters here.
TEST(RecordTexts, ReadableFieldByField) {
  const auto s = tencent();
  kt::Bar bar{make(2024, 3, 1, 10, 15), s, 350.0, 352.4, 349.0, 351.0, 12000.0};
  EXPECT_EQ(bar.repr(),
            "Bar(datetime=2024-03-01 10:15:00, security=HK.00700, open=350.0, high=352.4, "
            "low=349.0, close=351.0, volume=12000.0)");

  kt::Quote q;
  q.security = s;
  q.exchange = kt::Exchange::SEHK;
  q.datetime = make(2024, 3, 1, 10, 15, 30);
  q.last_price = 350.2;
  q.suspension = false;
  q.sec_status = "NORMAL";
  // Only the start and the end of the long text are matched; the fields between them are left
  // unchecked.
  EXPECT_THAT(q.repr(), HasSubstr("Quote(security=HK.00700, exchange=Exchange.SEHK, "
                                  "datetime=2024-03-01 10:15:30, last_price=350.2, "));
  // price_spread was not assigned above, so its 0.0 is the default value.
  EXPECT_THAT(q.repr(), HasSubstr("suspension=False, price_spread=0.0, sec_status='NORMAL')"));

  kt::CapitalDistribution cd{make(2024, 3, 1, 16), s, 1.0, 2.0, 3.0, 4.0, 5.0, 6.5};
  EXPECT_EQ(cd.repr(),
            "CapitalDistribution(datetime=2024-03-01 16:00:00, security=HK.00700, "
            "capital_in_big=1.0, capital_in_mid=2.0, capital_in_small=3.0, capital_out_big=4.0, "
            "capital_out_mid=5.0, capital_out_small=6.5)");

  kt::Deal d{s,
             kt::Direction::SHORT,
             kt::Offset::NONE,
             kt::OrderType::MARKET,
             make(2024, 3, 1, 10, 16),
             350.4,
             2.0,
             "D1",
             "O1"};
  EXPECT_EQ(d.repr(),
            "Deal(security=HK.00700, direction=Direction.SHORT, offset=Offset.NONE, "
            "order_type=OrderType.MARKET, updated_time=2024-03-01 10:16:00, "
            "filled_avg_price=350.4, filled_quantity=2.0, dealid='D1', orderid='O1')");

  kt::PositionData p{s, kt::Direction::LONG, 340.5, 3.0, make(2024, 3, 1, 17)};
  EXPECT_EQ(p.repr(),
            "PositionData(security=HK.00700, direction=Direction.LONG, holding_price=340.5, "
            "quantity=3.0, update_time=2024-03-01 17:00:00)");

  kt::AccountBalance b{1000.0, 900.0, 0.0, -12.5, -1.0, -1.0};
  EXPECT_EQ(b.repr(),
            "AccountBalance(cash=1000.0, available_cash=900.0, maintenance_margin=0.0, "
            "unrealized_pnl=-12.5, max_power_short=-1.0, net_cash_power=-1.0)");

  kt::OrderBook book(s, kt::Exchange::SEHK, make(2024, 3, 1, 10, 15, 30));
  book.set_bid(1, {350.0, 100.0, 1.0});
  EXPECT_EQ(book.repr(),
            "OrderBook(security=HK.00700, exchange=Exchange.SEHK, datetime=2024-03-01 10:15:30, "
            "bids=[(350.0, 100.0, 1.0)], asks=[])");
}

// Follows an order from creation through a partial fill to a full one, first with single setters
// and then with one update.
TEST(OrderRecord, StartsCreatedAndShowsItsState) {
  kt::Order o(tencent(), 350.0, 2.0, kt::Direction::LONG, kt::OrderType::LIMIT);
  EXPECT_EQ(o.status(), kt::OrderStatus::CREATED);
  EXPECT_EQ(o.filled_quantity(), 0.0);
  o.set_status(kt::OrderStatus::PART_FILLED);
  o.set_filled_quantity(1.0);
  o.set_filled_avg_price(350.2);
  o.set_updated_time(make(2024, 3, 1, 10, 16));
  // The snapshot gathers the changing fields in one object, with the values just set.
  const auto snap = o.snapshot();
  EXPECT_EQ(snap.status, kt::OrderStatus::PART_FILLED);
  EXPECT_EQ(snap.filled_avg_price, 350.2);
  // The constructor was given no offset or creation time, so the text shows their defaults:
  // Offset.NONE and the 1970 epoch.
  EXPECT_EQ(o.repr(),
            "Order(security=HK.00700, price=350.0, quantity=2.0, direction=Direction.LONG, "
            "order_type=OrderType.LIMIT, offset=Offset.NONE, create_time=1970-01-01 00:00:00, "
            "status=OrderStatus.PART_FILLED, filled_quantity=1.0, filled_avg_price=350.2, "
            "updated_time=2024-03-01 10:16:00)");
  // Replaces status, filled quantity, average price and updated time in one call. The quantity is
  // the new total, not an addition: 1.0 becomes 2.0, not 3.0.
  o.update({kt::OrderStatus::FILLED, 2.0, 350.1, make(2024, 3, 1, 10, 17)});
  EXPECT_EQ(o.status(), kt::OrderStatus::FILLED);
  EXPECT_EQ(o.filled_quantity(), 2.0);
  EXPECT_EQ(o.updated_time(), make(2024, 3, 1, 10, 17));
}

TEST(Gateway, BaseKeepsItsArgumentsAndLeavesSessionsUnset) {
  // The options deliberately hold a trading_sessions entry, so that the unset member below proves
  // the base stores options without interpreting them.
  kt::Options opts{{"trading_sessions", kt::Value{kt::Sessions{}}}, {"count", 3}};
  kt::gateways::BaseGateway gw({tencent()}, "futu", opts);
  ASSERT_EQ(gw.securities.size(), 1U);
  EXPECT_EQ(gw.securities[0]->code, "HK.00700");
  EXPECT_EQ(gw.gateway_name, "futu");
  EXPECT_EQ(gw.options, opts);
  EXPECT_FALSE(gw.trading_sessions.has_value());  // set by the gateway, not by the base
  EXPECT_FALSE(gw.quote.get(tencent()).has_value());
  // An unknown order id gives a null pointer, so callers must check the result before using it.
  EXPECT_EQ(gw.orders.get("none"), nullptr);
}

TEST(FeeModels, SharedInstancesAndRates) {
  using kt::gateways::BaseFees;
  using kt::gateways::futu::FutuFeesCrypto;
  // Compares the returned handles, not their contents: repeated calls give the same instance, and
  // each model class has its own.
  EXPECT_EQ(BaseFees::model(), BaseFees::model());
  EXPECT_EQ(FutuFeesCrypto::model(), FutuFeesCrypto::model());
  EXPECT_NE(BaseFees::model(), FutuFeesCrypto::model());
  kt::Deal d;
  // The traded amount is 50000.0 * 0.5 = 25000.0, the base for both percentage fees below.
  d.filled_avg_price = 50000.0;
  d.filled_quantity = 0.5;
  // The base model charges nothing, whatever the deal's amount.
  EXPECT_EQ(BaseFees::model()->fill_fees(d).total(), 0.0);
  const auto f = FutuFeesCrypto::model()->fill_fees(d);
  // The tolerance leaves the model free to multiply price, quantity and rate in another order,
  // which can change the last bits.
  EXPECT_DOUBLE_EQ(f.commission, FutuFeesCrypto::COMMISSION_RATE * 25000.0);
  EXPECT_DOUBLE_EQ(f.platform_fees, FutuFeesCrypto::PLATFORM_RATE * 25000.0);
  EXPECT_EQ(f.exchange_fees, 0.0);
  EXPECT_EQ(FutuFeesCrypto::model()->name(), "FutuFeesCrypto");
  EXPECT_EQ(BaseFees::model()->name(), "BaseFees");
}

}  // namespace
