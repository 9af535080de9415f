/*
 * Checks that requests, handshake frames, answers and pushes survive conversion between the C++
 * structs and their wire messages. A typical test encodes with to_wire, passes the message through
 * serialized bytes, decodes with from_wire and compares the result with the input. Other tests
 * spoil a valid message and compare the error text, since that text is what tells a caller which
 * field was wrong. The later tests cover which connection kinds serve which requests, and how a
 * response becomes the return structs that callers see. The tests share no state beyond the
 * through_bytes helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "futu/wire/codec.hpp"

namespace {

using namespace futu;
namespace w = futu::wire;

// Sends a message through bytes, as the peer sees it.
template <class M>
M through_bytes(const M& m) {
  M out;
  // A failed parse is recorded without stopping the test, because the function must still return a
  // message. The caller's own checks then run on whatever was parsed.
  EXPECT_TRUE(out.ParseFromString(m.SerializeAsString()));
  return out;
}

TEST(RequestCodec, SubscribeRoundTrip) {
  const std::vector<std::string> codes{"HK.00700", "HK.09988"};
  const std::vector<SubType> types{SubType::QUOTE, SubType::ORDER_BOOK, SubType::K_1M};
  const SubscribeOptions opts{false, true, true, false};
  const w::Subscribe m = through_bytes(w::to_wire(codes, types, opts));
  // Enum values travel as their names, so the third subtype must appear on the wire as the text
  // K_1M and not as a number.
  EXPECT_EQ(m.sub_types(2), "K_1M");
  auto back = w::from_wire(m);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->codes, codes);
  EXPECT_EQ(back->subtypes, types);
  // Neighbouring flags are given opposite values, so swapping the first two while encoding or
  // decoding would show here.
  EXPECT_EQ(back->options.is_first_push, false);
  EXPECT_EQ(back->options.is_detailed_orderbook, true);
}

TEST(RequestCodec, HistoryArgsRoundTripWithAndWithoutPageKey) {
  HistoryKlineArgs a;
  a.code = "HK.00700";
  a.start = "2024-01-02";
  a.end = "2024-03-01";
  a.ktype = KLType::K_1M;
  a.autype = AuType::NONE;
  a.fields = {KL_FIELD::ALL, KL_FIELD::CLOSE};
  a.max_count = 123;
  a.extended_time = true;
  // The three keys are absent, present but empty, and present with text. The first two differ only
  // in presence, so an encoder that wrote an absent key as an empty string would blur them.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"page-2"}}) {
    a.page_req_key = key;
    auto back = w::from_wire(through_bytes(w::to_wire(a)));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), a);
  }
  // The key is still "page-2" from the last pass of the loop. An empty field list has to decode as
  // an empty list, neither refused nor filled with a default.
  a.fields.clear();
  auto back = w::from_wire(through_bytes(w::to_wire(a)));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->fields.empty());
}

TEST(RequestCodec, OrderRequestsRoundTrip) {
  const PlaceOrderArgs p{301.2,           400, "HK.00700", TrdSide::SELL, OrderType::MARKET,
                         TrdEnv::SIMULATE};
  auto placed = w::from_wire(through_bytes(w::to_wire(p, "key-1")));
  ASSERT_TRUE(placed.ok()) << placed.error();
  // The second argument of to_wire is not part of PlaceOrderArgs; it comes back beside the args in
  // PlaceOrderRequest, so the comparison covers both.
  EXPECT_EQ(placed.value(), (w::PlaceOrderRequest{p, "key-1"}));

  // A cancel with zero in both numeric places must decode, so zeros are accepted here and come
  // back as zeros.
  const w::ModifyOrderArgs m{ModifyOrderOp::CANCEL, "8812", 0, 0, TrdEnv::REAL};
  auto modified = w::from_wire(through_bytes(w::to_wire(m)));
  ASSERT_TRUE(modified.ok()) << modified.error();
  EXPECT_EQ(modified.value(), m);

  const w::CurKlineRequest k{"HK.00700", 5, SubType::K_5M, AuType::HFQ};
  auto kline = w::from_wire(through_bytes(w::to_wire(k)));
  ASSERT_TRUE(kline.ok()) << kline.error();
  EXPECT_EQ(kline.value(), k);

  // These two queries carry just the environment, so from_wire yields a bare TrdEnv. Each uses a
  // different value, which a decoder returning a constant would fail.
  EXPECT_EQ(w::from_wire(w::to_wire_accinfo(TrdEnv::SIMULATE)).value(), TrdEnv::SIMULATE);
  EXPECT_EQ(w::from_wire(w::to_wire_positions(TrdEnv::REAL)).value(), TrdEnv::REAL);
}

// Each case spoils one field of a valid request and names the expected message.
TEST(RequestCodec, BadFieldsAreNamed) {
  const PlaceOrderArgs p{301.2, 400, "HK.00700", TrdSide::BUY, OrderType::NORMAL, TrdEnv::REAL};
  struct Case {
    std::function<std::string()> decode;  // the error message, or "" on success
    std::string message;
  };
  // Returns a decoder that owns copies of the request and of the spoil function. The copies
  // matter: spoil is a parameter of this lambda and is gone by the time the test calls the
  // decoder. Each call also encodes a fresh message, so one case cannot affect another.
  const auto place = [&](auto spoil) {
    return [=] {
      w::PlaceOrder m = w::to_wire(p, "k");
      spoil(m);
      auto d = w::from_wire(m);
      return d.ok() ? std::string() : d.error();
    };
  };
  // Both values are doubles the wire can carry, so it is from_wire that has to refuse them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Messages are compared whole. Names are matched with case, so "simulate" fails although
  // SIMULATE exists, and an empty name is quoted as ''. The 100-letter name shows the cut: 64
  // letters are quoted, then three dots follow the closing quote, which bounds the length of the
  // message.
  const std::vector<Case> cases{
      {place([](w::PlaceOrder& m) { m.set_trd_side("BUYY"); }), "trd_side: unknown name 'BUYY'"},
      {place([](w::PlaceOrder& m) { m.set_order_type(""); }), "order_type: unknown name ''"},
      {place([](w::PlaceOrder& m) { m.set_trd_env("simulate"); }),
       "trd_env: unknown name 'simulate'"},
      {place([=](w::PlaceOrder& m) { m.set_price(nan); }), "price: nan is not a finite number"},
      {place([=](w::PlaceOrder& m) { m.set_qty(-inf); }), "qty: -inf is not a finite number"},
      {place([](w::PlaceOrder& m) { m.set_trd_side(std::string(100, 'Z')); }),
       "trd_side: unknown name '" + std::string(64, 'Z') + "'..."},
      {[] {
         // The other fields keep their default values. The exact comparison also shows that none
         // of them raised an error before op did.
         w::ModifyOrder m = w::to_wire(w::ModifyOrderArgs{});
         m.set_op("CANCELL");
         auto d = w::from_wire(m);
         return d.ok() ? std::string() : d.error();
       },
       "op: unknown name 'CANCELL'"},
      {[] {
         // The bad name is added after the valid QUOTE, so the decoder has to check past the first
         // entry of the list.
         w::Subscribe m = w::to_wire({"HK.00700"}, {SubType::QUOTE}, {});
         m.add_sub_types("K_2M");
         auto d = w::from_wire(m);
         return d.ok() ? std::string() : d.error();
       },
       "sub_types: unknown name 'K_2M'"},
      {[] {
         w::RequestHistoryKline m = w::to_wire(HistoryKlineArgs{});
         m.set_ktype("K_DAYS");
         auto d = w::from_wire(m);
         return d.ok() ? std::string() : d.error();
       },
       "ktype: unknown name 'K_DAYS'"},
      {[] {
         w::RequestHistoryKline m = w::to_wire(HistoryKlineArgs{});
         m.add_fields("VOLUME");
         auto d = w::from_wire(m);
         return d.ok() ? std::string() : d.error();
       },
       "fields: unknown name 'VOLUME'"},
      {[] {
         w::GetCurKline m = w::to_wire(w::CurKlineRequest{});
         m.set_autype("qfq");
         auto d = w::from_wire(m);
         return d.ok() ? std::string() : d.error();
       },
       "autype: unknown name 'qfq'"},
      {[] {
         // Nothing is set, and an unset protobuf string reads as empty. A forgotten environment is
         // therefore refused instead of falling back to a default, which could pick the wrong
         // account environment.
         w::AccInfoQuery m;
         auto d = w::from_wire(m);
         return d.ok() ? std::string() : d.error();
       },
       "trd_env: unknown name ''"},
  };
  // A decoder that wrongly succeeds returns an empty string, which matches no expected message and
  // so fails the case.
  for (const Case& c : cases) EXPECT_EQ(c.decode(), c.message);
}

TEST(Handshake, VersionAndKindAreChecked) {
  const w::Frame hello = w::make_hello(w::context_kind(TradeKind::FUTURES), "gw");
  EXPECT_EQ(hello.hello().context_kind(), w::FUTURE_TRADE);
  EXPECT_TRUE(w::check_hello(hello.hello()).ok());

  // Each variant below is a copy of the accepted hello with one field changed, so that field alone
  // explains the refusal.
  w::Hello old = hello.hello();
  old.set_protocol_version(2);
  const w::Status refused = w::check_hello(old);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("protocol version 2 is not supported"), std::string::npos);

  w::Hello unspecified = hello.hello();
  unspecified.set_context_kind(w::CONTEXT_KIND_UNSPECIFIED);
  EXPECT_FALSE(w::check_hello(unspecified).ok());
  w::Hello unknown = hello.hello();
  // The cast builds a kind from a bare number. Being different from unspecified is not enough;
  // check_hello must also refuse a value it does not know.
  unknown.set_context_kind(static_cast<w::ContextKind>(42));
  EXPECT_FALSE(w::check_hello(unknown).ok());

  const w::Frame ack = w::make_hello_ack(7, 5000, 12);
  EXPECT_EQ(ack.hello_ack().last_trade_seq(), 12u);
  EXPECT_TRUE(w::check_hello_ack(ack.hello_ack()).ok());
  // A refusal travels as a hello ack too. check_hello_ack turns it into a failed status that keeps
  // the refusal text, so the reason reaches the connecting side.
  const w::Frame no = w::make_hello_refusal("protocol version 2 is not supported");
  const w::Status st = w::check_hello_ack(no.hello_ack());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("protocol version 2 is not supported"), std::string::npos);
  // The version is checked in the ack as well as in the hello, so either side can detect a
  // mismatch.
  w::HelloAck newer = ack.hello_ack();
  newer.set_protocol_version(3);
  EXPECT_FALSE(w::check_hello_ack(newer).ok());
}

TEST(Requests, ServedOnTheRightConnections) {
  EXPECT_TRUE(w::served_on(w::QUOTE, w::Request::kSubscribe));
  EXPECT_FALSE(w::served_on(w::SEC_TRADE, w::Request::kSubscribe));
  EXPECT_TRUE(w::served_on(w::CRYPTO_TRADE, w::Request::kPlaceOrder));
  EXPECT_FALSE(w::served_on(w::QUOTE, w::Request::kPlaceOrder));
  // Trade requests, including the resuming of trade pushes, are refused on a quote connection.
  // Keepalive is served on quote and trade connections alike, but not on one whose kind is
  // unspecified.
  EXPECT_FALSE(w::served_on(w::QUOTE, w::Request::kResumeTradePushes));
  EXPECT_TRUE(w::served_on(w::QUOTE, w::Request::kKeepalive));
  EXPECT_TRUE(w::served_on(w::FUTURE_TRADE, w::Request::kKeepalive));
  EXPECT_FALSE(w::served_on(w::FUTURE_TRADE, w::Request::BODY_NOT_SET));
  EXPECT_FALSE(w::served_on(w::CONTEXT_KIND_UNSPECIFIED, w::Request::kKeepalive));
  w::Request r;
  *r.mutable_place_order() = w::to_wire(PlaceOrderArgs{}, "k");
  // The name comes from whichever body is set. With no body there is nothing to name, hence the
  // fixed text "empty request" below.
  EXPECT_EQ(w::request_name(r), "place_order");
  EXPECT_EQ(w::not_served_message(w::QUOTE, r), "place_order is not served on a QUOTE connection");
  EXPECT_EQ(w::not_served_message(w::QUOTE, w::Request{}), "empty request");
}

TEST(Answers, TablesAndFailuresReachTheCaller) {
  ResultTable t;
  t.add_column("order_id", {Value("8812")});
  const w::Response ok = through_bytes(w::make_response(9, t));
  EXPECT_EQ(ok.serial(), 9u);
  // The explicit copy leaves ok usable for the later calls. An empty column list means that no
  // columns are demanded of the answer.
  const RetTable got = w::to_ret_table(w::Response(ok), {}, "place_order");
  ASSERT_TRUE(got.ok()) << got.msg;
  EXPECT_EQ(got.data, t);

  // A success answer lacking a wanted column is a failure naming it.
  const RetTable bad = w::to_ret_table(w::Response(ok), kAccInfoColumns, "accinfo_query");
  // The table holds order_id alone, so the check against the account columns fails. The third
  // argument becomes the prefix of the message.
  EXPECT_EQ(bad.ret, RET_ERROR);
  EXPECT_EQ(bad.msg, "accinfo_query: missing column 'power'");

  const w::Response err = through_bytes(w::make_error_response(10, -3, "unknown code 'HK.1'"));
  // An error answer keeps its own code and text. No request name is put in front, unlike the
  // missing-column message made on this side.
  const RetTable failed = w::to_ret_table(w::Response(err), {}, "place_order");
  EXPECT_EQ(failed.ret, -3);
  EXPECT_EQ(failed.msg, "unknown code 'HK.1'");
  EXPECT_EQ(w::to_ret_msg(err).ret, -3);
  EXPECT_TRUE(w::to_ret_msg(ok).ok());
  // An error answer never carries the success code.
  EXPECT_EQ(w::make_error_response(1, RET_OK, "x").ret(), RET_ERROR);
}

TEST(Answers, HistoryPagesCarryTheirKey) {
  ResultTable page;
  for (const ColumnSpec& c : kKlineColumns) {
    // Builds one row with a cell of each column's kind. Kinds other than TEXT and INT get a float,
    // so a new column in kKlineColumns that does not accept floats needs its own branch here, or
    // the first page below is refused.
    page.add_column(std::string(c.name), {c.kind == CellKind::TEXT  ? Value("x")
                                          : c.kind == CellKind::INT ? Value(1)
                                                                    : Value(1.0)});
  }
  const HistoryKlineRet more =
      w::to_history_ret(through_bytes(w::make_history_response(1, page, "k2")));
  ASSERT_TRUE(more.ok()) << more.msg;
  EXPECT_EQ(more.data, page);
  EXPECT_EQ(more.page_req_key, "k2");
  // An answer without a key must give nullopt and not an empty string, as a caller tells from it
  // that no page follows.
  const HistoryKlineRet last =
      w::to_history_ret(through_bytes(w::make_history_response(2, page, std::nullopt)));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.page_req_key, std::nullopt);
  // The page is cut down to its code column, yet a key is sent. The failure must also drop that
  // key, so a caller cannot page on from a broken answer.
  const HistoryKlineRet bad =
      w::to_history_ret(through_bytes(w::make_history_response(3, page.select({"code"}), "k")));
  EXPECT_EQ(bad.ret, RET_ERROR);
  EXPECT_EQ(bad.msg, "request_history_kline: missing column 'time_key'");
  EXPECT_EQ(bad.page_req_key, std::nullopt);
}

TEST(Pushes, KindsMapBothWays) {
  // The kinds are listed by hand, so a new PushKind is covered only once it is added here.
  for (const PushKind k :
       {PushKind::QUOTE, PushKind::ORDER_BOOK, PushKind::ORDER, PushKind::DEAL}) {
    EXPECT_EQ(w::from_wire(w::to_wire(k)), k);
  }
  EXPECT_EQ(w::from_wire(w::PUSH_KIND_UNSPECIFIED), std::nullopt);
  // A number outside the known kinds gives nullopt, like the unspecified kind, so the receiver can
  // tell it from a real push kind.
  EXPECT_EQ(w::from_wire(static_cast<w::PushKind>(99)), std::nullopt);
  const w::Push p = w::make_push(PushKind::DEAL, 42, "body");
  EXPECT_EQ(p.kind(), w::PUSH_DEAL);
  EXPECT_EQ(p.seq(), 42u);
  EXPECT_EQ(p.body(), "body");
}

}  // namespace
