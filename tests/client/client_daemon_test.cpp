// The TCP client against the simulated daemon embedded in the test, both speaking the broker's
// OpenD protocol: every operation's round trip, pushes from subscriptions and from trading,
// concurrent callers, the daemon stopping, reconnection, and a placement whose answer is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "futu/opend/fast_readers.hpp"
#include "opend_sim/daemon.hpp"
#include "support/captured_output.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Runs real client contexts against a daemon in the same process, so requests, answers and pushes
// cross a loopback socket. The fixture starts a daemon for each test; handlers built on Collecting
// parse each push and write it as a line into a Collector, on which the test thread waits. The
// tests then compare what requests return with what the handlers were given, also after the daemon
// is stopped, replaced or made to cut connections. settings() gives limits long enough that a slow
// machine does not fail a test, since the waits end as soon as their condition holds.
futu::ClientSettings settings() {
  futu::ClientSettings s;
  s.request_timeout = 30s;
  s.connect_timeout = 10s;
  return s;
}

// The configuration stays a member after the daemon has started because tests read the unlock
// password from it and the restart test starts a second daemon from it, with the port filled in.
class ClientDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten milliseconds between pushes keeps the waits for a first or a further push short.
    cfg_.push_interval_ms = 10;
    daemon_ = std::make_unique<opend_sim::Daemon>(cfg_);
    daemon_->start();
    // The port is taken from the running daemon and not from the configuration, so it is known
    // only after start(). An ASSERT in SetUp keeps the test body from running without one.
    ASSERT_GT(daemon_->port(), 0);
  }
  int port() const { return daemon_->port(); }

  opend_sim::Config cfg_ = opend_sim::default_config();
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

// Collects what a handler base parsed, as text lines, for waiting on.
class Collector {
 public:
  // Runs on the context's thread that hands pushes on, while the test thread waits; the mutex
  // guards the lines and notify_all wakes the waits so that they test their condition again.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits (generously) for a line satisfying `pred`; returns it or empty.
  template <class Pred>
  std::string wait_for(Pred pred) {
    std::unique_lock lock(mu_);
    std::string found;
    // The predicate scans from the first line, so a push that came before the call also counts and
    // no wake-up can be missed. The line is copied while the lock is held; after 30 s without a
    // match the empty string is returned, which callers test for.
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& l : lines_)
        if (pred(l)) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits (generously) until more than n lines are in.
  std::size_t wait_more_than(std::size_t n) {
    std::unique_lock lock(mu_);
    // The count is returned whether or not the wait succeeded, so the caller has to compare it
    // with n to tell a new line from a timeout.
    cv_.wait_for(lock, 30s, [&] { return lines_.size() > n; });
    return lines_.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

template <class Base>
class Collecting : public Base {
 public:
  explicit Collecting(Collector& c, std::string column) : c_(c), column_(std::move(column)) {}
  futu::PushResult on_recv_rsp(std::string_view raw) override {
    auto r = Base::on_recv_rsp(raw);
    if (r.first != futu::RET_OK) {
      c_.add("error " + std::get<std::string>(r.second));
    } else if (auto* t = std::get_if<futu::ResultTable>(&r.second)) {
      for (std::size_t i = 0; i < t->rows(); ++i) {
        std::string line = std::string(futu::to_string(this->kind()));
        // A column the table lacks adds nothing to the line instead of failing, so a handler may
        // name no extra column.
        for (const auto& col : {std::string("code"), column_})
          if (t->has_column(col)) line += " " + t->at(i, col).str();
        c_.add(line);
      }
    } else if (auto* b = std::get_if<futu::OrderBookPush>(&r.second)) {
      c_.add("ORDER_BOOK " + b->code + " " + std::to_string(b->Bid.size()));
    }
    return r;
  }

 private:
  Collector& c_;
  std::string column_;
};

bool starts_with(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

TEST_F(ClientDaemonTest, QuoteOperationsRoundTripAndSubscriptionsPush) {
  Collector got;  // outlives the context whose handlers write into it
  futu::OpenQuoteContext q("127.0.0.1", port(), settings());
  ASSERT_TRUE(q.is_connected()) << q.last_error();
  q.set_handler(std::make_shared<Collecting<futu::StockQuoteHandlerBase>>(got, "last_price"));
  q.set_handler(std::make_shared<Collecting<futu::OrderBookHandlerBase>>(got, ""));
  ASSERT_EQ(q.start(), futu::RET_OK);

  // Handlers are set and start() called before subscribing, so the first pushes find them in
  // place.
  auto sub = q.subscribe({"HK.00700"}, {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, {});
  ASSERT_TRUE(sub.ok()) << sub.msg;
  // The space at the end of the prefix makes the match need the whole code and something after it,
  // so a row without a price does not satisfy the wait.
  EXPECT_FALSE(got.wait_for([](auto& l) { return starts_with(l, "QUOTE HK.00700 "); }).empty());
  EXPECT_FALSE(
      got.wait_for([](auto& l) { return starts_with(l, "ORDER_BOOK HK.00700 "); }).empty());

  // The quote and book the subscription allows, and the static data.
  auto quote = q.get_stock_quote({"HK.00700"});
  ASSERT_TRUE(quote.ok()) << quote.msg;
  EXPECT_EQ(quote.data.first("code").as_text(), "HK.00700");
  EXPECT_GT(quote.data.first("last_price").as_double(), 0.0);
  auto book = q.get_order_book("HK.00700", 5);
  ASSERT_TRUE(book.ok()) << book.msg;
  EXPECT_EQ(book.data.code, "HK.00700");
  EXPECT_FALSE(book.data.Bid.empty());
  EXPECT_LE(book.data.Bid.size(), 5u);
  auto info = q.get_stock_basicinfo({"HK.00700", "HK.09988"});
  ASSERT_TRUE(info.ok()) << info.msg;
  ASSERT_EQ(info.data.rows(), 2u);
  EXPECT_GT(info.data.first("lot_size").as_int(), 0);
  EXPECT_FALSE(info.data.first("name").as_text().empty());
  auto state = q.get_global_state();
  ASSERT_TRUE(state.ok()) << state.msg;
  EXPECT_TRUE(state.data.first("qot_logined").as_bool());
  EXPECT_EQ(state.data.first("program_status_type").as_text(), "READY");

  // An unknown code must come back as a failure pair with a message; the requests that follow show
  // the connection still serves.
  auto bad = q.subscribe({"HK.NOPE"}, {futu::SubType::QUOTE}, {});
  EXPECT_NE(bad.ret, futu::RET_OK);
  EXPECT_FALSE(bad.msg.empty());

  // Current bars need their period subscribed, as on the broker's daemon.
  q.set_handler(std::make_shared<Collecting<futu::CurKlineHandlerBase>>(got, "k_type"));
  ASSERT_TRUE(q.subscribe({"HK.00700"}, {futu::SubType::K_1M}, {}).ok());
  auto k = q.get_cur_kline("HK.00700", 5, futu::SubType::K_1M, futu::AuType::QFQ);
  ASSERT_TRUE(k.ok()) << k.msg;
  EXPECT_LE(k.data.rows(), 5u);
  EXPECT_GT(k.data.rows(), 0u);

  auto cap = q.get_capital_distribution("HK.00700");
  ASSERT_TRUE(cap.ok()) << cap.msg;
  EXPECT_EQ(cap.data.rows(), 1u);

  // History pages until the last, each key passed on.
  futu::HistoryKlineArgs a;
  a.code = "HK.00700";
  a.start = "2025-11-03";
  a.end = "2025-11-14";
  a.ktype = futu::KLType::K_60M;
  a.max_count = 7;
  std::size_t rows = 0;
  int pages = 0;
  // Each turn asks for the same page twice, once as a table and once as typed rows, before the key
  // moves on. Both calls therefore have to use the same arguments, and their keys for the next
  // page must agree. The loop ends at the page that carries no key; the limit of 1000 pages stops
  // a daemon that would hand out keys without end.
  while (true) {
    auto page = q.request_history_kline(a);
    ASSERT_TRUE(page.ok()) << page.msg;
    rows += page.data.rows();
    // The same page for a caller that reads the rows itself: typed rows holding the same table.
    auto typed = q.request_history_kline_page(a);
    ASSERT_TRUE(typed.ok()) << typed.msg;
    ASSERT_TRUE(typed.page.has_value());
    // The typed call leaves the table empty and puts the rows into page; history_page_table turns
    // them into a table for the comparison.
    EXPECT_EQ(typed.data.rows(), 0u);
    EXPECT_EQ(typed.page_req_key, page.page_req_key);
    const futu::ResultTable typed_table =
        futu::opend::history_page_table(*typed.page, typed.page->text);
    ASSERT_EQ(typed_table.rows(), page.data.rows());
    ASSERT_EQ(typed_table.column_names(), page.data.column_names());
    // Cells are compared by repr(), which makes the comparison one of text, with the row and
    // column named on a mismatch.
    for (std::size_t r = 0; r < typed_table.rows(); ++r)
      for (std::size_t c = 0; c < typed_table.column_names().size(); ++c)
        ASSERT_EQ(typed_table.at(r, c).repr(), page.data.at(r, c).repr()) << r << ", " << c;
    ++pages;
    if (!page.page_req_key) break;
    a.page_req_key = page.page_req_key;
    ASSERT_LT(pages, 1000);
  }
  // With at most 7 rows asked for at a time, more than one page and more than 7 rows together show
  // that the key really led on to further data.
  EXPECT_GT(pages, 1);
  EXPECT_GT(rows, 7u);

  // K-line pushes of the subscribed period reach the K-line handler.
  EXPECT_FALSE(
      got.wait_for([](auto& l) { return starts_with(l, "CUR_KLINE HK.00700 K_1M"); }).empty());
}

TEST_F(ClientDaemonTest, TradeOperationsRoundTripAndOrderPushesFollow) {
  Collector got;
  futu::OpenSecTradeContext t("127.0.0.1", port(), settings());
  ASSERT_TRUE(t.is_connected()) << t.last_error();
  t.set_handler(std::make_shared<Collecting<futu::TradeOrderHandlerBase>>(got, "order_status"));
  t.set_handler(std::make_shared<Collecting<futu::TradeDealHandlerBase>>(got, "order_id"));
  ASSERT_EQ(t.start(), futu::RET_OK);

  // The refusal must not repeat the password that was tried, since messages end up in logs and on
  // terminals.
  auto wrong = t.unlock_trade("not-the-password");
  EXPECT_NE(wrong.ret, futu::RET_OK);
  EXPECT_THAT(wrong.msg, testing::Not(HasSubstr("not-the-password")));
  ASSERT_TRUE(t.unlock_trade(cfg_.unlock_password).ok());

  futu::PlaceOrderArgs buy{
      0.01, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::MARKET, futu::TrdEnv::SIMULATE};
  auto placed = t.place_order(buy);
  ASSERT_TRUE(placed.ok()) << placed.msg;
  const std::string order_id = placed.data.first("order_id").as_text();
  // The fill is awaited as a push, apart from the answer to place_order: the two travel
  // separately, and the answer alone does not say that the order was filled.
  EXPECT_FALSE(got.wait_for([](auto& l) { return l == "ORDER HK.00700 FILLED_ALL"; }).empty());

  // A limit order far from the market rests and can be cancelled.
  futu::PlaceOrderArgs rest{
      1.0, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE};
  auto resting = t.place_order(rest);
  ASSERT_TRUE(resting.ok()) << resting.msg;
  auto cancel =
      t.modify_order(futu::ModifyOrderOp::CANCEL, resting.data.first("order_id").as_text(), 0, 0,
                     futu::TrdEnv::SIMULATE);
  EXPECT_TRUE(cancel.ok()) << cancel.msg;
  EXPECT_FALSE(got.wait_for([](auto& l) { return l == "ORDER HK.00700 CANCELLED_ALL"; }).empty());

  // A quantity of 150 must be refused with a message, where 100 was accepted above.
  auto lots = t.place_order(
      {300, 150, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE});
  EXPECT_NE(lots.ret, futu::RET_OK);
  EXPECT_FALSE(lots.msg.empty());

  auto acc = t.accinfo_query(futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(acc.ok()) << acc.msg;
  EXPECT_EQ(acc.data.rows(), 1u);
  auto pos = t.position_list_query(futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(pos.ok()) << pos.msg;
  // The position comes from the market order filled above, so this query depends on the wait for
  // FILLED_ALL having succeeded first.
  bool holds = false;
  for (std::size_t i = 0; i < pos.data.rows(); ++i)
    holds = holds || pos.data.at(i, "code").as_text() == "HK.00700";
  EXPECT_TRUE(holds);
  // The day's orders carry the remarks the placements gave them, one per placement.
  auto orders = t.order_list_query(futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(orders.ok()) << orders.msg;
  std::set<std::string> remarks;
  bool listed = false;
  for (std::size_t i = 0; i < orders.data.rows(); ++i) {
    listed = listed || orders.data.at(i, "order_id").as_text() == order_id;
    remarks.insert(orders.data.at(i, "remark").as_text());
  }
  EXPECT_TRUE(listed);
  // A set as large as the number of rows means no two orders share a remark. An empty remark would
  // be one member of the set too, so it is excluded on its own.
  EXPECT_EQ(remarks.size(), orders.data.rows());
  EXPECT_FALSE(remarks.count(""));
  // Real fills: a market order in the real account, listed and pushed.
  futu::PlaceOrderArgs real = buy;
  real.trd_env = futu::TrdEnv::REAL;
  auto live = t.place_order(real);
  ASSERT_TRUE(live.ok()) << live.msg;
  const std::string live_id = live.data.first("order_id").as_text();
  // The deal line is matched with its order id, so a deal of another order cannot satisfy the
  // wait. The deal list is read after it, when the fill is known to have happened.
  EXPECT_FALSE(got.wait_for([&](auto& l) { return l == "DEAL HK.00700 " + live_id; }).empty());
  auto deals = t.deal_list_query(futu::TrdEnv::REAL);
  ASSERT_TRUE(deals.ok()) << deals.msg;
  bool dealt = false;
  for (std::size_t i = 0; i < deals.data.rows(); ++i)
    dealt = dealt || deals.data.at(i, "order_id").as_text() == live_id;
  EXPECT_TRUE(dealt);
}

TEST_F(ClientDaemonTest, EveryTradeKindConnects) {
  futu::OpenFutureTradeContext f("127.0.0.1", port(), settings());
  futu::OpenCryptoTradeContext c("127.0.0.1", port(), settings());
  auto fa = f.accinfo_query(futu::TrdEnv::SIMULATE);
  EXPECT_TRUE(fa.ok()) << fa.msg;
  auto ca = c.accinfo_query(futu::TrdEnv::REAL);
  EXPECT_TRUE(ca.ok()) << ca.msg;
  // The tcp connector opens the same contexts.
  auto conn = futu::tcp_connector(settings());
  auto q = conn->OpenQuoteContext("127.0.0.1", port());
  EXPECT_TRUE(q->get_capital_distribution("HK.00700").ok());
  EXPECT_EQ(conn->OpenCryptoTradeContext("127.0.0.1", port())->trade_kind(),
            futu::TradeKind::CRYPTO);
}

TEST_F(ClientDaemonTest, ConcurrentCallersOnOneContext) {
  futu::OpenSecTradeContext t("127.0.0.1", port(), settings());
  futu::OpenQuoteContext q("127.0.0.1", port(), settings());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Even-numbered threads use the trade context and odd ones the quote context, so three threads
  // share each connection and send 300 requests over it. The index is captured by value because
  // the loop variable changes while the threads run.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 100; ++n) {
        bool ok = (i % 2 == 0) ? t.accinfo_query(futu::TrdEnv::SIMULATE).ok()
                               : q.get_capital_distribution("HK.09988").ok();
        if (!ok) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ClientDaemonTest, DaemonStoppingFailsRequestsAndLaterOnes) {
  futu::OpenSecTradeContext t("127.0.0.1", port(), settings());
  ASSERT_TRUE(t.accinfo_query(futu::TrdEnv::SIMULATE).ok());
  // Captures standard error while the daemon stops, which keeps the client's line about the loss
  // out of the test's output.
  test_support::Captured err(test_support::Stream::STDERR);
  daemon_->stop();
  // Either the loss is seen first or the request meets the closing connection: a failure, fast.
  auto r = t.accinfo_query(futu::TrdEnv::SIMULATE);
  // The request can fail before the context has marked itself disconnected, so the state is
  // awaited before it is checked.
  EXPECT_TRUE(t.wait_disconnected(30s));
  (void)err.text();
  EXPECT_NE(r.ret, futu::RET_OK);
  EXPECT_FALSE(t.is_connected());
  auto later = t.position_list_query(futu::TrdEnv::SIMULATE);
  EXPECT_EQ(later.ret, futu::RET_ERROR);
  EXPECT_THAT(later.msg, HasSubstr("not connected to 127.0.0.1:"));
}

TEST_F(ClientDaemonTest, ReconnectsToARestartedDaemonAndRestoresTheSubscription) {
  Collector got;
  futu::ClientSettings s = settings();
  // Short back-offs make the client try again within 100 ms of a failed attempt, so the new daemon
  // is found soon after it starts.
  s.reconnect_backoff_min = 20ms;
  s.reconnect_backoff_max = 100ms;
  futu::OpenQuoteContext q("127.0.0.1", port(), s);
  q.set_handler(std::make_shared<Collecting<futu::StockQuoteHandlerBase>>(got, "last_price"));
  q.start();
  ASSERT_TRUE(q.subscribe({"HK.00700"}, {futu::SubType::QUOTE}, {}).ok());
  ASSERT_GT(got.wait_more_than(0), 0u);

  // Read before the stop and then written into the configuration: the client keeps trying the
  // address it was opened with, so the second daemon has to listen on the same port.
  const int p = port();
  test_support::Captured err(test_support::Stream::STDERR);
  daemon_->stop();
  ASSERT_TRUE(q.wait_disconnected(30s));
  cfg_.port = p;
  auto again = std::make_unique<opend_sim::Daemon>(cfg_);
  try {
    again->start();
  } catch (const std::exception& e) {
    // Another process may have taken the port between the stop and the restart. That says nothing
    // about the client, so the test is skipped and not failed.
    GTEST_SKIP() << "the port cannot be taken again: " << e.what();
  }
  ASSERT_TRUE(q.wait_connected(30s)) << q.last_error();
  // The new daemon pushes quotes because the client subscribed again by itself.
  const std::size_t before = got.lines().size();
  // The count is taken after the reconnect and must then grow, so quotes left over from the first
  // daemon do not satisfy the check.
  EXPECT_GT(got.wait_more_than(before), before);
  EXPECT_TRUE(q.get_capital_distribution("HK.00700").ok());
  // The context closes before the daemon stops, so the stop is not met as another loss to
  // reconnect from.
  q.close();
  again->stop();
  EXPECT_THAT(err.text(), HasSubstr("reconnected to 127.0.0.1:"));
}

TEST_F(ClientDaemonTest, APlacementWhoseAnswerIsLostIsFoundByItsRemarkAfterTheReconnect) {
  Collector got;
  futu::ClientSettings s = settings();
  s.reconnect_backoff_min = 20ms;
  s.reconnect_backoff_max = 100ms;
  futu::OpenSecTradeContext t("127.0.0.1", port(), s);
  ASSERT_TRUE(t.is_connected()) << t.last_error();
  t.set_handler(std::make_shared<Collecting<futu::TradeOrderHandlerBase>>(got, "order_status"));
  ASSERT_EQ(t.start(), futu::RET_OK);
  ASSERT_TRUE(t.unlock_trade(cfg_.unlock_password).ok());
  // The daemon places the order, then cuts the connection before its answer leaves.
  daemon_->faults().arm(opend_sim::FrameFault::LOST_ANSWER, "Trd_PlaceOrder");
  test_support::Captured captured(test_support::Stream::STDERR);
  futu::PlaceOrderArgs rest{
      1.0, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE};
  // This one call spans the loss, the reconnection and the search for the remark. It still returns
  // the order's id, as if the answer had arrived.
  auto placed = t.place_order(rest);
  EXPECT_TRUE(t.wait_connected(30s)) << t.last_error();
  const std::string err = captured.text();
  ASSERT_TRUE(placed.ok()) << placed.msg << "\n" << err;
  // Shows that the armed fault really cut the answer; without it the placement could succeed in
  // the ordinary way and prove nothing.
  EXPECT_EQ(daemon_->faults().fired(), 1u);
  const std::string id = placed.data.first("order_id").as_text();
  EXPECT_THAT(err, HasSubstr("1 placement found by remark")) << err;
  // Placed once: the day's orders hold it once.
  auto orders = t.order_list_query(futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(orders.ok()) << orders.msg;
  // Counts rows with the id: 0 would mean the answer names an order the daemon does not list, 2
  // that it is listed twice.
  int listed = 0;
  for (std::size_t i = 0; i < orders.data.rows(); ++i)
    listed += orders.data.at(i, "order_id").as_text() == id ? 1 : 0;
  EXPECT_EQ(listed, 1);
  // Its state reached the handler (by its push or the reconciliation), each change once; the
  // cancel's changes follow.
  ASSERT_FALSE(got.wait_for([](auto& l) { return l == "ORDER HK.00700 SUBMITTED"; }).empty());
  ASSERT_TRUE(t.modify_order(futu::ModifyOrderOp::CANCEL, id, 0, 0, futu::TrdEnv::SIMULATE).ok());
  EXPECT_FALSE(got.wait_for([](auto& l) { return l == "ORDER HK.00700 CANCELLED_ALL"; }).empty());
  // Copied after the cancellation was seen. The handler's lines are in delivery order, so a
  // SUBMITTED delivered twice before the cancel would be among them.
  const auto lines = got.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ORDER HK.00700 SUBMITTED"), 1)
      << testing::PrintToString(lines);
}

TEST_F(ClientDaemonTest, TradeChangesWhileTheConnectionIsDownAreDeliveredOnce) {
  Collector got;
  futu::ClientSettings s = settings();
  s.reconnect_backoff_min = 20ms;
  s.reconnect_backoff_max = 100ms;
  futu::OpenSecTradeContext t("127.0.0.1", port(), s);
  t.set_handler(std::make_shared<Collecting<futu::TradeOrderHandlerBase>>(got, "order_status"));
  ASSERT_EQ(t.start(), futu::RET_OK);
  futu::PlaceOrderArgs rest{
      1.0, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE};
  auto placed = t.place_order(rest);
  ASSERT_TRUE(placed.ok()) << placed.msg;
  const std::string id = placed.data.first("order_id").as_text();
  ASSERT_FALSE(got.wait_for([](auto& l) { return l == "ORDER HK.00700 SUBMITTED"; }).empty());
  // No push leaves while the order is cancelled by another client; then the connection is cut.
  test_support::Captured captured(test_support::Stream::STDERR);
  // Stopped before the cancel and allowed again after the connections are cut, so the first
  // connection cannot carry the push. The cancellation can then reach the handler only through
  // what the client reads after it reconnects.
  daemon_->faults().stop_pushes(true);
  {
    // A second context makes the change, so the first one has no answer of its own from which it
    // could learn it. The braces close it before the connections are dropped.
    futu::OpenSecTradeContext other("127.0.0.1", port(), settings());
    ASSERT_TRUE(
        other.modify_order(futu::ModifyOrderOp::CANCEL, id, 0, 0, futu::TrdEnv::SIMULATE).ok());
  }
  daemon_->drop_connections();
  daemon_->faults().stop_pushes(false);
  // The reconnected client reads the order list and delivers the cancellation it missed.
  EXPECT_FALSE(got.wait_for([](auto& l) { return l == "ORDER HK.00700 CANCELLED_ALL"; }).empty());
  ASSERT_TRUE(t.wait_connected(30s)) << t.last_error();
  // A further answered request gives a push that repeats the cancellation time to arrive before
  // the lines are counted.
  ASSERT_TRUE(t.accinfo_query(futu::TrdEnv::SIMULATE).ok());
  const std::string err = captured.text();
  EXPECT_THAT(err, HasSubstr("trade pushes reconciled")) << err;
  const auto lines = got.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ORDER HK.00700 CANCELLED_ALL"), 1)
      << testing::PrintToString(lines);
}

}  // namespace
