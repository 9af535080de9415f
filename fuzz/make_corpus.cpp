// Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<name> (valid push and answer
// bodies, request bodies, framed streams, and a few damaged ones). Usage: fuzz_make_corpus <dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/handlers.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"

namespace {

namespace fs = std::filesystem;
namespace opend = futu::opend;
namespace pb = futu::pb;
using futu::ResultTable;
using futu::Value;

void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

template <std::size_t N>
std::vector<std::string> names(const std::array<futu::ColumnSpec, N>& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.emplace_back(c.name);
  return out;
}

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

template <class Request, class C2S>
std::string request(const C2S& c2s) {
  return opend::encode_request<Request>(c2s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const auto hk = opend::make_trd_header(futu::TrdEnv::REAL, 1001, pb::trd_common::TrdMarket_HK);

  // Pushes.
  for (int rows : {0, 1, 3}) {
    write(root / "fuzz_quote_push", "rows" + std::to_string(rows),
          *opend::encode_quote_push(quotes(rows)));
  }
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
  opend::append_frame(stream, opend::ProtoId::Qot_UpdateBasicQot, opend::kPushSerialNo,
                      *opend::encode_quote_push(quotes(2)));
  opend::append_frame(stream, opend::ProtoId::KeepAlive, 7,
                      opend::encode_answer<pb::keep_alive::Response>([] {
                        pb::keep_alive::S2C s;
                        s.set_time(1700000000);
                        return s;
                      }()));
  write(root / "fuzz_frame_decoder", "stream", std::string(1, '\x01') + stream);
  write(root / "fuzz_frame_decoder", "stream_chunked", std::string(1, '\x05') + stream);
  std::string bad_sha = stream;
  bad_sha[opend::kOffSha1] ^= 1;
  write(root / "fuzz_frame_decoder", "bad_sha1", std::string(1, '\x01') + bad_sha);
  write(root / "fuzz_frame_decoder", "bad_sha1_unchecked", std::string(1, '\x00') + bad_sha);
  write(root / "fuzz_frame_decoder", "garbage", std::string("\x01GET / HTTP/1.1\r\n\r\n"));

  // Requests (first byte: the protocol, as request_fuzz.cpp picks it).
  opend::SubscribeRequest sub;
  sub.codes = {"HK.00700", "US.AAPL"};
  sub.subtypes = {futu::SubType::QUOTE, futu::SubType::K_1M};
  write(root / "fuzz_request", "sub",
        std::string(1, '\0') + request<pb::qot_sub::Request>(*opend::to_wire(sub)));
  write(root / "fuzz_request", "kl",
        "\x01" + request<pb::qot_get_kl::Request>(*opend::to_wire(opend::CurKlineRequest{
                     "HK.00700", 10, futu::SubType::K_DAY, futu::AuType::QFQ})));
  futu::HistoryKlineArgs h;
  h.code = "HK.00700";
  h.start = "2024-01-01";
  h.end = "2024-02-01";
  h.page_req_key = "key";
  write(root / "fuzz_request", "history",
        "\x02" + request<pb::qot_request_history_kl::Request>(*opend::to_wire(h)));
  write(root / "fuzz_request", "book",
        "\x03" + request<pb::qot_get_order_book::Request>(
                     *opend::to_wire(opend::OrderBookRequest{"HK.00700", 10})));
  opend::PlaceOrderRequest place;
  place.args = {
      350.5, 100, "HK.00700", futu::TrdSide::BUY, futu::OrderType::NORMAL, futu::TrdEnv::REAL};
  place.remark = "k-1";
  write(root / "fuzz_request", "place",
        "\x04" + request<pb::trd_place_order::Request>(*opend::to_wire(place, hk, 7, 5)));
  write(root / "fuzz_request", "modify",
        "\x05" +
            request<pb::trd_modify_order::Request>(*opend::to_wire(
                opend::ModifyOrderArgs{futu::ModifyOrderOp::NORMAL, "42", 1, 2, futu::TrdEnv::REAL},
                hk, 7, 6)));
  write(root / "fuzz_request", "capdist",
        "\x06" + request<pb::qot_get_capital_distribution::Request>(
                     *opend::to_wire_capital_distribution("HK.00700")));
  write(root / "fuzz_request", "static",
        "\x07" +
            request<pb::qot_get_static_info::Request>(*opend::to_wire_static_info({"HK.00700"})));

  // Answers (first byte: the protocol, as answer_fuzz.cpp picks it).
  write(root / "fuzz_answer", "basic_qot",
        std::string(1, '\0') + *opend::encode_basic_qot_answer(quotes(2)));
  write(root / "fuzz_answer", "kl", "\x01" + *opend::encode_cur_kline_answer(bars(3, false), ""));
  write(root / "fuzz_answer", "history",
        "\x02" + *opend::encode_history_kline_answer(bars(3, false), "", std::string("page")));
  write(root / "fuzz_answer", "orders", "\x07" + *opend::encode_order_list_answer(hk, order()));
  write(root / "fuzz_answer", "fills", "\x08" + *opend::encode_fill_list_answer(hk, deal()));
  write(root / "fuzz_answer", "book", "\x09" + *opend::encode_order_book_answer(book(5)));
  write(root / "fuzz_answer", "place", "\x0b" + opend::encode_place_order_answer(hk, 42));
  write(root / "fuzz_answer", "failure", "\x05" + opend::encode_failure(-1, "not unlocked"));

  // Configuration files.
  write(root / "fuzz_config", "full",
        "TIME_STEP = 60000\n[DATA_PATH]\nkline = \"data/k_line\"\ncapdist = \"data/capdist\"\n"
        "[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 11111\npwd_unlock = \"123456\"\n"
        "[GATEWAYS.Futucrypto]\nhost = \"127.0.0.1\"\nport = 11111\npwd_unlock_env = "
        "\"FUTU_PWD\"\n[SECURITIES.\"HK.00700\"]\nlot_size = 100\n");
  write(root / "fuzz_config", "malformed", "[GATEWAYS.Futu\nhost = 127.0.0.1\nport = \"x\"\n");
  return 0;
}
