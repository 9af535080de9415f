// Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<name>, from the system's own
// encoders: valid push and answer bodies of every kind, request bodies, request sequences for the
// daemon, framed streams, configuration files, the daemon's state files, and a few damaged ones.
// The files are committed; the replay tests feed each to its target. Usage: fuzz_make_corpus
// <corpus dir> [<source dir>]  (the source dir adds sim/default_config.toml)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_input.hpp"
#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "kinds.hpp"
#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"
#include "sim_state.pb.h"

namespace {

namespace fs = std::filesystem;
namespace opend = futu::opend;
namespace pb = futu::pb;
using futu::ResultTable;
using futu::Value;

// Creates the missing parent directories too, and replaces a file of the same name. Binary mode
// matters because seeds hold arbitrary bytes that must not go through newline translation. Nothing
// is deleted first, so a seed that is renamed in this program leaves its old file in the corpus.
void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// The column order of the result is that of the spec array, and the table builders below give
// their values by position. A change to one of those column arrays therefore needs the same change
// in the rows built for it.
template <std::size_t N>
std::vector<std::string> names(const std::array<futu::ColumnSpec, N>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.emplace_back(c.name);
  return out;
}

// Row r has the code HK.0070r, so the rows differ: three rows give HK.00700, HK.00701 and
// HK.00702. The value 1000 * r makes the first row carry a zero. No rows gives a table that has
// its columns and nothing else.
ResultTable quotes(int rows) {
  ResultTable t(names(futu::kQuoteColumns));
  for (int r = 0; r < rows; ++r) {
    t.add_row({Value("HK.0070" + std::to_string(r)), Value("2024-05-02"), Value("10:00:01"),
               Value(350.5), Value(348.0), Value(352.0), Value(347.5), Value(349.0),
               Value(1000 * r), Value(4.5e8), Value(0.25), Value(1.25), Value(false), Value(0.2),
               Value("NORMAL")});
  }
  return t;
}

// k_type decides both the header and the row width, and the two must agree: 11 values for an
// answer, and a twelfth, the K-line type, for a push. Row r is stamped at minute r, so row 2 reads
// 10:02; the single digit keeps the time well formed up to ten rows.
ResultTable bars(int rows, bool k_type) {
  ResultTable t(k_type ? names(futu::kCurKlinePushColumns) : names(futu::kKlineColumns));
  for (int r = 0; r < rows; ++r) {
    std::vector<Value> row{Value("HK.00700"), Value("2024-05-02 10:0" + std::to_string(r)),
                           Value(1.0),        Value(2.0),
                           Value(3.0),        Value(0.5),
                           Value(100 * r),    Value(1.0e4),
                           Value(10.0),       Value(0.01),
                           Value(1.5)};
    if (k_type) row.emplace_back("K_1M");
    t.add_row(std::move(row));
  }
  return t;
}

// Used for both the order push and the order list answer. The order is partly filled, 100 of 300,
// so that the filled amount and price differ from the ordered ones.
ResultTable order() {
  ResultTable t(names(futu::kOrderColumns));
  t.add_row({Value("BUY"), Value("NORMAL"), Value("FILLED_PART"), Value("42"), Value("HK.00700"),
             Value("Tencent"), Value(300.0), Value(350.5), Value("2024-05-02 10:00:00"),
             Value("2024-05-02 10:00:05"), Value(100.0), Value(350.4), Value(""), Value("REAL")});
  return t;
}

ResultTable deal() {
  ResultTable t(names(futu::kDealColumns));
  t.add_row({Value("US.AAPL"), Value("Apple"), Value("5001"), Value("42"), Value(10.0),
             Value(170.0), Value("BUY"), Value("2024-05-02 10:00:03"), Value("REAL")});
  return t;
}

// Levels run from the best price outwards and the sides never cross: three levels give bids of
// 350.0, 349.8 and 349.6 against asks of 350.2, 350.4 and 350.6. The first bid also has zeros
// after its price, and a count of 0 leaves both sides empty.
futu::OrderBookPush book(int levels) {
  futu::OrderBookPush b;
  b.code = "HK.00700";
  b.svr_recv_time_bid = "2024-05-02 10:00:00.100";
  for (int i = 0; i < levels; ++i) {
    b.Bid.push_back({350.0 - 0.2 * i, 100 * i, i});
    b.Ask.push_back({350.2 + 0.2 * i, 100 + i, 1});
  }
  return b;
}

ResultTable capital_distribution() {
  ResultTable t(names(futu::kCapitalDistributionColumns));
  t.add_row({Value(1.0e6), Value(2.0e6), Value(3.0e5), Value(4.0e4), Value(5.0e5), Value(1.5e6),
             Value(2.5e5), Value(3.5e4), Value("2024-05-02 10:00:00")});
  return t;
}

// The first row is fully filled in. The second is the opposite case: empty texts, zero numbers, an
// UNKNOWN type and the last flag set, so that one answer takes the decoder through both.
ResultTable static_info() {
  ResultTable t(names(futu::kStaticInfoColumns));
  t.add_row({Value("HK.00700"), Value("TENCENT"), Value(100LL), Value("STOCK"),
             Value(54047868453564LL), Value("2004-06-16"), Value(false)});
  t.add_row({Value("HK.99999"), Value(""), Value(0LL), Value("UNKNOWN"), Value(0LL), Value(""),
             Value(true)});
  return t;
}

// Two of the columns hold the text N/A where their neighbours hold numbers, so the encoder and the
// decoder meet a figure that is not available as well as ordinary, zero and negative ones.
ResultTable funds() {
  ResultTable t(names(futu::kAccInfoColumns));
  t.add_row({Value(1.0e6), Value("N/A"), Value("N/A"), Value(1.2e6), Value(9.0e5), Value(3.0e5),
             Value(1.0e6), Value(0.0), Value(1200.5), Value(-30.25), Value("HKD")});
  return t;
}

// The figures agree with each other: 300 at 350.5 is worth 105150, and the gain over the cost of
// 340 is 10.5 * 300 = 3150.
ResultTable positions() {
  ResultTable t(names(futu::kPositionColumns));
  t.add_row({Value("HK.00700"), Value("TENCENT"), Value("LONG"), Value(300.0), Value(200.0),
             Value(340.0), Value(350.5), Value(105150.0), Value(3150.0), Value("REAL")});
  return t;
}

// Request has to be named by the caller, since it cannot be deduced; C2S follows from the
// argument. The result is the message body alone: the daemon target adds the frame and the serial
// number when it sends the record.
template <class Request, class C2S>
std::string request(const C2S& c2s) {
  return opend::encode_request<Request>(c2s);
}

// The daemon's request sequences (daemon_input.hpp): one seed per request it serves, each after
// what the request needs (InitConnect first; a subscription before a quote read; the unlock
// before a real placement), and sequences of refusals.
void daemon_seeds(const fs::path& dir, const pb::trd_common::TrdHeader& hk) {
  using korvel_fuzz::append_record;
  using opend::ProtoId;
  // The daemon target also starts from default_config(), so the user ID and the unlock password
  // taken from here are the ones its daemon expects. Seeds built from other values would stop at a
  // refusal.
  const opend_sim::Config cfg = opend_sim::default_config();
  // Account 1002 is the paper account and goes with the simulated environment; the hk header
  // passed in names the real account 1001.
  const auto paper =
      opend::make_trd_header(futu::TrdEnv::SIMULATE, 1002, pb::trd_common::TrdMarket_HK);
  // The common opening of the sequences. Each seed below copies it, directly or through
  // subscribed, unlocked or placed, before adding its own records.
  const std::string init = [] {
    std::string r;
    append_record(r, ProtoId::InitConnect,
                  request<pb::init_connect::Request>(opend::make_init_connect("fuzz")));
    return r;
  }();
  // The subtypes cover the quote, order book and one-minute K-line reads made further down. The
  // codes and subtypes must be ones that to_wire accepts, because its result is dereferenced
  // without a test.
  opend::SubscribeRequest sub;
  sub.codes = {"HK.00700", "US.AAPL"};
  sub.subtypes = {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK, futu::SubType::K_1M,
                  futu::SubType::K_DAY};
  std::string subscribed = init;
  append_record(subscribed, ProtoId::Qot_Sub, request<pb::qot_sub::Request>(*opend::to_wire(sub)));
  std::string unlocked = init;
  append_record(
      unlocked, ProtoId::Trd_GetAccList,
      request<pb::trd_get_acc_list::Request>(opend::make_acc_list_request(cfg.login_user_id)));
  append_record(
      unlocked, ProtoId::Trd_UnlockTrade,
      request<pb::trd_unlock_trade::Request>(opend::make_unlock_request(cfg.unlock_password)));
  // Placements carry packetID connID 0: the target makes it the connection's.
  auto place = [&](std::string& out, const pb::trd_common::TrdHeader& h, futu::TrdEnv env,
                   std::uint32_t serial, const std::string& remark) {
    // The serial belongs to the packet ID and not to the frame. It must differ between the orders
    // of one sequence, since a repeated one is taken for a replay; the replay seed repeats it on
    // purpose.
    opend::PlaceOrderRequest p;
    p.args = {350.0, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, env};
    p.remark = remark;
    append_record(out, ProtoId::Trd_PlaceOrder,
                  request<pb::trd_place_order::Request>(*opend::to_wire(p, h, 0, serial)));
  };
  const std::uint64_t user = cfg.login_user_id;

  write(dir, "InitConnect", init);
  std::string s = init;
  append_record(s, ProtoId::GetGlobalState,
                request<pb::get_global_state::Request>(opend::make_global_state_request(user)));
  write(dir, "GetGlobalState", s);
  s = init;
  append_record(s, ProtoId::KeepAlive,
                request<pb::keep_alive::Request>(opend::make_keep_alive(1700000000)));
  write(dir, "KeepAlive", s);
  // Subscribes, then drops the same codes and subtypes, then drops everything. The sub object is
  // changed in place, which leaves the subscribed string alone because that was encoded earlier.
  // The subscribe flag goes back to true so that the last request differs from the first by
  // unsubscribe_all only.
  s = subscribed;
  sub.subscribe = false;
  append_record(s, ProtoId::Qot_Sub, request<pb::qot_sub::Request>(*opend::to_wire(sub)));
  sub.subscribe = true;
  sub.unsubscribe_all = true;
  append_record(s, ProtoId::Qot_Sub, request<pb::qot_sub::Request>(*opend::to_wire(sub)));
  write(dir, "Qot_Sub", s);
  s = subscribed;
  append_record(
      s, ProtoId::Qot_GetBasicQot,
      request<pb::qot_get_basic_qot::Request>(*opend::to_wire_basic_qot({"HK.00700", "US.AAPL"})));
  write(dir, "Qot_GetBasicQot", s);
  s = subscribed;
  append_record(s, ProtoId::Qot_GetOrderBook,
                request<pb::qot_get_order_book::Request>(
                    *opend::to_wire(opend::OrderBookRequest{"HK.00700", 5})));
  write(dir, "Qot_GetOrderBook", s);
  s = subscribed;
  append_record(s, ProtoId::Qot_GetKL,
                request<pb::qot_get_kl::Request>(*opend::to_wire(opend::CurKlineRequest{
                    "HK.00700", 10, futu::SubType::K_1M, futu::AuType::QFQ})));
  write(dir, "Qot_GetKL", s);
  s = init;
  futu::HistoryKlineArgs h;
  h.code = "HK.00700";
  h.start = "2024-01-02";
  h.end = "2024-02-01";
  h.max_count = 15;
  append_record(s, ProtoId::Qot_RequestHistoryKL,
                request<pb::qot_request_history_kl::Request>(*opend::to_wire(h)));
  // The same arguments are reused, so the second request keeps the code, the dates and the limit
  // of 15, and changes the bar type, the adjustment and the fields asked for.
  h.ktype = futu::KLType::K_5M;
  h.autype = futu::AuType::NONE;
  h.fields = {futu::KL_FIELD::DATE_TIME, futu::KL_FIELD::CLOSE};
  append_record(s, ProtoId::Qot_RequestHistoryKL,
                request<pb::qot_request_history_kl::Request>(*opend::to_wire(h)));
  write(dir, "Qot_RequestHistoryKL", s);
  s = init;
  append_record(s, ProtoId::Qot_GetCapitalDistribution,
                request<pb::qot_get_capital_distribution::Request>(
                    *opend::to_wire_capital_distribution("HK.00700")));
  write(dir, "Qot_GetCapitalDistribution", s);
  s = init;
  append_record(s, ProtoId::Qot_GetStaticInfo,
                request<pb::qot_get_static_info::Request>(
                    *opend::to_wire_static_info({"HK.00700", "US.NOSUCH"})));
  // The second way to ask: by market, with no code list. It is built by hand with just the market
  // field set, whereas the request before it names two codes.
  pb::qot_get_static_info::C2S by_market;
  by_market.set_market(pb::qot_common::QotMarket_HK_Security);
  append_record(s, ProtoId::Qot_GetStaticInfo,
                request<pb::qot_get_static_info::Request>(by_market));
  write(dir, "Qot_GetStaticInfo", s);
  s = init;
  append_record(s, ProtoId::Trd_GetAccList,
                request<pb::trd_get_acc_list::Request>(opend::make_acc_list_request(user)));
  write(dir, "Trd_GetAccList", s);
  s = unlocked;
  // The sequence has already unlocked trading, so this record locks it again. It carries no
  // password.
  pb::trd_unlock_trade::C2S lock;
  lock.set_unlock(false);
  append_record(s, ProtoId::Trd_UnlockTrade, request<pb::trd_unlock_trade::Request>(lock));
  write(dir, "Trd_UnlockTrade", s);
  s = init;
  const std::uint64_t accounts[] = {1001, 1002};
  append_record(s, ProtoId::Trd_SubAccPush,
                request<pb::trd_sub_acc_push::Request>(opend::make_sub_acc_push_request(accounts)));
  write(dir, "Trd_SubAccPush", s);
  s = init;
  append_record(s, ProtoId::Trd_GetFunds,
                request<pb::trd_get_funds::Request>(opend::make_funds_request(hk)));
  write(dir, "Trd_GetFunds", s);
  // The lists after a paper placement, so that they hold an order (and, when it fills, a deal
  // and a position).
  std::string placed = init;
  // Starts from init and not from unlocked, as a paper order does not need the unlock. The string
  // is kept so that the three list seeds can each copy it.
  place(placed, paper, futu::TrdEnv::SIMULATE, 1, "fuzz-paper");
  s = placed;
  append_record(s, ProtoId::Trd_GetPositionList,
                request<pb::trd_get_position_list::Request>(opend::make_position_request(paper)));
  write(dir, "Trd_GetPositionList", s);
  s = placed;
  append_record(s, ProtoId::Trd_GetOrderList,
                request<pb::trd_get_order_list::Request>(opend::make_order_list_request(paper)));
  write(dir, "Trd_GetOrderList", s);
  s = placed;
  append_record(
      s, ProtoId::Trd_GetOrderFillList,
      request<pb::trd_get_order_fill_list::Request>(opend::make_fill_list_request(paper)));
  write(dir, "Trd_GetOrderFillList", s);
  // A real order needs the unlock first, and the push subscription covers both accounts. The
  // sequence is not reset after it is written: the modification records below are added to it and
  // act on this order.
  s = unlocked;
  append_record(s, ProtoId::Trd_SubAccPush,
                request<pb::trd_sub_acc_push::Request>(opend::make_sub_acc_push_request(accounts)));
  place(s, hk, futu::TrdEnv::REAL, 1, "fuzz-real");
  write(dir, "Trd_PlaceOrder", s);
  // The daemon's first order ID of the securities market: "1" and the number in 12 digits.
  for (const auto op : {futu::ModifyOrderOp::NORMAL, futu::ModifyOrderOp::CANCEL}) {
    // The fixed order ID holds because the target starts a new daemon for each input, so the order
    // placed above is its first. The change moves the price from 350.0 to 349.8 under packet
    // serial 2; the cancellation follows with price 0 under serial 3, after the placement's serial
    // 1.
    const bool cancel = op == futu::ModifyOrderOp::CANCEL;
    append_record(s, ProtoId::Trd_ModifyOrder,
                  request<pb::trd_modify_order::Request>(*opend::to_wire(
                      opend::ModifyOrderArgs{op, "1000000000001", 100, cancel ? 0 : 349.8,
                                             futu::TrdEnv::REAL},
                      hk, 0, cancel ? 3 : 2)));
  }
  write(dir, "Trd_ModifyOrder", s);

  // Refusals: a request before InitConnect, InitConnect twice, a push sent as a request, a
  // protocol not served, bodies that do not parse or lack required fields, a replayed packet.
  s.clear();
  // This record has to come before any InitConnect to be refused for that reason. The two copies
  // of init after it open the connection and then repeat the opening, so the later records are
  // judged on their own faults.
  append_record(s, ProtoId::Trd_GetAccList,
                request<pb::trd_get_acc_list::Request>(opend::make_acc_list_request(user)));
  s += init + init;
  append_record(s, ProtoId::Qot_UpdateBasicQot, *opend::encode_quote_push(quotes(1)));
  append_record(s, ProtoId::Qot_GetSubInfo, "");
  append_record(s, ProtoId::Qot_GetKL, "\x0a\x03\x08\x01");
  append_record(s, ProtoId::Trd_GetFunds, "not a message");
  // The ID is one above the configured login user, so the request is well formed but names another
  // user.
  append_record(s, ProtoId::GetGlobalState,
                request<pb::get_global_state::Request>(opend::make_global_state_request(user + 1)));
  write(dir, "refusals", s);
  s = unlocked;
  // The unlock comes first, so that these orders get as far as the packet check. The third order
  // uses serial 6, which keeps it from being refused as a replay before its account is looked at.
  place(s, hk, futu::TrdEnv::REAL, 5, "fuzz-a");
  place(s, hk, futu::TrdEnv::REAL, 5, "fuzz-b");  // the same packet serial: a replay
  // A paper account named in the real environment.
  place(s, opend::make_trd_header(futu::TrdEnv::REAL, 1002, pb::trd_common::TrdMarket_HK),
        futu::TrdEnv::REAL, 6, "fuzz-c");
  write(dir, "replay", s);
}

// The daemon's state files, written by its broker after some trading: none, positions and fills
// in every market, resting and cancelled orders with remarks, and a file of the format before
// sides were kept.
void state_seeds(const fs::path& dir) {
  using futu::OrderType;
  using futu::TradeKind;
  using futu::TrdEnv;
  using futu::TrdSide;
  // The limits are cleared because the orders below are placed in one burst, and a refusal for
  // their rate would leave positions and orders out of the seeds.
  opend_sim::Config cfg = opend_sim::default_config();
  cfg.place_limit = {};
  cfg.modify_limit = {};
  using namespace std::chrono;
  // A fixed moment, 10:30 on a Wednesday, given to each broker as its clock. The time in the seeds
  // then does not depend on when this program is run.
  const opend_sim::DateTime now =
      opend_sim::DateTime{local_days{year{2026} / January / 14}} + hours{10} + minutes{30};
  // Each call gives a new broker with a state of its own, so no seed inherits the trades of
  // another. The clock holds a copy of now, so it does not depend on this function's locals while
  // the broker is in use.
  const auto broker = [&] {
    return std::make_unique<opend_sim::Broker>(cfg, [now] { return now; });
  };
  // Quantity comes before price in these parameters, but price comes first in the order's own
  // braces; both are doubles, so a swap would compile. Market orders pass a price of 0. The result
  // is the order ID, or an empty string after a refusal, which is reported on standard error and
  // does not stop the run.
  const auto place = [](opend_sim::Broker& b, TradeKind market, const std::string& code, double qty,
                        double price, TrdSide side, OrderType type, TrdEnv env,
                        const std::string& remark) {
    auto r = b.place_order(market, {price, qty, code, side, type, env}, remark);
    if (!r.ok()) std::fprintf(stderr, "state seed: %s refused: %s\n", code.c_str(), r.msg.c_str());
    return r.ok() ? r.data.at(0, "order_id").as_text("order_id") : std::string();
  };

  write(dir, "empty", broker()->save_state());

  // This broker is unlocked before it trades, because the loop below places real orders as well as
  // paper ones.
  auto held = broker();
  (void)held->unlock_trade(cfg.unlock_password);
  for (TrdEnv env : {TrdEnv::REAL, TrdEnv::SIMULATE}) {
    place(*held, TradeKind::SECURITIES, "HK.00700", 200, 0, TrdSide::BUY, OrderType::MARKET, env,
          "");
    place(*held, TradeKind::SECURITIES, "US.AAPL", 10, 0, TrdSide::BUY, OrderType::MARKET, env, "");
    place(*held, TradeKind::FUTURES, "HK.HSI2601", 1, 0, TrdSide::BUY, OrderType::MARKET, env, "");
  }
  place(*held, TradeKind::CRYPTO, "CC.BTCUSD", 0.01, 0, TrdSide::BUY, OrderType::MARKET,
        TrdEnv::REAL, "");
  // Sells half of the 200 bought above in the real environment. The paper position is left as it
  // was, so the two environments end with different holdings.
  place(*held, TradeKind::SECURITIES, "HK.00700", 100, 0, TrdSide::SELL, OrderType::MARKET,
        TrdEnv::REAL, "");
  write(dir, "positions", held->save_state());

  auto traded = broker();
  (void)traded->unlock_trade(cfg.unlock_password);
  place(*traded, TradeKind::SECURITIES, "HK.00700", 300, 0, TrdSide::BUY, OrderType::MARKET,
        TrdEnv::REAL, "key-filled");
  // The last level of each side is the one furthest from the market, as levels run from the best
  // price outwards. A buy at the lowest bid and a short sale at the highest ask therefore rest in
  // the book instead of filling at once.
  const double bid = traded->order_book("HK.09988")->Bid.back().price;
  const double ask = traded->order_book("HK.00700")->Ask.back().price;
  place(*traded, TradeKind::SECURITIES, "HK.09988", 100, bid, TrdSide::BUY, OrderType::NORMAL,
        TrdEnv::SIMULATE, "key-resting");
  place(*traded, TradeKind::SECURITIES, "HK.00700", 100, ask, TrdSide::SELL_SHORT,
        OrderType::NORMAL, TrdEnv::REAL, "key-short");
  // The ID is kept for the cancellation that follows. Its price is the far bid as well, so that
  // the order is still open when it is cancelled.
  const std::string cancelled = place(*traded, TradeKind::SECURITIES, "HK.09988", 200, bid,
                                      TrdSide::BUY, OrderType::NORMAL, TrdEnv::REAL, "key-cancel");
  (void)traded->modify_order(TradeKind::SECURITIES, futu::ModifyOrderOp::CANCEL, cancelled, 0, 0,
                             TrdEnv::REAL);
  place(*traded, TradeKind::SECURITIES, "HK.00700", 100, 0, TrdSide::BUY_BACK, OrderType::MARKET,
        TrdEnv::REAL, "key-back");
  place(*traded, TradeKind::CRYPTO, "CC.ETHUSD", 0.1, 0, TrdSide::BUY, OrderType::MARKET,
        TrdEnv::REAL, "key-crypto");
  // Kept in a variable because the file serves twice: as a seed of its own, and as the source of
  // the older format below. Its orders include the SELL_SHORT and BUY_BACK sides, which that
  // format does not record.
  const std::string orders = traded->save_state();
  write(dir, "orders_and_deals", orders);

  // The payload starts at byte 33: the text line fills bytes 0 to 16, the length 17 to 24 and the
  // checksum 25 to 32. A change in the envelope the broker writes needs the same change here, or
  // the parse below fails and the older seed is not written.
  constexpr std::size_t header = 17 + 16;  // "OPENDSIM-STATE 2\n", length, checksum
  opend_sim::state::SimState old;
  if (!old.ParseFromString(orders.substr(header))) {
    std::fprintf(stderr, "state seed: the written state does not parse\n");
    return;
  }
  // Clearing the field takes it out of the serialized bytes altogether, which is how a file
  // written before the field existed looks.
  for (auto& o : *old.mutable_orders()) o.clear_side();
  for (auto& f : *old.mutable_fills()) f.clear_side();
  // The envelope of the written file around the edited payload: its length and FNV-1a checksum.
  const std::string payload = old.SerializeAsString();
  // FNV-1a takes the exclusive or first and multiplies second, wrapping at 64 bits, over the
  // payload alone. The cast to unsigned char is needed where char is signed: the byte 0xff would
  // otherwise widen to 64 one bits and change the whole sum.
  std::uint64_t sum = 0xcbf29ce484222325ULL;
  for (char c : payload) {
    sum ^= static_cast<unsigned char>(c);
    sum *= 0x100000001b3ULL;
  }
  // The first line is reused as it stands. The length and then the sum follow, eight bytes each
  // with the highest first: a payload of 300 bytes gives six zero bytes, then 01 and 2c. Both are
  // computed after the edit, since those of the original file no longer match.
  std::string legacy = orders.substr(0, 17);
  for (std::uint64_t v : {static_cast<std::uint64_t>(payload.size()), sum})
    for (int i = 7; i >= 0; --i) legacy += static_cast<char>((v >> (8 * i)) & 0xff);
  write(dir, "orders_without_sides", legacy + payload);
}

}  // namespace

// Returns 2 for a wrong command line, before anything is written, and 1 when the default daemon
// configuration cannot be read. The seeds come in a fixed order, so those written before that
// second failure stay on disk.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus dir> [<source dir>]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // The header of the real account 1001, shared by the pushes, the requests, the answers and the
  // daemon sequences.
  const auto hk = opend::make_trd_header(futu::TrdEnv::REAL, 1001, pb::trd_common::TrdMarket_HK);

  // Pushes.
  for (int rows : {0, 1, 3}) {
    write(root / "fuzz_quote_push", "rows" + std::to_string(rows),
          *opend::encode_quote_push(quotes(rows)));
  }
  // A failure envelope in place of the rows, so that the push reader also meets a body with an
  // error code and a message but no data.
  write(root / "fuzz_quote_push", "failure", opend::encode_failure(-1, "quote server lost"));
  write(root / "fuzz_order_push", "order", *opend::encode_order_push(hk, order()));
  write(root / "fuzz_deal_push", "deal", *opend::encode_fill_push(hk, deal()));
  write(root / "fuzz_kline_push", "bars",
        futu::encode_push(futu::PushKind::CUR_KLINE, bars(2, true)));
  for (int levels : {0, 1, 10}) {
    write(root / "fuzz_order_book_push", "levels" + std::to_string(levels),
          *opend::encode_order_book_push(book(levels)));
  }

  // Framed streams (first byte: cut size and SHA1 check).
  std::string stream;
  // Two unlike frames back to back, a push under the push serial and an answer under serial 7, so
  // the reader has to find where the first ends and the second begins.
  opend::append_frame(stream, opend::ProtoId::Qot_UpdateBasicQot, opend::kPushSerialNo,
                      *opend::encode_quote_push(quotes(2)));
  opend::append_frame(stream, opend::ProtoId::KeepAlive, 7,
                      opend::encode_answer<pb::keep_alive::Response>([] {
                        pb::keep_alive::S2C s;
                        s.set_time(1700000000);
                        return s;
                      }()));
  // The target takes the SHA1 check from bit 0 of this byte and the piece size from 1 + byte % 61.
  // So 0x01 checks and cuts into pieces of 2 bytes, and 0x05 checks and cuts into pieces of 6.
  write(root / "fuzz_frame_decoder", "stream", std::string(1, '\x01') + stream);
  write(root / "fuzz_frame_decoder", "stream_chunked", std::string(1, '\x05') + stream);
  std::string bad_sha = stream;
  // The offset counts from the start of the stream, so this flips one bit in the digest of the
  // first frame. Lengths and bodies stay intact, and the digest check alone can tell the
  // difference.
  bad_sha[opend::kOffSha1] ^= 1;
  write(root / "fuzz_frame_decoder", "bad_sha1", std::string(1, '\x01') + bad_sha);
  // A byte of 0 turns the check off and feeds one byte at a time. The count-and-character
  // constructor is needed here, because a literal holding just a zero byte would become an empty
  // string and the selector would be lost.
  write(root / "fuzz_frame_decoder", "bad_sha1_unchecked", std::string(1, '\x00') + bad_sha);
  // The hex escape ends at the G, which is not a hex digit. Text starting with a letter from A to
  // F would be swallowed into the escape and would change the first byte.
  write(root / "fuzz_frame_decoder", "garbage", std::string("\x01GET / HTTP/1.1\r\n\r\n"));

  // Requests (first byte: the protocol, kinds.hpp).
  using korvel_fuzz::RequestKind;
  // Puts the selector byte in front of the body; PLACE_ORDER, for instance, is written as 4. The
  // value is stored in the files, so reordering RequestKind means writing them again.
  const auto req = [&](const char* name, RequestKind k, const std::string& body) {
    write(root / "fuzz_request", name, korvel_fuzz::selector(k) + body);
  };
  opend::SubscribeRequest sub;
  sub.codes = {"HK.00700", "US.AAPL"};
  sub.subtypes = {futu::SubType::QUOTE, futu::SubType::K_1M};
  req("sub", RequestKind::SUB, request<pb::qot_sub::Request>(*opend::to_wire(sub)));
  req("kl", RequestKind::GET_KL,
      request<pb::qot_get_kl::Request>(*opend::to_wire(
          opend::CurKlineRequest{"HK.00700", 10, futu::SubType::K_DAY, futu::AuType::QFQ})));
  futu::HistoryKlineArgs h;
  h.code = "HK.00700";
  h.start = "2024-01-01";
  h.end = "2024-02-01";
  // The page key makes this a request for a further page, which the history requests in the daemon
  // sequences do not cover.
  h.page_req_key = "key";
  req("history", RequestKind::HISTORY_KL,
      request<pb::qot_request_history_kl::Request>(*opend::to_wire(h)));
  req("book", RequestKind::ORDER_BOOK,
      request<pb::qot_get_order_book::Request>(
          *opend::to_wire(opend::OrderBookRequest{"HK.00700", 10})));
  // Here the connection ID 7 is written out, as these bodies are read without a connection. The
  // daemon sequences use 0 and have it filled in by their target.
  opend::PlaceOrderRequest place;
  place.args = {
      350.5, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::REAL};
  place.remark = "k-1";
  req("place", RequestKind::PLACE_ORDER,
      request<pb::trd_place_order::Request>(*opend::to_wire(place, hk, 7, 5)));
  req("modify", RequestKind::MODIFY_ORDER,
      request<pb::trd_modify_order::Request>(*opend::to_wire(
          opend::ModifyOrderArgs{futu::ModifyOrderOp::NORMAL, "42", 1, 2, futu::TrdEnv::REAL}, hk,
          7, 6)));
  req("capdist", RequestKind::CAPITAL_DISTRIBUTION,
      request<pb::qot_get_capital_distribution::Request>(
          *opend::to_wire_capital_distribution("HK.00700")));
  req("static", RequestKind::STATIC_INFO,
      request<pb::qot_get_static_info::Request>(*opend::to_wire_static_info({"HK.00700"})));
  req("basic_qot", RequestKind::BASIC_QOT,
      request<pb::qot_get_basic_qot::Request>(
          *opend::to_wire_basic_qot({"HK.00700", "US.AAPL", "CC.BTCUSD"})));

  // Answers (first byte: the decoder, kinds.hpp).
  using korvel_fuzz::AnswerKind;
  // The same layout for answers, with the selector taken from AnswerKind: FUNDS is written as 5
  // and NOTIFY_PUSH as 18.
  const auto ans = [&](const char* name, AnswerKind k, const std::string& body) {
    write(root / "fuzz_answer", name, korvel_fuzz::selector(k) + body);
  };
  ans("basic_qot", AnswerKind::BASIC_QOT, *opend::encode_basic_qot_answer(quotes(2)));
  ans("kl", AnswerKind::CUR_KLINE, *opend::encode_cur_kline_answer(bars(3, false), ""));
  // The page key is not empty, so the target's comparison of its two history readers covers the
  // key as well as the rows.
  ans("history", AnswerKind::HISTORY_KLINE,
      *opend::encode_history_kline_answer(bars(3, false), "", std::string("page")));
  ans("capdist", AnswerKind::CAPITAL_DISTRIBUTION,
      *opend::encode_capital_distribution_answer(capital_distribution()));
  ans("static", AnswerKind::STATIC_INFO, *opend::encode_static_info_answer(static_info()));
  ans("funds", AnswerKind::FUNDS, *opend::encode_funds_answer(hk, funds()));
  ans("positions", AnswerKind::POSITION_LIST, *opend::encode_position_list_answer(hk, positions()));
  ans("orders", AnswerKind::ORDER_LIST, *opend::encode_order_list_answer(hk, order()));
  ans("fills", AnswerKind::FILL_LIST, *opend::encode_fill_list_answer(hk, deal()));
  ans("book", AnswerKind::ORDER_BOOK, *opend::encode_order_book_answer(book(5)));
  pb::init_connect::S2C init;
  init.set_serverver(1000);
  init.set_loginuserid(12345678);
  init.set_connid(7);
  init.set_connaeskey("0123456789ABCDEF");
  init.set_keepaliveinterval(10);
  ans("init_connect", AnswerKind::INIT_CONNECT,
      opend::encode_answer<pb::init_connect::Response>(init));
  ans("place", AnswerKind::PLACE_ORDER, opend::encode_place_order_answer(hk, 42));
  pb::keep_alive::S2C alive;
  alive.set_time(1700000000);
  ans("keep_alive", AnswerKind::KEEP_ALIVE, opend::encode_answer<pb::keep_alive::Response>(alive));
  pb::get_global_state::S2C state;
  state.set_markethk(3);
  state.set_marketus(0);
  state.set_marketsh(0);
  state.set_marketsz(0);
  state.set_markethkfuture(3);
  state.set_qotlogined(true);
  state.set_trdlogined(true);
  state.set_serverver(1000);
  state.set_serverbuildno(1);
  state.set_time(1700000000);
  state.set_localtime(1700000000.0);
  state.mutable_programstatus()->set_type(10);
  state.set_connid(7);
  ans("global_state", AnswerKind::GLOBAL_STATE,
      opend::encode_answer<pb::get_global_state::Response>(state));
  // One account for each environment, with the same IDs as the trading headers: 1001 real and 1002
  // paper.
  pb::trd_get_acc_list::S2C accs;
  for (const auto env : {futu::TrdEnv::REAL, futu::TrdEnv::SIMULATE}) {
    auto* a = accs.add_acclist();
    a->set_trdenv(opend::to_wire(env));
    a->set_accid(env == futu::TrdEnv::REAL ? 1001 : 1002);
    a->add_trdmarketauthlist(pb::trd_common::TrdMarket_HK);
    a->set_acctype(pb::trd_common::TrdAccType_Cash);
  }
  ans("acc_list", AnswerKind::ACC_LIST, opend::encode_answer<pb::trd_get_acc_list::Response>(accs));
  ans("modify", AnswerKind::MODIFY_ORDER, opend::encode_modify_order_answer(hk, 42));
  ans("ret_msg", AnswerKind::RET_MSG, opend::encode_empty_answer());
  // A failure read by a decoder that expects data. The answer target then checks that the message
  // survives the decoding.
  ans("failure", AnswerKind::FUNDS, opend::encode_failure(-1, "not unlocked"));
  ans("timeout", AnswerKind::RESPONSE_HEAD, opend::encode_failure(-100, "timed out", 7));
  pb::notify::S2C notice;
  notice.set_type(pb::notify::NotifyType_GtwEvent);
  notice.mutable_event()->set_eventtype(pb::notify::GtwEventType_KickedOut);
  notice.mutable_event()->set_desc("logged in elsewhere");
  ans("notify", AnswerKind::NOTIFY_PUSH, opend::encode_notify_push(notice));

  // Request sequences of the daemon.
  daemon_seeds(root / "fuzz_daemon", hk);

  // The daemon's state files.
  state_seeds(root / "fuzz_state_file");

  // Host configuration files. A password in the clear is only ever the daemon's built-in one.
  write(root / "fuzz_config", "full",
        "TIME_STEP = 60000\n[DATA_PATH]\nkline = \"data/k_line\"\ncapdist = \"data/capdist\"\n"
        "[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 11111\npwd_unlock = \"123456\"\n"
        "[GATEWAYS.Futucrypto]\nhost = \"127.0.0.1\"\nport = 11111\npwd_unlock_env = "
        "\"FUTU_PWD\"\n[SECURITIES.\"HK.00700\"]\nlot_size = 100\n");
  write(root / "fuzz_config", "malformed", "[GATEWAYS.Futu\nhost = 127.0.0.1\nport = \"x\"\n");
  // Value forms that the full file lacks: a boolean, a fraction, a host named through an
  // environment variable, and a port at 65535, the top of the 16-bit range.
  write(root / "fuzz_config", "values",
        "TIME_STEP = 1000\n[GATEWAYS.Futu]\nhost_env = \"FUTU_HOST\"\nport = 65535\n"
        "reconnect = true\nrequest_timeout_ms = 2500\nratio = 0.5\n"
        "[SECURITIES.\"HK.HSImain\"]\nexpiry_date = \"20260129\"\nname = \"HSI\"\n");
  // The file is well-formed TOML; the fault is the value, since 70000 is above the highest port,
  // 65535.
  write(root / "fuzz_config", "bad_port", "[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 70000\n");
  write(root / "fuzz_config", "bad_key", "TIME_STEP = -1\nOTHER = 1\n");

  // Daemon configuration files: the written-out default (given the source dir), every section
  // with other values, and refusals of the parser and of the consistency check.
  if (argc == 3) {
    // Copying through rdbuf() leaves the state of in untouched, so the test below sees a failed
    // open through in, and an empty file through the empty text.
    std::ifstream in(fs::path(argv[2]) / "sim" / "default_config.toml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
      std::fprintf(stderr, "cannot read sim/default_config.toml under %s\n", argv[2]);
      return 1;
    }
    write(root / "fuzz_daemon_config", "default", text.str());
  }
  // The plain keys must come before the first table header, because TOML gives a key to the table
  // opened last. Each [[securities]] header adds one more entry, so this file lists a stock, a
  // future and a crypto pair with a fractional lot.
  write(root / "fuzz_daemon_config", "sections",
        "port = 0\nseed = 7\npush_interval_ms = 50\ncontrol_port = 0\n"
        "[limits]\nplace_per_30s = 0\nplace_per_1s = 0\n"
        "[history]\nrate_limit = 5\nminute_years = 1\n"
        "[faults]\nanswer_delay_ms = 10\nstop_pushes = true\n"
        "[[securities]]\ncode = \"US.TEST\"\nname = \"TEST\"\nkind = \"STOCK\"\n"
        "lot_size = 1\nprice = 10.5\ntick = 0.01\nvolatility = 0.001\n"
        "[[securities]]\ncode = \"HK.HSI2612\"\nmain_code = \"HK.HSImain\"\n"
        "expiry = \"20261230\"\nkind = \"FUTURE\"\nprice = 20000\ntick = 1\nmultiplier = 50\n"
        "[[securities]]\ncode = \"CC.SOLUSD\"\nkind = \"CRYPTO\"\nlot_size = 0.001\n"
        "price = 150\n"
        "[[accounts]]\nmarket = \"SECURITIES\"\ncurrency = \"USD\"\nreal_cash = 5e5\n"
        "simulate_cash = 1e5\nreal_acc_id = 77\n");
  // Valid TOML whose values do not fit together: a connection would be closed after 1000 ms idle
  // while keep-alives come every 30 s, which is 30000 ms. The security has a code without a market
  // prefix and a negative price.
  write(root / "fuzz_daemon_config", "inconsistent",
        "keepalive_interval_s = 30\nidle_close_ms = 1000\n[[securities]]\ncode = \"NOPREFIX\"\n"
        "price = -1\n");
  // Fails earlier than the seed before it: the [limits header is never closed, so the text is not
  // TOML at all.
  write(root / "fuzz_daemon_config", "malformed", "port = \"x\"\n[limits\nunknown = 1\n");
  return 0;
}
