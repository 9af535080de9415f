// The daemon protocol's codecs: tables through the broker's messages and back, requests both
// ways, what a peer's unknown fields and values do, and the failures naming what was wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "futu/opend/codec.hpp"

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using futu::ResultTable;
using futu::Value;

// Extra names go behind the client's columns, such as the remark or status that decoded tables
// also carry. Values are matched to names by position, so the order matters.
template <std::size_t N>
std::vector<std::string> names(const std::array<futu::ColumnSpec, N>& cols,
                               std::vector<std::string> extra = {}) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.emplace_back(c.name);
  for (auto& e : extra) out.push_back(std::move(e));
  return out;
}

// Headers the trade messages are sent under. The environment of a decoded row comes from its
// header, so a fixture table returns unchanged only under a header that agrees with its trd_env
// column: REAL here, SIMULATE for the one below.
const auto kHk = opend::make_trd_header(futu::TrdEnv::REAL, 1001, pb::trd_common::TrdMarket_HK);
const auto kUsPaper =
    opend::make_trd_header(futu::TrdEnv::SIMULATE, 2002, pb::trd_common::TrdMarket_US);

// Two rows chosen to differ: the second has fractional seconds, another market, a suspended
// security, and zeros that must come back as values and not as missing data.
ResultTable quotes() {
  ResultTable t(names(futu::kQuoteColumns));
  t.add_row({Value("HK.00700"), Value("2024-05-02"), Value("10:00:01"), Value(350.5), Value(348.0),
             Value(352.0), Value(347.5), Value(349.0), Value(1234567), Value(4.5e8), Value(0.25),
             Value(1.25), Value(false), Value(0.2), Value("NORMAL")});
  t.add_row({Value("US.AAPL"), Value("2024-05-01"), Value("15:59:59.250"), Value(170.25),
             Value(168.0), Value(171.0), Value(167.5), Value(169.0), Value(0), Value(0.0),
             Value(0.0), Value(0.0), Value(true), Value(0.01), Value("SUSPENDED")});
  return t;
}

// Builds n daily bars whose values rise by row, with a volume and turnover of 0 in row 0. The date
// has room for one digit, so n may go up to 9. The close is 10.5 + i and the previous close 9.75 +
// i, from which the change rate is worked out further down.
ResultTable bars(const std::string& code, int n) {
  ResultTable t(names(futu::kKlineColumns));
  for (int i = 0; i < n; ++i) {
    t.add_row({Value(code), Value("2024-05-0" + std::to_string(1 + i) + " 00:00:00"),
               Value(10.0 + i), Value(10.5 + i), Value(11.0 + i), Value(9.5 + i), Value(1000 * i),
               Value(1.0e4 * i), Value(12.5), Value(0.003), Value(9.75 + i)});
  }
  return t;
}

ResultTable orders() {
  ResultTable t(names(futu::kOrderColumns, {"remark"}));
  // The ID is 2^64 - 1, the largest an unsigned 64-bit field can hold; going through a signed
  // number or a double would alter it.
  t.add_row({Value("BUY"), Value("NORMAL"), Value("FILLED_PART"), Value("18446744073709551615"),
             Value("HK.00700"), Value("Tencent"), Value(300.0), Value(350.5),
             Value("2024-05-02 10:00:00"), Value("2024-05-02 10:00:05.500"), Value(100.0),
             Value(350.4), Value(""), Value("REAL"), Value("client-key-1")});
  // The other extremes: a market order without a price, a code with letters in mixed case, nothing
  // filled, an error text and an empty remark.
  t.add_row({Value("SELL"), Value("MARKET"), Value("CANCELLED_ALL"), Value("7"),
             Value("HK.HSImain"), Value("HSI main"), Value(1.0), Value(0.0),
             Value("2024-05-02 10:01:00"), Value("2024-05-02 10:01:02"), Value(0.0), Value(0.0),
             Value("cancelled by user"), Value("REAL"), Value("")});
  return t;
}

ResultTable fills() {
  ResultTable t(names(futu::kDealColumns, {"status"}));
  t.add_row({Value("US.AAPL"), Value("Apple"), Value("5001"), Value("77"), Value(10.0),
             Value(170.25), Value("BUY"), Value("2024-05-02 10:00:03"), Value("SIMULATE"),
             Value("OK")});
  // The empty fourth value must come back as an empty string and not as 0, and this row's status
  // is not the default OK.
  t.add_row({Value("US.TSLA"), Value("Tesla"), Value("5002"), Value(""), Value(1.0), Value(180.0),
             Value("SELL_SHORT"), Value("2024-05-02 10:00:04"), Value("SIMULATE"),
             Value("CANCELLED")});
  return t;
}

// The figures agree with each other: the long position gains (350.5 - 320.125) * 500 = 15187.5.
// The short one has a negative quantity and market value, and gains (80 - 75) * 100 = 500 because
// the price fell. The P/L ratios are checked against these numbers later.
ResultTable positions() {
  ResultTable t(names(futu::kPositionColumns));
  t.add_row({Value("HK.00700"), Value("Tencent"), Value("LONG"), Value(500.0), Value(400.0),
             Value(320.125), Value(350.5), Value(175250.0), Value(15187.5), Value("REAL")});
  t.add_row({Value("HK.09988"), Value("Alibaba"), Value("SHORT"), Value(-100.0), Value(0.0),
             Value(80.0), Value(75.0), Value(-7500.0), Value(500.0), Value("REAL")});
  return t;
}

// The two "N/A" values stand for optional fields that the message leaves out. Decoding writes the
// same text for an absent field, so the row survives the trip unchanged.
ResultTable funds_row() {
  ResultTable t(
      names(futu::kAccInfoColumns, {"frozen_cash", "avl_withdrawal_cash", "debt_cash", "trd_env"}));
  t.add_row({Value(1.0e6), Value("N/A"), Value("N/A"), Value(2.5e6), Value(1.2e6), Value(1.3e6),
             Value(9.0e5), Value(1.0e5), Value(2500.0), Value(-300.0), Value("HKD"), Value(100.0),
             Value(1.1e6), Value(0.0), Value("REAL")});
  return t;
}

// ---- Round trips: table -> message -> table ----------------------------------------------------

TEST(RoundTrip, QuotesAsAnswerAndAsPush) {
  // Pushes decode to a value or an error text, while answers decode to a return code, a message
  // and the data; hence the two styles of checking in these tests.
  auto push = opend::encode_quote_push(quotes());
  ASSERT_TRUE(push.ok()) << push.error();
  auto t = opend::decode_quote_push(*push);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, quotes());

  auto answer = opend::encode_basic_qot_answer(quotes());
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto r = opend::decode_basic_qot_answer(*answer);
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_EQ(r.data, quotes());
}

TEST(RoundTrip, CurrentBarsHistoryPagesAndBarPushes) {
  // The second argument names the security for tables that cannot. Here the rows carry the code,
  // so it may stay empty.
  auto cur = opend::encode_cur_kline_answer(bars("HK.00700", 3), "");
  ASSERT_TRUE(cur.ok()) << cur.error();
  const auto r = opend::decode_cur_kline_answer(*cur);
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_EQ(r.data, bars("HK.00700", 3));

  // A page with a next key, the last page without one, an empty page of a named security.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(std::string("\x00\x01key", 5)), std::optional<std::string>(),
        std::optional<std::string>(std::string())}) {
    // The first key holds a zero byte, so it was built with an explicit length; from a plain
    // literal it would end up empty.
    auto page = opend::encode_history_kline_answer(bars("SH.600000", 2), "", key);
    ASSERT_TRUE(page.ok()) << page.error();
    const auto h = opend::decode_history_kline_answer(*page);
    ASSERT_TRUE(h.ok()) << h.msg;
    EXPECT_EQ(h.data, bars("SH.600000", 2));
    // Compares the optionals, so a missing key and a key of no bytes must stay distinct: only a
    // missing key marks the last page.
    EXPECT_EQ(h.page_req_key, key);
  }
  // With no rows to read the code from, the security has to be named in the call.
  auto empty = opend::encode_history_kline_answer(bars("SZ.000001", 0), "SZ.000001", std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(opend::decode_history_kline_answer(*empty).data.rows(), 0u);

  auto push = opend::encode_kline_push(bars("US.AAPL", 2), futu::SubType::K_1M);
  ASSERT_TRUE(push.ok()) << push.error();
  auto pushed = opend::decode_kline_push(*push);
  ASSERT_TRUE(pushed.ok()) << pushed.error();
  // A bar push also tells its K-line type, which decoding appends as one more column with the same
  // value in each row.
  ResultTable expected = bars("US.AAPL", 2);
  expected.add_column("k_type", {Value("K_1M"), Value("K_1M")});
  EXPECT_EQ(*pushed, expected);
}

TEST(RoundTrip, CapitalDistributionCountsSuperOrdersAmongTheBig) {
  ResultTable t(names(futu::kCapitalDistributionColumns));
  // Both super-order amounts, the first and the fifth, are 0, so nothing has to be merged and the
  // table returns unchanged.
  t.add_row({Value(0.0), Value(2.0), Value(3.0), Value(4.0), Value(0.0), Value(6.0), Value(7.0),
             Value(8.0), Value("2024-05-02 10:00:00")});
  auto body = opend::encode_capital_distribution_answer(t);
  ASSERT_TRUE(body.ok()) << body.error();
  const auto r = opend::decode_capital_distribution_answer(*body);
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_EQ(r.data, t);

  // The wire has no super-order class: super orders travel among the big ones.
  ResultTable super = t;
  super = ResultTable(names(futu::kCapitalDistributionColumns));
  super.add_row({Value(1.0), Value(2.0), Value(3.0), Value(4.0), Value(5.0), Value(6.0), Value(7.0),
                 Value(8.0), Value("t")});
  auto lossy =
      opend::decode_capital_distribution_answer(*opend::encode_capital_distribution_answer(super));
  // Zero rather than the 1.0 put in, since the message has no field to keep the split.
  EXPECT_EQ(lossy.data.at(0, "capital_in_super"), Value(0.0));
  EXPECT_EQ(lossy.data.at(0, "capital_out_super"), Value(0.0));
  // In: 1.0 super plus 2.0 big gives 3.0. Out: 5.0 plus 6.0 gives 11.0. The total is preserved
  // although the split is lost.
  EXPECT_EQ(lossy.data.at(0, "capital_in_big"), Value(3.0));
  EXPECT_EQ(lossy.data.at(0, "capital_out_big"), Value(11.0));
}

TEST(RoundTrip, StaticInfoCarriesTheLotSize) {
  ResultTable t(names(futu::kStaticInfoColumns));
  // The long ID does not fit in 32 bits, so a narrower field anywhere on the way would show.
  t.add_row({Value("HK.00700"), Value("Tencent"), Value(100), Value("STOCK"), Value(54047868453564),
             Value("2004-06-16"), Value(false)});
  // A security with little known about it: the type is UNKNOWN and the date empty, and both must
  // come back as they are.
  t.add_row({Value("HK.HSImain"), Value("HSI main"), Value(1), Value("UNKNOWN"), Value(1),
             Value(""), Value(false)});
  auto body = opend::encode_static_info_answer(t);
  ASSERT_TRUE(body.ok()) << body.error();
  const auto r = opend::decode_static_info_answer(*body);
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_EQ(r.data, t);
}

TEST(RoundTrip, OrderBooksAsAnswerAndAsPush) {
  // The sides differ in depth and in receive time, so swapping bid and ask anywhere would fail the
  // comparison.
  futu::OrderBookPush book;
  book.code = "HK.00700";
  book.svr_recv_time_bid = "2024-05-02 10:00:00.100";
  book.svr_recv_time_ask = "2024-05-02 10:00:00.200";
  book.Bid = {{350.4, 1000, 3}, {350.2, 200, 1}};
  book.Ask = {{350.6, 500, 2}};
  auto push = opend::encode_order_book_push(book);
  ASSERT_TRUE(push.ok()) << push.error();
  auto got = opend::decode_order_book_push(*push);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, book);
  auto answer = opend::encode_order_book_answer(book);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto a = opend::decode_order_book_answer(*answer);
  ASSERT_TRUE(a.ok()) << a.msg;
  // The answer keeps the decoded book in s2c, whereas the answers above put their tables in data.
  EXPECT_EQ(a.s2c, book);
}

TEST(RoundTrip, FundsPositionsOrdersAndFills) {
  auto funds = opend::encode_funds_answer(kHk, funds_row());
  ASSERT_TRUE(funds.ok()) << funds.error();
  const auto f = opend::decode_funds_answer(*funds);
  ASSERT_TRUE(f.ok()) << f.msg;
  EXPECT_EQ(f.data, funds_row());

  auto pos = opend::encode_position_list_answer(kHk, positions());
  ASSERT_TRUE(pos.ok()) << pos.error();
  const auto p = opend::decode_position_list_answer(*pos);
  ASSERT_TRUE(p.ok()) << p.msg;
  EXPECT_EQ(p.data, positions());

  auto ord = opend::encode_order_list_answer(kHk, orders());
  ASSERT_TRUE(ord.ok()) << ord.error();
  const auto o = opend::decode_order_list_answer(*ord);
  ASSERT_TRUE(o.ok()) << o.msg;
  EXPECT_EQ(o.data, orders());

  // Sent under the paper header because the fills' rows say SIMULATE.
  auto fl = opend::encode_fill_list_answer(kUsPaper, fills());
  ASSERT_TRUE(fl.ok()) << fl.error();
  const auto d = opend::decode_fill_list_answer(*fl);
  ASSERT_TRUE(d.ok()) << d.msg;
  EXPECT_EQ(d.data, fills());

  // Pushes: one row each.
  for (std::size_t row = 0; row < 2; ++row) {
    auto op = opend::encode_order_push(kHk, orders(), row);
    ASSERT_TRUE(op.ok()) << op.error();
    auto ot = opend::decode_order_push(*op);
    ASSERT_TRUE(ot.ok()) << ot.error();
    EXPECT_EQ(ot->at(0, "order_id"), orders().at(row, "order_id"));
    EXPECT_EQ(ot->at(0, "remark"), orders().at(row, "remark"));
    auto fp = opend::encode_fill_push(kUsPaper, fills(), row);
    ASSERT_TRUE(fp.ok()) << fp.error();
    auto ft = opend::decode_fill_push(*fp);
    ASSERT_TRUE(ft.ok()) << ft.error();
    EXPECT_EQ(ft->at(0, "deal_id"), fills().at(row, "deal_id"));
    // Taken from the header the push was sent under.
    EXPECT_EQ(ft->at(0, "trd_env"), Value("SIMULATE"));
  }
}

// What the daemon's tables carry beyond the client's columns, and the numbers derived for the
// wire: a bar's change rate, a position's P/L ratio, the initial margin, a fill's status.
TEST(ToWire, DerivedAndOptionalFields) {
  // Change rate: from the bar, 0 without a previous close; a "change_rate" column wins.
  ResultTable b = bars("HK.00700", 2);
  pb::qot_common::Security sec;
  google::protobuf::RepeatedPtrField<pb::qot_common::KLine> kl;
  // The security and the bars are written through the pointers, and the return value only tells
  // whether the table could be converted.
  ASSERT_TRUE(opend::table_to_klines(b, &sec, &kl).ok());
  ASSERT_EQ(kl.size(), 2);
  // 0.75 on a previous close of 9.75, about 7.69: the rate is in percent, not a fraction.
  EXPECT_DOUBLE_EQ(kl[0].changerate(), (10.5 - 9.75) / 9.75 * 100);
  // Without a previous close there is nothing to divide by, so the rate is exactly 0 and not
  // infinity.
  EXPECT_EQ(opend::kline_change_rate(5.0, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(opend::kline_change_rate(11.0, 10.0), 10.0);
  b.add_column("change_rate", {Value(-1.5), Value(2.5)});
  // Emptied first, so that kl[0] can only be a bar of the second conversion.
  kl.Clear();
  ASSERT_TRUE(opend::table_to_klines(b, &sec, &kl).ok());
  EXPECT_EQ(kl[0].changerate(), -1.5);

  // P/L ratio: percent of the cost; absent at no cost; a given position_id is kept.
  ResultTable p = positions();
  // A third position with a cost price of 0, for which no ratio exists.
  p.add_row({Value("HK.00005"), Value("HSBC"), Value("SHORT"), Value(-400.0), Value(0.0),
             Value(0.0), Value(60.0), Value(-24000.0), Value(10.0), Value("REAL")});
  p.add_column("position_id", {Value(77LL), Value(78LL), Value(79LL)});
  google::protobuf::RepeatedPtrField<pb::trd_common::Position> pos;
  ASSERT_TRUE(opend::table_to_positions(p, &pos).ok());
  ASSERT_EQ(pos.size(), 3);
  // 15187.5 on a cost of 160062.5, about 9.49 percent.
  EXPECT_DOUBLE_EQ(pos[0].plratio(), 15187.5 / (320.125 * 500.0) * 100);
  // 80 * 100 = 8000 of cost gives 6.25; with the signed quantity of -100 the gain would come out
  // as a loss.
  EXPECT_DOUBLE_EQ(pos[1].plratio(), 500.0 / 8000.0 * 100);  // a short's cost counts as positive
  // Left out rather than set to 0, which would read as a position that has neither gained nor
  // lost.
  EXPECT_FALSE(pos[2].has_plratio());
  EXPECT_EQ(pos[0].positionid(), 77u);
  EXPECT_EQ(pos[2].positionid(), 79u);

  // Initial margin only from a column of its own.
  auto plain = opend::table_to_funds(funds_row());
  ASSERT_TRUE(plain.ok()) << plain.error();
  // The funds row has a maintenance margin, but that must not be passed off as the initial one.
  EXPECT_FALSE(plain->has_initialmargin());
  ResultTable margined = funds_row();
  margined.add_column("initial_margin", {Value(4.0e5)});
  auto with = opend::table_to_funds(margined);
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(with->initialmargin(), 4.0e5);

  // A fill without a status column is OK.
  ResultTable f(names(futu::kDealColumns));
  f.add_row({Value("HK.00700"), Value("Tencent"), Value("9"), Value("8"), Value(100.0),
             Value(350.0), Value("BUY"), Value("2024-05-02 10:00:03"), Value("REAL")});
  google::protobuf::RepeatedPtrField<pb::trd_common::OrderFill> fl;
  ASSERT_TRUE(opend::table_to_fills(f, &fl).ok());
  // Asks whether the field was really written, since the getter alone would also answer with a
  // default.
  ASSERT_TRUE(fl[0].has_status());
  EXPECT_EQ(fl[0].status(), pb::trd_common::OrderFillStatus_OK);
}

TEST(Fills, FundsWithoutOptionalFieldsUseTheDocumentedFillIns) {
  // Sets one part of the fields and leaves the others absent, with different amounts for power,
  // assets, cash and market value so that each fill-in shows which of them it came from.
  pb::trd_common::Funds f;
  f.set_power(10.0);
  f.set_totalassets(20.0);
  f.set_cash(30.0);
  f.set_marketval(40.0);
  f.set_frozencash(0.0);
  f.set_debtcash(0.0);
  f.set_avlwithdrawalcash(0.0);
  const auto futures =
      opend::make_trd_header(futu::TrdEnv::SIMULATE, 1, pb::trd_common::TrdMarket_Futures);
  auto t = opend::funds_to_table(futures, f);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->at(0, "max_power_short"), Value("N/A"));
  EXPECT_EQ(t->at(0, "net_cash_power"), Value("N/A"));
  // An absent amount of available funds is replaced by the buying power, 10.0 here, and not by
  // cash or total assets.
  EXPECT_EQ(t->at(0, "available_funds"), Value(10.0));  // power
  EXPECT_EQ(t->at(0, "maintenance_margin"), Value(0.0));
  // An absent currency is chosen by the header's market: HKD under the futures header, USD under
  // the crypto one below.
  EXPECT_EQ(t->at(0, "currency"), Value("HKD"));
  EXPECT_EQ(t->at(0, "trd_env"), Value("SIMULATE"));
  const auto crypto = opend::make_trd_header(futu::TrdEnv::REAL, 1, opend::kCryptoMarket);
  EXPECT_EQ(opend::funds_to_table(crypto, f)->at(0, "currency"), Value("USD"));
}

// ---- Requests both ways ------------------------------------------------------------------------

TEST(Requests, SubscribeAndQuoteRequestsRoundTrip) {
  // Mixes three markets and three sub-types, and gives two options explicitly, so the comparison
  // at the end covers the flags as well as the lists.
  opend::SubscribeRequest sub;
  sub.codes = {"HK.00700", "US.AAPL", "CC.BTCUSDT"};
  sub.subtypes = {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK, futu::SubType::K_1M};
  sub.options.is_first_push = false;
  sub.options.is_detailed_orderbook = true;
  auto c2s = opend::to_wire(sub);
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  // Index 2 is the CC code: the order of the codes is kept on the wire.
  EXPECT_EQ(c2s->securitylist(2).market(), opend::kCryptoMarket);
  ASSERT_EQ(c2s->regpushrehabtypelist_size(), 1);  // a K-line type pushes forward-adjusted bars
  EXPECT_EQ(c2s->regpushrehabtypelist(0), pb::qot_common::RehabType_Forward);
  auto back = opend::from_wire(*c2s);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sub);

  const opend::CurKlineRequest cur{"SZ.000001", 50, futu::SubType::K_DAY, futu::AuType::HFQ};
  auto kl = opend::to_wire(cur);
  ASSERT_TRUE(kl.ok()) << kl.error();
  EXPECT_EQ(kl->kltype(), pb::qot_common::KLType_Day);
  // HFQ is the backward adjustment on the wire and QFQ the forward one; mixing them up would give
  // plausible but wrong prices.
  EXPECT_EQ(kl->rehabtype(), pb::qot_common::RehabType_Backward);
  EXPECT_EQ(*opend::from_wire(*kl), cur);

  futu::HistoryKlineArgs h;
  h.code = "HK.00700";
  h.start = "2024-01-01";
  h.end = "2024-03-01";
  h.ktype = futu::KLType::K_60M;
  h.autype = futu::AuType::NONE;
  h.fields = {futu::KL_FIELD::DATE_TIME, futu::KL_FIELD::CLOSE, futu::KL_FIELD::TRADE_VOL};
  h.max_count = 100;
  h.page_req_key = std::string("\x01\x02", 2);
  auto hk = opend::to_wire(h);
  ASSERT_TRUE(hk.ok()) << hk.error();
  // DATE_TIME has no flag of its own, so only two bits are set. The round trip below still expects
  // it back, so decoding has to supply it.
  EXPECT_EQ(hk->needklfieldsflag(),
            pb::qot_common::KLFields_Close | pb::qot_common::KLFields_Volume);
  EXPECT_EQ(hk->maxackklnum(), 100);
  EXPECT_EQ(*opend::from_wire(*hk), h);
  // Now the other extreme: all fields, and no page key, which is the request for a first page.
  h.fields = {futu::KL_FIELD::ALL};
  h.page_req_key.reset();
  EXPECT_EQ(*opend::from_wire(*opend::to_wire(h)), h);

  // The remaining requests carry little more than codes, so comparing the decoded codes, and the
  // level count for the book, checks them whole.
  auto cd = opend::to_wire_capital_distribution("HK.00700");
  EXPECT_EQ(*opend::from_wire(*cd), "HK.00700");
  auto si = opend::to_wire_static_info({"HK.00700", "US.AAPL"});
  EXPECT_EQ(*opend::from_wire(*si), (std::vector<std::string>{"HK.00700", "US.AAPL"}));
  auto bq = opend::to_wire_basic_qot({"SH.600000"});
  EXPECT_EQ(*opend::from_wire(*bq), (std::vector<std::string>{"SH.600000"}));
  const opend::OrderBookRequest ob{"HK.00700", 10};
  EXPECT_EQ(*opend::from_wire(*opend::to_wire(ob)), ob);
}

TEST(Requests, PlaceAndModifyRoundTrip) {
  opend::PlaceOrderRequest place;
  place.args = {170.25,
                10.0,
                "US.AAPL",
                futu::TrdSide::SELL,
                futu::OrderType::MARKET,
                futu::TrdEnv::SIMULATE};
  // Exactly the longest remark allowed; one byte more is refused in the bad-argument test.
  place.remark = std::string(opend::kMaxRemarkBytes, 'k');
  auto c2s = opend::to_wire(place, kUsPaper, 99, 12);
  ASSERT_TRUE(c2s.ok()) << c2s.error();
  // The prefix leaves the code and travels as the security's market, and decoding has to join the
  // two again.
  EXPECT_EQ(c2s->code(), "AAPL");
  EXPECT_EQ(c2s->secmarket(), pb::trd_common::TrdSecMarket_US);
  // The environment is not a field of the order itself but is read back from the header, so
  // kUsPaper has to match the SIMULATE in the arguments.
  EXPECT_EQ(*opend::from_wire(*c2s), place);

  opend::ModifyOrderArgs mod{futu::ModifyOrderOp::NORMAL, "123", 5.0, 171.0, futu::TrdEnv::REAL};
  auto m = opend::to_wire(mod, kHk, 99, 13);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*opend::from_wire(*m), mod);
  // A cancel carries no quantity or price.
  opend::ModifyOrderArgs cancel{futu::ModifyOrderOp::CANCEL, "123", 0.0, 0.0, futu::TrdEnv::REAL};
  auto cm = opend::to_wire(cancel, kHk, 99, 14);
  ASSERT_TRUE(cm.ok());
  // Absence is checked on the message itself, because a quantity of 0 sent along would decode to
  // the same request.
  EXPECT_FALSE(cm->has_qty());
  EXPECT_FALSE(cm->has_price());
  EXPECT_EQ(*opend::from_wire(*cm), cancel);
}

TEST(Requests, BadArgumentsFailNamingWhatWasWrong) {
  opend::PlaceOrderRequest p;
  p.args = {1.0, 1.0, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::REAL};
  // Applies one change to a copy of the valid request, so each case has a single fault and no
  // earlier one can hide it. If the conversion succeeds, the empty string returned makes the text
  // comparison fail too.
  const auto place_error = [&](auto change) {
    opend::PlaceOrderRequest q = p;
    change(q);
    auto r = opend::to_wire(q, kHk, 1, 1);
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error();
  };
  EXPECT_EQ(place_error([](auto& q) { q.args.code = "00700"; }),
            "code '00700': no market prefix (expected e.g. 'HK.00700', 'US.AAPL')");
  EXPECT_EQ(place_error([](auto& q) { q.args.code = "XX.1"; }),
            "code 'XX.1': unknown market prefix 'XX'");
  EXPECT_EQ(place_error([](auto& q) { q.args.code = "HK."; }),
            "code 'HK.': empty code after the prefix");
  EXPECT_EQ(place_error([](auto& q) { q.args.order_type = futu::OrderType::STOP; }),
            "order_type STOP has no value on the daemon protocol");
  // NaN compares false with every number, so a range check alone would let it through; it needs a
  // test of its own.
  EXPECT_EQ(place_error([](auto& q) { q.args.price = std::nan(""); }),
            "price: nan is not a finite number");
  EXPECT_EQ(place_error([](auto& q) { q.args.qty = 0; }), "qty: 0 is not above 0");
  EXPECT_EQ(place_error([](auto& q) { q.remark = std::string(65, 'r'); }),
            "remark: 65 bytes, more than 64");

  // The order ID is checked for a cancel too, although quantity and price play no part in one.
  opend::ModifyOrderArgs m{futu::ModifyOrderOp::CANCEL, "x1", 0, 0, futu::TrdEnv::REAL};
  EXPECT_EQ(opend::to_wire(m, kHk, 1, 1).error(), "order_id 'x1' is not a number");

  // The daemon's side of a placement.
  auto c2s = *opend::to_wire(p, kHk, 1, 1);
  c2s.set_trdside(0);
  // Requests are strict where tables are lenient: an unknown side in a pushed order is shown as
  // NONE, but an order to be placed must have a real one.
  EXPECT_EQ(opend::from_wire(c2s).error(), "trdSide: 0 is not a side an order can take");
  c2s = *opend::to_wire(p, kHk, 1, 1);
  // The environment decides between real and paper trading, so an unknown number is an error and
  // not mapped to either of them.
  c2s.mutable_header()->set_trdenv(7);
  EXPECT_EQ(opend::from_wire(c2s).error(), "trdEnv: 7 is not an environment");
  c2s = *opend::to_wire(p, kHk, 1, 1);
  c2s.set_qty(std::numeric_limits<double>::infinity());
  EXPECT_EQ(opend::from_wire(c2s).error(), "qty: inf is not a finite number");

  // Built by hand because the client's own encoder would not produce an unknown market. The error
  // gives the position in the list, so the faulty one of many can be found.
  pb::qot_sub::C2S sub;
  sub.set_issuborunsub(true);
  auto* s = sub.add_securitylist();
  s->set_market(7);
  s->set_code("00700");
  EXPECT_EQ(opend::from_wire(sub).error(),
            "securityList[0]: market 7 of code '00700' is not a known market");
  pb::qot_get_kl::C2S kl = *opend::to_wire(
      opend::CurKlineRequest{"HK.00700", 1, futu::SubType::K_DAY, futu::AuType::QFQ});
  kl.set_kltype(5);  // year bars: a period the client has no member for
  EXPECT_EQ(opend::from_wire(kl).error(), "klType: 5 is not a known K-line period");
  // The request takes any sub-type, so the encoder has to reject those that are not K-line
  // periods.
  EXPECT_EQ(
      opend::to_wire(opend::CurKlineRequest{"HK.00700", 1, futu::SubType::QUOTE, futu::AuType::QFQ})
          .error(),
      "ktype QUOTE is not a K-line sub-type");
}

TEST(Tables, MalformedTablesFailNamingTheColumnAndRow) {
  // Only four columns are kept, and the first one missing in column order is reported.
  ResultTable no_volume = quotes().select({"code", "data_date", "data_time", "last_price"});
  EXPECT_EQ(opend::encode_quote_push(no_volume).error(), "quotes: missing column 'open_price'");

  ResultTable t(names(futu::kOrderColumns));
  // The table has the right shape and kinds; only the text of the ID is wrong, so this error comes
  // from converting the value and not from reading the column.
  t.add_row({Value("BUY"), Value("NORMAL"), Value("SUBMITTED"), Value("A1"), Value("HK.00700"),
             Value(""), Value(1.0), Value(1.0), Value(""), Value(""), Value(0.0), Value(0.0),
             Value(""), Value("REAL")});
  EXPECT_EQ(opend::encode_order_push(kHk, t).error(),
            "order push: row 0: order_id 'A1' is not a number");
  ResultTable wrong_kind(names(futu::kOrderColumns));
  // A string where the quantity belongs. The message gives both kinds, found and expected, instead
  // of trying to read a number from the text.
  wrong_kind.add_row({Value("BUY"), Value("NORMAL"), Value("SUBMITTED"), Value("1"),
                      Value("HK.00700"), Value(""), Value("ten"), Value(1.0), Value(""), Value(""),
                      Value(0.0), Value(0.0), Value(""), Value("REAL")});
  EXPECT_EQ(opend::encode_order_push(kHk, wrong_kind).error(),
            "order push: column 'qty' row 0 holds str, expected float");
  // The same faulty table, but the row index is checked before any cell is read, so the message is
  // about the row.
  EXPECT_EQ(opend::encode_order_push(kHk, wrong_kind, 3).error(),
            "order push: row 3 is past the table's end");
  EXPECT_EQ(opend::encode_cur_kline_answer(bars("HK.1", 0), "").error(),
            "bars: an empty table needs the security's code");
  // The message names its security once for all bars, so a second code would be lost. The row
  // reported is the first that differs from row 0.
  ResultTable mixed = ResultTable::concat({bars("HK.1", 1), bars("HK.2", 1)});
  EXPECT_EQ(opend::encode_cur_kline_answer(mixed, "").error(),
            "bars: row 1 is of 'HK.2', not 'HK.1' (one security per message)");
}

// ---- A peer's bytes ----------------------------------------------------------------------------

TEST(PeerBytes, UnknownFieldsAndEnumValuesInAPushAreSkipped) {
  // Starts from a push of our own encoder and edits the parsed message, so apart from the edits it
  // is known to decode.
  pb::qot_update_basic_qot::Response rsp;
  ASSERT_TRUE(rsp.ParseFromString(*opend::encode_quote_push(quotes())));
  auto* q = rsp.mutable_s2c()->mutable_basicqotlist(0);
  // The field takes a plain integer, so a number outside the known values can be set and sent.
  q->set_secstatus(777);  // a status newer than this schema
  q->set_darkstatus(55);
  q->mutable_unknown_fields()->AddVarint(99, 5);  // a field newer than this schema
  q->mutable_unknown_fields()->AddLengthDelimited(100, "future data");
  // Unknown fields are added at each level, in the quote, the s2c part and the response, and in
  // three wire types, because skipping has to work in all of them.
  rsp.mutable_s2c()->mutable_unknown_fields()->AddFixed64(50, 1);
  rsp.mutable_unknown_fields()->AddVarint(9, 1);
  auto t = opend::decode_quote_push(rsp.SerializeAsString());
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_EQ(t->rows(), 2u);
  EXPECT_EQ(t->at(0, "code"), Value("HK.00700"));
  EXPECT_EQ(t->at(0, "last_price"), Value(350.5));
  // Only the column with the unknown status falls back; the rest of the row, checked above, keeps
  // its values.
  EXPECT_EQ(t->at(0, "sec_status"), Value("UNKNOWN"));

  pb::trd_update_order::Response orsp;
  // Without a row argument the first order is encoded, which is why HK.00700 is expected below.
  ASSERT_TRUE(orsp.ParseFromString(*opend::encode_order_push(kHk, orders())));
  orsp.mutable_s2c()->mutable_order()->set_orderstatus(999);
  orsp.mutable_s2c()->mutable_order()->set_trdside(42);
  orsp.mutable_s2c()->mutable_order()->set_secmarket(404);  // unknown: prefix from the header
  orsp.mutable_s2c()->mutable_order()->mutable_unknown_fields()->AddVarint(30, 1);
  auto o = opend::decode_order_push(orsp.SerializeAsString());
  ASSERT_TRUE(o.ok()) << o.error();
  // The push is still delivered with NONE in the column, so a new status on the daemon's side does
  // not cost the client the whole order.
  EXPECT_EQ(o->at(0, "order_status"), Value("NONE"));
  EXPECT_EQ(o->at(0, "trd_side"), Value("NONE"));
  EXPECT_EQ(o->at(0, "code"), Value("HK.00700"));
}

TEST(PeerBytes, MissingRequiredFieldsAndBadBodiesAreNamed) {
  pb::qot_update_basic_qot::Response rsp;
  ASSERT_TRUE(rsp.ParseFromString(*opend::encode_quote_push(quotes())));
  rsp.mutable_s2c()->mutable_basicqotlist(1)->clear_volume();
  // The partial form is needed because the ordinary one expects all required fields to be set. The
  // error gives the full path with the index, here the second quote.
  EXPECT_EQ(opend::decode_quote_push(rsp.SerializePartialAsString()).error(),
            "quote push: missing required field s2c.basicQotList[1].volume");
  // A length-delimited field claiming 5 bytes with none following: a broken message, reported with
  // its size.
  EXPECT_EQ(opend::decode_quote_push(std::string("\x0a\x05", 2)).error(),
            "quote push: unparsable body of 2 bytes");
  // No bytes at all are a well-formed protobuf message, so this fails later, at the check for
  // required fields.
  EXPECT_EQ(opend::decode_quote_push("").error(), "quote push: missing required field retType");
  // Nested lengths claiming far more than was sent are refused before the parser reserves them.
  const std::string bomb = std::string("\x08\x00", 2) +
                           std::string("\x22\xff\xff\xff\x7f", 5) +  // s2c, ~268 MB
                           std::string("\x0a\x80\xe1\xeb\x17", 5) +  // basicQotList, 50 MB
                           "abc";
  // Behind the retType and the s2c header only 8 bytes are left, far fewer than either claim.
  EXPECT_FALSE(opend::lengths_fit(bomb, futu::pb::qot_update_basic_qot::Response::descriptor()));
  // The error is the same as for other broken bodies: 2 + 5 + 5 + 3 = 15 bytes.
  EXPECT_EQ(opend::decode_quote_push(bomb).error(), "quote push: unparsable body of 15 bytes");
  // A push that reports a failure hands its message on.
  EXPECT_EQ(opend::decode_quote_push(opend::encode_failure(-1, "quote server lost")).error(),
            "quote server lost");
  EXPECT_EQ(opend::decode_order_push(opend::encode_failure(-400, "")).error(),
            "order push: failed (retType -400)");
}

TEST(PeerBytes, FailureAnswersGiveTheirCodeAndMessage) {
  const auto timeout = opend::decode_funds_answer(opend::encode_failure(-100, "timed out"));
  // A retType of -100 is reported as a timeout of its own, so callers can tell an unanswered
  // request from a refused one; the other failure codes below become RET_ERROR.
  EXPECT_EQ(timeout.ret, futu::RET_TIMEOUT);
  EXPECT_EQ(timeout.msg, "timed out");
  const auto failed = opend::decode_order_list_answer(opend::encode_failure(-1, "not unlocked"));
  EXPECT_EQ(failed.ret, futu::RET_ERROR);
  EXPECT_EQ(failed.msg, "not unlocked");
  const auto other = opend::decode_cur_kline_answer(opend::encode_failure(-7, ""));
  EXPECT_EQ(other.ret, futu::RET_ERROR);
  // With no text from the daemon, the message is made from the protocol's name and the code, so
  // the number is not lost.
  EXPECT_EQ(other.msg, "Qot_GetKL: failed (retType -7)");
  // Used for answers that matter only by success or failure. They carry no name, so the caller
  // passes one for the error text.
  EXPECT_EQ(opend::decode_ret_msg(opend::encode_empty_answer(), "Qot_Sub").ret, futu::RET_OK);
  const auto sub = opend::decode_ret_msg(opend::encode_failure(-1, "quota exceeded"), "Qot_Sub");
  EXPECT_EQ(sub.ret, futu::RET_ERROR);
  EXPECT_EQ(sub.msg, "quota exceeded");
  // Success without its data.
  pb::trd_get_funds::Response empty;
  empty.set_rettype(0);
  // A retType of 0 is not enough: without s2c there is nothing to show, and an empty table would
  // look like an account without funds.
  EXPECT_EQ(opend::decode_funds_answer(empty.SerializeAsString()).msg,
            "Trd_GetFunds: a successful answer without its data (s2c)");
  // A placement taken without its order's ID may have been placed: its outcome is unknown.
  const auto no_id =
      opend::decode_place_order_answer(opend::encode_answer<pb::trd_place_order::Response>([] {
        pb::trd_place_order::S2C s;
        *s.mutable_header() = kHk;
        return s;
      }()));
  // Reported like a lost answer and not as RET_ERROR, which would read as a refusal and invite
  // placing the order a second time.
  EXPECT_EQ(no_id.ret, futu::RET_TIMEOUT);
  EXPECT_EQ(no_id.msg,
            "Trd_PlaceOrder: a successful answer without the order's ID; the outcome of the order "
            "is unknown");
}

// ---- Codes and enumerations --------------------------------------------------------------------

TEST(Codes, PrefixesBothWays) {
  // One code in its joined form and its two parts, checked in both directions. US.BRK.B is there
  // because only the first dot separates the prefix.
  struct Case {
    std::string code;
    std::int32_t market;
    std::string bare;
  };
  for (const Case& c : std::vector<Case>{{"HK.00700", 1, "00700"},
                                         {"HK.HSImain", 1, "HSImain"},
                                         {"US.BRK.B", 11, "BRK.B"},
                                         {"SH.600000", 21, "600000"},
                                         {"SZ.000001", 22, "000001"},
                                         {"CC.BTCUSDT", opend::kCryptoMarket, "BTCUSDT"}}) {
    auto w = opend::to_wire_security(c.code);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(*w, (opend::WireSecurity{c.market, c.bare}));
    EXPECT_EQ(opend::prefixed_code(c.market, c.bare), c.code);
    // The copy-free split agrees, its code a view into the text.
    const auto ref = opend::split_security(c.code);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->market, c.market);
    EXPECT_EQ(ref->code, c.bare);
    // For HK.00700 the pointer must be 8 - 5 = 3 characters into the text. As a view it is valid
    // only as long as the string it was split from.
    EXPECT_EQ(ref->code.data(), c.code.data() + c.code.size() - c.bare.size());
  }
  // split_security is absent exactly where to_wire_security fails.
  for (const char* bad : {"", "00700", "XX.00700", "HK.", ".00700", "hk.00700"}) {
    SCOPED_TRACE(bad);
    // The cases include a missing dot, an empty prefix, an empty code and a lower-case prefix;
    // prefixes are matched by exact case.
    EXPECT_FALSE(opend::split_security(bad).has_value());
    EXPECT_FALSE(opend::to_wire_security(bad).ok());
  }
  // Two markets share the HK prefix, so this direction loses a detail: encoding an HK code gives
  // market 1 and not the futures market.
  EXPECT_EQ(opend::prefixed_code(pb::qot_common::QotMarket_HK_Future, "999010"), "HK.999010");
  // An unknown market is spelled out with its number instead of failing, so a table holding such a
  // code can still be shown.
  EXPECT_EQ(opend::prefixed_code(7, "00700"), "UNKNOWN7.00700");

  // Trade codes: secMarket first, the header's market when it is absent or unknown.
  EXPECT_EQ(
      opend::trade_code(pb::trd_common::TrdSecMarket_US, pb::trd_common::TrdMarket_HK, "AAPL"),
      "US.AAPL");
  // The futures market has no prefix of its own; its codes are shown as HK.
  EXPECT_EQ(opend::trade_code(std::nullopt, pb::trd_common::TrdMarket_Futures, "HSImain"),
            "HK.HSImain");
  // A security market of 0 counts as unknown, just like an absent one, so the header's market is
  // used.
  EXPECT_EQ(opend::trade_code(0, pb::trd_common::TrdMarket_CN, "600000"), "SH.600000");
  EXPECT_EQ(opend::trade_code(std::nullopt, pb::trd_common::TrdMarket_HKCC, "000001"), "SZ.000001");
  EXPECT_EQ(opend::trade_code(std::nullopt, opend::kCryptoMarket, "BTCUSDT"), "CC.BTCUSDT");
  EXPECT_EQ(opend::trade_code(std::nullopt, 42, "X"), "UNKNOWN42.X");
  EXPECT_EQ(opend::trd_market_of(futu::TradeKind::FUTURES), 5);
  EXPECT_EQ(opend::trd_market_of(futu::TradeKind::CRYPTO), opend::kCryptoMarket);
}

TEST(Enums, EveryClientMemberWithAWireValueComesBack) {
  // Walks the enumeration by number, which relies on its members being contiguous from 0 and on
  // FILL_CANCELLED being the last. A member added behind it would not be tested until this bound
  // is moved.
  for (int i = 0; i <= static_cast<int>(futu::OrderStatus::FILL_CANCELLED); ++i) {
    const auto s = static_cast<futu::OrderStatus>(i);
    auto w = opend::to_wire(s);
    // Exists for the client only, so encoding must fail rather than pick a similar status.
    if (s == futu::OrderStatus::FILL_CANCELLED) {
      EXPECT_FALSE(w.ok());
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(opend::order_status_from_wire(*w), s);
  }
  for (int i = 0; i <= static_cast<int>(futu::OrderType::STOP_LIMIT); ++i) {
    const auto t = static_cast<futu::OrderType>(i);
    auto w = opend::to_wire(t);
    if (!w.ok()) {
      // Only the two stop types may lack a wire value. Without this check a type whose mapping was
      // forgotten would be skipped silently.
      EXPECT_TRUE(t == futu::OrderType::STOP || t == futu::OrderType::STOP_LIMIT) << t;
      continue;
    }
    EXPECT_EQ(opend::order_type_from_wire(*w), t);
  }
  for (int i = 0; i <= static_cast<int>(futu::SubType::K_MON); ++i) {
    const auto t = static_cast<futu::SubType>(i);
    EXPECT_EQ(opend::sub_type_from_wire(*opend::to_wire(t)), t);
  }
  for (int i = 0; i <= static_cast<int>(futu::KLType::K_MON); ++i) {
    const auto t = static_cast<futu::KLType>(i);
    EXPECT_EQ(opend::kl_type_from_wire(*opend::to_wire(t)), t);
    // The K-line periods exist both as KLType and as SubType, and converting there and back has to
    // give the same period.
    EXPECT_EQ(*opend::kl_type_of(opend::sub_type_of(t)), t);
  }
  for (auto side : {futu::TrdSide::NONE, futu::TrdSide::BUY, futu::TrdSide::SELL,
                    futu::TrdSide::SELL_SHORT, futu::TrdSide::BUY_BACK}) {
    EXPECT_EQ(opend::trd_side_from_wire(*opend::to_wire(side)), side);
  }
  for (auto op :
       {futu::ModifyOrderOp::NONE, futu::ModifyOrderOp::NORMAL, futu::ModifyOrderOp::CANCEL,
        futu::ModifyOrderOp::DISABLE, futu::ModifyOrderOp::ENABLE, futu::ModifyOrderOp::DELETE}) {
    EXPECT_EQ(opend::modify_order_op_from_wire(*opend::to_wire(op)), op);
  }
  for (auto au : {futu::AuType::QFQ, futu::AuType::HFQ, futu::AuType::NONE}) {
    // No dereference here: each adjustment type has a wire value, so this overload returns a plain
    // number and cannot fail.
    EXPECT_EQ(opend::au_type_from_wire(opend::to_wire(au)), au);
  }
  // Pinned as numbers because a round trip would also pass with the two swapped, and then paper
  // orders would go to the real account.
  EXPECT_EQ(opend::to_wire(futu::TrdEnv::REAL), 1);
  EXPECT_EQ(opend::to_wire(futu::TrdEnv::SIMULATE), 0);
  // Values unknown to us: the fallbacks.
  EXPECT_EQ(opend::order_status_from_wire(99), futu::OrderStatus::NONE);
  EXPECT_EQ(opend::trd_side_from_wire(99), futu::TrdSide::NONE);
  EXPECT_EQ(opend::sub_type_from_wire(99), futu::SubType::NONE);
  // Periods and environments have no neutral member to fall back on, so an unknown number gives an
  // empty optional and the caller has to decide.
  EXPECT_EQ(opend::kl_type_from_wire(pb::qot_common::KLType_Quarter), std::nullopt);
  EXPECT_EQ(opend::trd_env_from_wire(2), std::nullopt);
  // All ten low bits are set, which is folded back into the single member ALL instead of a list of
  // every field.
  EXPECT_EQ(opend::kl_fields_from_wire(0x3ff), std::vector<futu::KL_FIELD>{futu::KL_FIELD::ALL});
  EXPECT_EQ(opend::currency_name(99), "UNKNOWN");
  EXPECT_EQ(opend::position_side_name(-1), "UNKNOWN");
}

TEST(Connection, InitConnectAndEnvelopes) {
  pb::init_connect::S2C s2c;
  s2c.set_serverver(500);
  s2c.set_loginuserid(123456789);
  s2c.set_connid(42);
  s2c.set_connaeskey("0123456789abcdef");
  s2c.set_keepaliveinterval(10);
  const auto a =
      opend::decode_init_connect_answer(opend::encode_answer<pb::init_connect::Response>(s2c));
  ASSERT_TRUE(a.ok()) << a.msg;
  EXPECT_EQ(a.s2c.connid(), 42u);
  EXPECT_EQ(a.s2c.keepaliveinterval(), 10);
  s2c.clear_connid();
  // A missing required field in our own answer is a programming error, so the encoder throws
  // instead of returning a status.
  EXPECT_THROW((void)opend::encode_answer<pb::init_connect::Response>(s2c), std::invalid_argument);
  const auto refused = opend::decode_init_connect_answer(opend::encode_failure(-1, "no"));
  EXPECT_EQ(refused.ret, futu::RET_ERROR);
  EXPECT_EQ(refused.msg, "no");
  auto head = opend::decode_response_head(opend::encode_failure(-1, "why", 7), "x");
  // Reading the head succeeds although it reports a failure; ok() tells only that the bytes could
  // be decoded, and the daemon's verdict is in ret_type.
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->ret_type, -1);
  EXPECT_EQ(head->ret_msg, "why");
  EXPECT_EQ(head->err_code, 7);
}

}  // namespace
