// The daemon over real sockets, spoken to frame by frame in the broker's protocol: InitConnect,
// each quote and trade request end to end, the pushes, the refusals, idle and bad-frame closes, and
// faults that close only their own connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "futu/opend/frame.hpp"
#include "opend/get_global_state.pb.h"
#include "opend/qot_get_basic_qot.pb.h"
#include "opend/qot_get_capital_distribution.pb.h"
#include "opend/qot_get_kl.pb.h"
#include "opend/qot_get_order_book.pb.h"
#include "opend/qot_get_static_info.pb.h"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_kl.pb.h"
#include "opend/qot_update_order_book.pb.h"
#include "opend/trd_get_funds.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_get_position_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"
#include "opend_sim/daemon.hpp"
#include "raw_client.hpp"
#include "sim_test_support.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace std::chrono_literals;
using sim_test::parse;
using sim_test::RawClient;
using sim_test::RawFrame;
namespace opend = futu::opend;
namespace pb = futu::pb;
using opend::ProtoId;

constexpr std::int32_t kTrdHK = 1, kTrdFutures = 5;
constexpr std::int32_t kReal = 1, kPaper = 0;

// The retType and retMsg of any answer (every Response has the same envelope).
struct Envelope {
  int ret = -400;
  std::string msg;
};
std::optional<Envelope> envelope_of(RawClient& c, std::uint32_t serial) {
  auto a = c.answer<pb::keep_alive::Response>(serial);
  if (!a) return std::nullopt;
  return Envelope{a->rettype(), a->retmsg()};
}

class SimServerTest : public ::testing::Test {
 protected:
  void start(opend_sim::Config cfg) {
    cfg_ = std::move(cfg);
    daemon_ = std::make_unique<opend_sim::Daemon>(cfg_, clock_.clock());
    daemon_->start();
    ASSERT_GT(daemon_->port(), 0);
  }
  void SetUp() override {
    auto cfg = opend_sim::default_config();
    cfg.push_interval_ms = 20;
    cfg.place_limit = {};
    cfg.modify_limit = {};
    start(cfg);
  }
  int port() const { return daemon_->port(); }

  // A trade connection: InitConnect, the accounts, pushes of the given ones.
  struct Trader {
    explicit Trader(int port) : c(port) {}
    RawClient c;
    std::vector<pb::trd_common::TrdAcc> accounts;
    pb::trd_common::TrdHeader header(std::int32_t market, std::int32_t env) {
      auto a = sim_test::account_in(accounts, market, env);
      EXPECT_TRUE(a.has_value()) << "no account of market " << market << " env " << env;
      return a ? sim_test::header_of(*a) : pb::trd_common::TrdHeader{};
    }
    std::uint64_t acc_id(std::int32_t market, std::int32_t env) {
      return header(market, env).accid();
    }
    bool sub_push(const std::vector<std::uint64_t>& ids) {
      pb::trd_sub_acc_push::Request r;
      for (auto id : ids) r.mutable_c2s()->add_accidlist(id);
      auto a = c.call<pb::trd_sub_acc_push::Response>(ProtoId::Trd_SubAccPush, r);
      return a && a->rettype() == 0;
    }
    bool unlock(const std::string& password) {
      pb::trd_unlock_trade::Request r;
      r.mutable_c2s()->set_unlock(true);
      r.mutable_c2s()->set_pwdmd5(opend::md5_hex(password));
      auto a = c.call<pb::trd_unlock_trade::Response>(ProtoId::Trd_UnlockTrade, r);
      return a && a->rettype() == 0;
    }
    pb::trd_place_order::Request place(std::int32_t market, std::int32_t env, std::string code,
                                       std::int32_t sec_market, double qty, double price,
                                       std::int32_t side = 1, std::int32_t type = 2,
                                       std::string remark = {}) {
      pb::trd_place_order::Request r;
      auto* in = r.mutable_c2s();
      in->mutable_packetid()->set_connid(c.conn_id());
      in->mutable_packetid()->set_serialno(c.next_serial());
      *in->mutable_header() = header(market, env);
      in->set_trdside(side);
      in->set_ordertype(type);
      in->set_code(std::move(code));
      in->set_secmarket(sec_market);
      in->set_qty(qty);
      in->set_price(price);
      if (!remark.empty()) in->set_remark(std::move(remark));
      return r;
    }
    std::vector<pb::trd_common::Order> orders(std::int32_t market, std::int32_t env) {
      pb::trd_get_order_list::Request r;
      *r.mutable_c2s()->mutable_header() = header(market, env);
      auto a = c.call<pb::trd_get_order_list::Response>(ProtoId::Trd_GetOrderList, r);
      EXPECT_TRUE(a && a->rettype() == 0) << (a ? a->retmsg() : "no answer");
      if (!a) return {};
      return {a->s2c().orderlist().begin(), a->s2c().orderlist().end()};
    }
  };
  std::unique_ptr<Trader> trader() {
    auto t = std::make_unique<Trader>(port());
    EXPECT_TRUE(t->c.init());
    t->accounts = t->c.accounts();
    EXPECT_FALSE(t->accounts.empty());
    return t;
  }

  sim_test::TestClock clock_{sim_test::at(2026, 1, 14, 10, 15, 30)};  // a Wednesday morning
  opend_sim::Config cfg_;
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

TEST_F(SimServerTest, InitConnectGlobalStateAndKeepAlive) {
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  EXPECT_NE(a.conn_id(), 0u);
  EXPECT_NE(a.conn_id(), b.conn_id());
  EXPECT_EQ(a.user_id(), cfg_.login_user_id);
  EXPECT_EQ(a.init_answer().keepaliveinterval(), 10);
  EXPECT_EQ(a.init_answer().connaeskey().size(), 16u);
  EXPECT_EQ(daemon_->connection_count(), 2u);

  pb::get_global_state::Request gs;
  gs.mutable_c2s()->set_userid(a.user_id() + 1);
  auto wrong = a.call<pb::get_global_state::Response>(ProtoId::GetGlobalState, gs);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->rettype(), -1);
  gs.mutable_c2s()->set_userid(a.user_id());
  auto state = a.call<pb::get_global_state::Response>(ProtoId::GetGlobalState, gs);
  ASSERT_TRUE(state && state->rettype() == 0) << (state ? state->retmsg() : "");
  EXPECT_EQ(state->s2c().markethk(), 3);  // QotMarketState_Morning at 10:15
  EXPECT_TRUE(state->s2c().qotlogined());
  EXPECT_TRUE(state->s2c().trdlogined());
  EXPECT_GT(state->s2c().time(), 0);
  clock_.set(sim_test::at(2026, 1, 14, 12, 30));
  state = a.call<pb::get_global_state::Response>(ProtoId::GetGlobalState, gs);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->s2c().markethk(), 4);  // the lunch break
  clock_.set(sim_test::at(2026, 1, 17, 10, 0));
  state = a.call<pb::get_global_state::Response>(ProtoId::GetGlobalState, gs);
  EXPECT_EQ(state->s2c().markethk(), 6);  // a Saturday: closed

  EXPECT_TRUE(a.keepalive());
  // The answer's serial is the request's, whatever it is.
  pb::keep_alive::Request ka;
  ka.mutable_c2s()->set_time(5);
  a.send_with_serial(ProtoId::KeepAlive, 777, ka);
  auto kr = a.answer<pb::keep_alive::Response>(777);
  ASSERT_TRUE(kr.has_value());
  EXPECT_EQ(kr->rettype(), 0);
}

TEST_F(SimServerTest, QuoteRequestsAndPushesEndToEnd) {
  RawClient c(port());
  ASSERT_TRUE(c.init());
  auto sub = c.call<pb::qot_sub::Response>(
      ProtoId::Qot_Sub,
      sim_test::sub_request({"HK.00700", "HK.HSImain"},
                            {sim_test::kSubBasic, sim_test::kSubOrderBook, sim_test::kSubKl1Min}));
  ASSERT_TRUE(sub && sub->rettype() == 0) << (sub ? sub->retmsg() : "");

  auto quote = c.push<pb::qot_update_basic_qot::Response>(ProtoId::Qot_UpdateBasicQot);
  ASSERT_TRUE(quote.has_value());
  ASSERT_EQ(quote->s2c().basicqotlist_size(), 1);
  const auto& q = quote->s2c().basicqotlist(0);
  EXPECT_EQ(q.security().market(), 1);
  EXPECT_TRUE(q.security().code() == "00700" || q.security().code() == "HSImain");
  EXPECT_GT(q.curprice(), 0);
  EXPECT_EQ(q.updatetime(), "2026-01-14 10:15:30");
  auto book = c.push<pb::qot_update_order_book::Response>(ProtoId::Qot_UpdateOrderBook);
  ASSERT_TRUE(book.has_value());
  EXPECT_EQ(book->s2c().orderbookbidlist_size(), 10);
  EXPECT_EQ(book->s2c().orderbookasklist_size(), 10);
  EXPECT_LT(book->s2c().orderbookbidlist(0).price(), book->s2c().orderbookasklist(0).price());
  auto bar = c.push<pb::qot_update_kl::Response>(ProtoId::Qot_UpdateKL);
  ASSERT_TRUE(bar.has_value());
  EXPECT_EQ(bar->s2c().kltype(), 1);     // KLType_1Min
  EXPECT_EQ(bar->s2c().rehabtype(), 1);  // forward-adjusted by default
  ASSERT_EQ(bar->s2c().kllist_size(), 1);
  EXPECT_EQ(bar->s2c().kllist(0).time(), "2026-01-14 10:16:00");

  pb::qot_get_basic_qot::Request bq;
  *bq.mutable_c2s()->add_securitylist() = sim_test::security("HK.00700");
  auto bqa = c.call<pb::qot_get_basic_qot::Response>(ProtoId::Qot_GetBasicQot, bq);
  ASSERT_TRUE(bqa && bqa->rettype() == 0) << (bqa ? bqa->retmsg() : "");
  ASSERT_EQ(bqa->s2c().basicqotlist_size(), 1);
  EXPECT_EQ(bqa->s2c().basicqotlist(0).security().code(), "00700");
  EXPECT_EQ(bqa->s2c().basicqotlist(0).secstatus(), 1);

  pb::qot_get_order_book::Request ob;
  *ob.mutable_c2s()->mutable_security() = sim_test::security("HK.00700");
  ob.mutable_c2s()->set_num(3);
  auto oba = c.call<pb::qot_get_order_book::Response>(ProtoId::Qot_GetOrderBook, ob);
  ASSERT_TRUE(oba && oba->rettype() == 0) << (oba ? oba->retmsg() : "");
  EXPECT_EQ(oba->s2c().orderbookbidlist_size(), 3);
  EXPECT_EQ(oba->s2c().orderbookasklist_size(), 3);

  pb::qot_get_kl::Request kl;
  kl.mutable_c2s()->set_rehabtype(1);
  kl.mutable_c2s()->set_kltype(1);
  *kl.mutable_c2s()->mutable_security() = sim_test::security("HK.HSImain");
  kl.mutable_c2s()->set_reqnum(5);
  auto kla = c.call<pb::qot_get_kl::Response>(ProtoId::Qot_GetKL, kl);
  ASSERT_TRUE(kla && kla->rettype() == 0) << (kla ? kla->retmsg() : "");
  ASSERT_EQ(kla->s2c().kllist_size(), 5);
  EXPECT_EQ(kla->s2c().security().code(), "HSImain");
  EXPECT_EQ(kla->s2c().kllist(4).time(), "2026-01-14 10:16:00");

  pb::qot_get_capital_distribution::Request cd;
  *cd.mutable_c2s()->mutable_security() = sim_test::security("HK.00700");
  auto cda =
      c.call<pb::qot_get_capital_distribution::Response>(ProtoId::Qot_GetCapitalDistribution, cd);
  ASSERT_TRUE(cda && cda->rettype() == 0) << (cda ? cda->retmsg() : "");
  EXPECT_GT(cda->s2c().capitalinbig(), 0);
  EXPECT_FALSE(cda->s2c().updatetime().empty());

  pb::qot_get_static_info::Request si;
  for (const char* code : {"HK.00005", "US.AAPL", "HK.99999"})
    *si.mutable_c2s()->add_securitylist() = sim_test::security(code);
  auto sia = c.call<pb::qot_get_static_info::Response>(ProtoId::Qot_GetStaticInfo, si);
  ASSERT_TRUE(sia && sia->rettype() == 0) << (sia ? sia->retmsg() : "");
  ASSERT_EQ(sia->s2c().staticinfolist_size(), 3);
  EXPECT_EQ(sia->s2c().staticinfolist(0).basic().lotsize(), 400);
  EXPECT_EQ(sia->s2c().staticinfolist(0).basic().name(), "HSBC HOLDINGS");
  EXPECT_EQ(sia->s2c().staticinfolist(1).basic().lotsize(), 1);
  EXPECT_EQ(sia->s2c().staticinfolist(2).basic().security().code(), "99999");
  EXPECT_TRUE(sia->s2c().staticinfolist(2).basic().delisting());
  EXPECT_EQ(sia->s2c().staticinfolist(2).basic().sectype(), 0);
  // Without a list: the securities of a market (and type).
  pb::qot_get_static_info::Request us;
  us.mutable_c2s()->set_market(11);
  auto usa = c.call<pb::qot_get_static_info::Response>(ProtoId::Qot_GetStaticInfo, us);
  ASSERT_TRUE(usa && usa->rettype() == 0);
  EXPECT_EQ(usa->s2c().staticinfolist_size(), 2);  // US.AAPL, US.MSFT
  pb::qot_get_static_info::Request hk_stocks;
  hk_stocks.mutable_c2s()->set_market(1);
  hk_stocks.mutable_c2s()->set_sectype(3);  // SecurityType_Eqty
  auto hka = c.call<pb::qot_get_static_info::Response>(ProtoId::Qot_GetStaticInfo, hk_stocks);
  ASSERT_TRUE(hka && hka->rettype() == 0);
  EXPECT_EQ(hka->s2c().staticinfolist_size(), 3);  // the futures are not equities

  // The pushes unregistered (isRegOrUnRegPush false), the subscription stays: no push comes, the
  // quote is answered.
  auto quiet = sim_test::sub_request(
      {"HK.00700", "HK.HSImain"},
      {sim_test::kSubBasic, sim_test::kSubOrderBook, sim_test::kSubKl1Min}, false);
  auto qa = c.call<pb::qot_sub::Response>(ProtoId::Qot_Sub, quiet);
  ASSERT_TRUE(qa && qa->rettype() == 0) << (qa ? qa->retmsg() : "");
  ASSERT_TRUE(c.keepalive());  // pushes queued before are behind us
  EXPECT_FALSE(c.wait_for([](const RawFrame& f) { return opend::is_push(f.proto_id); }, 200ms));
  auto still = c.call<pb::qot_get_basic_qot::Response>(ProtoId::Qot_GetBasicQot, bq);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->rettype(), 0) << still->retmsg();

  // Unsubscribed, the quote is refused; the pushes stop.
  auto un =
      sim_test::sub_request({"HK.00700", "HK.HSImain"},
                            {sim_test::kSubBasic, sim_test::kSubOrderBook, sim_test::kSubKl1Min});
  un.mutable_c2s()->set_issuborunsub(false);
  auto una = c.call<pb::qot_sub::Response>(ProtoId::Qot_Sub, un);
  ASSERT_TRUE(una && una->rettype() == 0) << (una ? una->retmsg() : "");
  auto refused = c.call<pb::qot_get_basic_qot::Response>(ProtoId::Qot_GetBasicQot, bq);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rettype(), -1);
  EXPECT_NE(refused->retmsg().find("not subscribed"), std::string::npos) << refused->retmsg();
  ASSERT_TRUE(c.keepalive());  // pushes queued before the unsubscription are behind us
  EXPECT_FALSE(c.wait_for([](const RawFrame& f) { return opend::is_push(f.proto_id); }, 200ms));
}

// The daemon counts the push frames it wrote, by kind, as many as the client read of each (every
// one with a SHA1 the client checked: the quote and order-book frames get theirs on the io
// thread, after the market step wrote them).
TEST_F(SimServerTest, PushFramesWrittenAreCountedByKindAsTheClientReadsThem) {
  RawClient c(port());
  ASSERT_TRUE(c.init());
  std::map<std::uint32_t, std::uint64_t> read;  // by protocol ID
  auto count_until = [&](std::uint32_t serial) {
    return c.wait_for([&](const RawFrame& f) {
      if (f.serial == opend::kPushSerialNo) ++read[f.proto_id];
      return f.serial == serial;
    });
  };
  pb::keep_alive::Request ka;
  ka.mutable_c2s()->set_time(1);
  pb::get_global_state::Request gs;
  gs.mutable_c2s()->set_userid(c.user_id());
  const std::vector<std::string> codes{"HK.00700", "HK.HSImain", "US.AAPL"};
  const std::vector<std::int32_t> types{sim_test::kSubBasic, sim_test::kSubOrderBook,
                                        sim_test::kSubKl1Min};
  ASSERT_TRUE(count_until(c.send(ProtoId::Qot_Sub, sim_test::sub_request(codes, types))));
  // Steps of the embedder's and of the daemon's clock, until some of each kind came.
  while (read[opend::to_u32(ProtoId::Qot_UpdateBasicQot)] < 20) {
    daemon_->broker().step();
    ASSERT_TRUE(count_until(c.send(ProtoId::KeepAlive, ka)));
  }
  // The pushes unregistered: what was taken before leaves ahead of the next answer.
  ASSERT_TRUE(count_until(c.send(ProtoId::Qot_Sub, sim_test::sub_request(codes, types, false))));
  ASSERT_TRUE(count_until(c.send(ProtoId::GetGlobalState, gs)));
  const auto quotes = read[opend::to_u32(ProtoId::Qot_UpdateBasicQot)];
  const auto books = read[opend::to_u32(ProtoId::Qot_UpdateOrderBook)];
  const auto klines = read[opend::to_u32(ProtoId::Qot_UpdateKL)];
  EXPECT_EQ(books, quotes);
  EXPECT_EQ(klines, quotes);
  // A write is counted when it completes, which may be just after the client read it.
  const auto deadline = std::chrono::steady_clock::now() + sim_test::kWait;
  while (daemon_->push_frames_written() < quotes + books + klines &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(daemon_->push_frames_written(futu::PushKind::QUOTE), quotes);
  EXPECT_EQ(daemon_->push_frames_written(futu::PushKind::ORDER_BOOK), books);
  EXPECT_EQ(daemon_->push_frames_written(futu::PushKind::CUR_KLINE), klines);
  EXPECT_EQ(daemon_->push_frames_written(futu::PushKind::ORDER), 0u);
  EXPECT_EQ(daemon_->push_frames_written(), quotes + books + klines);
}

TEST_F(SimServerTest, KlinePushesCarryEachRehabTypeRegistered) {
  RawClient c(port());
  ASSERT_TRUE(c.init());
  auto sub = sim_test::sub_request({"HK.00700"}, {sim_test::kSubKlDay});
  sub.mutable_c2s()->add_regpushrehabtypelist(0);
  sub.mutable_c2s()->add_regpushrehabtypelist(2);
  auto a = c.call<pb::qot_sub::Response>(ProtoId::Qot_Sub, sub);
  ASSERT_TRUE(a && a->rettype() == 0) << (a ? a->retmsg() : "");
  std::set<int> rehab;
  while (rehab.size() < 2) {
    auto bar = c.push<pb::qot_update_kl::Response>(ProtoId::Qot_UpdateKL);
    ASSERT_TRUE(bar.has_value());
    EXPECT_EQ(bar->s2c().kltype(), 2);  // KLType_Day
    EXPECT_EQ(bar->s2c().kllist(0).time(), "2026-01-14 00:00:00");
    rehab.insert(bar->s2c().rehabtype());
  }
  EXPECT_EQ(rehab, (std::set<int>{0, 2}));
  auto bad = sim_test::sub_request({"HK.00700"}, {sim_test::kSubKl1Min});
  bad.mutable_c2s()->add_regpushrehabtypelist(7);
  auto b = c.call<pb::qot_sub::Response>(ProtoId::Qot_Sub, bad);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->rettype(), -1);
  EXPECT_NE(b->retmsg().find("rehab type 7"), std::string::npos) << b->retmsg();
}

TEST_F(SimServerTest, HistoryPagesCarryTheirKeyAsBytesUntilTheLast) {
  RawClient c(port());
  ASSERT_TRUE(c.init());
  pb::qot_request_history_kl::Request h;
  auto* in = h.mutable_c2s();
  in->set_rehabtype(1);
  in->set_kltype(1);
  *in->mutable_security() = sim_test::security("HK.00700");
  in->set_begintime("2026-01-12");
  in->set_endtime("2026-01-13");
  in->set_maxackklnum(300);
  std::size_t bars = 0, pages = 0;
  std::set<std::string> times;
  for (;;) {
    auto a = c.call<pb::qot_request_history_kl::Response>(ProtoId::Qot_RequestHistoryKL, h);
    ASSERT_TRUE(a && a->rettype() == 0) << (a ? a->retmsg() : "no answer");
    ++pages;
    bars += static_cast<std::size_t>(a->s2c().kllist_size());
    for (const auto& k : a->s2c().kllist()) times.insert(k.time());
    if (!a->s2c().has_nextreqkey()) break;
    in->set_nextreqkey(a->s2c().nextreqkey());
  }
  EXPECT_EQ(bars, 660u);  // two days of 330 one-minute bars
  EXPECT_EQ(times.size(), 660u);
  EXPECT_EQ(pages, 3u);
  in->set_nextreqkey("forged");
  auto forged = c.call<pb::qot_request_history_kl::Response>(ProtoId::Qot_RequestHistoryKL, h);
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->rettype(), -1);
  EXPECT_NE(forged->retmsg().find("page_req_key"), std::string::npos) << forged->retmsg();
}

TEST_F(SimServerTest, RefusalsAreAnswersAndTheConnectionLivesOn) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  // Anything before InitConnect is refused.
  pb::keep_alive::Request ka;
  ka.mutable_c2s()->set_time(1);
  auto early = envelope_of(c, c.send(ProtoId::KeepAlive, ka));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->ret, -1);
  EXPECT_NE(early->msg.find("InitConnect"), std::string::npos) << early->msg;
  // Encryption asked for is refused.
  pb::init_connect::Request enc;
  enc.mutable_c2s()->set_clientver(100);
  enc.mutable_c2s()->set_clientid("x");
  enc.mutable_c2s()->set_packetencalgo(0);
  auto e = envelope_of(c, c.send(ProtoId::InitConnect, enc));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ret, -1);
  EXPECT_NE(e->msg.find("rsa_private_key"), std::string::npos) << e->msg;
  ASSERT_TRUE(c.init());
  pb::init_connect::Request again = enc;
  again.mutable_c2s()->set_packetencalgo(-1);
  EXPECT_EQ(envelope_of(c, c.send(ProtoId::InitConnect, again))->ret, -1);

  struct Case {
    std::string what;
    ProtoId id;
    std::string body;
    std::string says;
  };
  pb::qot_get_kl::Request kl;  // required fields missing
  kl.mutable_c2s()->set_reqnum(1);
  auto quota = sim_test::sub_request({"HK.00700"}, {sim_test::kSubBasic});
  for (int i = 0; i < 200; ++i) quota.mutable_c2s()->add_subtypelist(1 + i % 2);
  std::vector<std::string> many;
  for (const auto& s : cfg_.securities) many.push_back(s.code);
  auto over = sim_test::sub_request(many, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17});
  auto unknown_code = sim_test::sub_request({"HK.99999"}, {sim_test::kSubBasic});
  auto unknown_type = sim_test::sub_request({"HK.00700"}, {99});
  pb::qot_get_basic_qot::Request unsubscribed;
  *unsubscribed.mutable_c2s()->add_securitylist() = sim_test::security("HK.00700");
  const std::vector<Case> cases = {
      {"a body that does not parse", ProtoId::Qot_Sub, std::string(8, '\xff'), "does not parse"},
      {"required fields missing", ProtoId::Qot_GetKL, kl.SerializePartialAsString(), "required"},
      {"quota", ProtoId::Qot_Sub, over.SerializeAsString(), "quota"},
      {"unknown code", ProtoId::Qot_Sub, unknown_code.SerializeAsString(), "unknown code"},
      {"unknown sub-type", ProtoId::Qot_Sub, unknown_type.SerializeAsString(), "sub-type 99"},
      {"not subscribed", ProtoId::Qot_GetBasicQot, unsubscribed.SerializeAsString(),
       "not subscribed"},
      {"a push sent as a request", ProtoId::Qot_UpdateBasicQot, "", "push"},
      {"an unknown protocol", static_cast<ProtoId>(9999), "", "unknown protocol 9999"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string frame;
    const std::uint32_t serial = c.next_serial() + 1000;
    opend::append_frame(frame, k.id, serial, k.body);
    c.send_raw(frame);
    auto r = envelope_of(c, serial);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ret, -1);
    EXPECT_NE(r->msg.find(k.says), std::string::npos) << r->msg;
  }
  EXPECT_TRUE(c.keepalive());
  EXPECT_EQ(daemon_->connection_count(), 1u);
}

// Bodies of every kind of garbage for every request served: each is answered and the connection
// goes on.
TEST_F(SimServerTest, NastyBodiesAreAnsweredAndTheConnectionLivesOn) {
  RawClient c(port());
  ASSERT_TRUE(c.init());
  const ProtoId ids[] = {
      ProtoId::GetGlobalState,
      ProtoId::KeepAlive,
      ProtoId::Qot_Sub,
      ProtoId::Qot_GetBasicQot,
      ProtoId::Qot_GetOrderBook,
      ProtoId::Qot_GetKL,
      ProtoId::Qot_RequestHistoryKL,
      ProtoId::Qot_GetStaticInfo,
      ProtoId::Qot_GetCapitalDistribution,
      ProtoId::Trd_GetAccList,
      ProtoId::Trd_UnlockTrade,
      ProtoId::Trd_SubAccPush,
      ProtoId::Trd_GetFunds,
      ProtoId::Trd_GetPositionList,
      ProtoId::Trd_GetOrderList,
      ProtoId::Trd_GetOrderFillList,
      ProtoId::Trd_PlaceOrder,
      ProtoId::Trd_ModifyOrder,
  };
  // Well-formed bodies of the wrong message, truncated messages, random bytes, huge lengths.
  auto place = sim_test::sub_request({std::string(5000, 'A'), "CC.\xff\xfe"}, {1, -5, 1 << 30});
  const std::string whole = place.SerializeAsString();
  const std::vector<std::string> bodies = {
      "",
      whole,
      whole.substr(0, whole.size() / 2),
      std::string("\x0a\xff\xff\xff\xff\x0f", 6),
      std::string("\x0a\x02\x08\x01", 4),
      std::string(300, '\x0a'),
      std::string("\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 11),
  };
  std::size_t sent = 0;
  for (auto id : ids)
    for (const auto& body : bodies) {
      std::string frame;
      opend::append_frame(frame, id, c.next_serial() + static_cast<std::uint32_t>(sent), body);
      c.send_raw(frame);
      ++sent;
    }
  std::size_t answered = 0;
  while (answered < sent) {
    auto f = c.next();
    if (!f) break;
    if (!opend::is_push(f->proto_id)) ++answered;
  }
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(daemon_->connection_count(), 1u);
}

TEST_F(SimServerTest, BadFramesCloseOnlyTheirConnectionWithOneLine) {
  RawClient good(port());
  ASSERT_TRUE(good.init());
  std::string sound;
  pb::keep_alive::Request ka;
  ka.mutable_c2s()->set_time(1);
  opend::append_frame(sound, ProtoId::KeepAlive, 9, ka.SerializeAsString());
  std::string flag = sound, sha = sound, big = sound;
  flag[0] = 'X';
  sha[opend::kOffSha1] = static_cast<char>(sha[opend::kOffSha1] ^ 1);
  big[opend::kOffBodyLen + 3] = 0x7f;
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  for (const Case& k : {Case{"wrong flag", flag, "bad frame"}, Case{"SHA1", sha, "bad frame"},
                        Case{"oversized", big, "bad frame"}}) {
    SCOPED_TRACE(k.what);
    RawClient bad(port());
    ASSERT_TRUE(bad.init());
    test_support::Captured captured(test_support::Stream::STDERR);
    bad.send_raw(k.bytes);
    const bool closed = bad.closed_by_peer();
    const std::string err = captured.text();
    EXPECT_TRUE(closed) << err;
    EXPECT_NE(err.find(k.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(good.keepalive());
  }
  EXPECT_EQ(daemon_->connection_count(), 1u);
}

TEST(SimIdleTest, ASilentConnectionIsClosedWithOneLine) {
  auto cfg = opend_sim::default_config();
  cfg.idle_close_ms = 1500;
  cfg.keepalive_interval_s = 1;  // the shortest, at most two thirds of the idle close
  opend_sim::Daemon d(cfg);
  d.start();
  RawClient talking(d.port()), silent(d.port()), never(d.port());
  ASSERT_TRUE(talking.init());
  ASSERT_TRUE(silent.init());
  test_support::Captured captured(test_support::Stream::STDERR);
  // Waits on the close of the silent ones while the other keeps talking.
  std::atomic<bool> done{false};
  std::thread keep([&] {
    while (!done.load())
      if (!talking.keepalive(2000ms)) break;
  });
  const bool silent_closed = silent.closed_by_peer(10s);
  const bool never_closed = never.closed_by_peer(10s);
  done = true;
  keep.join();
  const std::string err = captured.text();
  EXPECT_TRUE(silent_closed) << err;
  EXPECT_TRUE(never_closed) << err;
  EXPECT_NE(err.find("nothing received for 1500 ms"), std::string::npos) << err;
  EXPECT_FALSE(talking.eof());
  EXPECT_TRUE(talking.keepalive());
}

TEST_F(SimServerTest, AccountsUnlockPlacementsPushesAndListsOverTheWire) {
  auto t = trader();
  auto other = trader();
  auto nosy = trader();
  // Accounts: both environments of securities and futures, crypto real only, IDs stable.
  EXPECT_EQ(t->accounts.size(), 5u);
  EXPECT_EQ(t->acc_id(kTrdHK, kReal),
            opend_sim::default_account_id(futu::TradeKind::SECURITIES, futu::TrdEnv::REAL));
  EXPECT_FALSE(sim_test::account_in(t->accounts, opend::kCryptoMarket, kPaper).has_value());
  pb::trd_get_acc_list::Request wrong_user;
  wrong_user.mutable_c2s()->set_userid(1);
  EXPECT_EQ(
      t->c.call<pb::trd_get_acc_list::Response>(ProtoId::Trd_GetAccList, wrong_user)->rettype(),
      -1);

  // The connections asking for the securities accounts' pushes get them; the futures one not.
  ASSERT_TRUE(t->sub_push({t->acc_id(kTrdHK, kReal), t->acc_id(kTrdHK, kPaper)}));
  ASSERT_TRUE(other->sub_push({t->acc_id(kTrdHK, kPaper)}));
  ASSERT_TRUE(nosy->sub_push({t->acc_id(kTrdFutures, kPaper)}));
  pb::trd_sub_acc_push::Request bad_sub;
  bad_sub.mutable_c2s()->add_accidlist(424242);
  EXPECT_EQ(t->c.call<pb::trd_sub_acc_push::Response>(ProtoId::Trd_SubAccPush, bad_sub)->rettype(),
            -1);

  // Paper market order with a remark.
  auto placed = t->c.call<pb::trd_place_order::Response>(
      ProtoId::Trd_PlaceOrder, t->place(kTrdHK, kPaper, "00700", 1, 100, 0, 1, 2, "key-1"));
  ASSERT_TRUE(placed && placed->rettype() == 0) << (placed ? placed->retmsg() : "");
  const std::uint64_t id = placed->s2c().orderid();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(placed->s2c().header().accid(), t->acc_id(kTrdHK, kPaper));
  for (RawClient* c : {&t->c, &other->c}) {
    std::string status;
    while (status != "done") {
      auto p = c->push<pb::trd_update_order::Response>(ProtoId::Trd_UpdateOrder);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->s2c().header().accid(), t->acc_id(kTrdHK, kPaper));
      EXPECT_EQ(p->s2c().header().trdenv(), kPaper);
      EXPECT_EQ(p->s2c().order().orderid(), id);
      EXPECT_EQ(p->s2c().order().remark(), "key-1");
      EXPECT_EQ(p->s2c().order().code(), "00700");
      if (p->s2c().order().orderstatus() == 11) status = "done";  // Filled_All
    }
  }
  ASSERT_TRUE(nosy->c.keepalive());
  EXPECT_FALSE(
      nosy->c.wait_for([](const RawFrame& f) { return opend::is_push(f.proto_id); }, 200ms));
  auto listed = t->orders(kTrdHK, kPaper);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].orderid(), id);
  EXPECT_EQ(listed[0].remark(), "key-1");
  EXPECT_EQ(listed[0].orderstatus(), 11);

  // The list's filters: statuses, codes, IDs, times (AND-combined).
  auto resting_one = t->c.call<pb::trd_place_order::Response>(
      ProtoId::Trd_PlaceOrder, t->place(kTrdHK, kPaper, "09988", 1, 100, 1.0, 1, 1, "rests"));
  ASSERT_TRUE(resting_one && resting_one->rettype() == 0);
  struct Filter {
    const char* what;
    std::function<void(pb::trd_get_order_list::C2S&)> set;
    std::vector<std::uint64_t> want;
  };
  const std::uint64_t rid = resting_one->s2c().orderid();
  const std::vector<Filter> filters = {
      {"none", [](auto&) {}, {id, rid}},
      {"filled", [](auto& in) { in.add_filterstatuslist(11); }, {id}},
      {"submitted or cancelled",
       [](auto& in) {
         in.add_filterstatuslist(5);
         in.add_filterstatuslist(15);
       },
       {rid}},
      {"bare code", [](auto& in) { in.mutable_filterconditions()->add_codelist("09988"); }, {rid}},
      {"prefixed code",
       [](auto& in) { in.mutable_filterconditions()->add_codelist("HK.00700"); },
       {id}},
      {"ID", [&](auto& in) { in.mutable_filterconditions()->add_idlist(rid); }, {rid}},
      {"ID and another code",
       [&](auto& in) {
         in.mutable_filterconditions()->add_idlist(rid);
         in.mutable_filterconditions()->add_codelist("00700");
       },
       {}},
      {"begun after",
       [](auto& in) { in.mutable_filterconditions()->set_begintime("2026-01-15"); },
       {}},
      {"ended before",
       [](auto& in) { in.mutable_filterconditions()->set_endtime("2026-01-13"); },
       {}},
      {"the day",
       [](auto& in) {
         in.mutable_filterconditions()->set_begintime("2026-01-14 00:00:00");
         in.mutable_filterconditions()->set_endtime("2026-01-14 23:59:59");
       },
       {id, rid}},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.what);
    pb::trd_get_order_list::Request r;
    *r.mutable_c2s()->mutable_header() = t->header(kTrdHK, kPaper);
    f.set(*r.mutable_c2s());
    auto a = t->c.call<pb::trd_get_order_list::Response>(ProtoId::Trd_GetOrderList, r);
    ASSERT_TRUE(a && a->rettype() == 0) << (a ? a->retmsg() : "");
    std::vector<std::uint64_t> got;
    for (const auto& o : a->s2c().orderlist()) got.push_back(o.orderid());
    EXPECT_EQ(got, f.want);
  }
  pb::trd_modify_order::Request cancel_rest;
  cancel_rest.mutable_c2s()->mutable_packetid()->set_connid(t->c.conn_id());
  cancel_rest.mutable_c2s()->mutable_packetid()->set_serialno(t->c.next_serial());
  *cancel_rest.mutable_c2s()->mutable_header() = t->header(kTrdHK, kPaper);
  cancel_rest.mutable_c2s()->set_orderid(rid);
  cancel_rest.mutable_c2s()->set_modifyorderop(2);
  ASSERT_EQ(
      t->c.call<pb::trd_modify_order::Response>(ProtoId::Trd_ModifyOrder, cancel_rest)->rettype(),
      0);

  // Real trading needs the unlock; a wrong password is refused without a trace of it.
  auto locked = t->c.call<pb::trd_place_order::Response>(
      ProtoId::Trd_PlaceOrder, t->place(kTrdHK, kReal, "00700", 1, 100, 0));
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->rettype(), -1);
  EXPECT_NE(locked->retmsg().find("locked"), std::string::npos) << locked->retmsg();
  pb::trd_unlock_trade::Request u;
  u.mutable_c2s()->set_unlock(true);
  u.mutable_c2s()->set_pwdmd5(opend::md5_hex("hunter2-wrong"));
  auto ur = t->c.call<pb::trd_unlock_trade::Response>(ProtoId::Trd_UnlockTrade, u);
  ASSERT_TRUE(ur.has_value());
  EXPECT_EQ(ur->rettype(), -1);
  EXPECT_EQ(ur->retmsg().find("hunter2"), std::string::npos);
  EXPECT_EQ(ur->retmsg().find(opend::md5_hex("hunter2-wrong")), std::string::npos);
  ASSERT_TRUE(other->unlock(cfg_.unlock_password));  // the daemon unlocks for every connection
  auto real = t->c.call<pb::trd_place_order::Response>(ProtoId::Trd_PlaceOrder,
                                                       t->place(kTrdHK, kReal, "00700", 1, 200, 0));
  ASSERT_TRUE(real && real->rettype() == 0) << (real ? real->retmsg() : "");
  auto fill = t->c.push<pb::trd_update_order_fill::Response>(ProtoId::Trd_UpdateOrderFill);
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(fill->s2c().header().accid(), t->acc_id(kTrdHK, kReal));
  EXPECT_EQ(fill->s2c().orderfill().orderid(), real->s2c().orderid());
  EXPECT_EQ(fill->s2c().orderfill().code(), "00700");
  pb::trd_get_order_fill_list::Request fl;
  *fl.mutable_c2s()->mutable_header() = t->header(kTrdHK, kReal);
  auto fills = t->c.call<pb::trd_get_order_fill_list::Response>(ProtoId::Trd_GetOrderFillList, fl);
  ASSERT_TRUE(fills && fills->rettype() == 0);
  ASSERT_GE(fills->s2c().orderfilllist_size(), 1);
  double filled = 0;
  for (const auto& x : fills->s2c().orderfilllist()) filled += x.qty();
  EXPECT_EQ(filled, 200);

  // Funds with the added fields, positions, a cancelled resting order.
  pb::trd_get_funds::Request fr;
  *fr.mutable_c2s()->mutable_header() = t->header(kTrdHK, kReal);
  auto funds = t->c.call<pb::trd_get_funds::Response>(ProtoId::Trd_GetFunds, fr);
  ASSERT_TRUE(funds && funds->rettype() == 0) << (funds ? funds->retmsg() : "");
  EXPECT_TRUE(funds->s2c().funds().has_availablefunds());
  EXPECT_TRUE(funds->s2c().funds().has_maintenancemargin());
  EXPECT_TRUE(funds->s2c().funds().has_initialmargin());
  EXPECT_EQ(funds->s2c().funds().currency(), 1);  // HKD
  EXPECT_LT(funds->s2c().funds().cash(), 10'000'000);
  pb::trd_get_position_list::Request pr;
  *pr.mutable_c2s()->mutable_header() = t->header(kTrdHK, kReal);
  auto pos = t->c.call<pb::trd_get_position_list::Response>(ProtoId::Trd_GetPositionList, pr);
  ASSERT_TRUE(pos && pos->rettype() == 0);
  ASSERT_EQ(pos->s2c().positionlist_size(), 1);
  EXPECT_EQ(pos->s2c().positionlist(0).code(), "00700");
  EXPECT_EQ(pos->s2c().positionlist(0).qty(), 200);

  auto resting = t->c.call<pb::trd_place_order::Response>(
      ProtoId::Trd_PlaceOrder, t->place(kTrdHK, kPaper, "00700", 1, 100, 1.0, 1, 1));
  ASSERT_TRUE(resting && resting->rettype() == 0) << (resting ? resting->retmsg() : "");
  pb::trd_modify_order::Request m;
  m.mutable_c2s()->mutable_packetid()->set_connid(t->c.conn_id());
  m.mutable_c2s()->mutable_packetid()->set_serialno(t->c.next_serial());
  *m.mutable_c2s()->mutable_header() = t->header(kTrdHK, kPaper);
  m.mutable_c2s()->set_orderid(resting->s2c().orderid());
  m.mutable_c2s()->set_modifyorderop(2);  // Cancel
  auto cancelled = t->c.call<pb::trd_modify_order::Response>(ProtoId::Trd_ModifyOrder, m);
  ASSERT_TRUE(cancelled && cancelled->rettype() == 0) << (cancelled ? cancelled->retmsg() : "");
  auto after = t->orders(kTrdHK, kPaper);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].orderstatus(), 15);  // Cancelled_All

  // A header naming an account of another environment or market is refused.
  auto mixed = t->place(kTrdHK, kPaper, "00700", 1, 100, 0);
  mixed.mutable_c2s()->mutable_header()->set_trdenv(kReal);
  auto mr = t->c.call<pb::trd_place_order::Response>(ProtoId::Trd_PlaceOrder, mixed);
  EXPECT_EQ(mr->rettype(), -1);
  EXPECT_NE(mr->retmsg().find("trdEnv"), std::string::npos) << mr->retmsg();
}

TEST_F(SimServerTest, ReplayedTradeWritesAreRefusedAndNothingIsPlacedTwice) {
  auto t = trader();
  auto req = t->place(kTrdHK, kPaper, "00700", 1, 100, 0);
  const std::uint32_t serial = req.c2s().packetid().serialno();
  t->c.send_with_serial(ProtoId::Trd_PlaceOrder, serial, req);
  auto first = t->c.answer<pb::trd_place_order::Response>(serial);
  ASSERT_TRUE(first && first->rettype() == 0) << (first ? first->retmsg() : "");
  struct Case {
    const char* what;
    std::uint64_t conn;
    std::uint32_t packet_serial;
    const char* says;
  };
  const std::uint64_t conn = t->c.conn_id();
  for (const Case& k : {Case{"the same packet again", conn, serial, "serialNo"},
                        Case{"an older serial", conn, serial - 1, "serialNo"},
                        Case{"another connection's ID", conn + 1, serial + 50, "connID"}}) {
    SCOPED_TRACE(k.what);
    auto again = req;
    again.mutable_c2s()->mutable_packetid()->set_connid(k.conn);
    again.mutable_c2s()->mutable_packetid()->set_serialno(k.packet_serial);
    const std::uint32_t s = serial + 100;
    t->c.send_with_serial(ProtoId::Trd_PlaceOrder, s, again);
    auto r = t->c.answer<pb::trd_place_order::Response>(s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rettype(), -1);
    EXPECT_NE(r->retmsg().find(k.says), std::string::npos) << r->retmsg();
  }
  EXPECT_EQ(t->orders(kTrdHK, kPaper).size(), 1u);
  // A cancel replayed the same way is refused too.
  pb::trd_modify_order::Request m;
  m.mutable_c2s()->mutable_packetid()->set_connid(conn);
  m.mutable_c2s()->mutable_packetid()->set_serialno(serial);
  *m.mutable_c2s()->mutable_header() = t->header(kTrdHK, kPaper);
  m.mutable_c2s()->set_orderid(first->s2c().orderid());
  m.mutable_c2s()->set_modifyorderop(2);
  auto mr = t->c.call<pb::trd_modify_order::Response>(ProtoId::Trd_ModifyOrder, m);
  ASSERT_TRUE(mr.has_value());
  EXPECT_EQ(mr->rettype(), -1);
  EXPECT_NE(mr->retmsg().find("replay"), std::string::npos) << mr->retmsg();
}

TEST_F(SimServerTest, PlacementsAndModificationsBeyondTheirLimitsAreRefused) {
  auto cfg = opend_sim::default_config();
  cfg.push_interval_ms = 3'600'000;
  cfg.place_limit = {4, 2};   // 4 per 30 s, 2 per second
  cfg.modify_limit = {0, 1};  // 1 per second
  daemon_.reset();
  start(cfg);
  auto t = trader();
  auto place = [&] {
    auto r = t->c.call<pb::trd_place_order::Response>(
        ProtoId::Trd_PlaceOrder, t->place(kTrdHK, kPaper, "00700", 1, 100, 1.0, 1, 1));
    return r ? std::make_pair(r->rettype(), r->retmsg()) : std::make_pair(-400, std::string());
  };
  EXPECT_EQ(place().first, 0);
  EXPECT_EQ(place().first, 0);
  auto third = place();
  EXPECT_EQ(third.first, -1);
  EXPECT_NE(third.second.find("per second"), std::string::npos) << third.second;
  clock_.advance(1500ms);
  EXPECT_EQ(place().first, 0);
  EXPECT_EQ(place().first, 0);
  clock_.advance(1500ms);
  auto fifth = place();
  EXPECT_EQ(fifth.first, -1);
  EXPECT_NE(fifth.second.find("per 30 seconds"), std::string::npos) << fifth.second;
  clock_.advance(30s);
  EXPECT_EQ(place().first, 0);
  // Other accounts have limits of their own.
  auto fut = t->c.call<pb::trd_place_order::Response>(
      ProtoId::Trd_PlaceOrder, t->place(kTrdFutures, kPaper, "HSI2601", 1, 1, 1.0, 1, 1));
  EXPECT_EQ(fut->rettype(), 0) << fut->retmsg();

  auto cancel = [&](std::uint64_t id) {
    pb::trd_modify_order::Request m;
    m.mutable_c2s()->mutable_packetid()->set_connid(t->c.conn_id());
    m.mutable_c2s()->mutable_packetid()->set_serialno(t->c.next_serial());
    *m.mutable_c2s()->mutable_header() = t->header(kTrdHK, kPaper);
    m.mutable_c2s()->set_orderid(id);
    m.mutable_c2s()->set_modifyorderop(2);
    return t->c.call<pb::trd_modify_order::Response>(ProtoId::Trd_ModifyOrder, m)->rettype();
  };
  auto orders = t->orders(kTrdHK, kPaper);
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(cancel(orders[0].orderid()), 0);
  EXPECT_EQ(cancel(orders[1].orderid()), -1);
  clock_.advance(2s);
  EXPECT_EQ(cancel(orders[1].orderid()), 0);
}

TEST_F(SimServerTest, ManyConnectionsAreServedAtOnceAndStopIsPromptAndIdempotent) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      RawClient c(port());
      if (!c.init()) return;
      for (int i = 0; i < 20; ++i)
        if (c.keepalive()) answered.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), 8 * 20);

  RawClient open(port());
  ASSERT_TRUE(open.init());
  daemon_->stop();
  EXPECT_FALSE(daemon_->running());
  EXPECT_TRUE(open.closed_by_peer());
  daemon_->stop();
  RawClient after(port());
  EXPECT_FALSE(after.connected() && after.init());
}

TEST(SimDaemonTest, APeerThatDoesNotReadIsDroppedAndOthersGoOn) {
  auto cfg = opend_sim::default_config();
  cfg.max_queued_out_bytes = 1 << 20;
  cfg.history_rate_limit = 100000;
  opend_sim::Daemon d(cfg);
  d.start();
  RawClient good(d.port());
  ASSERT_TRUE(good.init());
  {
    RawClient lazy(d.port());
    ASSERT_TRUE(lazy.init());
    pb::qot_request_history_kl::Request h;
    auto* in = h.mutable_c2s();
    in->set_rehabtype(1);
    in->set_kltype(1);
    *in->mutable_security() = sim_test::security("HK.00700");
    in->set_begintime("2025-06-02");
    in->set_endtime("2025-06-30");
    in->set_maxackklnum(1000);
    auto page = lazy.call<pb::qot_request_history_kl::Response>(ProtoId::Qot_RequestHistoryKL, h);
    ASSERT_TRUE(page && page->rettype() == 0 && page->s2c().has_nextreqkey());
    in->set_nextreqkey(page->s2c().nextreqkey());
    // Ask for the same 100 KB page again and again without reading the answers.
    for (int i = 0; i < 2000 && d.connection_count() == 2; ++i)
      lazy.send(ProtoId::Qot_RequestHistoryKL, h);
    EXPECT_TRUE(lazy.closed_by_peer(20s));
  }
  EXPECT_TRUE(good.keepalive());
}

TEST_F(SimServerTest, DroppedConnectionsEndAndTheDaemonGoesOnServing) {
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  EXPECT_EQ(daemon_->drop_connections(), 2u);
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_EQ(daemon_->connection_count(), 0u);
  RawClient c(port());
  ASSERT_TRUE(c.init());
  EXPECT_EQ(daemon_->connection_count(), 1u);
}

// The io thread serves alike whether it sleeps in epoll at once (io_busy_poll_us 0) or polls for
// a while after each event first, and once nothing happens it sleeps: over a quiet stretch the
// process uses far less CPU time than the stretch lasts (a thread that kept polling would use all
// of it).
TEST(SimDaemonTest, TheIoThreadServesAlikeWithOrWithoutBusyPollingAndSleepsWhenIdle) {
  for (int busy_poll_us : {0, 1000}) {
    SCOPED_TRACE(busy_poll_us);
    auto cfg = opend_sim::default_config();
    cfg.push_interval_ms = 3'600'000;  // no market steps: the daemon is idle between requests
    cfg.io_busy_poll_us = busy_poll_us;
    opend_sim::Daemon d(cfg);
    d.start();
    RawClient c(d.port());
    ASSERT_TRUE(c.init());
    auto accounts = c.accounts();
    ASSERT_FALSE(accounts.empty());
    pb::trd_get_funds::Request fr;
    *fr.mutable_c2s()->mutable_header() = sim_test::header_of(accounts[0]);
    for (int i = 0; i < 20; ++i) {
      if (i % 2 == 0) {
        EXPECT_TRUE(c.keepalive());
      } else {
        auto f = c.call<pb::trd_get_funds::Response>(ProtoId::Trd_GetFunds, fr);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->rettype(), 0) << f->retmsg();
      }
    }
    auto cpu = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(400ms);
    EXPECT_LT(cpu() - before, 200ms);
  }
}

TEST(SimDaemonTest, ATakenPortIsAnErrorAndTheDestructorStops) {
  opend_sim::Daemon first(opend_sim::default_config());
  first.start();
  auto cfg = opend_sim::default_config();
  cfg.port = first.port();
  opend_sim::Daemon second(cfg);
  EXPECT_THROW(second.start(), std::system_error);
  auto bad = opend_sim::default_config();
  bad.listen = "not-an-address";
  opend_sim::Daemon third(bad);
  EXPECT_THROW(third.start(), std::invalid_argument);
}

}  // namespace

// ---- Bounds on what peers may hold -----------------------------------------------------------

// One frame of `body_bytes` (a KeepAlive whose body does not parse: answered with a refusal).
std::string big_frame(std::size_t body_bytes) {
  std::string f;
  opend::append_frame(f, ProtoId::KeepAlive, 7, std::string(body_bytes, '\0'));
  return f;
}

TEST(SimLimitsTest, AConnectionOverMaxConnectionsIsClosedAtOnceWithOneLine) {
  auto cfg = opend_sim::default_config();
  cfg.max_connections = 2;
  opend_sim::Daemon d(cfg);
  d.start();
  RawClient a(d.port()), b(d.port());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  {
    test_support::Captured captured(test_support::Stream::STDERR);
    RawClient over(d.port());
    const bool closed = over.closed_by_peer();
    const std::string err = captured.text();
    EXPECT_TRUE(closed) << err;
    EXPECT_NE(err.find("max_connections"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_TRUE(a.keepalive());
  EXPECT_TRUE(b.keepalive());
  EXPECT_EQ(d.drop_connections(), 2u);  // room again
  RawClient after(d.port());
  EXPECT_TRUE(after.init());
}

// Two slow senders each hold 600 KiB of a 900 KiB frame not yet complete; together they would hold
// more than the daemon's input budget of 1 MiB, so one of them (whichever the daemon read last) is
// closed with one line, and the other completes its frame and is answered.
TEST(SimLimitsTest, InputHeldAcrossConnectionsIsBoundedAndTheConnectionOverItIsClosed) {
  auto cfg = opend_sim::default_config();
  cfg.max_buffered_in_bytes = 1 << 20;
  cfg.max_frame_bytes = 4 << 20;
  opend_sim::Daemon d(cfg);
  d.start();
  RawClient good(d.port()), a(d.port()), b(d.port());
  ASSERT_TRUE(good.init());
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  const std::string frame = big_frame(900 << 10);  // alone within the budget
  const std::size_t part = 600 << 10;
  test_support::Captured captured(test_support::Stream::STDERR);
  a.send_raw(frame.substr(0, part));
  b.send_raw(frame.substr(0, part));
  // Waits for the end of either stream (nothing else comes on them).
  pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  ASSERT_GT(::poll(p, 2, 30'000), 0) << "neither connection was closed";
  const bool a_closed = (p[0].revents & (POLLIN | POLLHUP)) != 0 && a.closed_by_peer();
  RawClient& kept = a_closed ? b : a;
  RawClient& cut = a_closed ? a : b;
  EXPECT_TRUE(cut.closed_by_peer());
  kept.send_raw(frame.substr(part));
  auto answer = kept.answer<pb::keep_alive::Response>(7);
  ASSERT_TRUE(answer.has_value()) << "the connection within the budget was not answered";
  EXPECT_EQ(answer->rettype(), -1);  // the body is not a KeepAlive: refused, the connection lives
  EXPECT_TRUE(kept.keepalive());
  EXPECT_TRUE(good.keepalive());
  const std::string err = captured.text();
  EXPECT_NE(err.find("max_buffered_in_bytes (1048576)"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A frame begun must end within frame_deadline_ms, however its bytes trickle in (the idle close
// is far away here); a connection sending whole frames is not touched.
TEST(SimLimitsTest, AFrameNotCompleteWithinItsDeadlineClosesItsConnectionWithOneLine) {
  auto cfg = opend_sim::default_config();
  cfg.frame_deadline_ms = 300;
  cfg.idle_close_ms = 120'000;
  opend_sim::Daemon d(cfg);
  d.start();
  RawClient good(d.port());
  ASSERT_TRUE(good.init());
  pb::keep_alive::Request ka;
  ka.mutable_c2s()->set_time(1);
  std::string whole;
  opend::append_frame(whole, ProtoId::KeepAlive, 9, ka.SerializeAsString());
  const std::pair<const char*, std::size_t> cases[] = {
      {"part of a header", 20},
      {"a header and part of its body", whole.size() - 2},
      {"a whole frame, then part of the next", whole.size() + 30},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    RawClient slow(d.port());
    ASSERT_TRUE(slow.init());
    test_support::Captured captured(test_support::Stream::STDERR);
    slow.send_raw((whole + whole).substr(0, bytes));
    const bool closed = slow.closed_by_peer(20s);
    const std::string err = captured.text();
    EXPECT_TRUE(closed) << err;
    EXPECT_NE(err.find("not complete within 300 ms"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(good.keepalive());
  }
}
