// The daemon through the TCP client layer: every answer and push must pass the client's column
// and kind checks, and pushes must reach the registered handlers.
#include "futu/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "futu/futu.hpp"
#include "opend_sim/daemon.hpp"
#include "sim_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sim_test::num;
using sim_test::text;

// Collects what a handler's base parsed.
template <class Base>
class Collector : public Base {
 public:
  // Keeps each parsed result, failures included, so a test can assert on pushes that did not pass
  // the checks. Parsing is done before the lock is taken, and the result is returned unchanged, so
  // the caller sees what Base alone would have given.
  futu::PushResult on_recv_rsp(std::string_view raw) override {
    auto r = Base::on_recv_rsp(raw);
    {
      std::lock_guard lock(mu_);
      results_.push_back(r);
    }
    // The lock's scope has ended, so a woken waiter does not block at once on mu_.
    cv_.notify_all();
    return r;
  }
  // Waits until `pred` holds for the collected results (or the deadline passes).
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must not call results() or wait() on this collector.
    // It is tried before sleeping, so pushes that came earlier count, and a timeout returns its
    // last value.
    return cv_.wait_for(lock, timeout, [&] { return pred(results_); });
  }
  // Returns a copy, so a test can loop over it while further pushes are still being appended.
  std::vector<futu::PushResult> results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<futu::PushResult> results_;
};

// One daemon per test: googletest builds a new fixture each time, so an unlock, a position or a
// subscription from one test is not there in the next.
class SimClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = opend_sim::default_config();
    // A short interval brings market steps quickly, well inside the ten-second deadline of
    // Collector::wait.
    cfg.push_interval_ms = 10;
    daemon_ = std::make_unique<opend_sim::Daemon>(cfg);
    daemon_->start();
  }
  void TearDown() override { daemon_->stop(); }

  std::unique_ptr<opend_sim::Daemon> daemon_;
};

TEST_F(SimClientTest, QuotesBooksKlinesAndHistoryPassTheClientsChecks) {
  futu::OpenQuoteContext q("127.0.0.1", daemon_->port());
  ASSERT_TRUE(q.is_connected()) << q.last_error();
  auto quotes = std::make_shared<Collector<futu::StockQuoteHandlerBase>>();
  auto books = std::make_shared<Collector<futu::OrderBookHandlerBase>>();
  // Handlers are set before start() and subscribe(), so the first pushes already find them in
  // place.
  q.set_handler(quotes);
  q.set_handler(books);
  q.start();
  auto sub =
      q.subscribe({"HK.00700", "HK.HSImain"},
                  {futu::SubType::K_1M, futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, {});
  ASSERT_TRUE(sub.ok()) << sub.msg;
  // Two codes give two quotes as first pushes, so four can only be reached with pushes from market
  // steps as well.
  ASSERT_TRUE(quotes.get()->wait([](const auto& rs) { return rs.size() >= 4; }));
  for (const auto& [ret, content] : quotes->results()) {
    // On success the content holds a parsed value and not a string. The std::get is evaluated only
    // when the assertion fails, so it does not throw on good pushes.
    ASSERT_EQ(ret, futu::RET_OK) << std::get<std::string>(content);
  }
  ASSERT_TRUE(books->wait([](const auto& rs) { return rs.size() >= 2; }));
  for (const auto& [ret, content] : books->results()) {
    ASSERT_EQ(ret, futu::RET_OK) << std::get<std::string>(content);
    EXPECT_EQ(std::get<futu::OrderBookPush>(content).Ask.size(), 10u);
  }

  // A refused subscription is an ordinary answer: the connection stays usable for the queries
  // below.
  auto bad = q.subscribe({"HK.NOPE"}, {futu::SubType::QUOTE}, {});
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.msg.find("HK.NOPE"), std::string::npos);

  auto k = q.get_cur_kline("HK.00700", 3, futu::SubType::K_1M, futu::AuType::QFQ);
  ASSERT_TRUE(k.ok()) << k.msg;
  EXPECT_EQ(k.data.rows(), 3u);
  auto cap = q.get_capital_distribution("HK.HSImain");
  ASSERT_TRUE(cap.ok()) << cap.msg;

  futu::HistoryKlineArgs h;
  h.code = "HK.00700";
  h.start = "2025-06-02";
  h.end = "2025-06-06";
  h.ktype = futu::KLType::K_1M;
  h.max_count = 1000;
  // Five trading days, Monday to Friday, of 330 one-minute bars (150 before lunch, 180 after) make
  // 1650 rows. With max_count 1000 they come as pages of 1000 and 650.
  std::size_t rows = 0, pages = 0;
  for (;;) {
    auto page = q.request_history_kline(h);
    ASSERT_TRUE(page.ok()) << page.msg;
    rows += page.data.rows();
    ++pages;
    // A page without a key is the last one; otherwise its key goes into the next request, whose
    // other arguments stay the same.
    if (!page.page_req_key) break;
    h.page_req_key = page.page_req_key;
  }
  EXPECT_EQ(pages, 2u);
  EXPECT_EQ(rows, 5u * 330);
  h.page_req_key = "forged";
  EXPECT_FALSE(q.request_history_kline(h).ok());
  q.close();
}

TEST_F(SimClientTest, OrdersAccountsAndTradePushesThroughTheClient) {
  futu::OpenSecTradeContext t("127.0.0.1", daemon_->port());
  futu::OpenSecTradeContext other("127.0.0.1", daemon_->port());
  ASSERT_TRUE(t.is_connected()) << t.last_error();
  auto orders = std::make_shared<Collector<futu::TradeOrderHandlerBase>>();
  auto deals = std::make_shared<Collector<futu::TradeDealHandlerBase>>();
  auto other_orders = std::make_shared<Collector<futu::TradeOrderHandlerBase>>();
  t.set_handler(orders);
  t.set_handler(deals);
  other.set_handler(other_orders);
  t.start();
  other.start();

  EXPECT_FALSE(t.unlock_trade("wrong").ok());
  ASSERT_TRUE(t.unlock_trade("123456").ok());

  // Meanwhile the embedding thread uses the engine directly.
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done) {
      (void)daemon_->broker().quote("HK.00700");
      (void)daemon_->broker().accinfo_query(futu::TradeKind::FUTURES, futu::TrdEnv::SIMULATE);
      std::this_thread::sleep_for(1ms);
    }
  });

  // The arguments start with price, then quantity. The 0.01 of a MARKET order is no limit: the
  // order fills at the book's prices.
  futu::PlaceOrderArgs buy{
      0.01, 200, "HK.00700", futu::TrdSide::BUY, futu::OrderType::MARKET, futu::TrdEnv::REAL};
  auto r = t.place_order(buy);
  ASSERT_TRUE(r.ok()) << r.msg;
  const std::string id = text(r.data, "order_id");
  // Looks through all pushes so far for this order's final state. RET_OK is tested first because a
  // failed push holds no table and std::get would throw.
  auto filled = [&](const std::vector<futu::PushResult>& rs) {
    for (const auto& [ret, c] : rs)
      if (ret == futu::RET_OK && text(std::get<futu::ResultTable>(c), "order_id") == id &&
          text(std::get<futu::ResultTable>(c), "order_status") == "FILLED_ALL")
        return true;
    return false;
  };
  EXPECT_TRUE(orders->wait(filled));
  // This connection placed nothing, so its push shows that order updates are not confined to the
  // connection that ordered.
  EXPECT_TRUE(other_orders->wait(filled));
  EXPECT_TRUE(deals->wait([](const auto& rs) { return !rs.empty(); }));
  for (const auto& [ret, c] : deals->results()) {
    ASSERT_EQ(ret, futu::RET_OK) << std::get<std::string>(c);
  }

  // The fill was awaited above, so the order is finished by now and the refusal has to name its
  // state.
  auto cancel = t.modify_order(futu::ModifyOrderOp::CANCEL, id, 0, 0, futu::TrdEnv::REAL);
  EXPECT_FALSE(cancel.ok());
  EXPECT_NE(cancel.msg.find("FILLED_ALL"), std::string::npos) << cancel.msg;

  // 150 shares are not a whole number of lots of 100, so the daemon refuses and the client passes
  // its message on.
  auto lot = t.place_order(
      {350, 150, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE});
  EXPECT_FALSE(lot.ok());
  EXPECT_NE(lot.msg.find("lot size"), std::string::npos) << lot.msg;

  auto sim = t.accinfo_query(futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(sim.ok()) << sim.msg;
  EXPECT_EQ(text(sim.data, "max_power_short"), "N/A");
  auto real = t.accinfo_query(futu::TrdEnv::REAL);
  ASSERT_TRUE(real.ok()) << real.msg;
  // The broker's funds carry no net cash power: the client fills it as text.
  EXPECT_TRUE(sim_test::has_columns(real.data, futu::kAccInfoColumns));
  EXPECT_DOUBLE_EQ(num(real.data, "available_funds"), num(real.data, "power"));
  auto pos = t.position_list_query(futu::TrdEnv::REAL);
  ASSERT_TRUE(pos.ok()) << pos.msg;
  // Only the 200 shares bought for real may show; the refused paper order must leave nothing here.
  ASSERT_EQ(pos.data.rows(), 1u);
  EXPECT_DOUBLE_EQ(num(pos.data, "qty"), 200);

  // Must come before the join, since the loop ends only when it sees this flag.
  done = true;
  poker.join();
  t.close();
  other.close();
}

TEST_F(SimClientTest, FuturesAndCryptoAccounts) {
  futu::OpenFutureTradeContext f("127.0.0.1", daemon_->port());
  futu::OpenCryptoTradeContext c("127.0.0.1", daemon_->port());
  ASSERT_TRUE(f.is_connected() && c.is_connected());
  // The main-contract code serves for quotes; an order has to name the exact contract, as the next
  // one does.
  auto main_code = f.place_order({25000, 1, "HK.HSImain", futu::TrdSide::BUY,
                                  futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE});
  EXPECT_FALSE(main_code.ok());
  auto exact = f.place_order(
      {0.01, 1, "HK.HSI2601", futu::TrdSide::BUY, futu::OrderType::MARKET, futu::TrdEnv::SIMULATE});
  ASSERT_TRUE(exact.ok()) << exact.msg;
  auto pos = f.position_list_query(futu::TrdEnv::SIMULATE);
  ASSERT_TRUE(pos.ok());
  ASSERT_EQ(pos.data.rows(), 1u);
  EXPECT_EQ(text(pos.data, "code"), "HK.HSI2601");

  // Crypto has no paper environment, so this is refused whatever the quantity; the REAL order
  // below needs the unlock first.
  EXPECT_FALSE(c.place_order({0.01, 0.001, "CC.BTCUSD", futu::TrdSide::BUY, futu::OrderType::MARKET,
                              futu::TrdEnv::SIMULATE})
                   .ok());
  ASSERT_TRUE(c.unlock_trade("123456").ok());
  auto btc = c.place_order({0.01, 0.00042, "CC.BTCUSD", futu::TrdSide::BUY, futu::OrderType::MARKET,
                            futu::TrdEnv::REAL});
  ASSERT_TRUE(btc.ok()) << btc.msg;
  auto cpos = c.position_list_query(futu::TrdEnv::REAL);
  ASSERT_TRUE(cpos.ok()) << cpos.msg;
  ASSERT_EQ(cpos.data.rows(), 1u);
  EXPECT_NEAR(num(cpos.data, "qty"), 0.00042, 1e-12);
  f.close();
  c.close();
}

}  // namespace
