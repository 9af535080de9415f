// GoogleMock doubles of the client layer for gateway tests: contexts and a connector that records
// which contexts were opened, with what, and in which order (one shared call log), and hands the
// test the handlers the gateway registered so it can inject pushes from any thread.
#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "futu/futu.hpp"

namespace futu_mocks {

// An ordered log of the calls the gateway made, shared by the doubles of one test.
class CallLog {
 public:
  // The string is taken by value and moved in, so a caller's text is already built when the lock
  // is taken. Calls from several threads are logged in the order in which they got the lock.
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can inspect the log while gateway threads are
  // still adding to it.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Keeps the handlers registered with set_handler, by push kind.
class HandlerSlots {
 public:
  // Appends without replacing an earlier handler of the same kind. The slot shares ownership, so a
  // handler stays usable for pushes as long as the mock context lives.
  void add(const std::shared_ptr<futu::HandlerBase>& h) {
    std::lock_guard lock(mu_);
    all_.push_back(h);
  }
  // The last handler registered for the kind, or nullptr.
  std::shared_ptr<futu::HandlerBase> get(futu::PushKind kind) const {
    std::lock_guard lock(mu_);
    // Searches from the newest end, so a re-registration wins: after handlers A and then B for
    // QUOTE, this returns B while count() says 2.
    for (auto it = all_.rbegin(); it != all_.rend(); ++it)
      if ((*it)->kind() == kind) return *it;
    return nullptr;
  }
  // Counts registrations, not distinct kinds, so registering the same kind twice shows up here.
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<futu::HandlerBase>> all_;
};

// The behaviours set in the constructor are ON_CALL defaults. An EXPECT_CALL with its own action
// replaces the default for that method, and with it the log entry and, for set_handler, the
// storing of the handler.
class MockQuoteContext : public futu::QuoteContext {
 public:
  // Used alone, the mock gets a private log. MockConnector passes its own instead, which puts
  // quote and trade calls into one sequence that a test can compare.
  explicit MockQuoteContext(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {
    using ::testing::_;
    using ::testing::Invoke;
    using ::testing::Return;
    // Logs the kind and keeps the handler, then reports success. The handler is dereferenced for
    // its kind, so it must not be null.
    ON_CALL(*this, set_handler(_))
        .WillByDefault(Invoke([this](std::shared_ptr<futu::HandlerBase> h) {
          log_->add(std::string("quote.set_handler(") + std::string(futu::to_string(h->kind())) +
                    ")");
          handlers.add(h);
          return futu::RET_OK;
        }));
    ON_CALL(*this, start()).WillByDefault(Invoke([this] {
      log_->add("quote.start()");
      return futu::RET_OK;
    }));
    ON_CALL(*this, close()).WillByDefault(Invoke([this] { log_->add("quote.close()"); }));
    // As the interface's default: the table request's answer.
    ON_CALL(*this, request_history_kline_page(_))
        .WillByDefault(Invoke(
            [this](const futu::HistoryKlineArgs& args) { return request_history_kline(args); }));
    // Codes and subtypes are left out of the entry, so the log proves only when the subscription
    // happened. A test that cares about its content needs an EXPECT_CALL on the arguments.
    ON_CALL(*this, subscribe(_, _, _))
        .WillByDefault(
            Invoke([this](const std::vector<std::string>&, const std::vector<futu::SubType>&,
                          const futu::SubscribeOptions&) {
              log_->add("quote.subscribe()");
              return futu::RetMsg{futu::RET_OK, {}};
            }));
  }

  MOCK_METHOD(int, set_handler, (std::shared_ptr<futu::HandlerBase> handler), (override));
  MOCK_METHOD(int, start, (), (override));
  MOCK_METHOD(void, close, (), (override));
  MOCK_METHOD(futu::RetMsg, subscribe,
              (const std::vector<std::string>& code_list,
               const std::vector<futu::SubType>& subtype_list,
               const futu::SubscribeOptions& options),
              (override));
  MOCK_METHOD(futu::RetTable, get_cur_kline,
              (const std::string& code, int num, futu::SubType ktype, futu::AuType autype),
              (override));
  MOCK_METHOD(futu::RetTable, get_capital_distribution, (const std::string& code), (override));
  MOCK_METHOD(futu::HistoryKlineRet, request_history_kline, (const futu::HistoryKlineArgs& args),
              (override));
  // By default this forwards to request_history_kline, so an expectation on that method also sees
  // requests made through the page form. Giving this method its own action cuts that link.
  MOCK_METHOD(futu::HistoryKlineRet, request_history_kline_page,
              (const futu::HistoryKlineArgs& args), (override));
  MOCK_METHOD(futu::RetTable, get_stock_quote, (const std::vector<std::string>& code_list),
              (override));
  MOCK_METHOD(futu::OrderBookRet, get_order_book, (const std::string& code, int num), (override));
  MOCK_METHOD(futu::RetTable, get_stock_basicinfo, (const std::vector<std::string>& code_list),
              (override));
  MOCK_METHOD(futu::RetTable, get_global_state, (), (override));

  // Public so that a test can fetch a registered handler and call on_recv_rsp on it from a thread
  // of its choice, playing the client's dispatch thread.
  HandlerSlots handlers;

 private:
  std::shared_ptr<CallLog> log_;
};

// One class stands in for the securities, futures and crypto contexts; only the kind given at
// construction differs.
class MockTradeContext : public futu::TradeContext {
 public:
  explicit MockTradeContext(futu::TradeKind kind = futu::TradeKind::SECURITIES,
                            std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : kind_(kind), log_(std::move(log)) {
    using ::testing::_;
    using ::testing::Invoke;
    // The "trade." prefix is the same for all three kinds, so in a shared log only the preceding
    // Open...TradeContext entry tells which context was used.
    ON_CALL(*this, set_handler(_))
        .WillByDefault(Invoke([this](std::shared_ptr<futu::HandlerBase> h) {
          log_->add(std::string("trade.set_handler(") + std::string(futu::to_string(h->kind())) +
                    ")");
          handlers.add(h);
          return futu::RET_OK;
        }));
    ON_CALL(*this, start()).WillByDefault(Invoke([this] {
      log_->add("trade.start()");
      return futu::RET_OK;
    }));
    ON_CALL(*this, close()).WillByDefault(Invoke([this] { log_->add("trade.close()"); }));
    // Accepts any password and answers with an empty table. The password itself is kept out of the
    // log entry.
    ON_CALL(*this, unlock_trade(_)).WillByDefault(Invoke([this](const std::string&) {
      log_->add("trade.unlock_trade()");
      return futu::RetTable::success({});
    }));
  }

  // A plain override rather than a mocked method: it needs no setup and is answered from the
  // constructor's argument, so no expectation can be set on it.
  futu::TradeKind trade_kind() const noexcept override { return kind_; }
  MOCK_METHOD(int, set_handler, (std::shared_ptr<futu::HandlerBase> handler), (override));
  MOCK_METHOD(int, start, (), (override));
  MOCK_METHOD(void, close, (), (override));
  MOCK_METHOD(futu::RetTable, unlock_trade, (const std::string& password), (override));
  MOCK_METHOD(futu::RetTable, place_order, (const futu::PlaceOrderArgs& args), (override));
  MOCK_METHOD(futu::RetTable, modify_order,
              (futu::ModifyOrderOp op, const std::string& order_id, double qty, double price,
               futu::TrdEnv trd_env),
              (override));
  MOCK_METHOD(futu::RetTable, accinfo_query, (futu::TrdEnv trd_env), (override));
  MOCK_METHOD(futu::RetTable, position_list_query, (futu::TrdEnv trd_env), (override));
  MOCK_METHOD(futu::RetTable, order_list_query, (futu::TrdEnv trd_env), (override));
  MOCK_METHOD(futu::RetTable, deal_list_query, (futu::TrdEnv trd_env), (override));

  HandlerSlots handlers;

 private:
  futu::TradeKind kind_;
  std::shared_ptr<CallLog> log_;
};

// Opens the test's prepared mock contexts (nice mocks by default) and logs each opening as
// e.g. "OpenQuoteContext(host=127.0.0.1, port=11111)".
class MockConnector : public futu::Connector {
 public:
  // Members are initialised in declaration order, not in the order of this list. The log has to
  // stay declared before the four contexts, since each of them is built with a copy of that
  // pointer.
  MockConnector()
      : log(std::make_shared<CallLog>()),
        quote(std::make_shared<::testing::NiceMock<MockQuoteContext>>(log)),
        sec_trade(std::make_shared<::testing::NiceMock<MockTradeContext>>(
            futu::TradeKind::SECURITIES, log)),
        future_trade(
            std::make_shared<::testing::NiceMock<MockTradeContext>>(futu::TradeKind::FUTURES, log)),
        crypto_trade(std::make_shared<::testing::NiceMock<MockTradeContext>>(
            futu::TradeKind::CRYPTO, log)) {}

  // Hands out the same prepared context on every call. A second opening therefore shows only as
  // another log entry, and handlers from the first one are still in the slots.
  std::shared_ptr<futu::QuoteContext> OpenQuoteContext(const std::string& host, int port) override {
    log->add("OpenQuoteContext(host=" + host + ", port=" + std::to_string(port) + ")");
    return quote;
  }
  // Returns the securities mock whatever host and port are given; a wrong address is visible only
  // in the log.
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string& host,
                                                          int port) override {
    log->add("OpenSecTradeContext(host=" + host + ", port=" + std::to_string(port) + ")");
    return sec_trade;
  }
  std::shared_ptr<futu::TradeContext> OpenFutureTradeContext(const std::string& host,
                                                             int port) override {
    log->add("OpenFutureTradeContext(host=" + host + ", port=" + std::to_string(port) + ")");
    return future_trade;
  }
  std::shared_ptr<futu::TradeContext> OpenCryptoTradeContext(const std::string& host,
                                                             int port) override {
    log->add("OpenCryptoTradeContext(host=" + host + ", port=" + std::to_string(port) + ")");
    return crypto_trade;
  }

  std::shared_ptr<CallLog> log;
  // The concrete mock types are public so that a test can set expectations on them before the
  // gateway opens them. NiceMock silences warnings about calls without an expectation.
  std::shared_ptr<::testing::NiceMock<MockQuoteContext>> quote;
  std::shared_ptr<::testing::NiceMock<MockTradeContext>> sec_trade;
  std::shared_ptr<::testing::NiceMock<MockTradeContext>> future_trade;
  std::shared_ptr<::testing::NiceMock<MockTradeContext>> crypto_trade;
};

}  // namespace futu_mocks
