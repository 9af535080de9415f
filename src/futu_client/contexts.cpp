// The public contexts: each operation encodes its request (futu/opend/codec.hpp), sends it through
// the daemon link and turns the answer into a return pair, validated as the client's readers
// expect.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "daemon_link.hpp"
#include "futu/client.hpp"
#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "link_io.hpp"

namespace futu {

namespace {

using detail::CallResult;
using detail::DaemonLink;
using detail::kind_words;
using opend::ProtoId;

// Built on first use, so a context constructed during static initialisation of another source file
// finds the mutex ready. It guards the object returned by defaults_value().
std::mutex& defaults_mu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the one process-wide object, so callers hold defaults_mu() for as long
// as they use it and must not let the reference outlive the lock.
ClientSettings& defaults_value() {
  static ClientSettings s;
  return s;
}

// A failure pair from a call that got no answer. A placement whose request left without an
// answer has an unknown outcome: RET_TIMEOUT.
RetTable failed(CallResult&& r, bool outcome_matters) {
  // The caller says whether a lost answer leaves something in doubt: place_order passes true, the
  // other callers pass false and get RET_ERROR for the same NO_ANSWER state. States other than
  // NO_ANSWER are plain errors either way.
  const bool unknown = outcome_matters && r.state == CallResult::State::NO_ANSWER;
  if (unknown) r.error += "; the outcome of the order is unknown";
  return RetTable::failure(std::move(r.error), unknown ? RET_TIMEOUT : RET_ERROR);
}

// Sends a request whose answer decodes to a table.
template <class Decode>
RetTable table_call(DaemonLink& s, ProtoId proto, std::string body, std::string_view op,
                    Decode&& decode) {
  // The decoder runs just for an ANSWERED call, and its own result is returned as it stands, so a
  // refusal carried inside the answer is the decoder's to report. A call without an answer becomes
  // RET_ERROR, never RET_TIMEOUT.
  CallResult r = s.call(opend::to_u32(proto), body, op);
  if (r.state != CallResult::State::ANSWERED) return failed(std::move(r), false);
  return decode(r.body);
}

// A request that could not be encoded (an argument the protocol cannot carry).
RetTable refused(std::string_view op, const std::string& why) {
  // Callers return this before anything is sent, so it can be corrected and tried again without
  // side effects at the daemon. The operation's name leads the text, as in "get_cur_kline: ...".
  return RetTable::failure(std::string(op) + ": " + why);
}

// Unique in the process (and, with the process id and start time, across runs); short enough
// for the order's remark.
std::string next_client_key() {
  // Taken once, at the first key, in microseconds since the epoch. The keys of one process share
  // it and differ by the counter.
  static const auto origin =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  static std::atomic<unsigned long long> counter{0};
  // fetch_add returns the value before the addition, so the first key gets 1. Relaxed order is
  // enough: threads need distinct numbers here, and no other data is published through the
  // counter.
  const unsigned long long n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  char buf[80];
  // The process id is read for every key, so a forked child that inherited origin and counter
  // still makes different keys. With process id 4660 the first key is "k1234-<origin in hex>-1".
  // The longest possible text is 1 + 16 + 1 + 16 + 1 + 20 characters and the terminator, 56 bytes,
  // which fits the buffer.
  std::snprintf(buf, sizeof buf, "k%llx-%llx-%llu", static_cast<unsigned long long>(::getpid()),
                origin, n);
  return buf;
}

// An enum member's name as a text cell: without its prefix, upper case with underscores
// ("QotMarketState_PreMarketBegin" -> "PRE_MARKET_BEGIN").
std::string member_text(std::string name) {
  // Cuts through the first underscore only; later ones stay, and a name without any is kept whole.
  if (const auto cut = name.find('_'); cut != std::string::npos) name.erase(0, cut + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // An underscore goes in only between a lower case letter and a capital, so "PreMarket" gives
    // "PRE_MARKET" while a run of capitals stays together: "HKFuture" gives "HKFUTURE". The test
    // looks at name, not at out, whose letters are already upper case. The casts to unsigned char
    // are needed because the cctype functions are undefined for negative values.
    if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1])))
      out += '_';
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// The range check comes first because protobuf's name lookup gives empty text for a number outside
// the enum. A state this build's enum lacks therefore shows as "UNKNOWN" instead of a blank cell.
std::string market_state_name(std::int32_t v) {
  if (!pb::qot_common::QotMarketState_IsValid(v)) return "UNKNOWN";
  return member_text(
      pb::qot_common::QotMarketState_Name(static_cast<pb::qot_common::QotMarketState>(v)));
}

// Shared by the quote and trade contexts. The request carries the link's login user id, and a good
// answer becomes a table of exactly one row.
RetTable global_state_call(DaemonLink& s) {
  const std::string body = opend::encode_request<pb::get_global_state::Request>(
      opend::make_global_state_request(s.login_user_id()));
  return table_call(
      s, ProtoId::GetGlobalState, body, "get_global_state", [](const std::string& answer) {
        auto a = opend::decode_global_state_answer(answer);
        // A refused or undecodable answer keeps its own code and message beside an empty table.
        if (!a.ok()) return RetTable{a.ret, {}, a.msg};
        const auto& g = a.s2c;
        // Fourteen columns, matched by position with the fourteen cells of add_row below: a column
        // added or moved here needs the same change there.
        ResultTable t({"market_hk", "market_us", "market_sh", "market_sz", "market_hkfuture",
                       "market_usfuture", "qot_logined", "trd_logined", "server_ver",
                       "server_build_no", "timestamp", "local_timestamp", "program_status_type",
                       "program_status_desc"});
        // "NONE" means the answer had no program status at all; "UNKNOWN" means it had one whose
        // number is outside the enum.
        std::string status_type = "NONE";
        if (g.has_programstatus()) {
          const auto v = g.programstatus().type();
          status_type = pb::common::ProgramStatusType_IsValid(v)
                            ? member_text(pb::common::ProgramStatusType_Name(
                                  static_cast<pb::common::ProgramStatusType>(v)))
                            : "UNKNOWN";
        }
        // Reading programstatus() when it is absent is allowed: protobuf returns the default
        // instance, so the description cell then holds the field's default next to a status type
        // of "NONE".
        t.add_row({market_state_name(g.markethk()), market_state_name(g.marketus()),
                   market_state_name(g.marketsh()), market_state_name(g.marketsz()),
                   market_state_name(g.markethkfuture()), market_state_name(g.marketusfuture()),
                   g.qotlogined(), g.trdlogined(), static_cast<std::int64_t>(g.serverver()),
                   static_cast<std::int64_t>(g.serverbuildno()),
                   static_cast<std::int64_t>(g.time()), g.localtime(), status_type,
                   g.programstatus().strextdesc()});
        return RetTable::success(std::move(t));
      });
}

}  // namespace

// The copy is made while the lock is held, so the caller never sees half of a concurrent update
// and later changes to the defaults do not reach it.
ClientSettings default_client_settings() {
  std::lock_guard lock(defaults_mu());
  return defaults_value();
}

// Takes effect for contexts that read the defaults afterwards; those already constructed were
// given their own copy.
void set_default_client_settings(const ClientSettings& settings) {
  std::lock_guard lock(defaults_mu());
  defaults_value() = settings;
}

// ---- Quote context ----------------------------------------------------------------------------

OpenQuoteContext::OpenQuoteContext(const std::string& host, int port)
    : OpenQuoteContext(host, port, default_client_settings()) {}

// Passes no trade kind to the link, where the trade contexts pass theirs.
OpenQuoteContext::OpenQuoteContext(const std::string& host, int port,
                                   const ClientSettings& settings)
    : link_(DaemonLink::open(host, port, std::nullopt, settings)) {}

// Runs after an explicit close() as well, so the link's close() gets called twice in that case and
// has to tolerate it.
OpenQuoteContext::~OpenQuoteContext() {
  link_->close();
}

int OpenQuoteContext::set_handler(std::shared_ptr<HandlerBase> handler) {
  return link_->set_handler(std::move(handler));
}
int OpenQuoteContext::start() {
  return link_->start();
}
void OpenQuoteContext::close() {
  link_->close();
}
bool OpenQuoteContext::is_connected() const noexcept {
  return link_->connected();
}
bool OpenQuoteContext::wait_connected(std::chrono::milliseconds limit) const {
  return link_->wait_connected(true, limit);
}
// Asks the link to wait for the opposite state and negates the result: false from the link means
// true here.
bool OpenQuoteContext::wait_disconnected(std::chrono::milliseconds limit) const {
  return !link_->wait_connected(false, limit);
}
std::string OpenQuoteContext::last_error() const {
  return link_->last_error();
}

RetMsg OpenQuoteContext::subscribe(const std::vector<std::string>& code_list,
                                   const std::vector<SubType>& subtype_list,
                                   const SubscribeOptions& options) {
  // Arguments the protocol cannot carry end the call here, before the link is used.
  auto c2s = opend::to_wire(opend::SubscribeRequest{code_list, subtype_list, options});
  if (!c2s) return RetMsg{RET_ERROR, "subscribe: " + c2s.error()};
  CallResult r = link_->call(opend::to_u32(ProtoId::Qot_Sub),
                             opend::encode_request<pb::qot_sub::Request>(c2s.value()), "subscribe");
  if (r.state != CallResult::State::ANSWERED) return RetMsg{RET_ERROR, std::move(r.error)};
  RetMsg out = opend::decode_ret_msg(r.body, "subscribe");
  // Recorded only after the daemon accepted it, so a refused or unanswered subscription leaves no
  // trace in the link. The link gets the serialized C2S part, not the whole Request that was sent.
  if (out.ok()) link_->remember_subscription(opend::serialize(c2s.value()));
  return out;
}

// The pattern of the table queries: convert the arguments, return refused() if that fails,
// otherwise let table_call send the request and decode the answer.
RetTable OpenQuoteContext::get_cur_kline(const std::string& code, int num, SubType ktype,
                                         AuType autype) {
  auto c2s = opend::to_wire(opend::CurKlineRequest{code, num, ktype, autype});
  if (!c2s) return refused("get_cur_kline", c2s.error());
  return table_call(*link_, ProtoId::Qot_GetKL,
                    opend::encode_request<pb::qot_get_kl::Request>(c2s.value()), "get_cur_kline",
                    [](const std::string& b) { return opend::decode_cur_kline_answer(b); });
}

RetTable OpenQuoteContext::get_capital_distribution(const std::string& code) {
  auto c2s = opend::to_wire_capital_distribution(code);
  if (!c2s) return refused("get_capital_distribution", c2s.error());
  return table_call(*link_, ProtoId::Qot_GetCapitalDistribution,
                    opend::encode_request<pb::qot_get_capital_distribution::Request>(c2s.value()),
                    "get_capital_distribution", [](const std::string& b) {
                      return opend::decode_capital_distribution_answer(b);
                    });
}

namespace {

// One history page's request and answer, read by `decode` (the answer's body, moved).
template <class Decode>
HistoryKlineRet history_call(DaemonLink& link, const HistoryKlineArgs& args, Decode&& decode) {
  // Starts out as an error, so the two early returns need to set just the message. After a
  // successful exchange this object is dropped and the decoder's result is returned instead.
  HistoryKlineRet out;
  out.ret = RET_ERROR;
  auto c2s = opend::to_wire(args);
  if (!c2s) {
    out.msg = "request_history_kline: " + c2s.error();
    return out;
  }
  CallResult r = link.call(opend::to_u32(ProtoId::Qot_RequestHistoryKL),
                           opend::encode_request<pb::qot_request_history_kl::Request>(c2s.value()),
                           "request_history_kline");
  if (r.state != CallResult::State::ANSWERED) {
    out.msg = std::move(r.error);
    return out;
  }
  // The body is given away here; r.body must not be read after this line.
  return decode(std::move(r.body));
}

}  // namespace

HistoryKlineRet OpenQuoteContext::request_history_kline(const HistoryKlineArgs& args) {
  return history_call(*link_, args,
                      [](std::string body) { return opend::decode_history_kline_answer(body); });
}

// The page as typed rows, for req_historical_bars: no table, no text per time key.
HistoryKlineRet OpenQuoteContext::request_history_kline_page(const HistoryKlineArgs& args) {
  // Takes the body by value and moves it on, so the typed decoder owns the bytes and can work
  // without a copy of them.
  return history_call(*link_, args, [](std::string body) {
    return opend::decode_history_kline_page(std::move(body));
  });
}

namespace {

// A page's request sent by begin_history_kline_page: its answer is decoded as typed rows in wait().
class SentHistoryPage final : public QuoteContext::HistoryPageCall {
 public:
  // For a request that could not be encoded: sent_ stays null, which is how wait() knows to hand
  // back the stored failure.
  explicit SentHistoryPage(HistoryKlineRet refused) : refused_(std::move(refused)) {}
  // For a request handed to the link. The link is kept as a plain pointer; sent_ is what keeps it
  // alive.
  SentHistoryPage(DaemonLink& link, std::unique_ptr<DaemonLink::Sent> sent)
      : link_(&link), sent_(std::move(sent)) {}
  // Meant to be called once. The first call gives up what it holds, either refused_ or sent_; a
  // second call on a sent page would return refused_, which was never filled in for it.
  HistoryKlineRet wait() override {
    // The explicit move is needed because a member, unlike a local variable, is copied by a plain
    // return.
    if (!sent_) return std::move(refused_);
    CallResult r = link_->wait(*sent_);
    // Dropped only after the wait, which uses it. From here on link_ may dangle, since sent_ was
    // holding the link, so nothing below touches it.
    sent_.reset();
    if (r.state != CallResult::State::ANSWERED) {
      HistoryKlineRet out;
      out.ret = RET_ERROR;
      out.msg = std::move(r.error);
      return out;
    }
    return opend::decode_history_kline_page(std::move(r.body));
  }

 private:
  // Not owned, and null for a refused page; wait() follows it only when sent_ is set.
  DaemonLink* link_ = nullptr;
  std::unique_ptr<DaemonLink::Sent> sent_;  // holds the link
  HistoryKlineRet refused_;
};

}  // namespace

// Returns without waiting for the answer. The result is never null: an encoding failure travels
// inside the object and comes out of wait() with the same text request_history_kline would give,
// so callers handle errors in one place.
std::unique_ptr<QuoteContext::HistoryPageCall> OpenQuoteContext::begin_history_kline_page(
    const HistoryKlineArgs& args) {
  auto c2s = opend::to_wire(args);
  if (!c2s) {
    HistoryKlineRet out;
    out.ret = RET_ERROR;
    out.msg = "request_history_kline: " + c2s.error();
    return std::make_unique<SentHistoryPage>(std::move(out));
  }
  return std::make_unique<SentHistoryPage>(
      *link_, link_->send(opend::to_u32(ProtoId::Qot_RequestHistoryKL),
                          opend::encode_request<pb::qot_request_history_kl::Request>(c2s.value()),
                          "request_history_kline"));
}

RetTable OpenQuoteContext::get_stock_quote(const std::vector<std::string>& code_list) {
  auto c2s = opend::to_wire_basic_qot(code_list);
  if (!c2s) return refused("get_stock_quote", c2s.error());
  return table_call(*link_, ProtoId::Qot_GetBasicQot,
                    opend::encode_request<pb::qot_get_basic_qot::Request>(c2s.value()),
                    "get_stock_quote",
                    [](const std::string& b) { return opend::decode_basic_qot_answer(b); });
}

// Does the steps of table_call by hand, because its result is an OrderBookRet and not a table.
OrderBookRet OpenQuoteContext::get_order_book(const std::string& code, int num) {
  OrderBookRet out;
  out.ret = RET_ERROR;
  auto c2s = opend::to_wire(opend::OrderBookRequest{code, num});
  if (!c2s) {
    out.msg = "get_order_book: " + c2s.error();
    return out;
  }
  CallResult r = link_->call(opend::to_u32(ProtoId::Qot_GetOrderBook),
                             opend::encode_request<pb::qot_get_order_book::Request>(c2s.value()),
                             "get_order_book");
  if (r.state != CallResult::State::ANSWERED) {
    out.msg = std::move(r.error);
    return out;
  }
  auto a = opend::decode_order_book_answer(r.body);
  // The code comes from the decoded answer in both cases; then either data or msg is filled, never
  // both.
  out.ret = a.ret;
  if (a.ok())
    out.data = std::move(a.s2c);
  else
    out.msg = std::move(a.msg);
  return out;
}

RetTable OpenQuoteContext::get_stock_basicinfo(const std::vector<std::string>& code_list) {
  auto c2s = opend::to_wire_static_info(code_list);
  if (!c2s) return refused("get_stock_basicinfo", c2s.error());
  return table_call(*link_, ProtoId::Qot_GetStaticInfo,
                    opend::encode_request<pb::qot_get_static_info::Request>(c2s.value()),
                    "get_stock_basicinfo",
                    [](const std::string& b) { return opend::decode_static_info_answer(b); });
}

RetTable OpenQuoteContext::get_global_state() {
  return global_state_call(*link_);
}

// ---- Trade contexts ---------------------------------------------------------------------------

namespace {

// The TrdHeader of a request in the environment, or the failure of a daemon without an account
// of this kind there.
opend::Decoded<pb::trd_common::TrdHeader> header_of(const DaemonLink& s, TradeKind kind,
                                                    TrdEnv env) {
  // Account number 0 stands for "none known in this environment". Only then is the connection
  // looked at, to choose between the two messages. With a known account the header is built even
  // while the link is down, and the failure then comes from the call itself.
  const std::uint64_t acc = s.accounts().of(env);
  if (acc == 0) {
    if (!s.connected())
      return opend::Failure{"not connected to " + s.endpoint() + ": " + s.last_error()};
    return opend::Failure{"the daemon at " + s.endpoint() + " has no " +
                          std::string(to_string(env)) + " " + std::string(kind_words(kind)) +
                          " account"};
  }
  return opend::make_trd_header(env, acc, s.trd_market());
}

}  // namespace

// The kind is used twice: the link is opened with it, and kind_ is kept so that header_of can name
// the missing sort of account in its message.
OpenTradeContext::OpenTradeContext(TradeKind kind, const std::string& host, int port,
                                   const ClientSettings& settings)
    : kind_(kind), link_(DaemonLink::open(host, port, kind, settings)) {}

OpenTradeContext::~OpenTradeContext() {
  link_->close();
}

int OpenTradeContext::set_handler(std::shared_ptr<HandlerBase> handler) {
  return link_->set_handler(std::move(handler));
}
int OpenTradeContext::start() {
  return link_->start();
}
void OpenTradeContext::close() {
  link_->close();
}
bool OpenTradeContext::is_connected() const noexcept {
  return link_->connected();
}
bool OpenTradeContext::wait_connected(std::chrono::milliseconds limit) const {
  return link_->wait_connected(true, limit);
}
bool OpenTradeContext::wait_disconnected(std::chrono::milliseconds limit) const {
  return !link_->wait_connected(false, limit);
}
std::string OpenTradeContext::last_error() const {
  return link_->last_error();
}
// Gives 0 when the link knows no account in that environment, the value header_of tests for.
std::uint64_t OpenTradeContext::account_id(TrdEnv trd_env) const {
  return link_->accounts().of(trd_env);
}
RetTable OpenTradeContext::get_global_state() {
  return global_state_call(*link_);
}

RetTable OpenTradeContext::unlock_trade(const std::string& password) {
  // Only the digest travels; the request's copy of it is cleared once sent.
  std::string body =
      opend::encode_request<pb::trd_unlock_trade::Request>(opend::make_unlock_request(password));
  // The body is a named variable rather than a temporary so that it can still be reached and
  // overwritten after the call.
  CallResult r = link_->call(opend::to_u32(ProtoId::Trd_UnlockTrade), body, "unlock_trade");
  // Stands ahead of the state check so that the early return for an unanswered call passes through
  // it too.
  std::fill(body.begin(), body.end(), '\0');
  if (r.state != CallResult::State::ANSWERED) return failed(std::move(r), false);
  const RetMsg m = opend::decode_ret_msg(r.body, "unlock_trade");
  if (!m.ok()) return RetTable::failure(m.msg, m.ret);
  // Success carries an empty table: there is nothing to report beyond the code.
  return RetTable::success({});
}

RetTable OpenTradeContext::place_order(const PlaceOrderArgs& args) {
  // Every call draws a new remark, so repeating place_order with equal arguments asks for a
  // second, separate order and is not recognised as the first.
  const opend::PlaceOrderRequest req{args, next_client_key()};
  auto header = header_of(*link_, kind_, args.trd_env);
  if (!header) return refused("place_order", header.error());
  // Checked before anything is sent; the frame's PacketID is filled in as it is framed.
  auto c2s = opend::to_wire(req, header.value(), 0, 0);
  if (!c2s) return refused("place_order", c2s.error());
  pb::trd_place_order::Request request;
  // Takes over the message's contents without copying the fields one by one. c2s is left holding
  // the empty message, so later code must read request instead.
  request.mutable_c2s()->Swap(&c2s.value());
  // The remark and the environment identify this placement to the link, which can then report
  // FOUND when the answer is lost. The key and the captured request are locals, in use until the
  // call returns.
  const detail::PlacementKey key{req.remark, args.trd_env};
  CallResult r = link_->call(
      opend::to_u32(ProtoId::Trd_PlaceOrder),
      [&](std::uint32_t serial, std::uint64_t conn_id) {
        pb::common::PacketID* id = request.mutable_c2s()->mutable_packetid();
        id->set_connid(conn_id);
        id->set_serialno(serial);
        return opend::serialize(request);
      },
      "place_order", &key);
  // Must come before the ANSWERED check below: FOUND is a different state, and a placed order
  // would otherwise be reported as a failure.
  if (r.state == CallResult::State::FOUND) {
    // The answer was lost with the connection; the order list showed the order by its remark.
    auto row = opend::decode_order_push(r.order);
    // An order was found but its row cannot be read, so the result is RET_TIMEOUT and not a plain
    // error, which a caller could take as "not placed".
    if (!row) return RetTable::failure("place_order: " + row.error(), RET_TIMEOUT);
    return RetTable::success(std::move(row).value());
  }
  // An unknown outcome names the order's remark: the order list shows it by that remark.
  const auto with_remark = [&](RetTable t) {
    // Other failures pass through unchanged, since for them there is no order to look for.
    if (t.ret == RET_TIMEOUT) t.msg += "; the order's remark is \"" + req.remark + "\"";
    return t;
  };
  // NO_ANSWER becomes RET_TIMEOUT and gets the remark added; the remaining states become RET_ERROR
  // without it.
  if (r.state != CallResult::State::ANSWERED) return with_remark(failed(std::move(r), true));
  auto a = opend::decode_place_order_answer(r.body);
  if (!a.ok()) return with_remark(RetTable::failure(std::move(a.msg), a.ret));  // no ID: timeout
  // The row is put together from the request and the returned order ID; the order list is not
  // queried.
  return RetTable::success(opend::placement_row(req, a.s2c.orderid()));
}

// Differs from place_order in having no placement key, so there is no lookup of a lost answer: an
// unanswered modification is RET_ERROR, and the caller has to query the order to learn its state.
RetTable OpenTradeContext::modify_order(ModifyOrderOp op, const std::string& order_id, double qty,
                                        double price, TrdEnv trd_env) {
  const opend::ModifyOrderArgs args{op, order_id, qty, price, trd_env};
  auto header = header_of(*link_, kind_, trd_env);
  if (!header) return refused("modify_order", header.error());
  // A trial conversion with zero ids, whose result is thrown away. It finds bad arguments before
  // anything is sent, and the unchecked value() in the lambda below relies on it having succeeded
  // with the same arguments.
  if (auto c2s = opend::to_wire(args, header.value(), 0, 0); !c2s)
    return refused("modify_order", c2s.error());
  CallResult r = link_->call(
      opend::to_u32(ProtoId::Trd_ModifyOrder),
      [&](std::uint32_t serial, std::uint64_t conn_id) {
        // Converts afresh at each framing, because the connection id and serial number are inputs
        // of the conversion; place_order patches them into a finished message instead.
        return opend::encode_request<pb::trd_modify_order::Request>(
            opend::to_wire(args, header.value(), conn_id, serial).value());
      },
      "modify_order");
  if (r.state != CallResult::State::ANSWERED) return failed(std::move(r), false);
  auto a = opend::decode_modify_order_answer(r.body);
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // Built from the arguments and the order ID in the answer, so it shows what was asked for, not
  // the order's state at the daemon.
  return RetTable::success(opend::modification_row(args, a.s2c.orderid()));
}

// The environment selects the account through the header, and a missing account ends the query
// before anything is sent. The three queries below take the same steps.
RetTable OpenTradeContext::accinfo_query(TrdEnv trd_env) {
  auto header = header_of(*link_, kind_, trd_env);
  if (!header) return refused("accinfo_query", header.error());
  return table_call(
      *link_, ProtoId::Trd_GetFunds,
      opend::encode_request<pb::trd_get_funds::Request>(opend::make_funds_request(header.value())),
      "accinfo_query", [](const std::string& b) { return opend::decode_funds_answer(b); });
}

RetTable OpenTradeContext::position_list_query(TrdEnv trd_env) {
  auto header = header_of(*link_, kind_, trd_env);
  if (!header) return refused("position_list_query", header.error());
  return table_call(*link_, ProtoId::Trd_GetPositionList,
                    opend::encode_request<pb::trd_get_position_list::Request>(
                        opend::make_position_request(header.value())),
                    "position_list_query",
                    [](const std::string& b) { return opend::decode_position_list_answer(b); });
}

// The request is made from the header alone, so there is no filter to pass: narrowing the list is
// left to the caller.
RetTable OpenTradeContext::order_list_query(TrdEnv trd_env) {
  auto header = header_of(*link_, kind_, trd_env);
  if (!header) return refused("order_list_query", header.error());
  return table_call(*link_, ProtoId::Trd_GetOrderList,
                    opend::encode_request<pb::trd_get_order_list::Request>(
                        opend::make_order_list_request(header.value())),
                    "order_list_query",
                    [](const std::string& b) { return opend::decode_order_list_answer(b); });
}

RetTable OpenTradeContext::deal_list_query(TrdEnv trd_env) {
  auto header = header_of(*link_, kind_, trd_env);
  if (!header) return refused("deal_list_query", header.error());
  return table_call(*link_, ProtoId::Trd_GetOrderFillList,
                    opend::encode_request<pb::trd_get_order_fill_list::Request>(
                        opend::make_fill_list_request(header.value())),
                    "deal_list_query",
                    [](const std::string& b) { return opend::decode_fill_list_answer(b); });
}

// The defaults are copied at this moment; changing them later does not affect this context. The
// kind passed on is what sets the three trade contexts apart.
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

// Makes contexts with either fixed settings or, when given none, the process defaults as they are
// at each opening.
class TcpConnector final : public Connector {
 public:
  explicit TcpConnector(std::optional<ClientSettings> settings) : settings_(std::move(settings)) {}

  // The futu:: qualifier is required: inside this class the plain name means the member function,
  // which hides the context type of the same name.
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
  // Evaluated for every context opened. Without fixed settings, a set_default_client_settings call
  // between two openings changes the second context and not the first.
  ClientSettings settings() const { return settings_ ? *settings_ : default_client_settings(); }
  // Never changes after construction, so threads sharing a connector can read it without a lock.
  const std::optional<ClientSettings> settings_;
};

}  // namespace

// One connector serves the whole process. Sharing it does not freeze the settings, because it
// holds none and reads the defaults each time.
std::shared_ptr<Connector> tcp_connector() {
  static const auto connector = std::make_shared<TcpConnector>(std::nullopt);
  return connector;
}

// Makes a new connector per call with its own copy of the settings; later changes to the process
// defaults do not affect it.
std::shared_ptr<Connector> tcp_connector(const ClientSettings& settings) {
  return std::make_shared<TcpConnector>(settings);
}

}  // namespace futu
