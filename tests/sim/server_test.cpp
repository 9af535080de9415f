// The daemon over real sockets, spoken to frame by frame with the wire codec: handshake, requests,
// pushes, trade-push numbering and resumption, and faults that close only their own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "futu/wire/codec.hpp"
#include "opend_sim/daemon.hpp"
#include "raw_client.hpp"
#include "sim_test_support.hpp"

namespace {

namespace wire = futu::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using sim_test::RawClient;

class SimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.push_interval_ms = 20;
    cfg_.handshake_timeout_ms = 300;
    daemon_ = std::make_unique<opend_sim::Daemon>(cfg_);
    daemon_->start();
    ASSERT_GT(daemon_->port(), 0);
  }
  int port() const { return daemon_->port(); }

  opend_sim::Config cfg_ = opend_sim::default_config();
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

TEST_F(SimServerTest, HandshakeThenARequestAnsweredWithItsSerialThenPushes) {
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  c.send(wire::make_hello(wire::QUOTE, "server_test"));
  auto ack = c.next();
  ASSERT_TRUE(ack && ack->has_hello_ack());
  EXPECT_EQ(ack->hello_ack().ret(), 0);
  EXPECT_EQ(ack->hello_ack().protocol_version(), wire::kProtocolVersion);

  auto req = c.request(41);
  req.mutable_get_capital_distribution()->set_code("HK.00700");
  c.send(std::move(req));
  auto resp = c.answer(41);
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->ret(), 0) << resp->msg();
  auto table = wire::decode_table(resp->table());
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_TRUE(sim_test::has_columns(table.value(), futu::kCapitalDistributionColumns));

  auto sub = c.request(42);
  *sub.mutable_subscribe() =
      wire::to_wire({"HK.00700"}, {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, {});
  c.send(std::move(sub));
  ASSERT_TRUE(c.answer(42).has_value());
  auto push = c.wait_for(
      [](const wire::Frame& f) { return f.has_push() && f.push().kind() == wire::PUSH_QUOTE; });
  ASSERT_TRUE(push.has_value());
  auto quote = wire::decode_push_table(futu::PushKind::QUOTE, push->push().body());
  ASSERT_TRUE(quote.ok()) << quote.error();
  EXPECT_EQ(sim_test::text(quote.value(), "code"), "HK.00700");
  auto book = c.wait_for([](const wire::Frame& f) {
    return f.has_push() && f.push().kind() == wire::PUSH_ORDER_BOOK;
  });
  ASSERT_TRUE(book.has_value());
  auto ob = wire::decode_order_book(book->push().body());
  ASSERT_TRUE(ob.ok()) << ob.error();
  EXPECT_EQ(ob->Bid.size(), 10u);

  // Keepalive and a refused request on the wrong kind of connection.
  auto ka = c.request(43);
  ka.mutable_keepalive()->set_time_ms(1);
  c.send(std::move(ka));
  ASSERT_TRUE(c.answer(43).has_value());
  auto wrong = c.request(44);
  wrong.mutable_accinfo_query()->set_trd_env("SIMULATE");
  c.send(std::move(wrong));
  auto w = c.answer(44);
  ASSERT_TRUE(w.has_value());
  EXPECT_NE(w->ret(), 0);
  // A request with a bad field is answered with the failure, and the connection goes on.
  auto bad = c.request(45);
  bad.mutable_get_cur_kline()->set_code("HK.00700");
  bad.mutable_get_cur_kline()->set_num(1);
  bad.mutable_get_cur_kline()->set_ktype("K_7M");
  c.send(std::move(bad));
  auto b = c.answer(45);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(b->ret(), 0);
  EXPECT_NE(b->msg().find("K_7M"), std::string::npos) << b->msg();
}

TEST_F(SimServerTest, NastyRequestsAreAnsweredAndTheConnectionLivesOn) {
  RawClient q(port()), t(port());
  ASSERT_TRUE(q.handshake(wire::QUOTE));
  ASSERT_TRUE(t.handshake(wire::CRYPTO_TRADE));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string texts[] = {"",
                               "HK.00700",
                               std::string("\xff\xfe\x00x", 4),
                               std::string(5000, 'A'),
                               "CC.BTCUSD",
                               "HK.HSImain",
                               "K_1M",
                               "CANCEL",
                               "REAL",
                               "SIMULATE",
                               "BUY",
                               "MARKET"};
  const double numbers[] = {0, -1, 1e300, -1e300, nan, inf, -inf, 0.00001, 1e-320, 100};
  std::uint64_t serial = 0;
  std::size_t sent_q = 0, sent_t = 0;
  for (const auto& a : texts) {
    for (double x : numbers) {
      auto r1 = q.request(++serial);
      auto* k = r1.mutable_get_cur_kline();
      k->set_code(a);
      k->set_num(static_cast<int>(std::isfinite(x) ? std::clamp(x, -1e9, 1e9) : 7));
      k->set_ktype(a);
      k->set_autype(a);
      q.send(std::move(r1));
      auto r2 = q.request(++serial);
      auto* h = r2.mutable_request_history_kline();
      h->set_code("HK.00700");
      h->set_start(a);
      h->set_end("2026-01-09");
      h->set_ktype("K_1M");
      h->set_autype("QFQ");
      h->set_max_count(static_cast<int>(std::isfinite(x) ? std::clamp(x, -1e9, 1e9) : 0));
      h->set_page_req_key(a);
      q.send(std::move(r2));
      auto r3 = q.request(++serial);
      auto* sb = r3.mutable_subscribe();
      sb->add_codes(a);
      sb->add_sub_types(a);
      q.send(std::move(r3));
      sent_q += 3;

      auto p = t.request(++serial);
      auto* o = p.mutable_place_order();
      o->set_price(x);
      o->set_qty(x);
      o->set_code(a);
      o->set_trd_side(a);
      o->set_order_type(a);
      o->set_trd_env(a);
      t.send(std::move(p));
      auto m = t.request(++serial);
      auto* mo = m.mutable_modify_order();
      mo->set_op(a);
      mo->set_order_id(a);
      mo->set_qty(x);
      mo->set_price(x);
      mo->set_trd_env(a);
      t.send(std::move(m));
      auto ac = t.request(++serial);
      ac.mutable_accinfo_query()->set_trd_env(a);
      t.send(std::move(ac));
      sent_t += 3;
    }
  }
  auto count_answers = [](RawClient& c, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      auto f = c.next();
      if (!f) break;
      if (f->has_response()) ++got;
    }
    return got;
  };
  EXPECT_EQ(count_answers(q, sent_q), sent_q);
  EXPECT_EQ(count_answers(t, sent_t), sent_t);
  EXPECT_EQ(daemon_->connection_count(), 2u);
}

TEST_F(SimServerTest, RefusedHandshakesCloseTheConnection) {
  {
    RawClient c(port());
    wire::Frame hello = wire::make_hello(wire::QUOTE);
    hello.mutable_hello()->set_protocol_version(99);
    c.send(hello);
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->has_hello_ack() || f->has_error());
    if (f->has_hello_ack()) {
      EXPECT_NE(f->hello_ack().ret(), 0);
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(port());
    c.send(wire::make_hello(wire::CONTEXT_KIND_UNSPECIFIED));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(port());  // says nothing at all
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(port());
    auto req = c.request(1);
    req.mutable_keepalive();
    c.send(std::move(req));  // a request before the handshake
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(SimServerTest, MalformedFramesCloseOnlyTheirConnection) {
  RawClient good(port());
  ASSERT_TRUE(good.handshake(wire::QUOTE));
  const std::string faults[] = {
      std::string("\x00\x00\x00\x00", 4),                           // zero length
      std::string("\x7f\xff\xff\xff", 4),                           // far above the limit
      std::string("\x00\x00\x00\x05", 4) + "\xff\xff\xff\xff\xff",  // not a frame
  };
  for (const auto& bytes : faults) {
    RawClient bad(port());
    ASSERT_TRUE(bad.handshake(wire::SEC_TRADE));
    bad.send_raw(bytes);
    EXPECT_TRUE(bad.closed_by_peer());
    auto ka = good.request(7);
    ka.mutable_keepalive();
    good.send(std::move(ka));
    auto r = good.answer(7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ret(), 0);
  }
  EXPECT_EQ(daemon_->connection_count(), 1u);
}

TEST_F(SimServerTest, TradePushesReachEveryConnectionOfTheMarketNumberedAndResumable) {
  RawClient a(port()), b(port()), other(port());
  ASSERT_TRUE(a.handshake(wire::SEC_TRADE));
  ASSERT_TRUE(b.handshake(wire::SEC_TRADE));
  ASSERT_TRUE(other.handshake(wire::FUTURE_TRADE));

  auto place = a.request(1);
  futu::PlaceOrderArgs args{
      0.01, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::MARKET, futu::TrdEnv::SIMULATE};
  *place.mutable_place_order() = wire::to_wire(args, "k1");
  a.send(std::move(place));
  auto resp = a.answer(1);
  ASSERT_TRUE(resp.has_value());
  ASSERT_EQ(resp->ret(), 0) << resp->msg();
  auto row = wire::decode_table(resp->table());
  ASSERT_TRUE(row.ok());
  const std::string order_id = sim_test::text(row.value(), "order_id");

  for (RawClient* c : {&a, &b}) {
    std::vector<std::uint64_t> seqs;
    std::string last_status;
    while (last_status != "FILLED_ALL") {
      auto f = c->wait_for(
          [](const wire::Frame& x) { return x.has_push() && x.push().kind() == wire::PUSH_ORDER; });
      ASSERT_TRUE(f.has_value());
      auto t = wire::decode_push_table(futu::PushKind::ORDER, f->push().body());
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(sim_test::text(t.value(), "order_id"), order_id);
      last_status = sim_test::text(t.value(), "order_status");
      seqs.push_back(f->push().seq());
    }
    ASSERT_GE(seqs.size(), 2u);
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  }
  // The futures connection got none of them.
  auto stray = other.wait_for([](const wire::Frame& x) { return x.has_push(); }, 300ms);
  EXPECT_FALSE(stray.has_value());

  // A new connection learns the last number in the handshake, resumes after push 1 and gets the
  // rest, in order, before the answer.
  RawClient late(port());
  late.send(wire::make_hello(wire::SEC_TRADE));
  auto ack = late.next();
  ASSERT_TRUE(ack && ack->has_hello_ack());
  const std::uint64_t last = ack->hello_ack().last_trade_seq();
  EXPECT_GE(last, 2u);
  auto resume = late.request(9);
  resume.mutable_resume_trade_pushes()->set_after_seq(1);
  late.send(std::move(resume));
  std::vector<std::uint64_t> replayed;
  for (;;) {
    auto f = late.next();
    ASSERT_TRUE(f.has_value());
    if (f->has_push()) {
      if (f->push().kind() == wire::PUSH_ORDER || f->push().kind() == wire::PUSH_DEAL)
        replayed.push_back(f->push().seq());
      continue;
    }
    ASSERT_TRUE(f->has_response());
    EXPECT_EQ(f->response().serial(), 9u);
    EXPECT_EQ(f->response().ret(), 0) << f->response().msg();
    break;
  }
  std::vector<std::uint64_t> want;
  for (std::uint64_t s = 2; s <= last; ++s) want.push_back(s);
  EXPECT_EQ(replayed, want);
  // Resuming beyond what the daemon numbered is an error answer.
  auto beyond = late.request(10);
  beyond.mutable_resume_trade_pushes()->set_after_seq(1000);
  late.send(std::move(beyond));
  auto br = late.answer(10);
  ASSERT_TRUE(br.has_value());
  EXPECT_NE(br->ret(), 0);
}

TEST_F(SimServerTest, UnlockOverTheWireNeverEchoesThePassword) {
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::SEC_TRADE));
  auto u = c.request(3);
  u.mutable_unlock_trade()->set_password("hunter2-wrong");
  c.send(std::move(u));
  auto r = c.answer(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->ret(), 0);
  EXPECT_EQ(r->msg().find("hunter2"), std::string::npos);
  auto ok = c.request(4);
  ok.mutable_unlock_trade()->set_password("123456");
  c.send(std::move(ok));
  auto r2 = c.answer(4);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->ret(), 0) << r2->msg();
}

TEST_F(SimServerTest, ManyConnectionsAreServedAtOnceAndStopIsPromptAndIdempotent) {
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      RawClient c(port());
      if (!c.handshake(t % 2 ? wire::QUOTE : wire::SEC_TRADE)) return;
      for (std::uint64_t i = 1; i <= 20; ++i) {
        auto k = c.request(i);
        k.mutable_keepalive();
        c.send(std::move(k));
        auto r = c.answer(i);
        if (r && r->ret() == 0) answered.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), 8 * 20);

  RawClient open(port());
  ASSERT_TRUE(open.handshake(wire::QUOTE));
  daemon_->stop();
  EXPECT_FALSE(daemon_->running());
  EXPECT_TRUE(open.closed_by_peer());
  daemon_->stop();
  RawClient after(port());
  EXPECT_FALSE(after.connected() && after.handshake(wire::QUOTE));
}

TEST(SimDaemonTest, APeerThatDoesNotReadIsDroppedAndOthersGoOn) {
  auto cfg = opend_sim::default_config();
  cfg.max_queued_out_bytes = 1 << 20;
  opend_sim::Daemon d(cfg);
  d.start();
  RawClient good(d.port());
  ASSERT_TRUE(good.handshake(wire::QUOTE));
  {
    RawClient lazy(d.port());
    ASSERT_TRUE(lazy.handshake(wire::QUOTE));
    futu::HistoryKlineArgs h;
    h.code = "HK.00700";
    h.start = "2025-06-02";
    h.end = "2025-06-30";
    h.ktype = futu::KLType::K_1M;
    h.max_count = 1000;
    auto first = lazy.request(1);
    *first.mutable_request_history_kline() = wire::to_wire(h);
    lazy.send(std::move(first));
    auto page = lazy.answer(1);
    ASSERT_TRUE(page && page->ret() == 0 && page->has_page_req_key());
    h.page_req_key = page->page_req_key();
    // Ask for the same 100 KB page again and again without reading the answers.
    for (std::uint64_t i = 2; i < 2000 && d.connection_count() == 2; ++i) {
      auto again = lazy.request(i);
      *again.mutable_request_history_kline() = wire::to_wire(h);
      lazy.send(std::move(again));
    }
    EXPECT_TRUE(lazy.closed_by_peer(20s));
  }
  auto ka = good.request(5);
  ka.mutable_keepalive();
  good.send(std::move(ka));
  auto r = good.answer(5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ret(), 0);
}

TEST_F(SimServerTest, DroppedConnectionsEndAndTheDaemonGoesOnServing) {
  RawClient a(port()), b(port());
  ASSERT_TRUE(a.handshake(wire::QUOTE));
  ASSERT_TRUE(b.handshake(wire::SEC_TRADE));
  EXPECT_EQ(daemon_->drop_connections(), 2u);
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_EQ(daemon_->connection_count(), 0u);
  RawClient c(port());
  ASSERT_TRUE(c.handshake(wire::QUOTE));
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
    ASSERT_TRUE(c.connected());
    c.send(wire::make_hello(wire::SEC_TRADE, "server_test"));
    auto ack = c.next();
    ASSERT_TRUE(ack && ack->has_hello_ack());
    for (std::uint64_t serial = 1; serial <= 20; ++serial) {
      auto req = c.request(serial);
      if (serial % 2 == 0) {
        req.mutable_keepalive()->set_time_ms(1);
      } else {
        req.mutable_accinfo_query()->set_trd_env("SIMULATE");
      }
      c.send(std::move(req));
      auto resp = c.answer(serial);
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->ret(), 0) << resp->msg();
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
