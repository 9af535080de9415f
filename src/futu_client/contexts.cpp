// The public contexts: each operation builds its request, sends it through the session and turns
// the answer into a return pair, validating the answer's table against its column list.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <utility>

#include "futu/client.hpp"
#include "futu/columns.hpp"
#include "futu/wire/codec.hpp"
#include "session.hpp"

namespace futu {

namespace {

using detail::CallResult;
using detail::Session;

std::mutex& defaults_mu() {
  static std::mutex mu;
  return mu;
}
ClientSettings& defaults_value() {
  static ClientSettings s;
  return s;
}

// A failure pair from a call that got no answer. A placement whose request left without an
// answer has an unknown outcome: RET_TIMEOUT.
RetTable failed(CallResult&& r, bool outcome_matters) {
  const bool unknown = outcome_matters && r.state == CallResult::State::NO_ANSWER;
  if (unknown) r.error += "; the outcome of the order is unknown";
  return RetTable::failure(std::move(r.error), unknown ? RET_TIMEOUT : RET_ERROR);
}

RetTable table_call(Session& s, wire::Request& req, std::string_view op,
                    std::span<const ColumnSpec> columns, bool outcome_matters = false) {
  // A placement is answered once per client key by the daemon: it is safe to send it again on
  // the next connection when its answer was lost with the connection.
  CallResult r = s.call(req, op, /*resend=*/outcome_matters);
  if (r.state != CallResult::State::ANSWERED) return failed(std::move(r), outcome_matters);
  return wire::to_ret_table(std::move(r.response), columns, op);
}

// Unique in the process (and, with the process id and start time, across runs).
std::string next_client_key() {
  static const auto origin =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  static std::atomic<unsigned long long> counter{0};
  const unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  char buf[80];
  std::snprintf(buf, sizeof buf, "k%llx-%llx-%llu", static_cast<unsigned long long>(::getpid()),
                origin, n);
  return buf;
}

}  // namespace

ClientSettings default_client_settings() {
  std::lock_guard lock(defaults_mu());
  return defaults_value();
}

void set_default_client_settings(const ClientSettings& settings) {
  std::lock_guard lock(defaults_mu());
  defaults_value() = settings;
}

// ---- Quote context ----------------------------------------------------------------------------

OpenQuoteContext::OpenQuoteContext(const std::string& host, int port)
    : OpenQuoteContext(host, port, default_client_settings()) {}

OpenQuoteContext::OpenQuoteContext(const std::string& host, int port,
                                   const ClientSettings& settings)
    : session_(Session::open(host, port, wire::QUOTE, settings)) {}

OpenQuoteContext::~OpenQuoteContext() {
  session_->close();
}

int OpenQuoteContext::set_handler(std::shared_ptr<HandlerBase> handler) {
  return session_->set_handler(std::move(handler));
}
int OpenQuoteContext::start() {
  return session_->start();
}
void OpenQuoteContext::close() {
  session_->close();
}
bool OpenQuoteContext::is_connected() const noexcept {
  return session_->connected();
}
std::string OpenQuoteContext::last_error() const {
  return session_->last_error();
}

RetMsg OpenQuoteContext::subscribe(const std::vector<std::string>& code_list,
                                   const std::vector<SubType>& subtype_list,
                                   const SubscribeOptions& options) {
  wire::Request req;
  *req.mutable_subscribe() = wire::to_wire(code_list, subtype_list, options);
  CallResult r = session_->call(req, "subscribe");
  if (r.state != CallResult::State::ANSWERED) return RetMsg{RET_ERROR, std::move(r.error)};
  RetMsg out = wire::to_ret_msg(r.response);
  if (out.ok()) session_->remember_subscription(std::move(*req.mutable_subscribe()));
  return out;
}

RetTable OpenQuoteContext::get_cur_kline(const std::string& code, int num, SubType ktype,
                                         AuType autype) {
  wire::Request req;
  *req.mutable_get_cur_kline() = wire::to_wire(wire::CurKlineRequest{code, num, ktype, autype});
  return table_call(*session_, req, "get_cur_kline", kKlineColumns);
}

RetTable OpenQuoteContext::get_capital_distribution(const std::string& code) {
  wire::Request req;
  req.mutable_get_capital_distribution()->set_code(code);
  return table_call(*session_, req, "get_capital_distribution", kCapitalDistributionColumns);
}

HistoryKlineRet OpenQuoteContext::request_history_kline(const HistoryKlineArgs& args) {
  wire::Request req;
  *req.mutable_request_history_kline() = wire::to_wire(args);
  CallResult r = session_->call(req, "request_history_kline");
  if (r.state != CallResult::State::ANSWERED) {
    HistoryKlineRet out;
    out.ret = RET_ERROR;
    out.msg = std::move(r.error);
    return out;
  }
  return wire::to_history_ret(std::move(r.response), kKlineColumns, "request_history_kline");
}

// ---- Trade contexts ---------------------------------------------------------------------------

OpenTradeContext::OpenTradeContext(TradeKind kind, const std::string& host, int port,
                                   const ClientSettings& settings)
    : kind_(kind), session_(Session::open(host, port, wire::context_kind(kind), settings)) {}

OpenTradeContext::~OpenTradeContext() {
  session_->close();
}

int OpenTradeContext::set_handler(std::shared_ptr<HandlerBase> handler) {
  return session_->set_handler(std::move(handler));
}
int OpenTradeContext::start() {
  return session_->start();
}
void OpenTradeContext::close() {
  session_->close();
}
bool OpenTradeContext::is_connected() const noexcept {
  return session_->connected();
}
std::string OpenTradeContext::last_error() const {
  return session_->last_error();
}
std::uint64_t OpenTradeContext::last_trade_push_seq() const noexcept {
  return session_->last_trade_push_seq();
}

RetTable OpenTradeContext::unlock_trade(const std::string& password) {
  wire::Request req;
  req.mutable_unlock_trade()->set_password(password);
  RetTable out = table_call(*session_, req, "unlock_trade", {});
  // The request held the password: leave no copy behind in freed memory.
  std::string* pw = req.mutable_unlock_trade()->mutable_password();
  std::fill(pw->begin(), pw->end(), '\0');
  return out;
}

RetTable OpenTradeContext::place_order(const PlaceOrderArgs& args) {
  wire::Request req;
  *req.mutable_place_order() = wire::to_wire(args, next_client_key());
  return table_call(*session_, req, "place_order", kOrderColumns, /*outcome_matters=*/true);
}

RetTable OpenTradeContext::modify_order(ModifyOrderOp op, const std::string& order_id, double qty,
                                        double price, TrdEnv trd_env) {
  wire::Request req;
  *req.mutable_modify_order() =
      wire::to_wire(wire::ModifyOrderArgs{op, order_id, qty, price, trd_env});
  return table_call(*session_, req, "modify_order", std::span<const ColumnSpec>{});
}

RetTable OpenTradeContext::accinfo_query(TrdEnv trd_env) {
  wire::Request req;
  *req.mutable_accinfo_query() = wire::to_wire_accinfo(trd_env);
  return table_call(*session_, req, "accinfo_query", kAccInfoColumns);
}

RetTable OpenTradeContext::position_list_query(TrdEnv trd_env) {
  wire::Request req;
  *req.mutable_position_list_query() = wire::to_wire_positions(trd_env);
  return table_call(*session_, req, "position_list_query", kPositionColumns);
}

OpenSecTradeContext::OpenSecTradeContext(const std::string& host, int port)
    : OpenTradeContext(TradeKind::SECURITIES, host, port, default_client_settings()) {}
OpenSecTradeContext::OpenSecTradeContext(const std::string& host, int port,
                                         const ClientSettings& settings)
    : OpenTradeContext(TradeKind::SECURITIES, host, port, settings) {}

OpenFutureTradeContext::OpenFutureTradeContext(const std::string& host, int port)
    : OpenTradeContext(TradeKind::FUTURES, host, port, default_client_settings()) {}
OpenFutureTradeContext::OpenFutureTradeContext(const std::string& host, int port,
                                               const ClientSettings& settings)
    : OpenTradeContext(TradeKind::FUTURES, host, port, settings) {}

OpenCryptoTradeContext::OpenCryptoTradeContext(const std::string& host, int port)
    : OpenTradeContext(TradeKind::CRYPTO, host, port, default_client_settings()) {}
OpenCryptoTradeContext::OpenCryptoTradeContext(const std::string& host, int port,
                                               const ClientSettings& settings)
    : OpenTradeContext(TradeKind::CRYPTO, host, port, settings) {}

// ---- Connector --------------------------------------------------------------------------------

namespace {

class TcpConnector final : public Connector {
 public:
  explicit TcpConnector(std::optional<ClientSettings> settings) : settings_(std::move(settings)) {}

  std::shared_ptr<QuoteContext> OpenQuoteContext(const std::string& host, int port) override {
    return std::make_shared<futu::OpenQuoteContext>(host, port, settings());
  }
  std::shared_ptr<TradeContext> OpenSecTradeContext(const std::string& host, int port) override {
    return std::make_shared<futu::OpenSecTradeContext>(host, port, settings());
  }
  std::shared_ptr<TradeContext> OpenFutureTradeContext(const std::string& host, int port) override {
    return std::make_shared<futu::OpenFutureTradeContext>(host, port, settings());
  }
  std::shared_ptr<TradeContext> OpenCryptoTradeContext(const std::string& host, int port) override {
    return std::make_shared<futu::OpenCryptoTradeContext>(host, port, settings());
  }

 private:
  ClientSettings settings() const { return settings_ ? *settings_ : default_client_settings(); }
  const std::optional<ClientSettings> settings_;
};

}  // namespace

std::shared_ptr<Connector> tcp_connector() {
  static const auto connector = std::make_shared<TcpConnector>(std::nullopt);
  return connector;
}

std::shared_ptr<Connector> tcp_connector(const ClientSettings& settings) {
  return std::make_shared<TcpConnector>(settings);
}

}  // namespace futu
