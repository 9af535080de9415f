// The TCP client against a scripted fake daemon speaking the broker's OpenD protocol: InitConnect
// and account discovery, request round trips and answer validation, timeouts, lost connections,
// bad frames, push dispatch, reconnection with reconciliation, lost placements found by their
// remark, and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "futu/opend/codec.hpp"
#include "support/captured_output.hpp"
#include "support/fake_daemon.hpp"
#include "support/test_clock.hpp"

namespace {

using namespace std::chrono_literals;
using client_test::FakeConn;
using client_test::FakeDaemon;
using client_test::Frame;
using client_test::HelloMode;
using client_test::make_fill;
using client_test::make_order;
using client_test::response_bytes;
using futu::opend::ProtoId;
using testing::HasSubstr;
using testing::Not;
namespace pb = futu::pb;

// Scripts both ends of the protocol: a FakeDaemon passes each request it leaves to the test to a
// script, which may answer, hold, corrupt or cut, while real contexts connect to it over loopback.
// answer_all is the script of a well-behaved daemon, and many tests wrap it to change one
// protocol. Checks look at what the context returned, at the frames the fake recorded and at the
// lines on standard error. Pushes end in recording handlers guarded by a mutex, and tests of
// timing move a TestClock instead of sleeping. quick() is the common base of the settings.
futu::ClientSettings quick(std::chrono::milliseconds request_timeout = 20s) {
  futu::ClientSettings s;
  s.request_timeout = request_timeout;
  s.connect_timeout = 10s;
  s.reconnect = false;  // one connection per context unless a test asks for more
  return s;
}

// A port nothing listens on: bound once, then released.
int free_port() {
  FakeDaemon d;
  return d.port();
}

// Writes the address as the client's messages do, so tests can compare whole phrases with it.
std::string where(const FakeDaemon& d) {
  return "127.0.0.1:" + std::to_string(d.port());
}

// ---- Messages of the fake's answers and pushes -------------------------------------------------

pb::qot_common::Security security(const std::string& code, std::int32_t market = 1) {
  pb::qot_common::Security s;
  s.set_market(market);
  s.set_code(code);
  return s;
}

// Fills the same prices for any security, so the code is what tells two quotes apart in a test.
pb::qot_common::BasicQot basic_qot(const pb::qot_common::Security& sec) {
  pb::qot_common::BasicQot q;
  *q.mutable_security() = sec;
  q.set_issuspended(false);
  q.set_listtime("2004-06-16");
  q.set_pricespread(0.2);
  q.set_updatetime("2026-01-05 10:00:01");
  q.set_highprice(301);
  q.set_openprice(299);
  q.set_lowprice(298);
  q.set_curprice(300);
  q.set_lastcloseprice(297);
  q.set_volume(1000);
  q.set_turnover(300000);
  q.set_turnoverrate(0.1);
  q.set_amplitude(1.2);
  return q;
}

// The time is the one field that varies, and tests read it back to recognise a bar.
pb::qot_common::KLine bar(const std::string& time) {
  pb::qot_common::KLine k;
  k.set_time(time);
  k.set_isblank(false);
  k.set_highprice(2);
  k.set_openprice(1);
  k.set_lowprice(1);
  k.set_closeprice(2);
  k.set_lastcloseprice(1);
  k.set_volume(10);
  k.set_turnover(20);
  return k;
}

// A quote push for HK.<code>.
std::string quote_body(const std::string& code) {
  return response_bytes<pb::qot_update_basic_qot::Response>(
      0, {}, [&](auto& r) { *r.mutable_s2c()->add_basicqotlist() = basic_qot(security(code)); });
}

std::string kline_body(const std::string& code, const std::string& time) {
  return response_bytes<pb::qot_update_kl::Response>(0, {}, [&](auto& r) {
    auto* s2c = r.mutable_s2c();
    s2c->set_rehabtype(1);
    s2c->set_kltype(1);
    *s2c->mutable_security() = security(code);
    *s2c->add_kllist() = bar(time);
  });
}

// Answers every request with a well-formed answer of its protocol.
void answer_all(FakeConn& c, const Frame& f) {
  // Static, so the numbers run on across connections and tests in the process: the first placement
  // answered here gets 9000, the next 9001. Tests therefore compare these ids with one another and
  // not with constants. The atomic keeps them distinct when placements are answered at the same
  // time.
  static std::atomic<std::uint64_t> next_order{9000};
  switch (static_cast<ProtoId>(f.proto_id)) {
    case ProtoId::Qot_Sub: {
      const auto req = f.as<pb::qot_sub::Request>();
      // The code "QUOTA" is this script's switch for a refusal. The size is tested first because a
      // request without securities has no element 0 to look at.
      if (req.c2s().securitylist_size() > 0 && req.c2s().securitylist(0).code() == "QUOTA")
        c.answer(f, response_bytes<pb::qot_sub::Response>(-1, "subscription quota exceeded"));
      else
        c.answer(f, response_bytes<pb::qot_sub::Response>(0, {}, [](auto& r) { r.mutable_s2c(); }));
      break;
    }
    case ProtoId::Qot_GetKL: {
      const auto req = f.as<pb::qot_get_kl::Request>();
      c.answer(f, response_bytes<pb::qot_get_kl::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_security() = req.c2s().security();
                 *r.mutable_s2c()->add_kllist() = bar("2026-01-05 10:00:00");
               }));
      break;
    }
    case ProtoId::Qot_GetCapitalDistribution:
      c.answer(f, response_bytes<pb::qot_get_capital_distribution::Response>(0, {}, [](auto& r) {
                 auto* s = r.mutable_s2c();
                 s->set_capitalinbig(1);
                 s->set_capitalinmid(2);
                 s->set_capitalinsmall(3);
                 s->set_capitaloutbig(4);
                 s->set_capitaloutmid(5);
                 s->set_capitaloutsmall(6);
                 s->set_updatetime("2026-01-05 10:00:00");
               }));
      break;
    case ProtoId::Qot_RequestHistoryKL: {
      const auto req = f.as<pb::qot_request_history_kl::Request>();
      c.answer(f, response_bytes<pb::qot_request_history_kl::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_security() = req.c2s().security();
                 *r.mutable_s2c()->add_kllist() = bar("2024-01-02 09:31:00");
                 // A request without a key gets one bar and the key "page-2"; a request that
                 // brings a key gets one bar and no key. A history is thus two pages long, and a
                 // caller that failed to pass the key on would be given the first page again and
                 // again.
                 if (!req.c2s().has_nextreqkey()) r.mutable_s2c()->set_nextreqkey("page-2");
               }));
      break;
    }
    case ProtoId::Qot_GetBasicQot: {
      const auto req = f.as<pb::qot_get_basic_qot::Request>();
      c.answer(f, response_bytes<pb::qot_get_basic_qot::Response>(0, {}, [&](auto& r) {
                 // Touching s2c makes it present in the answer even when the request named no
                 // security and the loop adds nothing.
                 r.mutable_s2c();
                 for (const auto& s : req.c2s().securitylist())
                   *r.mutable_s2c()->add_basicqotlist() = basic_qot(s);
               }));
      break;
    }
    case ProtoId::Qot_GetOrderBook: {
      const auto req = f.as<pb::qot_get_order_book::Request>();
      c.answer(f, response_bytes<pb::qot_get_order_book::Response>(0, {}, [&](auto& r) {
                 auto* s = r.mutable_s2c();
                 *s->mutable_security() = req.c2s().security();
                 // Builds as many levels as were asked for, with asks rising from 301 and bids
                 // falling from 300. For a depth of 3 the bids are 300, 299 and 298, each with
                 // volume 200 from 3 orders.
                 for (int i = 0; i < req.c2s().num(); ++i) {
                   auto* ask = s->add_orderbookasklist();
                   ask->set_price(301 + i);
                   ask->set_volume(100);
                   ask->set_oredercount(2);
                   auto* bid = s->add_orderbookbidlist();
                   bid->set_price(300 - i);
                   bid->set_volume(200);
                   bid->set_oredercount(3);
                 }
               }));
      break;
    }
    case ProtoId::Qot_GetStaticInfo: {
      const auto req = f.as<pb::qot_get_static_info::Request>();
      c.answer(f, response_bytes<pb::qot_get_static_info::Response>(0, {}, [&](auto& r) {
                 r.mutable_s2c();
                 for (const auto& s : req.c2s().securitylist()) {
                   auto* b = r.mutable_s2c()->add_staticinfolist()->mutable_basic();
                   *b->mutable_security() = s;
                   b->set_id(700);
                   b->set_lotsize(100);
                   b->set_sectype(3);
                   b->set_name("TENCENT");
                   b->set_listtime("2004-06-16");
                 }
               }));
      break;
    }
    case ProtoId::GetGlobalState:
      c.answer(f, response_bytes<pb::get_global_state::Response>(0, {}, [](auto& r) {
                 auto* s = r.mutable_s2c();
                 s->set_markethk(3);
                 s->set_marketus(8);
                 s->set_marketsh(6);
                 s->set_marketsz(6);
                 s->set_markethkfuture(15);
                 s->set_qotlogined(true);
                 s->set_trdlogined(true);
                 s->set_serverver(900);
                 s->set_serverbuildno(1);
                 s->set_time(1767607200);
               }));
      break;
    case ProtoId::Trd_UnlockTrade: {
      const auto req = f.as<pb::trd_unlock_trade::Request>();
      // The comparison is between MD5 texts, since the password itself is not in the request.
      // "good" unlocks; the password used in all_ops() takes the refusal branch.
      if (req.c2s().pwdmd5() == futu::opend::md5_hex("good"))
        c.answer(f, response_bytes<pb::trd_unlock_trade::Response>(
                        0, {}, [](auto& r) { r.mutable_s2c(); }));
      else
        c.answer(
            f, response_bytes<pb::trd_unlock_trade::Response>(-1, "unlock failed: wrong password"));
      break;
    }
    case ProtoId::Trd_PlaceOrder: {
      const auto req = f.as<pb::trd_place_order::Request>();
      c.answer(f, response_bytes<pb::trd_place_order::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_header() = req.c2s().header();
                 r.mutable_s2c()->set_orderid(next_order++);
               }));
      break;
    }
    case ProtoId::Trd_ModifyOrder: {
      const auto req = f.as<pb::trd_modify_order::Request>();
      c.answer(f, response_bytes<pb::trd_modify_order::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_header() = req.c2s().header();
                 // Returns the id that was asked for, with the request's own header, so a caller
                 // sees its own order and account in the answer.
                 r.mutable_s2c()->set_orderid(req.c2s().orderid());
               }));
      break;
    }
    case ProtoId::Trd_GetFunds: {
      const auto req = f.as<pb::trd_get_funds::Request>();
      c.answer(f, response_bytes<pb::trd_get_funds::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_header() = req.c2s().header();
                 auto* funds = r.mutable_s2c()->mutable_funds();
                 funds->set_power(1e6);
                 funds->set_totalassets(2e6);
                 funds->set_cash(1e6);
                 funds->set_marketval(1e6);
                 funds->set_frozencash(0);
                 funds->set_debtcash(0);
                 funds->set_avlwithdrawalcash(1e6);
               }));
      break;
    }
    case ProtoId::Trd_GetPositionList: {
      const auto req = f.as<pb::trd_get_position_list::Request>();
      c.answer(f, response_bytes<pb::trd_get_position_list::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_header() = req.c2s().header();
                 auto* p = r.mutable_s2c()->add_positionlist();
                 p->set_positionid(1);
                 p->set_positionside(0);
                 p->set_code("00700");
                 p->set_name("TENCENT");
                 p->set_qty(100);
                 p->set_cansellqty(100);
                 p->set_price(300);
                 p->set_costprice(290);
                 p->set_val(30000);
                 p->set_plval(1000);
               }));
      break;
    }
    // A protocol not named above gets no answer from this script. The order and fill lists are
    // among them: the fake serves those itself, from what put_order and put_fill stored.
    default:
      break;
  }
}

// Every operation of both context kinds, as (name, call answering (ret, msg)).
struct Op {
  // Spelled as the client spells the operation in its messages, because the timeout test builds
  // the expected text from it, as in "no answer to place_order".
  std::string name;
  bool trade;
  // Takes both contexts so that one list can hold quote and trade operations; each call uses the
  // one it needs and ignores the other.
  std::function<std::pair<int, std::string>(futu::QuoteContext&, futu::TradeContext&)> call;
};

// The result types differ in their data but share ret and msg, which is what the tests over all
// operations compare.
template <class R>
std::pair<int, std::string> pair_of(const R& r) {
  return {r.ret, r.msg};
}

// Lets a test put the same question to the whole interface: what happens when refused, answered or
// left waiting. A new operation of a context belongs here, or those tests will not cover it. The
// unlock entry carries a recognisable password, and the tests check that no message or frame body
// contains it.
std::vector<Op> all_ops() {
  using futu::TrdEnv;
  using Q = futu::QuoteContext;
  using T = futu::TradeContext;
  return {
      {"subscribe", false,
       [](Q& q, T&) { return pair_of(q.subscribe({"HK.00700"}, {futu::SubType::QUOTE}, {})); }},
      {"get_cur_kline", false,
       [](Q& q, T&) {
         return pair_of(q.get_cur_kline("HK.00700", 1, futu::SubType::K_1M, futu::AuType::QFQ));
       }},
      {"get_capital_distribution", false,
       [](Q& q, T&) { return pair_of(q.get_capital_distribution("HK.00700")); }},
      {"request_history_kline", false,
       [](Q& q, T&) {
         futu::HistoryKlineArgs a;
         a.code = "HK.00700";
         a.start = "2024-01-02";
         a.end = "2024-02-01";
         return pair_of(q.request_history_kline(a));
       }},
      // The same request sent at once and waited for later: the same outcomes.
      {"request_history_kline", false,
       [](Q& q, T&) {
         futu::HistoryKlineArgs a;
         a.code = "HK.00700";
         a.start = "2024-01-02";
         a.end = "2024-02-01";
         auto call = q.begin_history_kline_page(a);
         return pair_of(call->wait());
       }},
      {"get_stock_quote", false, [](Q& q, T&) { return pair_of(q.get_stock_quote({"HK.00700"})); }},
      {"get_order_book", false, [](Q& q, T&) { return pair_of(q.get_order_book("HK.00700", 5)); }},
      {"get_stock_basicinfo", false,
       [](Q& q, T&) { return pair_of(q.get_stock_basicinfo({"HK.00700"})); }},
      {"get_global_state", false, [](Q& q, T&) { return pair_of(q.get_global_state()); }},
      {"unlock_trade", true, [](Q&, T& t) { return pair_of(t.unlock_trade("s3cret-pw")); }},
      {"place_order", true,
       [](Q&, T& t) {
         futu::PlaceOrderArgs a;
         a.code = "HK.00700";
         a.qty = 100;
         a.price = 300;
         return pair_of(t.place_order(a));
       }},
      {"modify_order", true,
       [](Q&, T& t) {
         return pair_of(t.modify_order(futu::ModifyOrderOp::CANCEL, "42", 0, 0, TrdEnv::SIMULATE));
       }},
      {"accinfo_query", true, [](Q&, T& t) { return pair_of(t.accinfo_query(TrdEnv::SIMULATE)); }},
      {"position_list_query", true,
       [](Q&, T& t) { return pair_of(t.position_list_query(TrdEnv::SIMULATE)); }},
      {"order_list_query", true,
       [](Q&, T& t) { return pair_of(t.order_list_query(TrdEnv::SIMULATE)); }},
      {"deal_list_query", true, [](Q&, T& t) { return pair_of(t.deal_list_query(TrdEnv::REAL)); }},
  };
}

// ---- Connecting -------------------------------------------------------------------------------

TEST(ClientConnect, RefusedConnectionGivesFailurePairsNamingTheReason) {
  // The port was free a moment ago, so connecting to it is refused at once instead of running into
  // a timeout.
  const int port = free_port();
  futu::OpenQuoteContext q("127.0.0.1", port, quick());
  futu::OpenSecTradeContext t("127.0.0.1", port, quick());
  EXPECT_FALSE(q.is_connected());
  EXPECT_FALSE(t.is_connected());
  const std::string expected =
      "not connected to 127.0.0.1:" + std::to_string(port) + ": connection refused";
  for (const auto& op : all_ops()) {
    SCOPED_TRACE(op.name);
    auto [ret, msg] = op.call(q, t);
    EXPECT_EQ(ret, futu::RET_ERROR);
    EXPECT_THAT(msg, HasSubstr(expected));
    EXPECT_THAT(msg, Not(HasSubstr("s3cret")));
  }
  // start() succeeds on a context that could not connect; the failure is told by the requests, not
  // by it.
  EXPECT_EQ(q.start(), futu::RET_OK);
  q.close();
  t.close();
}

TEST(ClientConnect, RefusedOrSilentHandshakeMakesTheContextUnusable) {
  struct Case {
    HelloMode mode;
    std::chrono::milliseconds connect_timeout;
    std::string expected;
  };
  // The silent case has a short limit because that limit has to run out, and its 1 s appears in
  // the message as 1000 ms. In the other cases the daemon reacts, so 20 s is merely an upper
  // bound.
  for (const Case& c :
       {Case{HelloMode::REFUSE, 20s,
             "connection refused by the daemon: this daemon serves no such client"},
        Case{HelloMode::SILENT, 1s, "no handshake answer within 1000 ms"},
        // A daemon that wants encryption is named by its setting, whichever way it shows it.
        Case{HelloMode::ASK_ENCRYPTION, 20s, "rsa_private_key"},
        Case{HelloMode::CIPHERTEXT, 20s, "rsa_private_key"}}) {
    SCOPED_TRACE(c.expected);
    FakeDaemon d(answer_all, {.mode = c.mode});
    futu::ClientSettings s = quick();
    s.connect_timeout = c.connect_timeout;
    futu::OpenCryptoTradeContext t("127.0.0.1", d.port(), s);
    EXPECT_FALSE(t.is_connected());
    EXPECT_THAT(t.last_error(), HasSubstr(c.expected));
    // A later request must still give the reason the handshake failed, next to the address, so
    // that a caller who did not look at last_error() learns it too.
    auto r = t.accinfo_query(futu::TrdEnv::REAL);
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr("not connected to " + where(d)));
    EXPECT_THAT(r.msg, HasSubstr(c.expected));
  }
}

TEST(ClientConnect, InitConnectComesFirstAndTradeConnectionsFindTheirAccounts) {
  FakeDaemon d(answer_all);
  futu::ClientSettings s = quick();
  s.client_name = "probe";
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  futu::OpenSecTradeContext sec("127.0.0.1", d.port(), s);
  futu::OpenFutureTradeContext fut("127.0.0.1", d.port(), s);
  futu::OpenCryptoTradeContext cc("127.0.0.1", d.port(), s);
  ASSERT_TRUE(q.is_connected() && sec.is_connected() && fut.is_connected() && cc.is_connected());
  std::set<std::string> ids;
  // A multiset of account lists makes the comparison independent of which trade connection the
  // fake numbered first.
  std::multiset<std::vector<std::uint64_t>> subscribed;
  for (std::size_t i = 0; i < 4; ++i) {
    auto conn = d.connection(i);
    ASSERT_TRUE(conn);
    const auto hello = conn->hello();
    EXPECT_EQ(hello.clientver(), futu::opend::kClientVersion);
    EXPECT_TRUE(hello.recvnotify());
    EXPECT_EQ(hello.packetencalgo(), futu::opend::kPacketEncAlgoNone);
    EXPECT_THAT(hello.clientid(), testing::StartsWith("probe"));
    ids.insert(hello.clientid());
    const auto frames = conn->received();
    // InitConnect is read through hello() and is not among the received frames, so a connection
    // that asked nothing more has an empty list here.
    if (frames.empty()) continue;  // the quote connection asks nothing more
    // A trade connection: the account list for the logged-in user, then the push subscription.
    ASSERT_GE(frames.size(), 2u);
    // The order is part of the rule: the subscription to account pushes names account ids, which
    // the client knows only from the answer to the account list.
    ASSERT_TRUE(frames[0].is(ProtoId::Trd_GetAccList));
    EXPECT_EQ(frames[0].as<pb::trd_get_acc_list::Request>().c2s().userid(), 4242u);
    ASSERT_TRUE(frames[1].is(ProtoId::Trd_SubAccPush));
    const auto sub = frames[1].as<pb::trd_sub_acc_push::Request>().c2s().accidlist();
    subscribed.insert(std::vector<std::uint64_t>(sub.begin(), sub.end()));
  }
  EXPECT_EQ(ids.size(), 4u);  // unique per connection
  // Each pair is the real account followed by the simulated one: 281 and 181 for securities, 285
  // and 185 for futures, 291 and 191 for crypto. The accessor checks below tie the ids to kinds
  // and environments.
  EXPECT_EQ(subscribed,
            (std::multiset<std::vector<std::uint64_t>>{{281, 181}, {285, 185}, {291, 191}}));
  EXPECT_EQ(sec.account_id(futu::TrdEnv::REAL), 281u);
  EXPECT_EQ(fut.account_id(futu::TrdEnv::SIMULATE), 185u);
  EXPECT_EQ(cc.account_id(futu::TrdEnv::REAL), 291u);
  EXPECT_EQ(sec.trade_kind(), futu::TradeKind::SECURITIES);
  EXPECT_EQ(fut.trade_kind(), futu::TradeKind::FUTURES);
  EXPECT_EQ(cc.trade_kind(), futu::TradeKind::CRYPTO);
}

TEST(ClientConnect, SeveralMatchingAccountsAreToldOnceAndTheFirstIsTaken) {
  // The first number of each entry is the environment, 1 for real and 0 for simulated, and the
  // second the account id. Three real accounts match the securities context, one simulated account
  // does, and none fits the crypto context.
  FakeDaemon d(answer_all,
               {.accounts = {{1, 501, 1}, {1, 502, 1}, {1, 503, 1}, {0, 601, 1}, {1, 700, 5}}});
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  futu::OpenCryptoTradeContext none("127.0.0.1", d.port(), quick());
  const std::string err = captured.text();
  // One line for two contexts: the choice among three real accounts is worth telling, while the
  // single simulated account and the crypto context without any account print nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, HasSubstr("futu client: 3 REAL securities accounts on " + where(d) +
                             "; using the first, 501\n"));
  EXPECT_EQ(t.account_id(futu::TrdEnv::REAL), 501u);
  EXPECT_EQ(t.account_id(futu::TrdEnv::SIMULATE), 601u);
  // A kind the daemon has no account of connects, and its requests say what is missing.
  ASSERT_TRUE(none.is_connected()) << none.last_error();
  auto r = none.accinfo_query(futu::TrdEnv::REAL);
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("has no REAL crypto account"));
}

TEST(ClientConnect, UnresolvableHostFailsWithoutThrowing) {
  futu::ClientSettings s = quick();
  s.connect_timeout = 3s;
  // The top-level name "invalid" is reserved so that it does not resolve, which makes the lookup
  // fail on any network.
  futu::OpenQuoteContext q("no-such-host.invalid", 11111, s);
  EXPECT_FALSE(q.is_connected());
  auto r = q.get_capital_distribution("HK.00700");
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("not connected to no-such-host.invalid:11111"));
}

// ---- Requests ---------------------------------------------------------------------------------

TEST(ClientRequests, EveryOperationRoundTrips) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  ASSERT_TRUE(q.is_connected()) << q.last_error();
  ASSERT_TRUE(t.is_connected()) << t.last_error();
  for (const auto& op : all_ops()) {
    SCOPED_TRACE(op.name);
    auto [ret, msg] = op.call(q, t);
    // The list's password is not the one the script accepts, so this entry checks that the
    // daemon's refusal comes back word for word. The accepted password is tried after the loop.
    if (op.name == "unlock_trade") {
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(msg, "unlock failed: wrong password");
    } else {
      EXPECT_EQ(ret, futu::RET_OK) << msg;
    }
  }
  EXPECT_TRUE(t.unlock_trade("good").ok());

  // Code, period and adjustment differ from the call in all_ops(), so an answer left over from
  // that call would be noticed.
  auto k = q.get_cur_kline("HK.00005", 3, futu::SubType::K_DAY, futu::AuType::HFQ);
  ASSERT_TRUE(k.ok()) << k.msg;
  EXPECT_EQ(k.data.first("code").as_text(), "HK.00005");

  futu::HistoryKlineArgs a;
  a.code = "HK.00001";
  a.start = "2024-01-02";
  a.end = "2024-02-01";
  a.ktype = futu::KLType::K_1M;
  a.max_count = 7;
  auto p1 = q.request_history_kline(a);
  ASSERT_TRUE(p1.ok()) << p1.msg;
  ASSERT_TRUE(p1.page_req_key);
  EXPECT_EQ(*p1.page_req_key, "page-2");
  // Passing the key on is the caller's part. The script gives no key on the second page, which
  // must show as an empty optional and not as an empty key.
  a.page_req_key = p1.page_req_key;
  auto p2 = q.request_history_kline(a);
  ASSERT_TRUE(p2.ok());
  EXPECT_FALSE(p2.page_req_key);

  auto book = q.get_order_book("HK.00700", 3);
  ASSERT_TRUE(book.ok()) << book.msg;
  EXPECT_EQ(book.data.code, "HK.00700");
  ASSERT_EQ(book.data.Bid.size(), 3u);
  // The level compares price, volume and order count in that order: 300, 200 and 3 is the script's
  // best bid.
  EXPECT_EQ(book.data.Bid[0], (futu::OrderBookPush::Level{300, 200, 3}));
  auto info = q.get_stock_basicinfo({"HK.00700"});
  ASSERT_TRUE(info.ok()) << info.msg;
  EXPECT_EQ(info.data.first("lot_size").as_int(), 100);
  EXPECT_EQ(info.data.first("name").as_text(), "TENCENT");
  auto state = q.get_global_state();
  ASSERT_TRUE(state.ok()) << state.msg;
  EXPECT_EQ(state.data.first("market_hk").as_text(), "MORNING");
  EXPECT_EQ(state.data.first("market_us").as_text(), "PRE_MARKET_BEGIN");
  EXPECT_TRUE(state.data.first("qot_logined").as_bool());
  auto quotes = q.get_stock_quote({"HK.00700", "HK.00005"});
  ASSERT_TRUE(quotes.ok()) << quotes.msg;
  EXPECT_EQ(quotes.data.rows(), 2u);
  // The daemon's quota refusal is the subscription's failure pair.
  auto quota = q.subscribe({"HK.QUOTA"}, {futu::SubType::QUOTE}, {});
  EXPECT_EQ(quota.ret, futu::RET_ERROR);
  EXPECT_EQ(quota.msg, "subscription quota exceeded");

  // What left the client is what was asked.
  auto qc = d.connection(0);
  const auto hist = qc->received(ProtoId::Qot_RequestHistoryKL);
  // Two history requests came from all_ops(), one direct and one sent ahead, and two from the
  // pages above. The last of the four is the one that carries the key and the values compared
  // below.
  ASSERT_EQ(hist.size(), 4u);
  const auto h = hist.back().as<pb::qot_request_history_kl::Request>().c2s();
  EXPECT_EQ(h.security().market(), 1);
  EXPECT_EQ(h.security().code(), "00001");
  EXPECT_EQ(h.begintime(), "2024-01-02");
  EXPECT_EQ(h.endtime(), "2024-02-01");
  EXPECT_EQ(h.kltype(), pb::qot_common::KLType_1Min);
  EXPECT_EQ(h.maxackklnum(), 7);
  EXPECT_EQ(h.nextreqkey(), "page-2");
  // The first subscription is the plain one of all_ops(); the refused "QUOTA" request came later
  // and would be at the back.
  const auto sub = qc->received(ProtoId::Qot_Sub).front().as<pb::qot_sub::Request>().c2s();
  EXPECT_TRUE(sub.issuborunsub());
  EXPECT_TRUE(sub.isregorunregpush());
  EXPECT_TRUE(sub.isfirstpush());
  EXPECT_THAT(sub.subtypelist(), testing::ElementsAre(pb::qot_common::SubType_Basic));
  EXPECT_EQ(qc->received(ProtoId::GetGlobalState)
                .front()
                .as<pb::get_global_state::Request>()
                .c2s()
                .userid(),
            4242u);
  // Each connection's serial numbers increase from the first, InitConnect's.
  for (std::size_t i = 0; i < 2; ++i) {
    // InitConnect took the first serial number and is not in the list, so the first frame found
    // here must already be above it.
    std::uint32_t last = futu::opend::kFirstSerialNo;
    for (const auto& f : d.connection(i)->received()) {
      EXPECT_GT(f.serial, last);
      last = f.serial;
    }
  }
  // Every trade request carries the header of its environment's account.
  auto tc = d.connection(1);
  const auto funds = tc->received(ProtoId::Trd_GetFunds).front().as<pb::trd_get_funds::Request>();
  // The first funds request is the simulated one of all_ops(), hence environment 0 and account
  // 181. The last fill list is deal_list_query in the real environment and carries 281. The two
  // together show that the account follows the environment of the request and not that of the
  // connection.
  EXPECT_EQ(funds.c2s().header().trdenv(), 0);
  EXPECT_EQ(funds.c2s().header().accid(), 181u);
  EXPECT_EQ(funds.c2s().header().trdmarket(), 1);
  const auto fills = tc->received(ProtoId::Trd_GetOrderFillList);
  ASSERT_FALSE(fills.empty());
  EXPECT_EQ(fills.back().as<pb::trd_get_order_fill_list::Request>().c2s().header().accid(), 281u);
  // Only the password's MD5 travels.
  for (const auto& f : tc->received(ProtoId::Trd_UnlockTrade)) {
    EXPECT_THAT(f.body, Not(HasSubstr("s3cret")));
    EXPECT_THAT(f.body, Not(HasSubstr("good")));
  }
  EXPECT_EQ(tc->received(ProtoId::Trd_UnlockTrade)
                .front()
                .as<pb::trd_unlock_trade::Request>()
                .c2s()
                .pwdmd5(),
            futu::opend::md5_hex("s3cret-pw"));
}

TEST(ClientRequests, EachPlacementCarriesItsPacketIDAndARemarkOfItsOwn) {
  FakeDaemon d(answer_all);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  futu::OpenFutureTradeContext f("127.0.0.1", d.port(), quick());
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  a.qty = 100;
  a.price = 320.5;
  a.trd_side = futu::TrdSide::SELL;
  a.trd_env = futu::TrdEnv::SIMULATE;
  std::set<std::string> order_ids;
  for (int i = 0; i < 5; ++i) {
    auto r = t.place_order(a);
    ASSERT_TRUE(r.ok()) << r.msg;
    EXPECT_EQ(r.data.first("code").as_text(), "HK.00700");
    order_ids.insert(r.data.first("order_id").as_text());
    // The second context places the same order over its own connection, so remarks are also
    // compared between contexts and not merely within one.
    ASSERT_TRUE(f.place_order(a).ok());
  }
  EXPECT_EQ(order_ids.size(), 5u);
  std::set<std::string> remarks;
  for (std::size_t c = 0; c < 2; ++c) {
    auto conn = d.connection(c);
    for (const auto& fr : conn->received(ProtoId::Trd_PlaceOrder)) {
      const auto p = fr.as<pb::trd_place_order::Request>().c2s();
      // The PacketID has to be made of the connection's id from the handshake and the serial
      // number of the very frame that carries it, so it can be filled in only when the frame's
      // number is settled.
      EXPECT_EQ(p.packetid().connid(), conn->conn_id());
      EXPECT_EQ(p.packetid().serialno(), fr.serial);
      EXPECT_EQ(p.header().trdenv(), 0);
      // Connection 0 belongs to the securities context and connection 1 to the futures context,
      // each with its own simulated account.
      EXPECT_EQ(p.header().accid(), c == 0 ? 181u : 185u);
      EXPECT_EQ(p.trdside(), pb::trd_common::TrdSide_Sell);
      EXPECT_EQ(p.code(), "00700");
      EXPECT_EQ(p.secmarket(), 1);
      EXPECT_DOUBLE_EQ(p.price(), 320.5);
      EXPECT_FALSE(p.remark().empty());
      EXPECT_LE(p.remark().size(), futu::opend::kMaxRemarkBytes);
      remarks.insert(p.remark());
    }
  }
  // Five rounds over two contexts make ten placements, and ten different remarks. This is what
  // finding a lost order by its remark relies on: a remark used twice could point at someone
  // else's order.
  EXPECT_EQ(remarks.size(), 10u);
}

TEST(ClientRequests, MalformedAnswersFailTheirRequestAndTheConnectionStays) {
  // Three kinds of bad answer: a message that lacks a required field, bytes that are no message,
  // and a good message of another protocol. In each the frame itself is sound, which is why the
  // request fails but the connection does not.
  FakeDaemon d([](FakeConn& c, const Frame& f) {
    if (f.is(ProtoId::Trd_GetFunds)) {
      // Funds without its required "power".
      const auto req = f.as<pb::trd_get_funds::Request>();
      c.answer(f, response_bytes<pb::trd_get_funds::Response>(0, {}, [&](auto& r) {
                 *r.mutable_s2c()->mutable_header() = req.c2s().header();
                 auto* funds = r.mutable_s2c()->mutable_funds();
                 funds->set_totalassets(1);
               }));
    } else if (f.is(ProtoId::Trd_GetPositionList)) {
      c.answer(f, "\xff\xfe not a message");
    } else if (f.is(ProtoId::Qot_GetKL)) {
      // The answer of another protocol under the request's serial number.
      c.send_frame(futu::opend::to_u32(ProtoId::Qot_GetBasicQot), f.serial,
                   response_bytes<pb::qot_get_basic_qot::Response>(0));
    }
  });
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  auto acc = t.accinfo_query(futu::TrdEnv::REAL);
  EXPECT_EQ(acc.ret, futu::RET_ERROR);
  EXPECT_THAT(acc.msg, HasSubstr("power"));
  auto pos = t.position_list_query(futu::TrdEnv::REAL);
  EXPECT_EQ(pos.ret, futu::RET_ERROR);
  EXPECT_THAT(pos.msg, HasSubstr("unparsable"));
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto k = q.get_cur_kline("HK.00700", 1, futu::SubType::K_1M, futu::AuType::QFQ);
  EXPECT_EQ(k.ret, futu::RET_ERROR);
  EXPECT_THAT(k.msg, HasSubstr("answered with Qot_GetBasicQot"));
  // The connections survive a bad answer.
  EXPECT_TRUE(t.is_connected());
  EXPECT_TRUE(q.is_connected());
  // Arguments the protocol cannot carry fail before anything is sent.
  auto bad = q.get_capital_distribution("XX.1");
  EXPECT_EQ(bad.ret, futu::RET_ERROR);
  EXPECT_THAT(bad.msg, HasSubstr("get_capital_distribution: "));
  // The quote context was opened second, so it is connection 1. An unknown market prefix has to be
  // found before a frame is built, leaving no trace at the daemon.
  EXPECT_TRUE(d.connection(1)->received(ProtoId::Qot_GetCapitalDistribution).empty());
}

TEST(ClientRequests, AnswersAreMatchedBySerialNotByOrder) {
  // The daemon holds the first request and answers it after the second.
  std::mutex mu;
  std::vector<Frame> held;
  FakeDaemon d([&](FakeConn& c, const Frame& f) {
    std::lock_guard lock(mu);
    held.push_back(f);
    // The first request is held without an answer until a second arrives; then both are answered
    // from the newest back.
    if (held.size() < 2) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) answer_all(c, *it);
    held.clear();
  });
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto first = std::async(std::launch::async, [&] {
    return q.get_cur_kline("HK.00001", 1, futu::SubType::K_1M, futu::AuType::QFQ);
  });
  // Waits until the first request is at the daemon before sending the second. Without this the two
  // could arrive in either order, and the reversal would not be certain to answer the second one
  // first.
  ASSERT_TRUE(d.connection(0)->wait_received(1));
  auto second = q.get_cur_kline("HK.00002", 1, futu::SubType::K_1M, futu::AuType::QFQ);
  auto r1 = first.get();
  ASSERT_TRUE(r1.ok()) << r1.msg;
  ASSERT_TRUE(second.ok()) << second.msg;
  // The script echoes the requested security, so a code that belongs to the other call would show
  // that answers were handed out by arrival.
  EXPECT_EQ(r1.data.first("code").as_text(), "HK.00001");
  EXPECT_EQ(second.data.first("code").as_text(), "HK.00002");
}

TEST(ClientRequests, AHistoryPageSentAheadLeavesAtOnceAndADroppedOneLeavesNothingBehind) {
  // The daemon holds every history request until the test lets it answer them all.
  std::mutex mu;
  std::vector<Frame> held;
  bool hold = true;
  FakeDaemon d([&](FakeConn& c, const Frame& f) {
    std::lock_guard lock(mu);
    // History requests are put aside while hold is set, and everything else is answered. The flag
    // is read under the same mutex that the test takes to clear it.
    if (f.is(ProtoId::Qot_RequestHistoryKL) && hold) {
      held.push_back(f);
      return;
    }
    answer_all(c, f);
  });
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  ASSERT_TRUE(q.is_connected()) << q.last_error();
  futu::HistoryKlineArgs a;
  a.code = "HK.00001";
  a.start = "2024-01-02";
  a.end = "2024-02-01";
  a.ktype = futu::KLType::K_1M;
  auto first = q.begin_history_kline_page(a);
  auto dropped = q.begin_history_kline_page(a);
  // Both left before anyone waits for them.
  ASSERT_TRUE(d.connection(0)->wait_received(2, ProtoId::Qot_RequestHistoryKL));
  dropped.reset();  // no one waits for this one: its answer comes late and is dropped
  {
    // Clearing the flag and answering what was held happen under one lock, so no request can be
    // put aside after the list was emptied.
    std::lock_guard lock(mu);
    hold = false;
    // Answers the dropped call too. Its answer now belongs to nobody, and the client has to
    // discard it without disturbing the other call or the connection.
    for (const Frame& f : held) answer_all(*d.connection(0), f);
    held.clear();
  }
  auto r = first->wait();
  ASSERT_TRUE(r.ok()) << r.msg;
  ASSERT_TRUE(r.page);
  ASSERT_EQ(r.rows(), 1u);
  EXPECT_EQ(r.page_req_key, std::optional<std::string>("page-2"));
  // The connection serves on, each answer to its own request.
  a.page_req_key = r.page_req_key;
  auto next = q.request_history_kline_page(a);
  ASSERT_TRUE(next.ok()) << next.msg;
  EXPECT_FALSE(next.page_req_key);
  EXPECT_TRUE(q.get_cur_kline("HK.00005", 1, futu::SubType::K_1M, futu::AuType::QFQ).ok());
  EXPECT_TRUE(q.is_connected());
}

TEST(ClientFailures, AHistoryPageSentAheadFailsAsADirectRequestWhenTheConnectionGoes) {
  futu::HistoryKlineArgs a;
  a.code = "HK.00700";
  a.start = "2024-01-02";
  a.end = "2024-02-01";
  struct Case {
    std::string name;
    std::function<void(futu::OpenQuoteContext&, FakeDaemon&)> end;
    std::string message;
  };
  // Two endings with different wording: closing is the caller's own act and says "closed", a
  // dropped connection names the operation whose answer was lost.
  const std::vector<Case> cases{
      {"the context closes", [](futu::OpenQuoteContext& q, FakeDaemon&) { q.close(); }, "closed"},
      {"the daemon drops the connection",
       [](futu::OpenQuoteContext&, FakeDaemon& daemon) { daemon.connection(0)->drop(); },
       "lost before the answer to request_history_kline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon never answers history requests: only the case's ending ends the wait.
    FakeDaemon d([](FakeConn& conn, const Frame& f) {
      if (!f.is(ProtoId::Qot_RequestHistoryKL)) answer_all(conn, f);
    });
    test_support::Captured captured(test_support::Stream::STDERR);
    // Ten minutes of request timeout means a wait that ends soon was ended by the loss. The
    // context is held by pointer so that it can be destroyed below while calls made from it still
    // exist.
    auto q = std::make_unique<futu::OpenQuoteContext>("127.0.0.1", d.port(), quick(10min));
    ASSERT_TRUE(q->is_connected()) << q->last_error();
    auto call = q->begin_history_kline_page(a);
    // The request must be on its way before the ending; otherwise the case would test a call that
    // was never sent.
    ASSERT_TRUE(d.connection(0)->wait_received(1, ProtoId::Qot_RequestHistoryKL));
    c.end(*q, d);
    const auto r = call->wait();
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr(c.message)) << captured.text();
    // A call dropped after its connection went, or one never waited for, holds nothing up.
    auto unwaited = q->begin_history_kline_page(a);
    call.reset();
    // The context goes first and the unwaited call after it, so a call object must be able to
    // outlive the context it came from.
    q.reset();
    unwaited.reset();
  }
}

TEST(ClientRequests, ConcurrentRequestsFromSeveralThreadsGetTheirOwnAnswers) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each request has a code of its own: thread 3 with i of 7 asks for "HK.3007". An answer
        // handed to the wrong caller therefore always has the wrong code.
        const std::string code = "HK." + std::to_string(t * 1000 + i);
        auto r = q.get_cur_kline(code, 1, futu::SubType::K_1M, futu::AuType::QFQ);
        if (!r.ok() || r.data.first("code").as_text() != code) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 150 requests each make 1200 frames. The handshake is not counted and a quote
  // connection asks nothing else, so equality means none was lost or sent twice.
  EXPECT_EQ(d.connection(0)->received().size(), std::size_t{kThreads * kEach});
}

TEST(ClientRequests, PlacementsFromSeveralThreadsLeaveNumberedInOrderWithTheirOwnPacketIDs) {
  // Requests queued by callers at once are framed and written together by one of them: each
  // frame still carries the serial number its PacketID names, and they reach the daemon in
  // increasing order (the daemon refuses a trade write whose serial is not above the last).
  FakeDaemon d(answer_all);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&] {
      futu::PlaceOrderArgs a;
      a.code = "HK.00700";
      a.qty = 100;
      a.price = 320.5;
      a.trd_env = futu::TrdEnv::SIMULATE;
      for (int i = 0; i < kEach; ++i)
        if (!t.place_order(a).ok()) ++failed;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  const auto frames = d.connection(0)->received(ProtoId::Trd_PlaceOrder);
  ASSERT_EQ(frames.size(), std::size_t{kThreads * kEach});
  // Starts below any serial number a placement can have and then follows the frames in arrival
  // order. A frame that overtook another would have a number not above its predecessor's.
  std::uint32_t last = 0;
  std::set<std::string> remarks;
  for (const auto& fr : frames) {
    const auto p = fr.as<pb::trd_place_order::Request>().c2s();
    EXPECT_EQ(p.packetid().serialno(), fr.serial);
    EXPECT_EQ(p.packetid().connid(), d.connection(0)->conn_id());
    EXPECT_GT(fr.serial, last) << "serial numbers must increase in the order frames arrive";
    last = fr.serial;
    remarks.insert(p.remark());
  }
  // 320 placements must have 320 remarks, also when they were made at the same moment on different
  // threads.
  EXPECT_EQ(remarks.size(), frames.size());
}

// ---- Failures while a request waits ------------------------------------------------------------

TEST(ClientFailures, TimeoutIsAFailurePairAndAPlacementsOutcomeIsUnknown) {
  // Answers the handshake's requests (three lists for the trade connection), none of the others.
  // Each request's timeout passes on the test's clock once the request waits.
  FakeDaemon d({}, {.lists_answered = 3});
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = quick(200ms);
  s.clock = clock;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), s);
  for (const auto& op : all_ops()) {
    SCOPED_TRACE(op.name);
    // The end of the wait is worked out before the request starts. The clock moves only by the
    // test's hand, so the request, sent at the same clock time, must wait until exactly this
    // point.
    const auto end = clock->time() + 200ms;
    auto asking = std::async(std::launch::async, [&] { return op.call(q, t); });
    // Returns once something waits for that time. Advancing earlier could move the clock before
    // the request had taken its start time, and its timeout would then lie beyond the advance and
    // not come.
    ASSERT_TRUE(clock->awaited(end));
    clock->advance(200ms);
    auto [ret, msg] = asking.get();
    // A placement is the exception among the operations: it may have taken effect without its
    // answer, so it has a return code of its own and a message that says so. Callers must not take
    // it for a failed order.
    EXPECT_EQ(ret, op.name == "place_order" ? futu::RET_TIMEOUT : futu::RET_ERROR);
    EXPECT_THAT(msg, HasSubstr("no answer to " + op.name + " from " + where(d) + " within 200 ms"));
    if (op.name == "place_order") {
      EXPECT_THAT(msg, HasSubstr("the outcome of the order is unknown"));
    }
    EXPECT_THAT(msg, Not(HasSubstr("s3cret")));
  }
  // A late answer to a timed-out request is ignored; the connection still serves.
  EXPECT_TRUE(q.is_connected());
  EXPECT_TRUE(t.is_connected());
}

TEST(ClientFailures, DaemonClosingMidRequestFailsItAtOnce) {
  // The connection is cut at the first request that reaches the script. The handshake and the
  // lists read on connecting are the fake's own work and pass unharmed.
  FakeDaemon d([](FakeConn& c, const Frame&) { c.drop(); });
  // A timeout far beyond the test's run: only the loss can end these calls.
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick(10min));
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  a.qty = 100;
  a.price = 300;
  auto r = t.place_order(a);
  const std::string err = captured.text();
  // No time has run out here, yet the code is that of a timeout: the frame may have reached the
  // daemon, so the outcome is as unknown as after a timeout. The query below was not sent at all
  // and gives the plain error.
  EXPECT_EQ(r.ret, futu::RET_TIMEOUT);
  EXPECT_THAT(r.msg, HasSubstr("lost before the answer to place_order"));
  EXPECT_THAT(r.msg, HasSubstr("the outcome of the order is unknown"));
  EXPECT_FALSE(t.is_connected());
  auto later = t.accinfo_query(futu::TrdEnv::REAL);
  EXPECT_EQ(later.ret, futu::RET_ERROR);
  EXPECT_THAT(later.msg, HasSubstr("not connected to " + where(d)));
  EXPECT_THAT(err, HasSubstr("the daemon closed the connection")) << err;
}

// A frame as raw bytes, with every header field the test's to choose.
std::string raw_frame(std::uint32_t proto, std::uint32_t serial, const std::string& body,
                      char flag0 = 'F', std::uint8_t format = 0, bool good_sha1 = true,
                      std::uint32_t claimed_len = 0xffffffffu) {
  std::string out;
  // A correct frame is built first and single header fields are then overwritten, so each bad
  // frame is wrong in just the way the test asked for.
  futu::opend::append_frame(out, proto, serial, body);
  out[0] = flag0;
  out[futu::opend::kOffFormat] = static_cast<char>(format);
  // Flipping one bit of the first digest byte makes it differ from the true digest whatever the
  // body is.
  if (!good_sha1) out[futu::opend::kOffSha1] = static_cast<char>(out[futu::opend::kOffSha1] ^ 1);
  // The largest 32-bit value stands for "leave the length as it is". Any other value is written
  // low byte first: 64 MiB, 0x04000000, becomes the bytes 00 00 00 04.
  if (claimed_len != 0xffffffffu) {
    for (int i = 0; i < 4; ++i)
      out[futu::opend::kOffBodyLen + static_cast<std::size_t>(i)] =
          static_cast<char>((claimed_len >> (8 * i)) & 0xff);
    // Cuts the frame down to its header, so the announced body never comes. The reader has to
    // refuse by the length alone; waiting for the body would hang.
    out.resize(futu::opend::kHeaderSize);
  }
  return out;
}

TEST(ClientFailures, BadFramesCloseTheConnectionWithOneClearLine) {
  struct Case {
    std::string name;
    std::function<std::string(const Frame&)> bytes;
    std::string expected;
  };
  // A refusal with the text "x", which no expected message equals: if a bad frame were accepted,
  // the request would fail with "x" and not with the reason looked for.
  const auto answer = [](const Frame&) {
    return response_bytes<pb::qot_get_capital_distribution::Response>(-1, "x");
  };
  const std::vector<Case> cases{
      {"wrong flag",
       [&](const Frame& f) { return raw_frame(f.proto_id, f.serial, answer(f), 'X'); },
       "start flag"},
      {"oversized body",
       [&](const Frame& f) { return raw_frame(f.proto_id, f.serial, "", 'F', 0, true, 64u << 20); },
       "exceeds the limit of 8388608 bytes"},
      {"JSON body",
       [&](const Frame& f) { return raw_frame(f.proto_id, f.serial, answer(f), 'F', 1); },
       "body format 1 (JSON) is not supported"},
      {"SHA1 mismatch",
       [&](const Frame& f) { return raw_frame(f.proto_id, f.serial, answer(f), 'F', 0, false); },
       "SHA1 does not match"},
      {"half a frame, then the end",
       [&](const Frame& f) { return raw_frame(f.proto_id, f.serial, answer(f)).substr(0, 50); },
       "in the middle of a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d([&](FakeConn& conn, const Frame& f) {
      conn.send_raw(c.bytes(f));
      // Closing right after the 50 bytes is what makes them half a frame; with the connection open
      // the reader would merely wait for the rest.
      if (c.name.rfind("half", 0) == 0) conn.drop();
    });
    futu::OpenQuoteContext q("127.0.0.1", d.port(), quick(10min));
    ASSERT_TRUE(q.is_connected()) << q.last_error();
    test_support::Captured captured(test_support::Stream::STDERR);
    auto r = q.get_capital_distribution("HK.00700");
    // Closing before the output is read means that a second line about the same loss, written on
    // the way down, would be counted below.
    q.close();
    const std::string err = captured.text();
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr(c.expected));
    EXPECT_THAT(err, HasSubstr(c.expected));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(ClientFailures, TheSha1CheckCanBeTurnedOffForALoopbackDaemon) {
  FakeDaemon d([](FakeConn& conn, const Frame& f) {
    // The digest in the frame is wrong while the body is good, so the subscription succeeds only
    // if the comparison was really left out.
    conn.send_raw(
        raw_frame(f.proto_id, f.serial,
                  response_bytes<pb::qot_sub::Response>(0, {}, [](auto& r) { r.mutable_s2c(); }),
                  'F', 0, /*good_sha1=*/false));
  });
  futu::ClientSettings s = quick();
  s.check_sha1 = false;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  auto r = q.subscribe({"HK.00700"}, {futu::SubType::QUOTE}, {});
  EXPECT_TRUE(r.ok()) << r.msg;
  EXPECT_TRUE(q.is_connected());
}

TEST(ClientFailures, CloseFailsAWaitingRequestPromptly) {
  FakeDaemon d;
  auto t = std::make_shared<futu::OpenSecTradeContext>("127.0.0.1", d.port(), quick(10min));
  auto waiting =
      std::async(std::launch::async, [&] { return t->accinfo_query(futu::TrdEnv::REAL); });
  // Closing is worth testing only once the request is in flight. This fake has no script, so the
  // answer will not come and the request waits until close().
  ASSERT_TRUE(d.connection(0)->wait_received(1, ProtoId::Trd_GetFunds));
  t->close();
  auto r = waiting.get();
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("closed"));
  t->close();  // idempotent
  auto after = t->position_list_query(futu::TrdEnv::REAL);
  EXPECT_EQ(after.msg, "position_list_query: the context is closed");
  // A closed context cannot be started again, unlike one that failed to connect, whose start()
  // succeeds.
  EXPECT_EQ(t->start(), futu::RET_ERROR);
}

// Records the code of every quote push it parses (without its "HK." prefix); optionally throws.
class RecordingQuotes : public futu::StockQuoteHandlerBase {
 public:
  // Called on the thread that delivers the push, after the code was recorded. It is read without a
  // lock, so tests set it before the handler is given to the context.
  std::function<void(const std::string&)> on_code;
  futu::PushResult on_recv_rsp(std::string_view raw) override {
    auto r = StockQuoteHandlerBase::on_recv_rsp(raw);
    std::string code = r.first == futu::RET_OK
                           ? std::get<futu::ResultTable>(r.second).first("code").as_text()
                           : "error: " + std::get<std::string>(r.second);
    // Takes the market prefix off, so tests compare with the short names they gave to quote_body.
    if (code.rfind("HK.", 0) == 0) code.erase(0, 3);
    {
      // The lock covers the recording alone. on_code runs after it is released, so a callback may
      // sleep, make requests, close the context or throw without blocking a waiting test, and a
      // code counts as seen even when its callback throws.
      std::lock_guard lock(mu_);
      codes_.push_back(code);
    }
    cv_.notify_all();
    if (on_code) on_code(code);
    return r;
  }
  // Returns a copy of everything recorded, which can be more than n; after 30 s it returns what
  // there is, so the comparison in the test fails and shows it. With n of 0 it is a snapshot taken
  // at once.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return codes_.size() >= n; });
    return codes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> codes_;
};

// The SHA1 of market-data pushes is checked off the reading thread, before dispatch; a push that
// fails it is still refused as the reader refuses a bad frame: the pushes before it are handled,
// it and the rest of its connection's pushes are not, and the connection is lost with one line
// naming the frame. Each case puts the bad push elsewhere in what one read takes.
TEST(ClientFailures, APushWithABadSha1IsRefusedBeforeDispatchAndEndsTheConnection) {
  const std::uint32_t quote = futu::opend::to_u32(ProtoId::Qot_UpdateBasicQot);
  // None, 3 and 40 good pushes before the bad one place it at the start, early and well inside
  // what is sent.
  for (const std::size_t good_before : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
    SCOPED_TRACE(std::to_string(good_before) + " good pushes before the bad one");
    FakeDaemon d(answer_all);
    futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
    auto h = std::make_shared<RecordingQuotes>();
    q.set_handler(h);
    ASSERT_EQ(q.start(), futu::RET_OK);
    auto conn = d.connection(0);
    ASSERT_TRUE(conn);
    test_support::Captured captured(test_support::Stream::STDERR);
    std::string stream;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < good_before; ++i) {
      expected.push_back("G" + std::to_string(i));
      stream += raw_frame(quote, futu::opend::kPushSerialNo, quote_body(expected.back()));
    }
    const std::string bad = quote_body("BAD");
    stream += raw_frame(quote, futu::opend::kPushSerialNo, bad, 'F', 0, /*good_sha1=*/false);
    // Three sound pushes follow the bad one. They must not reach the handler, because nothing
    // after a frame that fails its check can be relied on.
    for (int i = 0; i < 3; ++i)
      stream += raw_frame(quote, futu::opend::kPushSerialNo, quote_body("A" + std::to_string(i)));
    // The whole sequence goes out in one send, so good and bad frames can arrive together in one
    // read.
    conn->send_raw(stream);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (q.is_connected() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_FALSE(q.is_connected());
    // Kept before close(), so that the reason compared below is the one the bad frame left and not
    // one from closing.
    const std::string lost = q.last_error();
    EXPECT_EQ(h->wait_for(expected.size()), expected);
    q.close();  // the dispatch thread is done: nothing after the bad push was handed on
    // Asking for 0 codes returns what was recorded without waiting; after close() no further push
    // can be added, so the comparison is final.
    EXPECT_EQ(h->wait_for(0), expected);
    const std::string err = captured.text();
    const std::string why =
        "bad frame from the daemon: frame of Qot_UpdateBasicQot (3005), serial "
        "0: the body's SHA1 does not match the header (" +
        std::to_string(bad.size()) + " bytes)";
    EXPECT_THAT(lost, HasSubstr(why));
    EXPECT_THAT(err, HasSubstr(why));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(ClientFailures, KeepalivesFlowWhenIdleOrOnlyReceivingAndASilentDaemonIsLost) {
  // Every case on a clock the test moves.
  {
    // The daemon's interval (seconds) is used when the settings name none: none before it.
    auto clock = std::make_shared<test_support::TestClock>();
    FakeDaemon d(answer_all, {.keepalive_s = 1});
    futu::ClientSettings s = quick();
    s.clock = clock;
    futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
    auto conn = d.connection(0);
    ASSERT_TRUE(conn);
    // advance() gives the new time, and looked_after() waits until the client has read the clock
    // since then. Only after that does the absence of a keepalive mean anything: the client saw
    // 999 of the 1000 ms and sent none.
    ASSERT_TRUE(clock->looked_after(clock->advance(999ms)));
    EXPECT_TRUE(conn->received(ProtoId::KeepAlive).empty());
    clock->advance(1ms);
    ASSERT_TRUE(conn->wait_received(1, ProtoId::KeepAlive));
    const auto ka = conn->received(ProtoId::KeepAlive).front().as<pb::keep_alive::Request>();
    EXPECT_GT(ka.c2s().time(), 1'600'000'000);  // epoch seconds
    EXPECT_TRUE(q.is_connected());
  }
  {
    // An idle connection sends one an interval after the last; each answered, it stays up. (A
    // request after each proves the keepalive's answer was read before the clock moves on.)
    auto clock = std::make_shared<test_support::TestClock>();
    FakeDaemon d(answer_all);
    futu::ClientSettings s = quick();
    s.keepalive_interval = 200ms;
    s.clock = clock;
    futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
    auto conn = d.connection(0);
    ASSERT_TRUE(conn);
    for (std::size_t i = 1; i <= 3; ++i) {
      clock->advance(200ms);
      ASSERT_TRUE(conn->wait_received(i, ProtoId::KeepAlive)) << i;
      ASSERT_TRUE(q.get_global_state().ok()) << i;
    }
    EXPECT_TRUE(q.is_connected()) << q.last_error();
    EXPECT_EQ(conn->received(ProtoId::KeepAlive).size(), 3u);
  }
  {
    // A connection that only receives (a busy push stream) still sends keepalives: an interval
    // after the last frame it sent, however recent the last one it received.
    auto clock = std::make_shared<test_support::TestClock>();
    FakeDaemon d(answer_all);
    futu::ClientSettings s = quick();
    s.keepalive_interval = 100ms;
    s.clock = clock;
    futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
    auto h = std::make_shared<RecordingQuotes>();
    q.set_handler(h);
    ASSERT_EQ(q.start(), futu::RET_OK);
    auto conn = d.connection(0);
    ASSERT_TRUE(conn);
    std::size_t pushes = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      // Four steps of 25 ms make up one interval of 100 ms. A push is delivered in each step, so
      // the connection is never silent for an interval, and the keepalive has to be timed by what
      // was sent.
      for (int j = 0; j < 4; ++j) {
        clock->advance(25ms);
        conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("00700"));
        ASSERT_EQ(h->wait_for(++pushes).size(), pushes);
      }
      ASSERT_TRUE(conn->wait_received(k, ProtoId::KeepAlive)) << k;
    }
  }
  {
    // Neither keepalives nor the request are answered: after two intervals without a frame the
    // connection is taken as lost, which fails the waiting request.
    auto clock = std::make_shared<test_support::TestClock>();
    FakeDaemon d({}, {.answer_keepalives = false});
    futu::ClientSettings s = quick(10min);
    s.keepalive_interval = 30ms;
    s.clock = clock;
    futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
    auto conn = d.connection(0);
    ASSERT_TRUE(conn);
    test_support::Captured captured(test_support::Stream::STDERR);
    auto waiting =
        std::async(std::launch::async, [&] { return q.get_capital_distribution("HK.00700"); });
    // The request must leave at time 0 of this case, before the clock moves. It is the last frame
    // sent, so the keepalive falls due 30 ms after it.
    ASSERT_TRUE(conn->wait_received(1, ProtoId::Qot_GetCapitalDistribution));
    clock->advance(30ms);
    ASSERT_TRUE(conn->wait_received(1, ProtoId::KeepAlive));
    clock->advance(30ms);
    auto r = waiting.get();
    const std::string err = captured.text();
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    // The silence measured on the clock: two intervals exactly.
    EXPECT_THAT(r.msg, HasSubstr("nothing received from the daemon for 60 ms")) << r.msg;
    EXPECT_THAT(err, HasSubstr("nothing received from the daemon for 60 ms")) << err;
  }
}

TEST(ClientFailures, ACallerWaitingLongLeavesTheKeepalivesToTheReaderThread) {
  // The answer comes only once the daemon has seen three keepalives after the request: the
  // caller reading its answer must hand the reading back when a keepalive is due. Every other
  // request is answered: one after each keepalive proves its answer was read before the clock
  // moves on (else two intervals of silence would end the connection).
  std::promise<Frame> asked;
  // One protocol is kept back and its frame handed to the test through the promise; a promise
  // takes a single value, so the test may make just one such request.
  FakeDaemon d([&](FakeConn& c, const Frame& f) {
    if (f.is(ProtoId::Qot_GetCapitalDistribution))
      asked.set_value(f);
    else
      answer_all(c, f);
  });
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = quick();
  s.keepalive_interval = 200ms;
  s.clock = clock;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  auto conn = d.connection(0);
  ASSERT_TRUE(conn);
  auto waiting =
      std::async(std::launch::async, [&] { return q.get_capital_distribution("HK.00700"); });
  // A failed check below returns at once: closing the context fails the waiting request, so the
  // future's destructor does not wait for an answer that never comes (on a clock nobody moves).
  struct CloseFirst {
    futu::OpenQuoteContext& q;
    // Locals are destroyed in reverse order, so this object, declared after the future, closes the
    // context before the future's destructor begins to wait.
    ~CloseFirst() { q.close(); }
  } close_first{q};
  const Frame request = asked.get_future().get();
  for (std::size_t i = 1; i <= 3; ++i) {
    clock->advance(200ms);
    ASSERT_TRUE(conn->wait_received(i, ProtoId::KeepAlive)) << "keepalive " << i;
    ASSERT_TRUE(q.get_global_state().ok()) << i;
  }
  // Answered from the test's thread with the frame kept from the start, so the answer carries the
  // serial number the caller has been waiting for all along.
  answer_all(*conn, request);
  auto r = waiting.get();
  EXPECT_TRUE(r.ok()) << r.msg;
  EXPECT_TRUE(q.is_connected()) << q.last_error();
}

TEST(ClientFailures, SilenceIsMeasuredFromTheLastFrameAndLostOnlyAfterTwoIntervals) {
  // Pushes 50 ms apart (none: the pause comes right after connecting), then the daemon pauses,
  // answering no keepalive. The session next looks at the clock `late` after two intervals of
  // silence. Everything on the test clock.
  struct Case {
    std::chrono::milliseconds interval;
    int pushes;
    std::chrono::milliseconds late;
  };
  // Sixty pushes span 3000 ms, longer than two intervals of 1000 ms, so a silence counted from
  // connecting would end the connection during the pushes. The 180 pushes do the same for the
  // longer interval. The rows with a late look expect the true silence in the message: 2000 + 700
  // gives 2700 ms.
  for (const Case c :
       {Case{1000ms, 0, 0ms}, Case{1000ms, 3, 0ms}, Case{1000ms, 60, 0ms}, Case{1000ms, 3, 700ms},
        Case{3000ms, 0, 0ms}, Case{3000ms, 180, 0ms}, Case{3000ms, 0, 2500ms}}) {
    SCOPED_TRACE("interval " + std::to_string(c.interval.count()) + " ms, " +
                 std::to_string(c.pushes) + " pushes before the pause");
    auto clock = std::make_shared<test_support::TestClock>();
    FakeDaemon d(answer_all, {.answer_keepalives = false});
    futu::ClientSettings s = quick();
    s.keepalive_interval = c.interval;
    s.clock = clock;
    test_support::Captured captured(test_support::Stream::STDERR);
    futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
    auto h = std::make_shared<RecordingQuotes>();
    q.set_handler(h);
    ASSERT_EQ(q.start(), futu::RET_OK);
    auto conn = d.connection(0);
    ASSERT_TRUE(conn);
    for (int i = 1; i <= c.pushes; ++i) {
      // Each push is in before the clock moves on.
      clock->advance(50ms);
      conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("P" + std::to_string(i)));
      ASSERT_EQ(h->wait_for(static_cast<std::size_t>(i)).size(), static_cast<std::size_t>(i));
    }
    // The session has looked at the clock (a whole check) since it moved.
    ASSERT_TRUE(clock->looked_after(clock->advance(c.interval * 3 / 2))) << q.last_error();
    EXPECT_TRUE(q.is_connected()) << "lost after 1.5 intervals: " << q.last_error();
    // For an interval of 1000 ms the clock now stands at 1500 + 499 = 1999 ms after the last
    // frame, the last moment at which the connection must still be held. The next advance reaches
    // 2000 ms or more.
    ASSERT_TRUE(clock->looked_after(clock->advance(c.interval / 2 - 1ms))) << q.last_error();
    EXPECT_TRUE(q.is_connected()) << "lost 1 ms before two intervals: " << q.last_error();
    clock->advance(1ms + c.late);
    ASSERT_TRUE(q.wait_disconnected(30s)) << "not lost after two intervals";
    const std::string said = "nothing received from the daemon for " +
                             std::to_string((2 * c.interval + c.late).count()) + " ms";
    EXPECT_THAT(q.last_error(), HasSubstr(said));
    q.close();
    EXPECT_THAT(captured.text(), HasSubstr(said));
  }
}

// ---- Pushes -----------------------------------------------------------------------------------

TEST(ClientPushes, DeliveredInOrderIncludingThoseBeforeStart) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  auto conn = d.connection(0);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("E" + std::to_string(i));
    conn->push(ProtoId::Qot_UpdateBasicQot, quote_body(expected.back()));
  }
  // A request answered after the early pushes proves they reached the client before start().
  ASSERT_TRUE(q.get_capital_distribution("HK.00700").ok());
  EXPECT_EQ(q.start(), futu::RET_OK);
  // A second start() is accepted and must not start a second delivery: pushes would then come
  // twice or out of order, and the comparison below would fail.
  EXPECT_EQ(q.start(), futu::RET_OK);
  // These come while the 50 early pushes may still be on their way to the handler, so the order
  // has to hold across the moment of starting.
  for (int i = 0; i < 2000; ++i) {
    expected.push_back("P" + std::to_string(i));
    conn->push(ProtoId::Qot_UpdateBasicQot, quote_body(expected.back()));
  }
  EXPECT_EQ(h->wait_for(expected.size()), expected);
}

// Requests from several threads while each answer is followed by a numbered push: whoever reads
// the connection (a waiting caller or the reader thread), every answer reaches its caller and the
// pushes reach the handler in the order they were sent.
struct ReadingMode {
  // Becomes the last part of the test's name.
  const char* name;
  // Whether a thread that waits for its answer may read the connection itself; when false the
  // reading is left to the reader thread.
  bool callers_read;
  // How long a wait polls before it sleeps; zero means it sleeps at once.
  std::chrono::microseconds spin_wait;
};
class ClientReading : public testing::TestWithParam<ReadingMode> {};

TEST_P(ClientReading, AnswersAndPushesInterleavedKeepTheirOrder) {
  std::atomic<int> pushed{0};
  FakeDaemon d([&](FakeConn& c, const Frame& f) {
    answer_all(c, f);
    // The script sends the answer and then a push with the next number, so the numbers follow the
    // order of sending on the connection. Whichever thread reads, the handler must see N0, N1, N2
    // and so on without a gap.
    c.push(ProtoId::Qot_UpdateBasicQot, quote_body("N" + std::to_string(pushed++)));
  });
  futu::ClientSettings s = quick();
  s.callers_read = GetParam().callers_read;
  s.spin_wait = GetParam().spin_wait;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  q.start();
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string code = "HK." + std::to_string(t * 1000 + i);
        auto r = q.get_cur_kline(code, 1, futu::SubType::K_1M, futu::AuType::QFQ);
        if (!r.ok() || r.data.first("code").as_text() != code) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::vector<std::string> expected;
  // Four threads with 100 requests each give 400 pushes, N0 to N399, one for each answer.
  for (int i = 0; i < kThreads * kEach; ++i) expected.push_back("N" + std::to_string(i));
  EXPECT_EQ(h->wait_for(expected.size()), expected);
}

// A caller that read its own answer leaves the connection to the reader thread: a push that comes
// after the answer, with no request in flight, still reaches the handler; so does one that comes
// while the reader thread waits for a caller to hand the reading back.
TEST_P(ClientReading, APushAfterTheAnswerArrivesWithNoCallerReading) {
  FakeDaemon d(answer_all);
  futu::ClientSettings s = quick();
  s.callers_read = GetParam().callers_read;
  s.spin_wait = GetParam().spin_wait;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  q.start();
  auto conn = d.connection();
  ASSERT_TRUE(conn);
  constexpr int kRounds = 50;
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    const std::string code = "HK." + std::to_string(i);
    auto r = q.get_cur_kline(code, 1, futu::SubType::K_1M, futu::AuType::QFQ);
    ASSERT_TRUE(r.ok()) << r.msg;
    EXPECT_EQ(r.data.first("code").as_text(), code);
    conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("P" + std::to_string(i)));
    expected.push_back("P" + std::to_string(i));
    // Waiting within the round means that no request is in flight when the push comes: the next
    // one starts after it was delivered. A reading role that the caller did not hand back would
    // leave the push unread and show in this round.
    ASSERT_EQ(h->wait_for(expected.size()), expected) << "round " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientReading,
                         testing::Values(ReadingMode{"CallersReadAndPoll", true, 200us},
                                         ReadingMode{"CallersReadAndSleep", true, 0us},
                                         ReadingMode{"ReaderThreadOnly", false, 50us}),
                         [](const testing::TestParamInfo<ReadingMode>& i) {
                           // The names are plain letters because GoogleTest accepts only letters,
                           // digits and underscores in the name of a parameter.
                           return std::string(i.param.name);
                         });

// Records the order id and status of every order push and the deal id of every deal push, in
// one sequence.
class RecordingTrades {
 public:
  struct Orders : futu::TradeOrderHandlerBase {
    // A plain pointer back to the recorder, set in its constructor. The context shares ownership
    // of the handlers but not of the recorder, so the recorder has to be declared before the
    // context and outlive it.
    RecordingTrades* owner = nullptr;
    futu::PushResult on_recv_rsp(std::string_view raw) override {
      auto r = TradeOrderHandlerBase::on_recv_rsp(raw);
      if (r.first != futu::RET_OK) {
        owner->add("error " + std::get<std::string>(r.second));
        return r;
      }
      // Reads the first row, which fits pushes that carry one order, as those made in these tests
      // do.
      const auto& t = std::get<futu::ResultTable>(r.second);
      owner->add("order " + t.first("order_id").as_text() + " " +
                 t.first("order_status").as_text());
      return r;
    }
  };
  struct Deals : futu::TradeDealHandlerBase {
    RecordingTrades* owner = nullptr;
    futu::PushResult on_recv_rsp(std::string_view raw) override {
      auto r = TradeDealHandlerBase::on_recv_rsp(raw);
      if (r.first != futu::RET_OK) {
        owner->add("error " + std::get<std::string>(r.second));
        return r;
      }
      owner->add("deal " + std::get<futu::ResultTable>(r.second).first("deal_id").as_text());
      return r;
    }
  };
  // Two handler objects, one for each kind of push, write into one list, so a test can check the
  // order between orders and deals and not merely within a kind.
  std::shared_ptr<Orders> orders = std::make_shared<Orders>();
  std::shared_ptr<Deals> deals = std::make_shared<Deals>();
  RecordingTrades() {
    orders->owner = this;
    deals->owner = this;
  }
  void add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Returns the whole list once n entries are in, or what there is after 30 s. A test that wants
  // to show that nothing more came uses seen() after a request has been answered.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(ClientPushes, QueueBoundDropsOnlyBeforeStartAndHoldsBackTheReaderAfter) {
  FakeDaemon d(answer_all);
  futu::ClientSettings s = quick();
  // A limit of 10 against 25 early pushes: B0 to B9 are kept and the 15 later ones dropped, so the
  // oldest win.
  s.max_queued_pushes = 10;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  auto h = std::make_shared<RecordingQuotes>();
  std::atomic<int> slow{0};
  // The pause is switched on later, so the pushes from before start() are handled at full speed.
  h->on_code = [&](const std::string&) {
    if (slow.load()) std::this_thread::sleep_for(1ms);
  };
  q.set_handler(h);
  auto conn = d.connection(0);
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    if (i < 10) expected.push_back("B" + std::to_string(i));
    conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("B" + std::to_string(i)));
  }
  ASSERT_TRUE(q.get_capital_distribution("HK.00700").ok());  // all 25 have arrived
  // The capture begins before start() because that is when the line about the dropped pushes is
  // written.
  test_support::Captured captured(test_support::Stream::STDERR);
  q.start();
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("15 pushes from " + where(d) +
                             " arrived before start() beyond the queue limit and were dropped"));
  // After start a slow handler makes the reader wait: nothing is dropped.
  slow = 1;
  for (int i = 0; i < 200; ++i) {
    expected.push_back("A" + std::to_string(i));
    conn->push(ProtoId::Qot_UpdateBasicQot, quote_body(expected.back()));
  }
  // 200 pushes at a millisecond each overrun a queue of 10 many times over. That all of them
  // arrive in order shows the reader stops reading when the queue is full and the rest waits in
  // the socket.
  EXPECT_EQ(h->wait_for(expected.size()), expected);
}

TEST(ClientPushes, TradePushesAreHandedOnOnceInOrderAndTheOldHistoryIsNot) {
  FakeDaemon d(answer_all);
  // The account's history before this connection: its baseline, never delivered as new.
  d.put_order(1, make_order(1, "2026-01-05 09:30:00", 11, {}, 100));
  d.put_fill(1, make_fill(10, 1, "2026-01-05 09:30:00"));
  RecordingTrades rec;  // outlives the context whose handlers write into it
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  t.set_handler(rec.orders);
  t.set_handler(rec.deals);
  ASSERT_EQ(t.start(), futu::RET_OK);
  auto conn = d.connection(0);
  // Real account by default; the test varies id, time and status, the three things by which an
  // order change is told from one already delivered.
  auto order = [&](std::uint64_t id, const std::string& time, int status) {
    conn->push(ProtoId::Trd_UpdateOrder, client_test::order_push(make_order(id, time, status)));
  };
  auto fill = [&](std::uint64_t id) {
    conn->push(ProtoId::Trd_UpdateOrderFill,
               client_test::fill_push(make_fill(id, 2, "2026-01-05 10:00:02")));
  };
  conn->push(ProtoId::Trd_UpdateOrder,
             client_test::order_push(make_order(1, "2026-01-05 09:30:00", 11, {}, 100)));  // old
  fill(10);                                                                                // old
  order(2, "2026-01-05 10:00:01", 5);   // SUBMITTED
  order(2, "2026-01-05 10:00:01", 5);   // the same change again
  order(2, "2026-01-05 10:00:02", 11);  // FILLED_ALL
  fill(20);
  fill(20);                            // again
  order(2, "2026-01-05 10:00:01", 5);  // older than what was delivered
  order(3, "2026-01-05 10:00:02", 5);
  order(3, "2026-01-05 10:00:02", 15);  // a second change within the same time
  // Ten pushes give five deliveries. Order 1 and fill 10 are in the baseline, one push of order 2
  // and one of fill 20 repeat what was delivered, and the SUBMITTED of order 2 sent after its fill
  // is older than the state known. Order 3 changes twice at the same time, so the time alone
  // cannot decide: the new status makes it news.
  EXPECT_EQ(rec.wait_for(5),
            (std::vector<std::string>{"order 2 SUBMITTED", "order 2 FILLED_ALL", "deal 20",
                                      "order 3 SUBMITTED", "order 3 CANCELLED_ALL"}));
  // A request answered after the pushes: nothing more came.
  ASSERT_TRUE(t.accinfo_query(futu::TrdEnv::REAL).ok());
  EXPECT_EQ(rec.seen().size(), 5u);
}

TEST(ClientPushes, KindsWithoutHandlerAreDroppedAndNoticesGoToStandardError) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  ASSERT_EQ(q.start(), futu::RET_OK);
  auto conn = d.connection(0);
  test_support::Captured captured(test_support::Stream::STDERR);
  // No K-line handler yet: dropped quietly.
  conn->push(ProtoId::Qot_UpdateKL, kline_body("00700", "2026-01-05 10:00:00"));
  conn->push(ProtoId::Notify, response_bytes<pb::notify::Response>(0, {}, [](auto& r) {
               r.mutable_s2c()->set_type(pb::notify::NotifyType_GtwEvent);
               r.mutable_s2c()->mutable_event()->set_eventtype(pb::notify::GtwEventType_KickedOut);
               r.mutable_s2c()->mutable_event()->set_desc("logged in elsewhere\nat 10:00");
             }));
  // A push protocol this client does not take (told once).
  conn->send_frame(3011, futu::opend::kPushSerialNo, "ticker");
  conn->send_frame(3011, futu::opend::kPushSerialNo, "ticker");
  // Serves as a marker: pushes are handled in the order they arrive, so once "after" was recorded
  // the ones before it have been dealt with.
  conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("after"));
  EXPECT_EQ(h->wait_for(1), std::vector<std::string>{"after"});
  // With a K-line handler the bars come.
  struct Bars : futu::CurKlineHandlerBase {
    // Takes one value, so a second bar would throw; the push sent before this handler was set must
    // therefore really have been dropped and not kept for it.
    std::promise<std::string> got;
    futu::PushResult on_recv_rsp(std::string_view raw) override {
      auto r = CurKlineHandlerBase::on_recv_rsp(raw);
      got.set_value(r.first == futu::RET_OK
                        ? std::get<futu::ResultTable>(r.second).first("time_key").as_text()
                        : std::get<std::string>(r.second));
      return r;
    }
  };
  auto bars = std::make_shared<Bars>();
  auto got = bars->got.get_future();
  q.set_handler(bars);
  conn->push(ProtoId::Qot_UpdateKL, kline_body("00700", "2026-01-05 10:01:00"));
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), "2026-01-05 10:01:00");
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("futu client: notice from " + where(d) +
                             ": daemon event KickedOut: logged in elsewhere at "
                             "10:00\n"));
  // Two lines for four pushes: the notice is one line although its text has a line break, the
  // unknown protocol is told once although it came twice, and the bar without a handler says
  // nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, HasSubstr("unknown protocol 3011"));
}

TEST(ClientPushes, AnUnreadablePushBodyReachesTheHandlerAsAFailure) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  q.start();
  auto conn = d.connection(0);
  // The frame around these bytes is sound, digest included; only the message inside cannot be
  // parsed. That is a matter for the handler, unlike a wrong digest, which ends the connection.
  conn->push(ProtoId::Qot_UpdateBasicQot, "\xff\xfe not a message");
  conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("fine"));
  auto codes = h->wait_for(2);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_THAT(codes[0], HasSubstr("error: "));
  EXPECT_EQ(codes[1], "fine");
  EXPECT_TRUE(q.is_connected());
}

TEST(ClientPushes, HandlerExceptionIsReportedAndDispatchGoesOn) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  // Throws for two of five codes. Each was recorded before the throw, so the list below still
  // holds all five and shows that the pushes after T1 and T3 were delivered.
  h->on_code = [](const std::string& code) {
    if (code == "T1" || code == "T3") throw std::runtime_error("cannot take " + code);
  };
  q.set_handler(h);
  test_support::Captured captured(test_support::Stream::STDERR);
  q.start();
  auto conn = d.connection(0);
  for (int i = 0; i < 5; ++i)
    conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("T" + std::to_string(i)));
  auto codes = h->wait_for(5);
  // Ends the dispatching before the output is read, so the line about the last exception is
  // complete.
  q.close();
  const std::string err = captured.text();
  EXPECT_EQ(codes, (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4"}));
  EXPECT_THAT(err, HasSubstr("QUOTE push handler raised: cannot take T1"));
  EXPECT_THAT(err, HasSubstr("QUOTE push handler raised: cannot take T3"));
}

TEST(ClientPushes, HandlerMayRequestOnItsOwnContext) {
  FakeDaemon d(answer_all);
  // A queue of two: the reader must not wait for room while the dispatcher waits for an answer.
  futu::ClientSettings s = quick();
  s.max_queued_pushes = 2;
  auto q = std::make_shared<futu::OpenQuoteContext>("127.0.0.1", d.port(), s);
  auto h = std::make_shared<RecordingQuotes>();
  std::atomic<int> answered{0};
  std::atomic<int> seen{0};
  std::promise<void> all_seen;
  h->on_code = [&](const std::string&) {
    // Runs on the dispatch thread, which now waits for an answer while the daemon keeps pushing.
    // With room for two pushes the queue is full at once; if the reader waited for room, it would
    // not read the answer and both would wait for ever.
    if (q->get_capital_distribution("HK.00700").ok()) ++answered;
    // Counts to exactly 20, the number of pushes sent, because the promise can be fulfilled once.
    if (++seen == 20) all_seen.set_value();
  };
  q->set_handler(h);
  q->start();
  auto conn = d.connection(0);
  for (int i = 0; i < 20; ++i) conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("R"));
  ASSERT_EQ(all_seen.get_future().wait_for(30s), std::future_status::ready);
  q->close();
  EXPECT_EQ(answered.load(), 20);
}

TEST(ClientPushes, CloseFromInsideAHandlerDoesNotDeadlock) {
  FakeDaemon d(answer_all);
  auto q = std::make_shared<futu::OpenQuoteContext>("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  std::promise<void> closed;
  h->on_code = [&](const std::string& code) {
    if (code == "close") {
      // Closing normally waits for the dispatch thread to end, but here it runs on that thread,
      // which cannot wait for itself. The promise after it shows that close() came back.
      q->close();
      closed.set_value();
    }
  };
  q->set_handler(h);
  q->start();
  d.connection(0)->push(ProtoId::Qot_UpdateBasicQot, quote_body("close"));
  ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(q->is_connected());
  q->close();  // from outside as well: joins the dispatch thread
  q.reset();
}

TEST(ClientPushes, LastReferenceDroppedInsideAHandlerIsSafe) {
  FakeDaemon d(answer_all);
  auto q = std::make_shared<futu::OpenQuoteContext>("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  // Owned by the handler: the dispatch thread, detached once it destroyed its context, may still
  // be finishing set_value() when the test ends.
  auto holder = std::make_shared<std::shared_ptr<futu::OpenQuoteContext>>(q);
  auto dropped = std::make_shared<std::promise<void>>();
  // The future is taken before the handler can run, and the handler owns the promise through a
  // shared pointer, so neither side depends on the other still being there.
  auto done = dropped->get_future();
  h->on_code = [holder, dropped](const std::string&) {
    holder->reset();  // the context is destroyed on its own dispatch thread
    dropped->set_value();
  };
  q->set_handler(h);
  q->start();
  // Leaves the handler's holder as the last owner. This has to come before the push, or the reset
  // inside the handler would not destroy anything.
  q.reset();
  d.connection(0)->push(ProtoId::Qot_UpdateBasicQot, quote_body("bye"));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST(ClientPushes, DestroyWithoutCloseWhilePushesFlow) {
  FakeDaemon d(answer_all);
  for (int round = 0; round < 5; ++round) {
    auto q = std::make_unique<futu::OpenQuoteContext>("127.0.0.1", d.port(), quick());
    auto h = std::make_shared<RecordingQuotes>();
    q->set_handler(h);
    q->start();
    // The one daemon serves all rounds, so the connection of a round has the round's number.
    auto conn = d.connection(static_cast<std::size_t>(round));
    ASSERT_TRUE(conn);
    std::thread pusher([&] {
      for (int i = 0; i < 300; ++i) conn->push(ProtoId::Qot_UpdateBasicQot, quote_body("D"));
    });
    // Waits for ten of the 300 pushes, so that the context is destroyed while pushes are being
    // read, queued and handled.
    h->wait_for(10);
    q.reset();
    // Joined after the destruction: the pusher may still be sending to a connection whose client
    // is gone, and it uses conn, which must stay alive until it ends.
    pusher.join();
  }
}

// ---- Reconnection ------------------------------------------------------------------------------

futu::ClientSettings reconnecting() {
  // Adds reconnection to quick(), with waits from 10 to 50 ms between attempts so that tests on
  // the real clock stay fast.
  futu::ClientSettings s = quick();
  s.reconnect = true;
  s.reconnect_backoff_min = 10ms;
  s.reconnect_backoff_max = 50ms;
  return s;
}

TEST(ClientReconnect, SubscriptionsAreRestoredOnTheNewConnection) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), reconnecting());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  q.start();
  futu::SubscribeOptions once;
  // Turned off here so that the check on the second connection means something: there the client
  // asks for first pushes of its own accord, whatever the caller had chosen.
  once.is_first_push = false;
  ASSERT_TRUE(q.subscribe({"HK.00700", "HK.00005"}, {futu::SubType::QUOTE}, once).ok());
  // Started before the drop, so both the line about the loss and the one about the reconnection
  // are caught.
  test_support::Captured captured(test_support::Stream::STDERR);
  d.connection(0)->drop();
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_received(1));
  ASSERT_TRUE(q.wait_connected(30s)) << q.last_error();
  // InitConnect again, then the subscription before anything else.
  EXPECT_EQ(second->hello().clientver(), futu::opend::kClientVersion);
  // The client id is new for each connection, not for each context, so a reconnect does not reuse
  // the old one.
  EXPECT_NE(second->hello().clientid(), d.connection(0)->hello().clientid());
  const auto first_request = second->received().front();
  // The subscription is the first frame after the handshake. If a caller's request could come
  // before it, a request that needs the subscription would be refused by the daemon.
  ASSERT_TRUE(first_request.is(ProtoId::Qot_Sub));
  const auto sub = first_request.as<pb::qot_sub::Request>().c2s();
  ASSERT_EQ(sub.securitylist_size(), 2);
  EXPECT_EQ(sub.securitylist(0).code(), "00700");
  EXPECT_EQ(sub.securitylist(1).code(), "00005");
  // The latest values are pushed again to replace what was missed.
  EXPECT_TRUE(sub.isfirstpush());
  auto r = q.get_capital_distribution("HK.00700");
  EXPECT_TRUE(r.ok()) << r.msg;
  // Pushes on the new connection reach the same handler.
  second->push(ProtoId::Qot_UpdateBasicQot, quote_body("again"));
  EXPECT_EQ(h->wait_for(1), std::vector<std::string>{"again"});
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("futu client: connection to " + where(d) +
                             " lost: the daemon closed the connection; reconnecting\n"));
  EXPECT_THAT(err,
              HasSubstr("futu client: reconnected to " + where(d) + "; 1 subscription restored\n"));
}

TEST(ClientReconnect, WhatWasMissedIsDeliveredOnceInTimeOrder) {
  FakeDaemon d(answer_all);
  d.put_order(1, make_order(1, "2026-01-05 09:00:00", 11, {}, 100));  // old history
  // Both environments have old orders, because both are compared after a reconnect; old entries
  // delivered as news would show up in either.
  d.put_order(0, make_order(50, "2026-01-05 09:00:00", 15));          // old, paper account
  RecordingTrades rec;
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), reconnecting());
  t.set_handler(rec.orders);
  t.set_handler(rec.deals);
  t.start();
  auto first = d.connection(0);
  // A live change, delivered and listed.
  const auto live = make_order(2, "2026-01-05 10:00:01", 5);
  d.put_order(1, live);
  // The order is put into the list as well as pushed, as a real daemon would have it. After the
  // reconnect the list then shows a state the client has already delivered, which it must
  // recognise.
  first->push(ProtoId::Trd_UpdateOrder, client_test::order_push(live));
  ASSERT_EQ(rec.wait_for(1), std::vector<std::string>{"order 2 SUBMITTED"});
  test_support::Captured captured(test_support::Stream::STDERR);
  first->drop();
  // While away: order 2 fills, order 3 is placed and order 51 (paper) is cancelled.
  d.put_order(1, make_order(3, "2026-01-05 10:00:02", 5));
  d.put_order(1, make_order(2, "2026-01-05 10:00:03", 11, {}, 100));
  d.put_fill(1, make_fill(20, 2, "2026-01-05 10:00:03"));
  d.put_order(0, make_order(51, "2026-01-05 10:00:04", 15));
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  // The missed changes come from three lists and are delivered as one sequence by time: order 3 at
  // :02, order 2 and its fill at :03, order 51 at :04. At equal times the order comes before its
  // fill.
  EXPECT_EQ(rec.wait_for(5),
            (std::vector<std::string>{"order 2 SUBMITTED", "order 3 SUBMITTED",
                                      "order 2 FILLED_ALL", "deal 20", "order 51 CANCELLED_ALL"}));
  // The daemon pushes the fill's change once more on the new connection: not delivered again.
  second->push(ProtoId::Trd_UpdateOrder,
               client_test::order_push(make_order(2, "2026-01-05 10:00:03", 11, {}, 100)));
  // A real change after the repeated one. Its arrival as the sixth entry shows that the repetition
  // before it was passed over.
  second->push(ProtoId::Trd_UpdateOrder,
               client_test::order_push(make_order(3, "2026-01-05 10:00:05", 15)));
  EXPECT_EQ(rec.wait_for(6).back(), "order 3 CANCELLED_ALL");
  ASSERT_TRUE(t.accinfo_query(futu::TrdEnv::REAL).ok());
  EXPECT_EQ(rec.seen().size(), 6u);
  // The new connection repeated the handshake and asked for the lists before anything else.
  std::vector<std::uint32_t> protos;
  for (const auto& f : second->received()) protos.push_back(f.proto_id);
  ASSERT_GE(protos.size(), 5u);
  // The first five requests are compared: accounts, push subscription, then the real orders, the
  // real fills and the simulated orders. There is no simulated fill list, and nothing a caller
  // asked for comes in between.
  protos.resize(5);
  using futu::opend::to_u32;
  EXPECT_EQ(protos, (std::vector<std::uint32_t>{
                        to_u32(ProtoId::Trd_GetAccList), to_u32(ProtoId::Trd_SubAccPush),
                        to_u32(ProtoId::Trd_GetOrderList), to_u32(ProtoId::Trd_GetOrderFillList),
                        to_u32(ProtoId::Trd_GetOrderList)}));
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("futu client: reconnected to " + where(d) +
                             "; trade pushes reconciled (3 order updates, 1 fill missed)\n"));
}

TEST(ClientReconnect, AGapThatCannotBeClosedIsOneLine) {
  FakeDaemon d(answer_all);
  RecordingTrades rec;
  futu::OpenFutureTradeContext t("127.0.0.1", d.port(), reconnecting());
  t.set_handler(rec.orders);
  t.start();
  test_support::Captured captured(test_support::Stream::STDERR);
  // Set before the drop, so the lists are already refused when the client comes back. The line
  // break in the text is there to test that the message stays one line.
  d.refuse_lists("the order list is not available\nright now");
  d.connection(0)->drop();
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  // The connection serves, and its live pushes come.
  ASSERT_TRUE(t.accinfo_query(futu::TrdEnv::REAL).ok());
  // The real futures account, 285, is named in the push, since this context belongs to futures and
  // not to securities.
  second->push(ProtoId::Trd_UpdateOrder,
               client_test::order_push(make_order(7, "2026-01-05 10:00:00", 5), 1, 285));
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"order 7 SUBMITTED"});
  const std::string err = captured.text();
  const std::string gap = "futu client: trade pushes from " + where(d) +
                          " while the connection was lost may be missing: ";
  EXPECT_THAT(err, HasSubstr(gap));
  // One line (a line break in the daemon's text does not split it), naming each list.
  const auto at = err.find(gap);
  ASSERT_NE(at, std::string::npos);
  // Cuts the single line out of the output; the parts looked for below must all be in it, one for
  // each of the three lists that could not be read.
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr("the REAL order list: the order list refused: the order list is "
                              "not available right now"));
  EXPECT_THAT(line, HasSubstr("the REAL fill list"));
  EXPECT_THAT(line, HasSubstr("the SIMULATE order list"));
}

TEST(ClientReconnect, ListsUnreadableAtTheFirstConnectBecomeTheBaselineOfTheNext) {
  FakeDaemon d(answer_all);
  d.put_order(1, make_order(1, "2026-01-05 09:00:00", 11, {}, 100));  // old history
  d.put_fill(1, make_fill(10, 1, "2026-01-05 09:00:00"));
  d.refuse_lists("not now");
  RecordingTrades rec;
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), reconnecting());
  ASSERT_TRUE(t.is_connected()) << t.last_error();
  t.set_handler(rec.orders);
  t.set_handler(rec.deals);
  t.start();
  // The lists are served again before the connection is dropped, so the second connection is the
  // first to read them. With nothing to compare them with, the client has to take them as the
  // starting point and deliver none of it.
  d.refuse_lists("");
  d.connection(0)->drop();
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  // An answered request on the new connection, then a live push: order 2 being the very first
  // entry shows that order 1 and fill 10 were not handed on.
  ASSERT_TRUE(t.accinfo_query(futu::TrdEnv::REAL).ok());
  second->push(ProtoId::Trd_UpdateOrder,
               client_test::order_push(make_order(2, "2026-01-05 10:00:00", 5)));
  // Only the live change: the old history is not taken for missed changes.
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"order 2 SUBMITTED"});
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("futu client: the trade history of " + where(d) +
                             " cannot be told from new trade pushes after a reconnect: the REAL "
                             "order list: the order list refused: not now"));
  EXPECT_THAT(err, HasSubstr("the REAL order list had no baseline from an earlier connection"));
  EXPECT_EQ(rec.seen().size(), 1u);
}

// Places on the first connection without answering (recording the order, remark and all, when
// `placed`), then drops it; later connections answer as the daemon does.
FakeDaemon::Script losing_placements(std::atomic<FakeDaemon*>& daemon, bool placed) {
  // Takes the daemon through an atomic pointer because the script is needed to construct the
  // daemon, before its address can be known. The caller fills the pointer in right after
  // construction, and it is read only when a placement arrives.
  return [&daemon, placed](FakeConn& c, const Frame& f) {
    if (!f.is(ProtoId::Trd_PlaceOrder)) return answer_all(c, f);
    // The first connection is told by its id, 7000; placements on later connections are answered,
    // so an order sent a second time would succeed and be noticed in their frames.
    if (c.conn_id() != 7000) return answer_all(c, f);
    const auto req = f.as<pb::trd_place_order::Request>().c2s();
    // The order is listed before the connection is cut. The other way round, the client could be
    // back and have read the list without it.
    if (placed)
      daemon.load()->put_order(req.header().trdenv(),
                               make_order(777, "2026-01-05 10:00:00", 5, req.remark()));
    c.drop();
  };
}

TEST(ClientReconnect, APlacementWhoseAnswerWasLostIsFoundByItsRemarkAndNeverSentAgain) {
  std::atomic<FakeDaemon*> self{nullptr};
  FakeDaemon d(losing_placements(self, /*placed=*/true));
  self = &d;
  RecordingTrades rec;
  futu::ClientSettings s = reconnecting();
  s.request_timeout = 20s;
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), s);
  t.set_handler(rec.orders);
  t.start();
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  a.qty = 100;
  a.price = 300;
  // The call stays open across the loss, the reconnect and the reading of the order list, and
  // returns as an ordinary success with the id found there.
  auto r = t.place_order(a);
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_EQ(r.data.first("order_id").as_text(), "777");
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  // The order's first state reaches the order handler too, by the reconciliation.
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"order 777 SUBMITTED"});
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("1 placement found by remark")) << err;
  ASSERT_TRUE(d.connection(1));
  // One placement frame on the first connection and none on the second: the client looks for the
  // order and does not send it again, which could buy twice.
  EXPECT_EQ(d.connection(0)->received(ProtoId::Trd_PlaceOrder).size(), 1u);
  EXPECT_TRUE(d.connection(1)->received(ProtoId::Trd_PlaceOrder).empty());
}

TEST(ClientReconnect, APlacementNotFoundWithinItsTimeoutHasAnUnknownOutcome) {
  // Reconnected in time, but the daemon never took the order: not in its list. The back-off and
  // the timeout pass on the test's clock.
  std::atomic<FakeDaemon*> self{nullptr};
  FakeDaemon d(losing_placements(self, /*placed=*/false));
  self = &d;
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = reconnecting();
  s.request_timeout = 500ms;
  s.clock = clock;
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), s);
  test_support::Captured captured(test_support::Stream::STDERR);
  // Taken before the placement starts. The clock stands still until the test moves it, so both the
  // back-off and the request's timeout count from this time.
  const auto start = clock->time();
  auto placing = std::async(std::launch::async, [&] {
    futu::PlaceOrderArgs a;
    a.code = "HK.00700";
    a.qty = 100;
    a.price = 300;
    return t.place_order(a);
  });
  // Lost with the placement's answer; the first attempt again after the shortest back-off.
  ASSERT_TRUE(clock->awaited(start + s.reconnect_backoff_min));
  // Lets the first attempt happen, 10 ms in. The connection is up again with 490 ms of the timeout
  // left.
  clock->advance(s.reconnect_backoff_min);
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  ASSERT_TRUE(d.connection(1));
  // Moves the remaining 490 ms, so the clock reaches exactly the 500 ms at which the placement
  // gives up.
  clock->advance(s.request_timeout - s.reconnect_backoff_min);
  auto r = placing.get();
  (void)captured.text();
  // Absence from the list does not prove that the order was refused, since it may appear later.
  // The result is therefore an unknown outcome, with the remark to look for, and not a plain
  // failure.
  EXPECT_EQ(r.ret, futu::RET_TIMEOUT);
  EXPECT_THAT(r.msg, HasSubstr("no answer to place_order"));
  EXPECT_THAT(r.msg, HasSubstr("not found by its remark"));
  EXPECT_THAT(r.msg, HasSubstr("the outcome of the order is unknown"));
  // The remark the order was sent with, so that the order list can show it.
  EXPECT_THAT(r.msg,
              testing::ContainsRegex("; the order's remark is \"k[0-9a-f]+-[0-9a-f]+-[0-9]+\"$"));
  EXPECT_TRUE(d.connection(1)->received(ProtoId::Trd_PlaceOrder).empty());
}

TEST(ClientReconnect, AnOrderPushShowingALostPlacementsRemarkAnswersIt) {
  // The daemon takes the order late: not in the list at the reconnect, pushed afterwards.
  std::mutex mu;
  std::string remark;
  FakeDaemon d([&](FakeConn& c, const Frame& f) {
    if (!f.is(ProtoId::Trd_PlaceOrder) || c.conn_id() != 7000) return answer_all(c, f);
    {
      // The script writes the remark while serving the connection and the test reads it from its
      // own thread, hence the lock on both sides. It is stored before the cut, so a second
      // connection implies that it is there.
      std::lock_guard lock(mu);
      remark = f.as<pb::trd_place_order::Request>().c2s().remark();
    }
    c.drop();
  });
  futu::ClientSettings s = reconnecting();
  s.request_timeout = 30s;
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), s);
  test_support::Captured captured(test_support::Stream::STDERR);
  auto placing = std::async(std::launch::async, [&] {
    futu::PlaceOrderArgs a;
    a.code = "HK.00700";
    a.qty = 100;
    a.price = 300;
    return t.place_order(a);
  });
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  std::string taken;
  {
    std::lock_guard lock(mu);
    taken = remark;
  }
  // An empty remark would mean the placement was not seen, and the push below would then match
  // nothing.
  ASSERT_FALSE(taken.empty());
  // The order appears for the first time in this push: it was not in the list read on
  // reconnecting. The remark is the one link to the waiting call, as the id 4242 is new to the
  // client.
  second->push(ProtoId::Trd_UpdateOrder,
               client_test::order_push(make_order(4242, "2026-01-05 10:00:09", 5, taken)));
  auto r = placing.get();
  (void)captured.text();
  ASSERT_TRUE(r.ok()) << r.msg;
  EXPECT_EQ(r.data.first("order_id").as_text(), "4242");
  EXPECT_EQ(r.data.first("remark").as_text(), taken);
}

TEST(ClientReconnect, APlacementStillUnansweredAtItsTimeoutHasAnUnknownOutcome) {
  // The connection is lost after the placement left and never comes back in time (the back-off
  // and the timeout on the test's clock); other requests in flight fail at once.
  auto d = std::make_unique<FakeDaemon>([](FakeConn& c, const Frame& f) {
    // Placements cut the connection and nothing is listed, so the client has no way to learn what
    // became of the order.
    if (f.is(ProtoId::Trd_PlaceOrder)) c.drop();
  });
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = reconnecting();
  s.request_timeout = 300ms;
  // A back-off of ten minutes against a timeout of 300 ms on the same clock: no attempt to
  // reconnect can fall within the wait.
  s.reconnect_backoff_min = 10min;
  s.reconnect_backoff_max = 10min;
  s.clock = clock;
  futu::OpenSecTradeContext t("127.0.0.1", d->port(), s);
  test_support::Captured captured(test_support::Stream::STDERR);
  auto placing = std::async(std::launch::async, [&] {
    futu::PlaceOrderArgs a;
    a.code = "HK.00700";
    a.qty = 100;
    a.price = 300;
    return t.place_order(a);
  });
  // The loss is awaited before the clock moves, so the placement was already sent and cut, and
  // what the advance ends is the wait for a reconnection.
  ASSERT_TRUE(t.wait_disconnected(30s));
  clock->advance(300ms);
  auto r = placing.get();
  (void)captured.text();
  EXPECT_EQ(r.ret, futu::RET_TIMEOUT);
  EXPECT_THAT(r.msg, HasSubstr("no answer to place_order"));
  EXPECT_THAT(r.msg, HasSubstr("the outcome of the order is unknown"));
  t.close();
}

TEST(ClientReconnect, AttemptsAreSpacedByABackOffThatDoublesUpToItsMaximum) {
  // Every attempt refused (the daemon is gone); the test's clock shows each wait the client
  // begins: 10, 20, 40 ms, then the maximum of 50 ms each time.
  auto d = std::make_unique<FakeDaemon>(answer_all);
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = reconnecting();  // 10 ms to 50 ms
  s.clock = clock;
  futu::OpenQuoteContext q("127.0.0.1", d->port(), s);
  ASSERT_TRUE(q.is_connected());
  test_support::Captured captured(test_support::Stream::STDERR);
  // Destroys the daemon and with it the listening port, so the connection ends and later attempts
  // are refused.
  d.reset();
  ASSERT_TRUE(q.wait_disconnected(30s));
  for (const auto backoff : {10ms, 20ms, 40ms, 50ms, 50ms}) {
    // Each wait begins at the current clock time, because the previous advance stopped exactly at
    // its end. Doubling gives 10, 20 and 40 ms; the next step would be 80 and is held at 50.
    const auto until = clock->time() + backoff;
    ASSERT_TRUE(clock->awaited(until)) << "no wait of " << backoff.count() << " ms";
    clock->advance(backoff);
  }
  EXPECT_FALSE(q.is_connected());
  q.close();
  EXPECT_THAT(captured.text(), HasSubstr("lost: the daemon closed the connection; reconnecting"));
}

TEST(ClientReconnect, CloseWhileReconnectingIsPrompt) {
  // Attempts refused, 5 ms of the test's clock apart; close() then ends the back-off, which the
  // clock alone would never end.
  auto d = std::make_unique<FakeDaemon>(answer_all);
  auto clock = std::make_shared<test_support::TestClock>();
  futu::ClientSettings s = reconnecting();
  // Equal lower and upper limits switch the doubling off, so each wait is 5 ms and the loop can
  // expect the same step again.
  s.reconnect_backoff_min = 5ms;
  s.reconnect_backoff_max = 5ms;
  s.clock = clock;
  futu::OpenQuoteContext q("127.0.0.1", d->port(), s);
  ASSERT_TRUE(q.is_connected());
  test_support::Captured captured(test_support::Stream::STDERR);
  d.reset();  // gone: every attempt is refused
  ASSERT_TRUE(q.wait_disconnected(30s));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(clock->awaited(clock->time() + 5ms)) << "attempt " << attempt;
    clock->advance(5ms);
  }
  // Makes sure that a fresh wait has begun and leaves it standing. Nobody moves the clock after
  // this, so close() must wake the waiting thread itself.
  ASSERT_TRUE(clock->awaited(clock->time() + 5ms));
  auto r = q.get_capital_distribution("HK.00700");
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("not connected to 127.0.0.1:"));
  q.close();
  (void)captured.text();
  // The message changes from "not connected" to "closed": after close() the client no longer tries
  // to come back, and a caller can tell the two apart.
  EXPECT_EQ(q.get_capital_distribution("HK.00700").msg,
            "get_capital_distribution: the context is closed");
}

}  // namespace
