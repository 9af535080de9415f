// The daemon protocol's codecs alone, each case beside the protobuf library doing the nearest thing
// on the same bytes in the same run:
// - a push body (a Qot_UpdateBasicQot of one quote, a Trd_UpdateOrder, a Qot_UpdateOrderBook of
//   10 + 10 levels) into the checked ResultTable / OrderBookPush the handler bases answer, beside
//   protobuf's parse of the same body into its Response on an arena (which checks nothing and
//   converts nothing);
// - a 500-bar Qot_RequestHistoryKL answer decoded and checked into the K-line table, beside the
//   same parse;
// - a quote push frame written by the daemon's own writer straight from the quote's values, beside
//   the protobuf way (building the Response, serialising it, framing it);
// - a 500-bar history answer frame written by the daemon's page writer straight from the price
//   model, beside the protobuf way (the page's table made from the same model, encoded into the
//   Response, serialised, framed);
// - a quote push frame from the byte stream to the checked table (the header and SHA1 checked,
//   the body decoded), beside the frame cut and protobuf's parse of the body.
// Argument 0 is ours, 1 the protobuf reference.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_writers.hpp"
#include "futu/opend/frame.hpp"
#include "opend/qot_request_history_kl.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_order_book.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend_sim/calendar.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/history.hpp"

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using futu::ResultTable;
using futu::Value;

std::vector<std::string> names_of(std::span<const futu::ColumnSpec> columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.emplace_back(c.name);
  return names;
}

ResultTable quote_table(int i) {
  ResultTable t(names_of(futu::kQuoteColumns));
  t.add_row({"HK.0" + std::to_string(1000 + i % 10), "2024-03-01",
             "10:15:0" + std::to_string(i % 10), 350.0 + i % 7, 349.0, 352.0, 348.0, 349.5,
             Value(std::int64_t{1000} + i), 3.5e8, 0.12, 1.1, false, 0.2, "NORMAL"});
  return t;
}

ResultTable order_table(int i) {
  ResultTable t(names_of(futu::kOrderColumns));
  t.add_row({"BUY", "NORMAL", "FILLED_PART", std::to_string(100000 + i), "HK.00700", "Tencent",
             200.0, 350.0, "2024-03-01 10:15:00", "2024-03-01 10:15:01.250", 100.0, 350.0, "",
             "SIMULATE"});
  return t;
}

ResultTable history_page(std::size_t rows) {
  ResultTable t(names_of(futu::kKlineColumns));
  t.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double p = 350.0 + static_cast<double>(r % 50) * 0.2;
    t.add_row({"HK.00700", "2024-03-01 10:" + std::to_string(10 + r % 50) + ":00", p, p + 0.2,
               p + 0.4, p - 0.2, Value(static_cast<std::int64_t>(1000 + r)), 3.5e6, 12.5, 0.01,
               p - 0.1});
  }
  return t;
}

futu::OrderBookPush book(int i) {
  futu::OrderBookPush b;
  b.code = "HK.0" + std::to_string(1000 + i % 10);
  b.svr_recv_time_bid = "2024-03-01 10:15:30.123";
  b.svr_recv_time_ask = "2024-03-01 10:15:30.456";
  for (int l = 0; l < 10; ++l) {
    b.Bid.push_back({350.0 - 0.2 * l, 1000 + 100 * l + i, 3 + l});
    b.Ask.push_back({350.2 + 0.2 * l, 900 + 100 * l + i, 2 + l});
  }
  return b;
}

template <class Message>
void protobuf_parse(const std::string& bytes) {
  google::protobuf::Arena arena;
  auto* m = google::protobuf::Arena::CreateMessage<Message>(&arena);
  benchmark::DoNotOptimize(m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
}

constexpr int kVariants = 64;

template <futu::PushKind kKind, class Response>
void BM_CodecTableBody(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kVariants; ++i) {
    bodies.push_back(
        futu::encode_push(kKind, kKind == futu::PushKind::QUOTE ? quote_table(i) : order_table(i)));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto t = opend::decode_push_table(kKind, bodies[i]);
      if (!t) state.SkipWithError(t.error().c_str());
      benchmark::DoNotOptimize(t);
    } else {
      protobuf_parse<Response>(bodies[i]);
    }
    if (++i == bodies.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "body to checked ResultTable" : "protobuf parse (arena)");
}
BENCHMARK_TEMPLATE(BM_CodecTableBody, futu::PushKind::QUOTE, pb::qot_update_basic_qot::Response)
    ->Name("BM_CodecQuoteBody")
    ->Arg(0)
    ->Arg(1);
BENCHMARK_TEMPLATE(BM_CodecTableBody, futu::PushKind::ORDER, pb::trd_update_order::Response)
    ->Name("BM_CodecOrderBody")
    ->Arg(0)
    ->Arg(1);

void BM_CodecOrderBookBody(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kVariants; ++i) bodies.push_back(futu::encode_push(book(i)));
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto b = opend::decode_order_book_push(bodies[i]);
      if (!b) state.SkipWithError(b.error().c_str());
      benchmark::DoNotOptimize(b);
    } else {
      protobuf_parse<pb::qot_update_order_book::Response>(bodies[i]);
    }
    if (++i == bodies.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "10+10 levels to OrderBookPush" : "protobuf parse (arena)");
}
BENCHMARK(BM_CodecOrderBookBody)->Arg(0)->Arg(1);

void BM_CodecHistoryPageDecode(benchmark::State& state) {
  const std::optional<std::string> key = std::string("page-2");
  const auto bytes = opend::encode_history_kline_answer(history_page(500), "HK.00700", key);
  if (!bytes) {
    state.SkipWithError(bytes.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto r = opend::decode_history_kline_answer(*bytes);
      if (r.ret != futu::RET_OK) state.SkipWithError(r.msg.c_str());
      benchmark::DoNotOptimize(r);
    } else {
      protobuf_parse<pb::qot_request_history_kl::Response>(*bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetLabel(state.range(0) == 0 ? "500 bars to checked ResultTable"
                                     : "protobuf parse (arena)");
}
BENCHMARK(BM_CodecHistoryPageDecode)->Arg(0)->Arg(1);

// A quote table's first row as the view the daemon's writer takes (the table keeps the texts).
opend::QuoteView quote_view_of(const ResultTable& t) {
  opend::QuoteView v;
  v.code = t.at(0, "code").as_text();
  v.data_date = t.at(0, "data_date").as_text();
  v.data_time = t.at(0, "data_time").as_text();
  v.last_price = t.at(0, "last_price").as_double();
  v.open_price = t.at(0, "open_price").as_double();
  v.high_price = t.at(0, "high_price").as_double();
  v.low_price = t.at(0, "low_price").as_double();
  v.prev_close_price = t.at(0, "prev_close_price").as_double();
  v.volume = t.at(0, "volume").as_int();
  v.turnover = t.at(0, "turnover").as_double();
  v.turnover_rate = t.at(0, "turnover_rate").as_double();
  v.amplitude = t.at(0, "amplitude").as_double();
  v.suspension = t.at(0, "suspension").as_bool();
  v.price_spread = t.at(0, "price_spread").as_double();
  v.sec_status = t.at(0, "sec_status").as_text();
  return v;
}

// A quote push to its frame bytes: the daemon's writer against building the broker's message
// through the codec, serialising and framing it.
void BM_CodecQuotePushFrameEncode(benchmark::State& state) {
  std::vector<ResultTable> tables;
  for (int i = 0; i < kVariants; ++i) tables.push_back(quote_table(i));
  std::vector<opend::QuoteView> views;
  for (const auto& t : tables) views.push_back(quote_view_of(t));
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    if (state.range(0) == 0) {
      (void)opend::append_quote_push_frame(out, views[i]);
    } else {
      auto body = opend::encode_quote_push(tables[i]);
      if (!body) state.SkipWithError(body.error().c_str());
      opend::append_frame(out, opend::to_u32(opend::ProtoId::Qot_UpdateBasicQot),
                          opend::kPushSerialNo, *body);
    }
    benchmark::DoNotOptimize(out.data());
    if (++i == views.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "quote to frame bytes (daemon's writer)"
                                     : "protobuf Response built, serialised, framed");
}
BENCHMARK(BM_CodecQuotePushFrameEncode)->Arg(0)->Arg(1);

void BM_CodecHistoryPageEncode(benchmark::State& state) {
  const opend_sim::Config cfg = opend_sim::default_config();
  const opend_sim::PriceModel model(cfg.securities.front(), cfg.seed);
  const opend_sim::DateTime now =
      opend_sim::DateTime{std::chrono::local_days{std::chrono::year{2026} / std::chrono::month{1} /
                                                  std::chrono::day{14}}} +
      std::chrono::hours{12};
  futu::HistoryKlineArgs args;
  args.code = cfg.securities.front().code;
  args.start = "2025-01-02";
  args.end = "2026-01-13";
  args.ktype = futu::KLType::K_1M;
  const opend_sim::HistoryPage page = opend_sim::plan_history_page(args, now, 7, {});
  if (!page.ok() || page.count != 500) {
    state.SkipWithError("no full page planned");
    return;
  }
  const opend_sim::BarCalendar calendar(page.minutes);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (state.range(0) == 0) {
      if (!opend_sim::append_kline_page_frame(out, 7, args.code, model, page).ok())
        state.SkipWithError("page frame failed");
    } else {
      const ResultTable bars =
          opend_sim::kline_table(args.code, model, calendar, page.first, page.count);
      auto body = opend::encode_history_kline_answer(bars, args.code, page.page_req_key);
      if (!body) state.SkipWithError(body.error().c_str());
      opend::append_frame(out, opend::ProtoId::Qot_RequestHistoryKL, 7, *body);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * page.count);
  state.SetLabel(state.range(0) == 0 ? "500 bars to frame bytes (daemon's page writer)"
                                     : "bars table, protobuf Response, serialised, framed");
}
BENCHMARK(BM_CodecHistoryPageEncode)->Arg(0)->Arg(1);

// A quote push frame from the byte stream to the checked table (the header read, the SHA1
// checked, the body decoded): the client's share of a quote push before the gateway's adapter.
// Reference: the same frame cut and checked, the body parsed by protobuf into its Response.
void BM_CodecQuoteFrameToTable(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < kVariants; ++i) {
    std::string f;
    opend::append_frame(f, opend::ProtoId::Qot_UpdateBasicQot, opend::kPushSerialNo,
                        futu::encode_push(futu::PushKind::QUOTE, quote_table(i)));
    frames.push_back(std::move(f));
  }
  opend::FrameReader reader;
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      reader.feed(frames[i], [&](const opend::FrameView& f) {
        if (f.proto_id != opend::to_u32(opend::ProtoId::Qot_UpdateBasicQot))
          state.SkipWithError("bad frame");
        auto t = opend::decode_quote_push(f.body);
        if (!t) state.SkipWithError(t.error().c_str());
        benchmark::DoNotOptimize(t);
      });
    } else {
      reader.feed(frames[i], [](const opend::FrameView& f) {
        google::protobuf::Arena arena;
        auto* m =
            google::protobuf::Arena::CreateMessage<pb::qot_update_basic_qot::Response>(&arena);
        benchmark::DoNotOptimize(m->ParseFromArray(f.body.data(), static_cast<int>(f.body.size())));
      });
    }
    if (++i == frames.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "frame bytes to checked ResultTable"
                                     : "frame bytes to protobuf Response (arena)");
}
BENCHMARK(BM_CodecQuoteFrameToTable)->Arg(0)->Arg(1);

}  // namespace
