// The TCP client against a scripted fake daemon: handshake outcomes, request round trips and
// answer validation, timeouts, lost connections, bad frames, push dispatch and closing.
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

#include "client/fake_daemon.hpp"
#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace std::chrono_literals;
using client_test::FakeConn;
using client_test::FakeDaemon;
using client_test::HelloMode;
using client_test::table_of;
using futu::wire::Request;
using testing::HasSubstr;
using testing::Not;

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

// Answers every request with a table of the columns its operation answers.
void answer_all(FakeConn& c, const Request& r) {
  using futu::wire::make_response;
  switch (r.body_case()) {
    case Request::kSubscribe:
      c.answer(make_response(r.serial(), futu::ResultTable{}));
      break;
    case Request::kGetCurKline:
      c.answer(make_response(r.serial(), table_of(futu::kKlineColumns, r.get_cur_kline().code())));
      break;
    case Request::kGetCapitalDistribution:
      c.answer(make_response(r.serial(), table_of(futu::kCapitalDistributionColumns)));
      break;
    case Request::kRequestHistoryKline: {
      const auto& h = r.request_history_kline();
      std::optional<std::string> next;
      if (!h.has_page_req_key()) next = "page-2";
      c.answer(futu::wire::make_history_response(r.serial(),
                                                 table_of(futu::kKlineColumns, h.code()), next));
      break;
    }
    case Request::kUnlockTrade:
      if (r.unlock_trade().password() == "good")
        c.answer(make_response(r.serial(), futu::ResultTable{}));
      else
        c.answer(futu::wire::make_error_response(r.serial(), -1, "unlock failed: wrong password"));
      break;
    case Request::kPlaceOrder:
      c.answer(make_response(r.serial(), table_of(futu::kOrderColumns, r.place_order().code())));
      break;
    case Request::kModifyOrder:
      c.answer(make_response(r.serial(), table_of(futu::kOrderColumns)));
      break;
    case Request::kAccinfoQuery:
      c.answer(make_response(r.serial(), table_of(futu::kAccInfoColumns)));
      break;
    case Request::kPositionListQuery:
      c.answer(make_response(r.serial(), table_of(futu::kPositionColumns)));
      break;
    case Request::kResumeTradePushes:
      if (r.resume_trade_pushes().after_seq() < 100)
        c.answer(make_response(r.serial(), futu::ResultTable{}));
      else
        c.answer(futu::wire::make_error_response(r.serial(), -1, "pushes up to 150 are gone"));
      break;
    default:
      break;
  }
}

std::string quote_body(const std::string& code) {
  return futu::encode_push(futu::PushKind::QUOTE, table_of(futu::kQuoteColumns, code));
}

// Every operation of both context kinds, as (name, call answering (ret, msg)).
struct Op {
  std::string name;
  bool trade;
  std::function<std::pair<int, std::string>(futu::QuoteContext&, futu::TradeContext&)> call;
};

std::vector<Op> all_ops() {
  using futu::TrdEnv;
  return {
      {"subscribe", false,
       [](futu::QuoteContext& q, futu::TradeContext&) {
         auto r = q.subscribe({"HK.00700"}, {futu::SubType::QUOTE}, {});
         return std::pair{r.ret, r.msg};
       }},
      {"get_cur_kline", false,
       [](futu::QuoteContext& q, futu::TradeContext&) {
         auto r = q.get_cur_kline("HK.00700", 1, futu::SubType::K_1M, futu::AuType::QFQ);
         return std::pair{r.ret, r.msg};
       }},
      {"get_capital_distribution", false,
       [](futu::QuoteContext& q, futu::TradeContext&) {
         auto r = q.get_capital_distribution("HK.00700");
         return std::pair{r.ret, r.msg};
       }},
      {"request_history_kline", false,
       [](futu::QuoteContext& q, futu::TradeContext&) {
         futu::HistoryKlineArgs a;
         a.code = "HK.00700";
         auto r = q.request_history_kline(a);
         return std::pair{r.ret, r.msg};
       }},
      {"unlock_trade", true,
       [](futu::QuoteContext&, futu::TradeContext& t) {
         auto r = t.unlock_trade("s3cret-pw");
         return std::pair{r.ret, r.msg};
       }},
      {"place_order", true,
       [](futu::QuoteContext&, futu::TradeContext& t) {
         futu::PlaceOrderArgs a;
         a.code = "HK.00700";
         a.qty = 100;
         a.price = 300;
         auto r = t.place_order(a);
         return std::pair{r.ret, r.msg};
       }},
      {"modify_order", true,
       [](futu::QuoteContext&, futu::TradeContext& t) {
         auto r = t.modify_order(futu::ModifyOrderOp::CANCEL, "42", 0, 0, TrdEnv::SIMULATE);
         return std::pair{r.ret, r.msg};
       }},
      {"accinfo_query", true,
       [](futu::QuoteContext&, futu::TradeContext& t) {
         auto r = t.accinfo_query(TrdEnv::SIMULATE);
         return std::pair{r.ret, r.msg};
       }},
      {"position_list_query", true,
       [](futu::QuoteContext&, futu::TradeContext& t) {
         auto r = t.position_list_query(TrdEnv::SIMULATE);
         return std::pair{r.ret, r.msg};
       }},
  };
}

// ---- Connecting -------------------------------------------------------------------------------

TEST(ClientConnect, RefusedConnectionGivesFailurePairsNamingTheReason) {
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
    EXPECT_EQ(msg, expected);
    EXPECT_THAT(msg, Not(HasSubstr("s3cret")));
  }
  EXPECT_EQ(q.start(), futu::RET_OK);
  q.close();
  t.close();
}

TEST(ClientConnect, HandshakeRefusalAndSilenceMakeTheContextUnusable) {
  struct Case {
    HelloMode mode;
    std::chrono::milliseconds connect_timeout;
    std::string expected;
  };
  for (const Case& c : {Case{HelloMode::REFUSE, 20s,
                             "connection refused by the daemon: context kind not served here"},
                        Case{HelloMode::SILENT, 1s, "no handshake answer within 1000 ms"}}) {
    FakeDaemon d(answer_all, {.mode = c.mode});
    futu::ClientSettings s = quick();
    s.connect_timeout = c.connect_timeout;
    futu::OpenCryptoTradeContext t("127.0.0.1", d.port(), s);
    EXPECT_FALSE(t.is_connected());
    EXPECT_THAT(t.last_error(), HasSubstr(c.expected));
    auto r = t.accinfo_query(futu::TrdEnv::REAL);
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr("not connected to 127.0.0.1:" + std::to_string(d.port())));
    EXPECT_THAT(r.msg, HasSubstr(c.expected));
  }
}

TEST(ClientConnect, HandshakeNamesTheContextKind) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  futu::OpenSecTradeContext s("127.0.0.1", d.port(), quick());
  futu::OpenFutureTradeContext f("127.0.0.1", d.port(), quick());
  futu::OpenCryptoTradeContext c("127.0.0.1", d.port(), quick());
  std::multiset<int> kinds;
  for (std::size_t i = 0; i < 4; ++i) {
    auto conn = d.connection(i);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->hello().protocol_version(), 1u);
    kinds.insert(conn->hello().context_kind());
  }
  EXPECT_EQ(kinds, (std::multiset<int>{futu::wire::QUOTE, futu::wire::SEC_TRADE,
                                       futu::wire::FUTURE_TRADE, futu::wire::CRYPTO_TRADE}));
  EXPECT_EQ(s.trade_kind(), futu::TradeKind::SECURITIES);
  EXPECT_EQ(f.trade_kind(), futu::TradeKind::FUTURES);
  EXPECT_EQ(c.trade_kind(), futu::TradeKind::CRYPTO);
}

TEST(ClientConnect, UnresolvableHostFailsWithoutThrowing) {
  futu::ClientSettings s = quick();
  s.connect_timeout = 3s;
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
    if (op.name == "unlock_trade") {
      EXPECT_EQ(ret, -1);
      EXPECT_EQ(msg, "unlock failed: wrong password");
    } else {
      EXPECT_EQ(ret, futu::RET_OK) << msg;
    }
  }
  EXPECT_TRUE(t.unlock_trade("good").ok());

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
  a.page_req_key = p1.page_req_key;
  auto p2 = q.request_history_kline(a);
  ASSERT_TRUE(p2.ok());
  EXPECT_FALSE(p2.page_req_key);

  // What left the client is what was asked.
  auto conn = d.connection(0);
  auto reqs = conn->received();
  const auto& h = reqs.back().request_history_kline();
  EXPECT_EQ(h.code(), "HK.00001");
  EXPECT_EQ(h.start(), "2024-01-02");
  EXPECT_EQ(h.ktype(), "K_1M");
  EXPECT_EQ(h.max_count(), 7);
  EXPECT_EQ(h.page_req_key(), "page-2");
}

TEST(ClientRequests, EachPlacementCarriesItsOwnClientKey) {
  FakeDaemon d(answer_all);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  futu::OpenFutureTradeContext f("127.0.0.1", d.port(), quick());
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  a.qty = 100;
  a.price = 320.5;
  a.trd_side = futu::TrdSide::SELL;
  a.trd_env = futu::TrdEnv::SIMULATE;
  for (int i = 0; i < 5; ++i) {
    auto r = t.place_order(a);
    ASSERT_TRUE(r.ok()) << r.msg;
    EXPECT_EQ(r.data.first("code").as_text(), "HK.00700");
    ASSERT_TRUE(f.place_order(a).ok());
  }
  std::set<std::string> keys;
  for (std::size_t c = 0; c < 2; ++c) {
    for (const auto& r : d.connection(c)->received()) {
      ASSERT_TRUE(r.has_place_order());
      EXPECT_EQ(r.place_order().trd_side(), "SELL");
      EXPECT_EQ(r.place_order().trd_env(), "SIMULATE");
      EXPECT_DOUBLE_EQ(r.place_order().price(), 320.5);
      EXPECT_FALSE(r.place_order().client_key().empty());
      keys.insert(r.place_order().client_key());
    }
  }
  EXPECT_EQ(keys.size(), 10u);
}

TEST(ClientRequests, AnswerTablesAreValidatedAgainstTheirColumns) {
  // The daemon answers an account table without "power" and a position table whose "qty" holds
  // text.
  FakeDaemon d([](FakeConn& c, const Request& r) {
    if (r.has_accinfo_query()) {
      auto t = table_of(futu::kAccInfoColumns);
      std::vector<std::string> cols;
      for (const auto& name : t.column_names())
        if (name != "power") cols.push_back(name);
      c.answer(futu::wire::make_response(r.serial(), t.select(cols)));
    } else {
      futu::ResultTable t({"code", "stock_name", "position_side", "qty", "can_sell_qty",
                           "cost_price", "nominal_price", "market_val", "pl_val", "trd_env"});
      t.add_row({"HK.00700", "T", "LONG", "many", 1.0, 1.0, 1.0, 1.0, 1.0, "REAL"});
      c.answer(futu::wire::make_response(r.serial(), t));
    }
  });
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  auto acc = t.accinfo_query(futu::TrdEnv::REAL);
  EXPECT_EQ(acc.ret, futu::RET_ERROR);
  EXPECT_THAT(acc.msg, HasSubstr("'power'"));
  auto pos = t.position_list_query(futu::TrdEnv::REAL);
  EXPECT_EQ(pos.ret, futu::RET_ERROR);
  EXPECT_THAT(pos.msg, HasSubstr("'qty'"));
  // The connection survives a bad table.
  EXPECT_TRUE(t.is_connected());
}

TEST(ClientRequests, AnswersAreMatchedBySerialNotByOrder) {
  // The daemon holds the first request and answers it after the second.
  std::mutex mu;
  std::vector<Request> held;
  FakeDaemon d([&](FakeConn& c, const Request& r) {
    std::lock_guard lock(mu);
    held.push_back(r);
    if (held.size() < 2) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      c.answer(futu::wire::make_response(
          it->serial(), table_of(futu::kKlineColumns, it->get_cur_kline().code())));
    held.clear();
  });
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto first = std::async(std::launch::async, [&] {
    return q.get_cur_kline("HK.00001", 1, futu::SubType::K_1M, futu::AuType::QFQ);
  });
  ASSERT_TRUE(d.connection(0)->wait_received(1));
  auto second = q.get_cur_kline("HK.00002", 1, futu::SubType::K_1M, futu::AuType::QFQ);
  auto r1 = first.get();
  ASSERT_TRUE(r1.ok()) << r1.msg;
  ASSERT_TRUE(second.ok()) << second.msg;
  EXPECT_EQ(r1.data.first("code").as_text(), "HK.00001");
  EXPECT_EQ(second.data.first("code").as_text(), "HK.00002");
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
        const std::string code = "HK." + std::to_string(t * 1000 + i);
        auto r = q.get_cur_kline(code, 1, futu::SubType::K_1M, futu::AuType::QFQ);
        if (!r.ok() || r.data.first("code").as_text() != code) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(d.connection(0)->received().size(), std::size_t{kThreads * kEach});
}

// ---- Failures while a request waits ------------------------------------------------------------

TEST(ClientFailures, TimeoutIsAFailurePairAndAPlacementsOutcomeIsUnknown) {
  FakeDaemon d;  // reads requests, answers none
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick(200ms));
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick(200ms));
  for (const auto& op : all_ops()) {
    SCOPED_TRACE(op.name);
    auto [ret, msg] = op.call(q, t);
    EXPECT_EQ(ret, op.name == "place_order" ? futu::RET_TIMEOUT : futu::RET_ERROR);
    EXPECT_THAT(msg, HasSubstr("no answer to " + op.name +
                               " from 127.0.0.1:" + std::to_string(d.port()) + " within 200 ms"));
    EXPECT_THAT(msg, Not(HasSubstr("s3cret")));
  }
  // A late answer to a timed-out request is ignored; the connection still serves.
  EXPECT_TRUE(q.is_connected());
}

TEST(ClientFailures, DaemonClosingMidRequestFailsItAtOnce) {
  FakeDaemon d([](FakeConn& c, const Request&) { c.drop(); });
  // A timeout far beyond the test's run: only the loss can end these calls.
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick(10min));
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  auto r = t.place_order(a);
  const std::string err = captured.text();
  EXPECT_EQ(r.ret, futu::RET_TIMEOUT);
  EXPECT_THAT(r.msg, HasSubstr("lost before the answer to place_order"));
  EXPECT_THAT(r.msg, HasSubstr("the outcome of the order is unknown"));
  EXPECT_FALSE(t.is_connected());
  auto later = t.accinfo_query(futu::TrdEnv::REAL);
  EXPECT_EQ(later.ret, futu::RET_ERROR);
  EXPECT_THAT(later.msg, HasSubstr("not connected to 127.0.0.1:" + std::to_string(d.port())));
  EXPECT_THAT(err, HasSubstr("the daemon closed the connection"));
}

TEST(ClientFailures, BadFramesCloseTheConnectionWithOneClearLine) {
  auto header = [](std::uint32_t n) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(n >> 24);
    h[1] = static_cast<char>(n >> 16);
    h[2] = static_cast<char>(n >> 8);
    h[3] = static_cast<char>(n);
    return h;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  futu::wire::Push bad_kind;
  bad_kind.set_kind(static_cast<futu::wire::PushKind>(77));
  const std::string garbage = "\xff\xff\xff\xff\x0f not a frame";
  const std::vector<Case> cases{
      {"oversized", header(64u << 20), "bad frame from the daemon"},
      {"zero length", header(0), "bad frame from the daemon"},
      {"unparsable", header(static_cast<std::uint32_t>(garbage.size())) + garbage,
       "unreadable frame from the daemon"},
      {"unknown push kind", futu::wire::encode_frame(futu::wire::frame_of(bad_kind)),
       "push of unknown kind 77"},
      {"error frame", futu::wire::encode_frame(futu::wire::make_error_frame(-1, "shutting down")),
       "the daemon reported an error: shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d([&](FakeConn& conn, const Request&) { conn.send_raw(c.bytes); });
    futu::OpenQuoteContext q("127.0.0.1", d.port(), quick(10min));
    test_support::Captured captured(test_support::Stream::STDERR);
    auto r = q.get_capital_distribution("HK.00700");
    q.close();
    const std::string err = captured.text();
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr(c.expected));
    EXPECT_THAT(err, HasSubstr(c.expected));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(ClientFailures, CloseFailsAWaitingRequestPromptly) {
  FakeDaemon d;
  auto t = std::make_shared<futu::OpenSecTradeContext>("127.0.0.1", d.port(), quick(10min));
  auto waiting =
      std::async(std::launch::async, [&] { return t->accinfo_query(futu::TrdEnv::REAL); });
  ASSERT_TRUE(d.connection(0)->wait_received(1));
  t->close();
  auto r = waiting.get();
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("closed"));
  t->close();  // idempotent
  auto after = t->position_list_query(futu::TrdEnv::REAL);
  EXPECT_EQ(after.msg, "position_list_query: the context is closed");
  EXPECT_EQ(t->start(), futu::RET_ERROR);
}

TEST(ClientFailures, KeepalivesFlowWhenIdleOrOnlyReceivingAndASilentDaemonIsLost) {
  {
    // Lost only after 600 ms without an answer to a keepalive: ample even on a loaded machine.
    FakeDaemon d(answer_all, {.keepalive_ms = 200});
    futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
    auto conn = d.connection(0);
    ASSERT_TRUE(conn->wait_received(3));
    for (const auto& r : conn->received()) EXPECT_TRUE(r.has_keepalive());
    EXPECT_TRUE(q.is_connected());
    EXPECT_TRUE(q.get_capital_distribution("HK.00700").ok());
  }
  {
    // A connection that only receives (a busy push stream) still sends keepalives.
    FakeDaemon d(answer_all, {.keepalive_ms = 30});
    futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
    auto conn = d.connection(0);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      while (!stop) {
        conn->push(futu::PushKind::QUOTE, 0, quote_body("busy"));
        std::this_thread::sleep_for(2ms);
      }
    });
    EXPECT_TRUE(conn->wait_received(3));
    stop = true;
    pusher.join();
  }
  {
    // Neither keepalives nor the request are answered: after two intervals without a frame the
    // connection is taken as lost, which fails the waiting request.
    FakeDaemon d({}, {.keepalive_ms = 30, .answer_keepalives = false});
    futu::OpenQuoteContext q("127.0.0.1", d.port(), quick(10min));
    test_support::Captured captured(test_support::Stream::STDERR);
    auto r = q.get_capital_distribution("HK.00700");
    const std::string err = captured.text();
    EXPECT_EQ(r.ret, futu::RET_ERROR);
    EXPECT_THAT(r.msg, HasSubstr("nothing received from the daemon for 60 ms"));
    EXPECT_THAT(err, HasSubstr("nothing received from the daemon for 60 ms"));
  }
}

TEST(ClientFailures, ACallerWaitingLongLeavesTheKeepalivesToTheReaderThread) {
  // The answer comes only once the daemon has seen three keepalives after the request: the
  // caller reading its answer must hand the reading back when a keepalive is due. (Intervals of
  // 200 ms: a loaded machine does not stall the answered keepalives into a loss.)
  std::promise<Request> asked;
  FakeDaemon d(
      [&](FakeConn&, const Request& r) {
        if (r.has_get_capital_distribution()) asked.set_value(r);
      },
      {.keepalive_ms = 200});
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto conn = d.connection(0);
  std::atomic<bool> saw_keepalives{false};
  std::thread answerer([&] {
    const Request r = asked.get_future().get();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto all = conn->received();
      auto it = std::find_if(all.begin(), all.end(),
                             [&](const Request& x) { return x.serial() == r.serial(); });
      if (std::count_if(it, all.end(), [](const Request& x) { return x.has_keepalive(); }) >= 3) {
        saw_keepalives = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    conn->answer(
        futu::wire::make_response(r.serial(), table_of(futu::kCapitalDistributionColumns)));
  });
  auto r = q.get_capital_distribution("HK.00700");
  answerer.join();
  EXPECT_TRUE(saw_keepalives.load());
  EXPECT_TRUE(r.ok()) << r.msg;
  EXPECT_TRUE(q.is_connected());
}

// ---- Pushes -----------------------------------------------------------------------------------

// Records the code of every quote push it parses; optionally throws on some.
class RecordingQuotes : public futu::StockQuoteHandlerBase {
 public:
  std::function<void(const std::string&)> on_code;
  futu::PushResult on_recv_rsp(std::string_view raw) override {
    auto r = StockQuoteHandlerBase::on_recv_rsp(raw);
    std::string code = r.first == futu::RET_OK
                           ? std::get<futu::ResultTable>(r.second).first("code").as_text()
                           : "error: " + std::get<std::string>(r.second);
    {
      std::lock_guard lock(mu_);
      codes_.push_back(code);
    }
    cv_.notify_all();
    if (on_code) on_code(code);
    return r;
  }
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

TEST(ClientPushes, DeliveredInOrderIncludingThoseBeforeStart) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  auto conn = d.connection(0);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("E" + std::to_string(i));
    conn->push(futu::PushKind::QUOTE, 0, quote_body(expected.back()));
  }
  // A request answered after the early pushes proves they reached the client before start().
  ASSERT_TRUE(q.get_capital_distribution("HK.00700").ok());
  EXPECT_EQ(q.start(), futu::RET_OK);
  EXPECT_EQ(q.start(), futu::RET_OK);
  for (int i = 0; i < 2000; ++i) {
    expected.push_back("P" + std::to_string(i));
    conn->push(futu::PushKind::QUOTE, 0, quote_body(expected.back()));
  }
  EXPECT_EQ(h->wait_for(expected.size()), expected);
}

// Requests from several threads while each answer is followed by a numbered push: whoever reads
// the connection (a waiting caller or the reader thread), every answer reaches its caller and the
// pushes reach the handler in the order they were sent.
struct ReadingMode {
  const char* name;
  bool callers_read;
  std::chrono::microseconds spin_wait;
};
class ClientReading : public testing::TestWithParam<ReadingMode> {};

TEST_P(ClientReading, AnswersAndPushesInterleavedKeepTheirOrder) {
  std::atomic<int> pushed{0};
  FakeDaemon d([&](FakeConn& c, const Request& r) {
    answer_all(c, r);
    c.push(futu::PushKind::QUOTE, 0, quote_body("N" + std::to_string(pushed++)));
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
  for (int i = 0; i < kThreads * kEach; ++i) expected.push_back("N" + std::to_string(i));
  EXPECT_EQ(h->wait_for(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientReading,
                         testing::Values(ReadingMode{"CallersReadAndPoll", true, 200us},
                                         ReadingMode{"CallersReadAndSleep", true, 0us},
                                         ReadingMode{"ReaderThreadOnly", false, 50us}),
                         [](const testing::TestParamInfo<ReadingMode>& i) {
                           return std::string(i.param.name);
                         });

// Records the order id of every order push and the deal id of every deal push, in one sequence.
class RecordingTrades {
 public:
  struct Orders : futu::TradeOrderHandlerBase {
    RecordingTrades* owner = nullptr;
    futu::PushResult on_recv_rsp(std::string_view raw) override {
      auto r = TradeOrderHandlerBase::on_recv_rsp(raw);
      owner->add("order " + std::get<futu::ResultTable>(r.second).first("order_id").as_text());
      return r;
    }
  };
  struct Deals : futu::TradeDealHandlerBase {
    RecordingTrades* owner = nullptr;
    futu::PushResult on_recv_rsp(std::string_view raw) override {
      auto r = TradeDealHandlerBase::on_recv_rsp(raw);
      owner->add("deal " + std::get<futu::ResultTable>(r.second).first("deal_id").as_text());
      return r;
    }
  };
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
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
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
  s.max_queued_pushes = 10;
  futu::OpenQuoteContext q("127.0.0.1", d.port(), s);
  auto h = std::make_shared<RecordingQuotes>();
  std::atomic<int> slow{0};
  h->on_code = [&](const std::string&) {
    if (slow.load()) std::this_thread::sleep_for(1ms);
  };
  q.set_handler(h);
  auto conn = d.connection(0);
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    if (i < 10) expected.push_back("B" + std::to_string(i));
    conn->push(futu::PushKind::QUOTE, 0, quote_body("B" + std::to_string(i)));
  }
  ASSERT_TRUE(q.get_capital_distribution("HK.00700").ok());  // all 25 have arrived
  test_support::Captured captured(test_support::Stream::STDERR);
  q.start();
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("15 pushes from 127.0.0.1:" + std::to_string(d.port()) +
                             " arrived before start() beyond the queue limit and were dropped"));
  // After start a slow handler makes the reader wait: nothing is dropped.
  slow = 1;
  for (int i = 0; i < 200; ++i) {
    expected.push_back("A" + std::to_string(i));
    conn->push(futu::PushKind::QUOTE, 0, quote_body(expected.back()));
  }
  EXPECT_EQ(h->wait_for(expected.size()), expected);
}

TEST(ClientPushes, NumberedTradePushesAreHandedOnOnceInOrder) {
  // The daemon's account had pushed up to 3 before this connection.
  FakeDaemon d(answer_all, {.last_trade_seq = 3});
  RecordingTrades rec;  // outlives the context whose handlers write into it
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  EXPECT_EQ(t.last_trade_push_seq(), 3u);
  t.set_handler(rec.orders);
  t.set_handler(rec.deals);
  ASSERT_EQ(t.start(), futu::RET_OK);
  auto conn = d.connection(0);
  auto order = [&](std::uint64_t seq, const std::string& id) {
    conn->push(futu::PushKind::ORDER, seq,
               futu::encode_push(futu::PushKind::ORDER, table_of(futu::kOrderColumns, id)));
  };
  auto deal = [&](std::uint64_t seq, const std::string& id) {
    conn->push(futu::PushKind::DEAL, seq,
               futu::encode_push(futu::PushKind::DEAL, table_of(futu::kDealColumns, id)));
  };
  order(2, "old");  // before the connection: already seen
  order(4, "a");
  deal(5, "b");
  order(5, "dup");  // a replay of 5
  order(4, "dup");  // a replay of 4
  deal(6, "c");
  order(7, "d");
  EXPECT_EQ(rec.wait_for(4), (std::vector<std::string>{"order a", "deal b", "deal c", "order d"}));
  EXPECT_EQ(t.last_trade_push_seq(), 7u);
}

TEST(ClientPushes, PushesOfAKindWithoutHandlerAreSkipped) {
  FakeDaemon d(answer_all);
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  t.set_handler(h);
  ASSERT_EQ(t.start(), futu::RET_OK);
  auto conn = d.connection(0);
  conn->push(futu::PushKind::ORDER, 1,
             futu::encode_push(futu::PushKind::ORDER, table_of(futu::kOrderColumns)));
  conn->push(futu::PushKind::QUOTE, 0, quote_body("after"));
  EXPECT_EQ(h->wait_for(1), std::vector<std::string>{"after"});
}

TEST(ClientPushes, AnUnreadablePushBodyReachesTheHandlerAsAFailure) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  q.start();
  auto conn = d.connection(0);
  conn->push(futu::PushKind::QUOTE, 0, "\xff\xfe not a table");
  conn->push(futu::PushKind::QUOTE, 0, quote_body("fine"));
  auto codes = h->wait_for(2);
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_THAT(codes[0], HasSubstr("error: quote push"));
  EXPECT_EQ(codes[1], "fine");
  EXPECT_TRUE(q.is_connected());
}

TEST(ClientPushes, HandlerExceptionIsReportedAndDispatchGoesOn) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), quick());
  auto h = std::make_shared<RecordingQuotes>();
  h->on_code = [](const std::string& code) {
    if (code == "T1" || code == "T3") throw std::runtime_error("cannot take " + code);
  };
  q.set_handler(h);
  test_support::Captured captured(test_support::Stream::STDERR);
  q.start();
  auto conn = d.connection(0);
  for (int i = 0; i < 5; ++i)
    conn->push(futu::PushKind::QUOTE, 0, quote_body("T" + std::to_string(i)));
  auto codes = h->wait_for(5);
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
    if (q->get_capital_distribution("HK.00700").ok()) ++answered;
    if (++seen == 20) all_seen.set_value();
  };
  q->set_handler(h);
  q->start();
  auto conn = d.connection(0);
  for (int i = 0; i < 20; ++i) conn->push(futu::PushKind::QUOTE, 0, quote_body("R"));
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
      q->close();
      closed.set_value();
    }
  };
  q->set_handler(h);
  q->start();
  d.connection(0)->push(futu::PushKind::QUOTE, 0, quote_body("close"));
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
  auto done = dropped->get_future();
  h->on_code = [holder, dropped](const std::string&) {
    holder->reset();  // the context is destroyed on its own dispatch thread
    dropped->set_value();
  };
  q->set_handler(h);
  q->start();
  q.reset();
  d.connection(0)->push(futu::PushKind::QUOTE, 0, quote_body("bye"));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST(ClientPushes, DestroyWithoutCloseWhilePushesFlow) {
  FakeDaemon d(answer_all);
  for (int round = 0; round < 5; ++round) {
    auto q = std::make_unique<futu::OpenQuoteContext>("127.0.0.1", d.port(), quick());
    auto h = std::make_shared<RecordingQuotes>();
    q->set_handler(h);
    q->start();
    auto conn = d.connection(static_cast<std::size_t>(round));
    ASSERT_TRUE(conn);
    std::thread pusher([&] {
      for (int i = 0; i < 300; ++i) conn->push(futu::PushKind::QUOTE, 0, quote_body("D"));
    });
    h->wait_for(10);
    q.reset();
    pusher.join();
  }
}

// ---- Reconnection ------------------------------------------------------------------------------

futu::ClientSettings reconnecting() {
  futu::ClientSettings s = quick();
  s.reconnect = true;
  s.reconnect_backoff_min = 10ms;
  s.reconnect_backoff_max = 50ms;
  return s;
}

template <class Ctx>
bool wait_connected(Ctx& c) {
  for (int i = 0; i < 3000 && !c.is_connected(); ++i) std::this_thread::sleep_for(10ms);
  return c.is_connected();
}

TEST(ClientReconnect, SubscriptionsAreRestoredOnTheNewConnection) {
  FakeDaemon d(answer_all);
  futu::OpenQuoteContext q("127.0.0.1", d.port(), reconnecting());
  auto h = std::make_shared<RecordingQuotes>();
  q.set_handler(h);
  q.start();
  ASSERT_TRUE(q.subscribe({"HK.00700", "HK.00005"}, {futu::SubType::QUOTE}, {}).ok());
  test_support::Captured captured(test_support::Stream::STDERR);
  d.connection(0)->drop();
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_received(1));
  ASSERT_TRUE(wait_connected(q));
  const auto first_request = second->received().front();
  ASSERT_TRUE(first_request.has_subscribe());
  EXPECT_THAT(first_request.subscribe().codes(), testing::ElementsAre("HK.00700", "HK.00005"));
  auto r = q.get_capital_distribution("HK.00700");
  EXPECT_TRUE(r.ok()) << r.msg;
  // Pushes on the new connection reach the same handler.
  second->push(futu::PushKind::QUOTE, 0, quote_body("again"));
  EXPECT_EQ(h->wait_for(1), std::vector<std::string>{"again"});
  const std::string err = captured.text();
  const std::string where = "127.0.0.1:" + std::to_string(d.port());
  EXPECT_THAT(err, HasSubstr("futu client: connection to " + where +
                             " lost: the daemon closed the connection; reconnecting\n"));
  EXPECT_THAT(err,
              HasSubstr("futu client: reconnected to " + where + "; 1 subscription restored\n"));
  // The reconnection resumes in its handshake: snapshots come with the restored subscriptions.
  EXPECT_TRUE(second->hello().resume());
}

TEST(ClientReconnect, TradePushesResumeAfterTheLastOneReceived) {
  FakeDaemon d(answer_all, {.last_trade_seq = 3});
  RecordingTrades rec;
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), reconnecting());
  t.set_handler(rec.orders);
  t.start();
  auto order = [](FakeConn& c, std::uint64_t seq, const std::string& id) {
    c.push(futu::PushKind::ORDER, seq,
           futu::encode_push(futu::PushKind::ORDER, table_of(futu::kOrderColumns, id)));
  };
  auto first = d.connection(0);
  order(*first, 4, "a");
  ASSERT_EQ(rec.wait_for(1), std::vector<std::string>{"order a"});
  test_support::Captured captured(test_support::Stream::STDERR);
  first->drop();
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  // Resumption is in the handshake, after the highest number received; no request for it.
  EXPECT_TRUE(second->hello().resume());
  EXPECT_EQ(second->hello().resume_after_seq(), 4u);
  // The daemon replays from after 4; a push sent twice is handed on once.
  order(*second, 4, "replayed");
  order(*second, 5, "b");
  EXPECT_EQ(rec.wait_for(2), (std::vector<std::string>{"order a", "order b"}));
  ASSERT_TRUE(wait_connected(t));
  EXPECT_TRUE(t.accinfo_query(futu::TrdEnv::REAL).ok());
  for (const auto& r : second->received()) EXPECT_FALSE(r.has_resume_trade_pushes());
  EXPECT_EQ(t.last_trade_push_seq(), 5u);
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("futu client: reconnected to 127.0.0.1:" + std::to_string(d.port()) +
                             "; trade pushes resumed after #4\n"));
}

TEST(ClientReconnect, AGapInTheResumptionIsReportedAndNumberingFollowsTheDaemon) {
  // The daemon lost its journal (numbering behind the client's): the client says so and counts
  // on from where the daemon's replay starts, so later pushes are not taken for replays.
  FakeDaemon d(answer_all, {.last_trade_seq = 120,
                            .resume_notice = "trade pushes 121..150 are no longer in the daemon's "
                                             "journal\n(the oldest kept is 151)",
                            .replay_after_seq = 2});
  RecordingTrades rec;
  futu::OpenFutureTradeContext t("127.0.0.1", d.port(), reconnecting());
  t.set_handler(rec.orders);
  t.start();
  test_support::Captured captured(test_support::Stream::STDERR);
  d.connection(0)->drop();
  auto second = d.connection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hello().resume_after_seq(), 120u);
  ASSERT_TRUE(wait_connected(t));
  second->push(futu::PushKind::ORDER, 3,
               futu::encode_push(futu::PushKind::ORDER, table_of(futu::kOrderColumns, "live")));
  EXPECT_EQ(rec.wait_for(1), std::vector<std::string>{"order live"});
  EXPECT_EQ(t.last_trade_push_seq(), 3u);
  const std::string err = captured.text();
  // One line (a line break in the notice does not split it), naming the lost numbers.
  EXPECT_THAT(err,
              HasSubstr("futu client: trade pushes from 127.0.0.1:" + std::to_string(d.port()) +
                        " are lost: trade pushes 121..150 are no longer in the daemon's "
                        "journal (the oldest kept is 151)\n"));
  EXPECT_THAT(err, HasSubstr("trade pushes resumed after #2"));
}

TEST(ClientReconnect, APlacementWhoseAnswerWasLostIsSentAgainWithItsKey) {
  // The first connection drops every placement unanswered; the next one answers it.
  std::mutex mu;
  std::vector<std::string> keys;
  FakeDaemon d([&](FakeConn& c, const Request& r) {
    if (!r.has_place_order()) return answer_all(c, r);
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      keys.push_back(r.place_order().client_key());
      n = keys.size();
    }
    if (n == 1)
      c.drop();
    else
      answer_all(c, r);
  });
  futu::ClientSettings s = reconnecting();
  s.request_timeout = 20s;
  futu::OpenSecTradeContext t("127.0.0.1", d.port(), s);
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  auto r = t.place_order(a);
  const std::string err = captured.text();
  ASSERT_TRUE(r.ok()) << r.msg;
  std::lock_guard lock(mu);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_FALSE(keys[0].empty());
  EXPECT_THAT(err, HasSubstr("1 placement sent again with the same client key"));
}

TEST(ClientReconnect, APlacementStillUnansweredAtItsTimeoutHasAnUnknownOutcome) {
  // The connection is lost after the placement left and never comes back in time; other
  // requests in flight fail at once.
  auto d = std::make_unique<FakeDaemon>([](FakeConn& c, const Request& r) {
    if (r.has_place_order()) c.drop();
  });
  futu::ClientSettings s = reconnecting();
  s.request_timeout = 300ms;
  s.reconnect_backoff_min = 10min;
  s.reconnect_backoff_max = 10min;
  futu::OpenSecTradeContext t("127.0.0.1", d->port(), s);
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::PlaceOrderArgs a;
  a.code = "HK.00700";
  auto r = t.place_order(a);
  (void)captured.text();
  EXPECT_EQ(r.ret, futu::RET_TIMEOUT);
  EXPECT_THAT(r.msg, HasSubstr("no answer to place_order"));
  EXPECT_THAT(r.msg, HasSubstr("the outcome of the order is unknown"));
  t.close();
}

TEST(ClientReconnect, CloseWhileReconnectingIsPrompt) {
  auto d = std::make_unique<FakeDaemon>(answer_all);
  futu::ClientSettings s = reconnecting();
  s.reconnect_backoff_min = 5ms;
  s.reconnect_backoff_max = 5ms;
  futu::OpenQuoteContext q("127.0.0.1", d->port(), s);
  ASSERT_TRUE(q.is_connected());
  test_support::Captured captured(test_support::Stream::STDERR);
  d.reset();  // gone: every attempt is refused
  for (int i = 0; i < 3000 && q.is_connected(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // a few refused attempts
  auto r = q.get_capital_distribution("HK.00700");
  EXPECT_EQ(r.ret, futu::RET_ERROR);
  EXPECT_THAT(r.msg, HasSubstr("not connected to 127.0.0.1:"));
  q.close();
  (void)captured.text();
  EXPECT_EQ(q.get_capital_distribution("HK.00700").msg,
            "get_capital_distribution: the context is closed");
}

}  // namespace
