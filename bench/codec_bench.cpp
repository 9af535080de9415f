// The wire codec alone, each case beside the protobuf library doing the nearest thing on the same
// bytes in the same run:
// - a push body (one-row quote table, 14-column order table, 10 + 10 level order book) into the
//   checked ResultTable / OrderBookPush the handler bases answer, beside protobuf's parse of the
//   same body into its messages on an arena (which checks nothing and converts nothing);
// - a 500-row history page (eleven K-line columns) decoded and checked, beside the same parse;
// - a quote push frame and a history page's answer frame encoded straight from the table, beside
//   the protobuf way (building the messages, then serialising them);
// - a quote push frame from the byte stream to the checked table, beside the frame cut and
//   parse_frame alone.
// Argument 0 is the codec, 1 the protobuf reference.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <cstdint>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"

namespace {

namespace wire = futu::wire;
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
  t.add_row({"BUY", "NORMAL", "FILLED_PART", "FT-" + std::to_string(100000 + i), "HK.00700",
             "Tencent", 200.0, 350.0, "2024-03-01 10:15:00", "2024-03-01 10:15:01.250", 100.0,
             350.0, "", "SIMULATE"});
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
  benchmark::DoNotOptimize(wire::parse_checked(bytes, *m));
}

constexpr int kVariants = 64;

template <futu::PushKind kKind>
void BM_CodecTableBody(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kVariants; ++i) {
    bodies.push_back(
        futu::encode_push(kKind, kKind == futu::PushKind::QUOTE ? quote_table(i) : order_table(i)));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto t = wire::decode_push_table(kKind, bodies[i]);
      if (!t) state.SkipWithError(t.error().c_str());
      benchmark::DoNotOptimize(t);
    } else {
      protobuf_parse<wire::Table>(bodies[i]);
    }
    if (++i == bodies.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "body to checked ResultTable" : "protobuf parse (arena)");
}
BENCHMARK_TEMPLATE(BM_CodecTableBody, futu::PushKind::QUOTE)
    ->Name("BM_CodecQuoteBody")
    ->Arg(0)
    ->Arg(1);
BENCHMARK_TEMPLATE(BM_CodecTableBody, futu::PushKind::ORDER)
    ->Name("BM_CodecOrderBody")
    ->Arg(0)
    ->Arg(1);

void BM_CodecOrderBookBody(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int i = 0; i < kVariants; ++i) bodies.push_back(futu::encode_push(book(i)));
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto b = wire::decode_order_book(bodies[i]);
      if (!b) state.SkipWithError(b.error().c_str());
      benchmark::DoNotOptimize(b);
    } else {
      protobuf_parse<wire::OrderBookBody>(bodies[i]);
    }
    if (++i == bodies.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "10+10 levels to OrderBookPush" : "protobuf parse (arena)");
}
BENCHMARK(BM_CodecOrderBookBody)->Arg(0)->Arg(1);

void BM_CodecHistoryPageDecode(benchmark::State& state) {
  const std::string bytes = futu::encode_push(futu::PushKind::QUOTE, history_page(500));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto t = wire::decode_table_bytes(bytes, futu::kKlineColumns, "request_history_kline");
      if (!t) state.SkipWithError(t.error().c_str());
      benchmark::DoNotOptimize(t);
    } else {
      protobuf_parse<wire::Table>(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetLabel(state.range(0) == 0 ? "500 rows to checked ResultTable"
                                     : "protobuf parse (arena)");
}
BENCHMARK(BM_CodecHistoryPageDecode)->Arg(0)->Arg(1);

void BM_CodecQuotePushFrameEncode(benchmark::State& state) {
  std::vector<ResultTable> tables;
  for (int i = 0; i < kVariants; ++i) tables.push_back(quote_table(i));
  std::string out;
  std::size_t i = 0;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    out.clear();
    if (state.range(0) == 0) {
      (void)wire::append_push_frame(out, futu::PushKind::QUOTE, ++seq, tables[i]);
    } else {
      wire::Table t;
      (void)wire::encode_table(tables[i], t);
      (void)wire::append_frame(out, wire::frame_of(wire::make_push(futu::PushKind::QUOTE, ++seq,
                                                                   t.SerializeAsString())));
    }
    benchmark::DoNotOptimize(out.data());
    if (++i == tables.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "table to frame bytes" : "protobuf messages, serialised");
}
BENCHMARK(BM_CodecQuotePushFrameEncode)->Arg(0)->Arg(1);

void BM_CodecHistoryPageEncode(benchmark::State& state) {
  const ResultTable page = history_page(500);
  std::string out;
  const std::optional<std::string> key = std::string("page-2");
  for (auto _ : state) {
    out.clear();
    if (state.range(0) == 0) {
      (void)wire::append_response_frame(out, 7, page, key);
    } else {
      (void)wire::append_frame(out, wire::frame_of(wire::make_history_response(7, page, key)));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetLabel(state.range(0) == 0 ? "500 rows to frame bytes" : "protobuf messages, serialised");
}
BENCHMARK(BM_CodecHistoryPageEncode)->Arg(0)->Arg(1);

// A quote push frame from the byte stream to the checked table (the frame cut, its envelope read,
// the body decoded): the client's share of case 2 before the gateway's adapter. Reference: the
// frame cut and the envelope parsed by protobuf (parse_frame), the body not decoded.
void BM_CodecQuoteFrameToTable(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < kVariants; ++i) {
    std::string f;
    (void)wire::append_push_frame(f, futu::PushKind::QUOTE, 0, quote_table(i));
    frames.push_back(std::move(f));
  }
  wire::FrameDecoder decoder;
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      decoder.feed(frames[i], [&](std::string_view payload) {
        auto view = wire::read_frame(payload);
        if (!view || view->body_case() != wire::Frame::kPush) state.SkipWithError("bad frame");
        auto t = wire::decode_push_table(futu::PushKind::QUOTE, view->push().body);
        if (!t) state.SkipWithError(t.error().c_str());
        benchmark::DoNotOptimize(t);
      });
    } else {
      decoder.feed(frames[i], [](std::string_view payload) {
        benchmark::DoNotOptimize(wire::parse_frame(payload));
      });
    }
    if (++i == frames.size()) i = 0;
  }
  state.SetLabel(state.range(0) == 0 ? "frame bytes to checked ResultTable (read_frame)"
                                     : "frame bytes to protobuf Frame (parse_frame)");
}
BENCHMARK(BM_CodecQuoteFrameToTable)->Arg(0)->Arg(1);

}  // namespace
