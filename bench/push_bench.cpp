// Pushes inside the process, each beside its limit in the same benchmark:
// - a decoded quote table through FutuGateway::process_quote into the quote store, beside the
//   minimal floor (bench_support::minimal_floor_quote: the fifteen fields from decoded values, the
//   time parsed by hand, a plain Quote copied into a pre-sized table under a std::mutex);
// - a quote frame's bytes (a Qot_UpdateBasicQot behind its 44-byte header) through the frame
//   reader (header checked; SHA1 checked beside it), the handler base's decoding of the body,
//   QuoteHandler and the store, beside the same floor;
// - both with an engine thread reading the quote store flat out, beside the same pushes while that
//   thread is parked (each put against the lone put);
// - pushes to a gateway of 10,000 securities beside pushes to one of 100;
// - an order-book push of 10 + 10 levels (decoded, and from a Qot_UpdateOrderBook frame's bytes);
// - an order push updating a registered order in paper trading (with the simulated deal), decoded
//   and from a Trd_UpdateOrder frame's bytes.
//
// The paired cases alternate blocks of kBlock operations of the subject and of its limit inside one
// benchmark loop, so that both see the same machine; counters: "ns" (subject per operation),
// "limit_ns" (the limit per operation) and "x_limit" (their ratio).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "futu/futu.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader_config.hpp"
#include "opend/qot_update_basic_qot.pb.h"

namespace {

using bench_support::IdleQuoteContext;
using bench_support::QuietStdout;

namespace kt = korvel_trader;
using Clock = std::chrono::steady_clock;
using kt::gateways::BaseFees;
using kt::gateways::futu::FutuGateway;

constexpr std::size_t kBlock = 256;     // operations per timed block
constexpr std::size_t kVariants = 600;  // distinct pushes cycled through
constexpr int kSecurities = 10;

// ---- In-memory client layer ----------------------------------------------------------------

// Answers every placement with a fresh order id (the broker's are numbers).
class PlacingTradeContext : public futu::TradeContext {
 public:
  futu::TradeKind trade_kind() const noexcept override { return futu::TradeKind::SECURITIES; }
  int set_handler(std::shared_ptr<futu::HandlerBase>) override { return futu::RET_OK; }
  int start() override { return futu::RET_OK; }
  void close() override {}
  futu::RetTable unlock_trade(const std::string&) override { return futu::RetTable::success({}); }
  futu::RetTable place_order(const futu::PlaceOrderArgs&) override {
    futu::ResultTable t({"order_id"});
    t.add_row({futu::Value{std::to_string(next_id_++)}});
    return futu::RetTable::success(std::move(t));
  }
  futu::RetTable modify_order(futu::ModifyOrderOp, const std::string&, double, double,
                              futu::TrdEnv) override {
    return futu::RetTable::failure("not served");
  }
  futu::RetTable accinfo_query(futu::TrdEnv) override {
    return futu::RetTable::failure("not served");
  }
  futu::RetTable position_list_query(futu::TrdEnv) override {
    return futu::RetTable::failure("not served");
  }
  futu::RetTable order_list_query(futu::TrdEnv) override {
    return futu::RetTable::failure("not served");
  }
  futu::RetTable deal_list_query(futu::TrdEnv) override {
    return futu::RetTable::failure("not served");
  }

 private:
  std::uint64_t next_id_ = 1;
};

class InMemoryConnector : public futu::Connector {
 public:
  std::shared_ptr<futu::QuoteContext> OpenQuoteContext(const std::string&, int) override {
    return std::make_shared<IdleQuoteContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenSecTradeContext(const std::string&, int) override {
    return std::make_shared<PlacingTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenFutureTradeContext(const std::string&, int) override {
    return std::make_shared<PlacingTradeContext>();
  }
  std::shared_ptr<futu::TradeContext> OpenCryptoTradeContext(const std::string&, int) override {
    return std::make_shared<PlacingTradeContext>();
  }
};

// The code of the i-th security of the benchmark gateways.
std::string security_code(int i) {
  return "HK.0" + std::to_string(1000 + i);
}

// A gateway over the in-memory contexts with `n` HK stocks, in paper trading.
std::unique_ptr<FutuGateway> make_gateway(int n = kSecurities) {
  bench_support::use_futu_settings(11111, "x");
  std::vector<kt::SecurityPtr> securities;
  for (int i = 0; i < n; ++i)
    securities.push_back(std::make_shared<const kt::Stock>(
        security_code(i), "S" + std::to_string(i), 100, kt::Exchange::SEHK));
  QuietStdout quiet;
  auto gw = std::make_unique<FutuGateway>(std::move(securities), "bench", std::nullopt,
                                          std::nullopt, BaseFees::model(), kt::Options{},
                                          std::make_shared<InMemoryConnector>());
  gw->set_trade_mode(kt::TradeMode::SIMULATE);
  return gw;
}

// ---- Quotes: decoded values, tables and frames ---------------------------------------------

using bench_support::QuoteValues;

// The i-th push of a gateway with `securities` securities: security i % securities.
QuoteValues quote_values(int i, int securities = kSecurities) {
  const int sec = i % 60;
  return {security_code(i % securities),
          "2024-03-01",
          std::string("10:15:") + (sec < 10 ? "0" : "") + std::to_string(sec),
          350.0 + i % 7,
          349.0,
          352.0,
          348.0,
          349.5,
          static_cast<double>(1000 + i),
          3.5e8,
          0.12,
          1.1,
          0.2,
          false,
          "NORMAL"};
}

futu::ResultTable quote_table(const QuoteValues& v) {
  std::vector<std::string> names;
  for (const auto& c : futu::kQuoteColumns) names.emplace_back(c.name);
  futu::ResultTable t(std::move(names));
  t.add_row({v.code, v.data_date, v.data_time, v.last, v.open, v.high, v.low, v.prev,
             futu::Value{static_cast<std::int64_t>(v.volume)}, v.turnover, v.turnover_rate,
             v.amplitude, v.suspension, v.spread, v.sec_status});
  return t;
}

using bench_support::push_frame;

// Feeds one frame's bytes through the frame reader and hands its push body to the handler, as the
// client's reader and dispatcher do (without their queue).
template <class Handler>
void feed_frame(futu::opend::FrameReader& reader, const std::string& bytes, Handler& handler) {
  // As the client reads: the frame cut from the stream and its header checked (and its SHA1 when
  // the reader checks it), the body a view, told a push by its protocol ID.
  const bool ok = reader.feed(bytes, [&](const futu::opend::FrameView& frame) {
    if (!futu::opend::is_push(frame.proto_id)) throw std::runtime_error("bad frame");
    auto r = handler.on_recv_rsp(frame.body);
    if (r.first != futu::RET_OK) throw std::runtime_error(std::get<std::string>(r.second));
  });
  if (!ok) throw std::runtime_error("frame refused: " + reader.error());
}

// A gateway with `securities` securities and `variants` distinct quote pushes cycling over them,
// as decoded values, tables and whole frames, with the minimal floor's table.
struct QuoteSetup {
  explicit QuoteSetup(int securities = kSecurities, std::size_t variants = kVariants)
      : gw(make_gateway(securities)), floor_table(static_cast<std::size_t>(securities)) {
    for (int i = 0; i < static_cast<int>(variants); ++i) {
      values.push_back(quote_values(i, securities));
      security_of.push_back(gw->get_security(values.back().code));
      slot_of.push_back(static_cast<std::size_t>(i % securities));
      tables.push_back(quote_table(values.back()));
      frames.push_back(push_frame(futu::PushKind::QUOTE,
                                  futu::encode_push(futu::PushKind::QUOTE, tables.back())));
    }
  }
  void floor(std::size_t i) {
    bench_support::minimal_floor_quote(values[i], security_of[i], slot_of[i], floor_table);
  }

  std::unique_ptr<FutuGateway> gw;
  std::vector<QuoteValues> values;
  std::vector<kt::SecurityPtr> security_of;  // the gateway's security for each variant
  std::vector<std::size_t> slot_of;          // its slot in the floor's table
  std::vector<futu::ResultTable> tables;
  std::vector<std::string> frames;
  bench_support::MinimalQuoteTable floor_table;
};

struct NoHook {
  void operator()() const {}
};

// Runs blocks of the subject and of its limit alternately; `subject(i)` and `limit(i)` do one
// operation on variant i (cycling over `subject_variants` and `limit_variants`); `before_subject`
// and `before_limit` run (untimed) before each block.
template <class Subject, class Limit, class BeforeSubject = NoHook, class BeforeLimit = NoHook>
void run_paired(benchmark::State& state, Subject subject, Limit limit,
                BeforeSubject before_subject = {}, BeforeLimit before_limit = {},
                std::size_t subject_variants = kVariants, std::size_t limit_variants = kVariants) {
  double subject_ns = 0.0, limit_ns = 0.0;
  std::size_t i = 0, j = 0;
  for (auto _ : state) {
    before_limit();
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < kBlock; ++k) {
      limit(j);
      if (++j == limit_variants) j = 0;
    }
    const auto t1 = Clock::now();
    before_subject();
    const auto t2 = Clock::now();
    for (std::size_t k = 0; k < kBlock; ++k) {
      subject(i);
      if (++i == subject_variants) i = 0;
    }
    const auto t3 = Clock::now();
    limit_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    subject_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  const double ops = static_cast<double>(state.iterations()) * kBlock;
  state.counters["ns"] = subject_ns / ops;
  state.counters["limit_ns"] = limit_ns / ops;
  state.counters["x_limit"] = limit_ns > 0 ? subject_ns / limit_ns : 0.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

// A decoded quote table through process_quote into the store; limit: the minimal floor.
void BM_QuotePushDecoded(benchmark::State& state) {
  QuoteSetup s;
  run_paired(
      state, [&](std::size_t i) { s.gw->process_quote(s.tables[i]); },
      [&](std::size_t i) { s.floor(i); });
  state.SetLabel("process_quote vs minimal floor (target x_limit <= 2)");
}
BENCHMARK(BM_QuotePushDecoded);

// A quote frame's bytes through the frame reader (header checked; SHA1 checked with sha1:1),
// the handler base's decoding of the body, QuoteHandler and the store; limit: the minimal floor.
void BM_QuotePushFromWire(benchmark::State& state) {
  QuoteSetup s;
  const bool sha1 = state.range(0) != 0;
  kt::gateways::futu::QuoteHandler handler(*s.gw);
  futu::opend::FrameReader reader(futu::opend::kMaxBodyBytes, sha1);
  run_paired(
      state, [&](std::size_t i) { feed_frame(reader, s.frames[i], handler); },
      [&](std::size_t i) { s.floor(i); });
  state.counters["frame_bytes"] = static_cast<double>(s.frames.front().size());
  state.SetLabel(sha1 ? "frame bytes, SHA1 checked, to store vs minimal floor"
                      : "frame bytes, header checked, to store vs minimal floor (target x_limit "
                        "<= 4)");
}
BENCHMARK(BM_QuotePushFromWire)->ArgName("sha1")->Arg(0)->Arg(1);

// The pushes of the two cases above (from:0 decoded, from:1 frame bytes with the header checked)
// with an engine thread reading the quote store flat out; limit: the same pushes of the same run
// while that thread is parked (spinning on its own flag, so that it holds a core in both halves).
void BM_QuotePushBusyReader(benchmark::State& state) {
  QuoteSetup s;
  const bool wire = state.range(0) != 0;
  kt::gateways::futu::QuoteHandler handler(*s.gw);
  futu::opend::FrameReader reader(futu::opend::kMaxBodyBytes, false);
  std::atomic<bool> reading{false}, stop{false};
  std::atomic<std::int64_t> reads{0};
  std::thread reader_thread([&] {
    std::int64_t n = 0;
    std::size_t k = 0;
    const auto& secs = s.gw->securities;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!reading.load(std::memory_order_relaxed)) continue;
      benchmark::DoNotOptimize(s.gw->get_quote(secs[k]));
      if (++k == secs.size()) k = 0;
      ++n;
    }
    reads.store(n);
  });
  const auto push = [&](std::size_t i) {
    if (wire)
      feed_frame(reader, s.frames[i], handler);
    else
      s.gw->process_quote(s.tables[i]);
  };
  run_paired(
      state, push, push, [&] { reading.store(true, std::memory_order_relaxed); },
      [&] { reading.store(false, std::memory_order_relaxed); });
  stop.store(true);
  reader_thread.join();
  state.counters["reads"] = static_cast<double>(reads.load());
  state.SetLabel("each put with a busy reader vs the lone put (target x_limit <= 2)");
}
BENCHMARK(BM_QuotePushBusyReader)->ArgName("from")->Arg(0)->Arg(1)->UseRealTime();

// Quote pushes from frame bytes (header checked) to a gateway of 10,000 securities, each push for
// the next security in turn, beside the same pushes to a gateway of 100 securities in the same
// loop: the per-push cost at 10,000 over the cost at 100.
void BM_QuotePushSecurities(benchmark::State& state) {
  const int many = bench_support::short_run() ? 1'000 : 10'000;
  QuoteSetup big(many, static_cast<std::size_t>(many));
  QuoteSetup small(100, kVariants);
  kt::gateways::futu::QuoteHandler big_handler(*big.gw), small_handler(*small.gw);
  futu::opend::FrameReader big_reader(futu::opend::kMaxBodyBytes, false);
  futu::opend::FrameReader small_reader(futu::opend::kMaxBodyBytes, false);
  // Every security has a quote before the timing starts.
  for (std::size_t i = 0; i < big.frames.size(); ++i)
    feed_frame(big_reader, big.frames[i], big_handler);
  for (std::size_t i = 0; i < small.frames.size(); ++i)
    feed_frame(small_reader, small.frames[i], small_handler);
  run_paired(
      state, [&](std::size_t i) { feed_frame(big_reader, big.frames[i], big_handler); },
      [&](std::size_t i) { feed_frame(small_reader, small.frames[i], small_handler); }, NoHook{},
      NoHook{}, big.frames.size(), small.frames.size());
  state.counters["securities"] = many;
  state.SetLabel("per push at 10,000 securities vs at 100 (target x_limit <= 2)");
}
BENCHMARK(BM_QuotePushSecurities);

// Where (2)'s time goes, stage by stage: the frame cut from the byte stream, its header and SHA1
// checked (as the client reads it, the body a view); the push body parsed into its protobuf
// Response; that and the conversion into a checked ResultTable (the handler base's whole parse).
void BM_QuoteWireStage(benchmark::State& state) {
  QuoteSetup s;
  futu::opend::FrameReader reader;
  std::vector<std::string> bodies;
  for (const auto& t : s.tables) bodies.push_back(futu::encode_push(futu::PushKind::QUOTE, t));
  std::size_t i = 0;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        reader.feed(s.frames[i], [](const futu::opend::FrameView& f) {
          benchmark::DoNotOptimize(f.body.data());
        });
        break;
      case 1: {
        futu::pb::qot_update_basic_qot::Response r;
        benchmark::DoNotOptimize(
            r.ParseFromArray(bodies[i].data(), static_cast<int>(bodies[i].size())));
        break;
      }
      default:
        benchmark::DoNotOptimize(futu::opend::decode_quote_push(bodies[i]));
    }
    if (++i == kVariants) i = 0;
  }
  static constexpr const char* kStages[] = {"frame and SHA1", "body to protobuf (heap)",
                                            "body to checked table (handler base)"};
  state.SetLabel(kStages[std::min<std::int64_t>(state.range(0), 2)]);
}
BENCHMARK(BM_QuoteWireStage)->DenseRange(0, 2);

// ---- Order books ---------------------------------------------------------------------------

futu::OrderBookPush book_push(int i) {
  futu::OrderBookPush b;
  b.code = security_code(i % kSecurities);
  const int sec = i % 60;
  const std::string t =
      std::string("2024-03-01 10:15:") + (sec < 10 ? "0" : "") + std::to_string(sec) + ".123";
  b.svr_recv_time_bid = t;
  b.svr_recv_time_ask = t;
  for (int l = 0; l < 10; ++l) {
    b.Bid.push_back({350.0 - 0.2 * l, 1000 + 100 * l + i, 3 + l});
    b.Ask.push_back({350.2 + 0.2 * l, 900 + 100 * l + i, 2 + l});
  }
  return b;
}

// (3) An order-book push of 10 + 10 levels: decoded through process_orderbook, and from the
// frame's bytes through OrderBookHandler ("x_limit": bytes over decoded).
void BM_OrderBookPush(benchmark::State& state) {
  auto gw = make_gateway();
  std::vector<futu::OrderBookPush> books;
  std::vector<std::string> frames;
  for (int i = 0; i < static_cast<int>(kVariants); ++i) {
    books.push_back(book_push(i));
    frames.push_back(push_frame(futu::PushKind::ORDER_BOOK, futu::encode_push(books.back())));
  }
  kt::gateways::futu::OrderBookHandler handler(*gw);
  futu::opend::FrameReader reader;
  run_paired(
      state, [&](std::size_t i) { feed_frame(reader, frames[i], handler); },
      [&](std::size_t i) { gw->process_orderbook(books[i]); });
  state.counters["frame_bytes"] = static_cast<double>(frames.front().size());
  state.SetLabel("10+10 levels: frame bytes (ns) vs decoded (limit_ns)");
}
BENCHMARK(BM_OrderBookPush);

// ---- Order pushes --------------------------------------------------------------------------

// (3) An order push updating a registered order in paper trading: alternately part-filled and
// filled, so that every push also makes up a deal (a new key in the deals store each time).
// Decoded through process_order, and from the frame's bytes through TradeOrderHandler.
void BM_OrderPush(benchmark::State& state) {
  auto gw = make_gateway();
  constexpr int kOrders = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kOrders; ++i) {
    auto order = std::make_shared<kt::Order>(
        gw->securities[static_cast<std::size_t>(i) % gw->securities.size()], 350.0, 2.0,
        kt::Direction::LONG, kt::OrderType::LIMIT);
    ids.push_back(gw->place_order(order));
  }
  std::vector<std::string> names;
  for (const auto& c : futu::kOrderColumns) names.emplace_back(c.name);
  std::vector<futu::ResultTable> tables;
  std::vector<std::string> frames;
  for (int i = 0; i < static_cast<int>(kVariants); ++i) {
    const bool all = i % 2 == 1;
    futu::ResultTable t(names);
    const std::string& id = ids[static_cast<std::size_t>(i / 2) % ids.size()];
    t.add_row({"BUY", "NORMAL", all ? "FILLED_ALL" : "FILLED_PART", id,
               security_code((i / 2) % kOrders % kSecurities), "S", 200.0, 350.0,
               "2024-03-01 10:15:00", "2024-03-01 10:15:01.250", all ? 200.0 : 100.0, 350.0, "",
               "SIMULATE"});
    frames.push_back(
        push_frame(futu::PushKind::ORDER, futu::encode_push(futu::PushKind::ORDER, t)));
    tables.push_back(std::move(t));
  }
  kt::gateways::futu::TradeOrderHandler handler(*gw);
  futu::opend::FrameReader reader;
  run_paired(
      state, [&](std::size_t i) { feed_frame(reader, frames[i], handler); },
      [&](std::size_t i) { gw->process_order(tables[i]); });
  state.counters["deals"] = static_cast<double>(gw->deals.size());
  state.counters["frame_bytes"] = static_cast<double>(frames.front().size());
  state.SetLabel("order update + paper deal: frame bytes (ns) vs decoded (limit_ns)");
}
BENCHMARK(BM_OrderPush);

}  // namespace
