// Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<name> (valid pushes, framed
// streams, and a few damaged ones). Usage: fuzz_make_corpus <corpus dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/wire/codec.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = futu::wire;
using futu::CellKind;
using futu::ColumnSpec;
using futu::ResultTable;
using futu::Value;

void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

ResultTable table_of(std::span<const ColumnSpec> columns, int rows) {
  ResultTable t;
  for (const ColumnSpec& spec : columns) {
    std::vector<Value> cells;
    for (int r = 0; r < rows; ++r) {
      switch (spec.kind) {
        case CellKind::BOOL:
          cells.emplace_back(r % 2 == 0);
          break;
        case CellKind::INT:
          cells.emplace_back(100 * r);
          break;
        case CellKind::FLOAT:
          cells.emplace_back(300.2 + r);
          break;
        case CellKind::TEXT:
          cells.emplace_back(std::string(spec.name) + std::to_string(r));
          break;
        case CellKind::NUMBER_OR_TEXT:
          cells.push_back(r % 2 == 0 ? Value("N/A") : Value(1.5));
          break;
      }
    }
    t.add_column(std::string(spec.name), std::move(cells));
  }
  return t;
}

futu::OrderBookPush book(int levels) {
  futu::OrderBookPush b;
  b.code = "HK.00700";
  b.svr_recv_time_bid = "2024-03-01 10:15:30.123";
  b.svr_recv_time_ask = "2024-03-01 10:15:30.456";
  for (int i = 0; i < levels; ++i) {
    b.Bid.push_back({300.0 - 0.2 * i, 100 * (i + 1), i + 1});
    b.Ask.push_back({300.2 + 0.2 * i, 200 * (i + 1), i + 2});
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  const struct {
    const char* target;
    futu::PushKind kind;
    std::span<const ColumnSpec> columns;
  } tables[] = {{"fuzz_quote_push", futu::PushKind::QUOTE, futu::kQuoteColumns},
                {"fuzz_order_push", futu::PushKind::ORDER, futu::kOrderColumns},
                {"fuzz_deal_push", futu::PushKind::DEAL, futu::kDealColumns}};
  for (const auto& t : tables) {
    for (int rows : {0, 1, 3}) {
      write(root / t.target, "rows" + std::to_string(rows),
            futu::encode_push(t.kind, table_of(t.columns, rows)));
    }
    ResultTable mixed = table_of(t.columns, 2);
    mixed.add_column("extra", {Value(), Value(7)});
    write(root / t.target, "extra_mixed", futu::encode_push(t.kind, mixed));
    write(root / t.target, "missing_column",
          futu::encode_push(t.kind, table_of(t.columns.subspan(1), 1)));
  }
  for (int levels : {0, 1, 10}) {
    write(root / "fuzz_order_book_push", "levels" + std::to_string(levels),
          futu::encode_push(book(levels)));
  }

  // Framed streams: a handshake, requests, answers and pushes, then damaged ones.
  std::string stream;
  (void)wire::append_frame(stream, wire::make_hello(wire::QUOTE, "seed"));
  (void)wire::append_frame(stream, wire::make_hello_ack(1, 5000, 3));
  wire::Request req;
  req.set_serial(1);
  *req.mutable_place_order() =
      wire::to_wire(futu::PlaceOrderArgs{300.2, 100, "HK.00700", futu::TrdSide::BUY,
                                         futu::OrderType::NORMAL, futu::TrdEnv::SIMULATE},
                    "seed-1");
  (void)wire::append_frame(stream, wire::frame_of(req));
  (void)wire::append_frame(
      stream, wire::frame_of(wire::make_response(1, table_of(futu::kOrderColumns, 1))));
  (void)wire::append_frame(stream, wire::frame_of(wire::make_push(futu::PushKind::ORDER_BOOK, 0,
                                                                  futu::encode_push(book(3)))));
  // The first byte of a frame-decoder input picks the chunk size.
  write(root / "fuzz_frame_decoder", "stream", std::string(1, '\0') + stream);
  write(root / "fuzz_frame_decoder", "stream_chunked", std::string(1, '\x05') + stream);
  std::string zero = stream.substr(0, 20);
  zero += std::string(4, '\0');
  write(root / "fuzz_frame_decoder", "zero_length", std::string(1, '\x02') + zero);
  write(root / "fuzz_frame_decoder", "oversized",
        std::string(1, '\x01') + std::string("\x7f\xff\xff\xff", 4) + "xyz");
  write(root / "fuzz_frame_decoder", "garbage",
        std::string(1, '\x03') + std::string("\x00\x00\x00\x03\xff\xff\xff", 7));

  // Request frames, one per body.
  const auto request_seed = [&](const std::string& name, auto set_body) {
    wire::Request r;
    r.set_serial(7);
    set_body(r);
    write(root / "fuzz_request", name, wire::frame_of(r).SerializeAsString());
  };
  request_seed("subscribe", [](wire::Request& r) {
    *r.mutable_subscribe() = wire::to_wire({"HK.00700", "HK.09988"},
                                           {futu::SubType::QUOTE, futu::SubType::ORDER_BOOK}, {});
  });
  request_seed("get_cur_kline", [](wire::Request& r) {
    *r.mutable_get_cur_kline() =
        wire::to_wire(wire::CurKlineRequest{"HK.00700", 3, futu::SubType::K_1M, futu::AuType::QFQ});
  });
  request_seed("history", [](wire::Request& r) {
    futu::HistoryKlineArgs a;
    a.code = "HK.00700";
    a.start = "2024-01-02";
    a.end = "2024-03-01";
    a.page_req_key = "p2";
    *r.mutable_request_history_kline() = wire::to_wire(a);
  });
  request_seed("place_order",
               [&req](wire::Request& r) { *r.mutable_place_order() = req.place_order(); });
  request_seed("modify_order", [](wire::Request& r) {
    *r.mutable_modify_order() = wire::to_wire(
        wire::ModifyOrderArgs{futu::ModifyOrderOp::CANCEL, "8812", 0, 0, futu::TrdEnv::REAL});
  });
  request_seed("accinfo", [](wire::Request& r) {
    *r.mutable_accinfo_query() = wire::to_wire_accinfo(futu::TrdEnv::SIMULATE);
  });
  request_seed("positions", [](wire::Request& r) {
    *r.mutable_position_list_query() = wire::to_wire_positions(futu::TrdEnv::REAL);
  });

  // Answer frames: a table of each kind the client reads, a history page with its key, a
  // failure pair and a handshake answer.
  const auto answer_seed = [&](const std::string& name, const wire::Response& r) {
    write(root / "fuzz_answer", name, wire::frame_of(r).SerializeAsString());
  };
  answer_seed("kline", wire::make_response(1, table_of(futu::kKlineColumns, 2)));
  answer_seed("capdist", wire::make_response(2, table_of(futu::kCapitalDistributionColumns, 1)));
  answer_seed("order", wire::make_response(3, table_of(futu::kOrderColumns, 1)));
  answer_seed("accinfo", wire::make_response(4, table_of(futu::kAccInfoColumns, 1)));
  answer_seed("positions", wire::make_response(5, table_of(futu::kPositionColumns, 3)));
  answer_seed("history",
              wire::make_history_response(6, table_of(futu::kKlineColumns, 3), "page-key"));
  answer_seed("failure", wire::make_error_response(7, futu::RET_ERROR, "unknown code HK.99999"));
  write(root / "fuzz_answer", "hello_ack", wire::make_hello_ack(1, 5000).SerializeAsString());

  // Configuration files.
  write(root / "fuzz_config", "full",
        "TIME_STEP = 60000\n[DATA_PATH]\nkline = \"data/k_line\"\ncapdist = \"data/capdist\"\n"
        "[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 11111\npwd_unlock = \"123456\"\n"
        "[GATEWAYS.Futucrypto]\nhost = \"127.0.0.1\"\nport = 11111\npwd_unlock_env = "
        "\"FUTU_PWD\"\n[SECURITIES.\"HK.00700\"]\nlot_size = 100\n");
  write(root / "fuzz_config", "malformed", "[GATEWAYS.Futu\nhost = 127.0.0.1\nport = \"x\"\n");
  return 0;
}
