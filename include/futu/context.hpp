// The connections to the daemon. Every operation may be called from several threads at once; a
// request blocks its caller until the answer arrives or the request timeout passes (a failure
// pair, never a hang). Pushes reach the registered handlers on the context's own dispatch thread
// after start(). close() is prompt, idempotent and joins the context's threads; destroying a
// context without close() is safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "futu/common.hpp"
#include "futu/enums.hpp"
#include "futu/handlers.hpp"

namespace futu {

class Context {
 public:
  virtual ~Context() = default;
  // Registers a handler for its push kind (a later one of the same kind replaces it). RET_OK.
  virtual int set_handler(std::shared_ptr<HandlerBase> handler) = 0;
  // Begins push dispatch. RET_OK, or RET_ERROR when the context is closed.
  virtual int start() = 0;
  virtual void close() = 0;
};

struct SubscribeOptions {
  bool is_first_push = true;
  bool subscribe_push = true;
  bool is_detailed_orderbook = false;
  bool extended_time = false;
};

// The history page size the client and the gateway ask for unless told otherwise (max_count): the
// most bars one page of a history request holds.
inline constexpr int kHistoryPageSize = 500;

struct HistoryKlineArgs {
  std::string code;
  std::string start;  // "%Y-%m-%d"
  std::string end;    // "%Y-%m-%d"
  KLType ktype = KLType::K_DAY;
  AuType autype = AuType::QFQ;
  std::vector<KL_FIELD> fields{KL_FIELD::ALL};
  int max_count = kHistoryPageSize;
  bool extended_time = false;
  std::optional<std::string> page_req_key;
  friend bool operator==(const HistoryKlineArgs&, const HistoryKlineArgs&) = default;
};

// (ret code, order book or error message): the answer of get_order_book.
struct OrderBookRet {
  int ret = RET_OK;
  OrderBookPush data;  // valid when ret == RET_OK
  std::string msg;     // valid otherwise
  bool ok() const noexcept { return ret == RET_OK; }
};

class QuoteContext : public Context {
 public:
  virtual RetMsg subscribe(const std::vector<std::string>& code_list,
                           const std::vector<SubType>& subtype_list,
                           const SubscribeOptions& options) = 0;
  // (ret, table of kKlineColumns) with the last `num` bars of the sub-type's interval.
  virtual RetTable get_cur_kline(const std::string& code, int num, SubType ktype,
                                 AuType autype) = 0;
  // (ret, one-row table of kCapitalDistributionColumns).
  virtual RetTable get_capital_distribution(const std::string& code) = 0;
  virtual HistoryKlineRet request_history_kline(const HistoryKlineArgs& args) = 0;
  // The same request for a caller that reads the rows itself: the page may come as typed rows
  // (HistoryKlineRet::page) instead of a table. By default the answer of request_history_kline.
  virtual HistoryKlineRet request_history_kline_page(const HistoryKlineArgs& args) {
    return request_history_kline(args);
  }
  // A history page's request sent now and answered later: wait() gives what
  // request_history_kline_page(args) gives, once. A call dropped without wait() leaves nothing
  // waiting (its answer, if any comes, is dropped). By default the request is made in wait().
  class HistoryPageCall {
   public:
    virtual ~HistoryPageCall() = default;
    virtual HistoryKlineRet wait() = 0;
  };
  virtual std::unique_ptr<HistoryPageCall> begin_history_kline_page(const HistoryKlineArgs& args);
  // (ret, table of kQuoteColumns, one row per code) with the codes' latest quotes; the codes
  // must be subscribed for QUOTE.
  virtual RetTable get_stock_quote(const std::vector<std::string>& code_list) = 0;
  // (ret, the code's order book, at most `num` levels a side); the code must be subscribed for
  // ORDER_BOOK.
  virtual OrderBookRet get_order_book(const std::string& code, int num) = 0;
  // (ret, table of kStaticInfoColumns, one row per code) with the codes' static data (code, name,
  // lot_size, stock_type, ...).
  virtual RetTable get_stock_basicinfo(const std::vector<std::string>& code_list) = 0;
  // (ret, one-row table): the daemon's state. Columns market_hk, market_us, market_sh,
  // market_sz, market_hkfuture, market_usfuture (QotMarketState names without their prefix, upper
  // case with underscores: "MORNING", "PRE_MARKET_BEGIN"; "UNKNOWN" for a value unknown to us),
  // qot_logined, trd_logined (bool), server_ver, server_build_no, timestamp (int; the daemon's
  // clock, epoch seconds), local_timestamp (float), program_status_type (ProgramStatusType name
  // in the same form, "READY"; "NONE" when absent), program_status_desc (str).
  virtual RetTable get_global_state() = 0;
};

// The default: the request is made when the answer is waited for.
inline std::unique_ptr<QuoteContext::HistoryPageCall> QuoteContext::begin_history_kline_page(
    const HistoryKlineArgs& args) {
  class Deferred final : public HistoryPageCall {
   public:
    Deferred(QuoteContext& ctx, HistoryKlineArgs args) : ctx_(ctx), args_(std::move(args)) {}
    HistoryKlineRet wait() override { return ctx_.request_history_kline_page(args_); }

   private:
    QuoteContext& ctx_;
    HistoryKlineArgs args_;
  };
  return std::make_unique<Deferred>(*this, args);
}

struct PlaceOrderArgs {
  double price = 0.0;
  double qty = 0.0;
  std::string code;
  TrdSide trd_side = TrdSide::BUY;
  OrderType order_type = OrderType::NORMAL;
  TrdEnv trd_env = TrdEnv::REAL;
  friend bool operator==(const PlaceOrderArgs&, const PlaceOrderArgs&) = default;
};

class TradeContext : public Context {
 public:
  virtual TradeKind trade_kind() const noexcept = 0;
  // (ret, empty table) or (ret, message). The password is never logged or echoed.
  virtual RetTable unlock_trade(const std::string& password) = 0;
  // (ret, one-row table of kPlaceOrderColumns, holding "order_id").
  virtual RetTable place_order(const PlaceOrderArgs& args) = 0;
  virtual RetTable modify_order(ModifyOrderOp op, const std::string& order_id, double qty,
                                double price, TrdEnv trd_env) = 0;
  // (ret, one-row table of kAccInfoColumns).
  virtual RetTable accinfo_query(TrdEnv trd_env) = 0;
  // (ret, table of kPositionColumns, one row per position).
  virtual RetTable position_list_query(TrdEnv trd_env) = 0;
  // (ret, table of kOrderColumns, one row per order of the day).
  virtual RetTable order_list_query(TrdEnv trd_env) = 0;
  // (ret, table of kDealColumns, one row per fill of the day; the real environment only).
  virtual RetTable deal_list_query(TrdEnv trd_env) = 0;
};

// Opens contexts. The gateway opens its connections through a connector; the default one
// (tcp_connector()) speaks the daemon protocol over TCP. Thread-safe.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::shared_ptr<QuoteContext> OpenQuoteContext(const std::string& host, int port) = 0;
  virtual std::shared_ptr<TradeContext> OpenSecTradeContext(const std::string& host, int port) = 0;
  virtual std::shared_ptr<TradeContext> OpenFutureTradeContext(const std::string& host,
                                                               int port) = 0;
  virtual std::shared_ptr<TradeContext> OpenCryptoTradeContext(const std::string& host,
                                                               int port) = 0;
};

// The TCP connector (futu_client library).
std::shared_ptr<Connector> tcp_connector();

}  // namespace futu
