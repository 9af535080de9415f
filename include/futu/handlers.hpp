// Push handler bases. The client calls a registered handler's on_recv_rsp with the raw push (the
// encoded push body as it came off the wire) on the context's dispatch thread, one push at a time,
// in the order the daemon sent them. The base's on_recv_rsp parses the raw push and answers
// (ret code, content): RET_OK with a result table (an OrderBookPush for order books), or
// RET_ERROR with the error message naming what could not be read. Handlers should do little work
// (the next push waits for them); a handler may make requests on its own context and may call its
// close(), which then does not wait for the dispatch thread the handler runs on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "futu/result_table.hpp"

namespace futu {

// New kinds are added at the end (a session indexes its handlers by the kind's value).
enum class PushKind { QUOTE, ORDER_BOOK, ORDER, DEAL, CUR_KLINE };
std::string_view to_string(PushKind k) noexcept;

// An order-book push: the security code, the server receive times of both sides, and the price
// levels best first. Each level is (price, volume, number of orders).
struct OrderBookPush {
  struct Level {
    double price = 0.0;
    std::int64_t volume = 0;
    std::int64_t orders = 0;
    friend bool operator==(const Level&, const Level&) = default;
  };
  std::string code;
  std::string svr_recv_time_bid;
  std::string svr_recv_time_ask;
  std::vector<Level> Bid;
  std::vector<Level> Ask;
  friend bool operator==(const OrderBookPush&, const OrderBookPush&) = default;
};

// Content of a parsed push: the error message (on failure), a table, or an order book.
using PushContent = std::variant<std::string, ResultTable, OrderBookPush>;
using PushResult = std::pair<int, PushContent>;

// Thread safety: a context calls on_recv_rsp on its dispatch thread only, one push at a time, with
// no client lock held; an object registered with several contexts is called from each one's.
class HandlerBase {
 public:
  virtual ~HandlerBase() = default;
  virtual PushKind kind() const noexcept = 0;
  virtual PushResult on_recv_rsp(std::string_view rsp_str) = 0;
};

// Quote pushes: a table with one row per pushed quote (columns of columns.hpp, kQuoteColumns).
// Thread safety: as HandlerBase; the parsing keeps no state, so concurrent calls are safe.
class StockQuoteHandlerBase : public HandlerBase {
 public:
  PushKind kind() const noexcept override { return PushKind::QUOTE; }
  PushResult on_recv_rsp(std::string_view rsp_str) override;
};

// Order book pushes: an OrderBookPush.
// Thread safety: as HandlerBase; the parsing keeps no state, so concurrent calls are safe.
class OrderBookHandlerBase : public HandlerBase {
 public:
  PushKind kind() const noexcept override { return PushKind::ORDER_BOOK; }
  PushResult on_recv_rsp(std::string_view rsp_str) override;
};

// Order updates: a table with one row per order (kOrderColumns).
// Thread safety: as HandlerBase; the parsing keeps no state, so concurrent calls are safe.
class TradeOrderHandlerBase : public HandlerBase {
 public:
  PushKind kind() const noexcept override { return PushKind::ORDER; }
  PushResult on_recv_rsp(std::string_view rsp_str) override;
};

// Executions: a table with one row per deal (kDealColumns).
// Thread safety: as HandlerBase; the parsing keeps no state, so concurrent calls are safe.
class TradeDealHandlerBase : public HandlerBase {
 public:
  PushKind kind() const noexcept override { return PushKind::DEAL; }
  PushResult on_recv_rsp(std::string_view rsp_str) override;
};

// Bars of subscribed K-line periods (Qot_UpdateKL): a table with one row per pushed bar
// (kCurKlinePushColumns: the K-line columns plus "k_type").
// Thread safety: as HandlerBase; the parsing keeps no state, so concurrent calls are safe.
class CurKlineHandlerBase : public HandlerBase {
 public:
  PushKind kind() const noexcept override { return PushKind::CUR_KLINE; }
  PushResult on_recv_rsp(std::string_view rsp_str) override;
};

// Encodes a push body as the daemon sends it, the inverse of the bases' parsing (used by the
// daemon, test doubles and benchmarks).
std::string encode_push(PushKind kind, const ResultTable& table);
std::string encode_push(const OrderBookPush& book);

}  // namespace futu
