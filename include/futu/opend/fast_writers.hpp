// Frames of the daemon's hot paths written straight to their bytes: the quote push
// (Qot_UpdateBasicQot with one BasicQot), the order-book push (Qot_UpdateOrderBook), the history
// page answer (Qot_RequestHistoryKL), and the trade pushes and order answers (below). A market step
// makes a quote and an order-book push per subscribed code and a history page holds hundreds of
// bars; building the generated messages for them and serialising costs microseconds a push, so
// these three fixed shapes are written here in one pass, from plain views of their values.
//
// The bodies are exactly the bytes protobuf gives for the message the codec builds from the same
// values (encode_quote_push, encode_order_book_push, encode_history_kline_answer: every field the
// codec sets, in field order), so every peer decodes them with the generated parser; the
// differential tests hold them to that. Field tags come from the generated k...FieldNumber
// constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "futu/handlers.hpp"
#include "futu/opend/protocol.hpp"
#include "futu/opend/result.hpp"
#include "futu/result_table.hpp"

namespace futu::pb::trd_common {
class TrdHeader;
}

namespace futu::opend {

// One quote: the columns of kQuoteColumns, in their order. `code` is prefixed ("HK.00700").
struct QuoteView {
  std::string_view code;
  std::string_view data_date;  // "YYYY-MM-DD"
  std::string_view data_time;  // "HH:MM:SS"; updateTime is "date time" (the date alone if empty)
  double last_price = 0;
  double open_price = 0;
  double high_price = 0;
  double low_price = 0;
  double prev_close_price = 0;
  std::int64_t volume = 0;
  double turnover = 0;
  double turnover_rate = 0;
  double amplitude = 0;
  bool suspension = false;
  double price_spread = 0;
  std::string_view sec_status;  // a SecurityStatus name (sec_status_name), "NORMAL"
};

// An order book: levels best first. Empty receive times are not sent (as the codec does). A
// level's number of orders travels as int32.
struct OrderBookView {
  std::string_view code;  // prefixed
  std::string_view svr_recv_time_bid;
  std::string_view svr_recv_time_ask;
  std::span<const OrderBookPush::Level> bid;
  std::span<const OrderBookPush::Level> ask;
};

// One K-line bar (the numbers of kKlineColumns); changeRate is kline_change_rate(close,
// last_close), isBlank false.
struct KLineView {
  std::string_view time;  // time_key
  double open = 0;
  double close = 0;
  double high = 0;
  double low = 0;
  std::int64_t volume = 0;
  double turnover = 0;
  double pe_ratio = 0;
  double turnover_rate = 0;
  double last_close = 0;
};

// Whether a push frame's header gets its body's SHA1 as it is written, or zeros there for
// seal_frame() to fill before the frame leaves (a writer that hands its frames to another thread
// leaves the hashing to that one).
enum class Sha1Field { written, left_to_seal };

// Appends one whole push frame (header with kPushSerialNo and the body's SHA1, then the body) to
// `out` and returns its size. A code without a known market prefix (split_security) is a logic
// error of the caller: std::invalid_argument, `out` unchanged.
std::size_t append_quote_push_frame(std::string& out, const QuoteView& quote,
                                    Sha1Field sha1 = Sha1Field::written);
std::size_t append_order_book_push_frame(std::string& out, const OrderBookView& book,
                                         Sha1Field sha1 = Sha1Field::written);

// The entries of S2C.klList of a history answer (tag, length, KLine, for each bar), appended to
// `out` (a page's bars can be made ahead this way and wrapped in their answer later).
std::size_t kline_entries_size(std::span<const KLineView> bars) noexcept;
void append_kline_entries(std::string& out, std::span<const KLineView> bars);

// The answer frame (serial `serial`) of a history page: Response{retType 0, s2c{security of
// `code`, klList of `bars` (or the entries `kline_entries` made by append_kline_entries),
// nextReqKey when given}}. Fails, leaving `out` unchanged, for a code without a known market
// prefix or a body above kMaxBodyBytes.
Status append_history_answer_frame(std::string& out, std::uint32_t serial, std::string_view code,
                                   std::span<const KLineView> bars,
                                   std::optional<std::string_view> next_req_key);
Status append_history_answer_frame(std::string& out, std::uint32_t serial, std::string_view code,
                                   std::string_view kline_entries,
                                   std::optional<std::string_view> next_req_key);

// ---- Trade pushes and answers ------------------------------------------------------------------
//
// The order push (Trd_UpdateOrder), the fill push (Trd_UpdateOrderFill) and the answers that carry
// only an order's ID (Trd_PlaceOrder, Trd_ModifyOrder), which the daemon writes on every placement,
// fill and cancellation: the bytes protobuf gives for the messages encode_order_push,
// encode_fill_push, encode_place_order_answer and encode_modify_order_answer build. The header is
// written whole (its three fields, which those messages require; make_trd_header sets them).

// An order as its push carries it: the wire's values of every field the codec sets
// (order_from_row), the remark only when the order's table has that column.
struct OrderPushView {
  std::int32_t trd_side = 0;
  std::int32_t order_type = 0;
  std::int32_t order_status = 0;
  std::uint64_t order_id = 0;
  std::string_view order_id_ex;
  std::string_view code;  // bare, as the wire carries it
  std::string_view name;
  double qty = 0;
  double price = 0;
  std::string_view create_time;
  std::string_view update_time;
  double fill_qty = 0;
  double fill_avg_price = 0;
  std::string_view last_err_msg;
  std::int32_t sec_market = 0;
  std::optional<std::string_view> remark;
};

// A fill as its push carries it (fill_from_row): the order's ID and text only when it has one.
struct FillPushView {
  std::int32_t trd_side = 0;
  std::uint64_t fill_id = 0;
  std::string_view fill_id_ex;
  std::optional<std::uint64_t> order_id;
  std::string_view order_id_ex;  // sent with order_id
  std::string_view code;         // bare
  std::string_view name;
  double qty = 0;
  double price = 0;
  std::string_view create_time;
  std::int32_t sec_market = 0;
  std::int32_t status = 0;
};

// Whole push frames (kPushSerialNo); std::length_error for a body above kMaxBodyBytes, `out`
// unchanged.
std::size_t append_order_push_frame(std::string& out, const pb::trd_common::TrdHeader& header,
                                    const OrderPushView& order);
std::size_t append_fill_push_frame(std::string& out, const pb::trd_common::TrdHeader& header,
                                   const FillPushView& fill);
// The same from row `row` of an order or deal table, read and checked as encode_order_push and
// encode_fill_push read it (the same failures, `out` unchanged then).
Decoded<std::size_t> append_order_push_frame(std::string& out,
                                             const pb::trd_common::TrdHeader& header,
                                             const ResultTable& table, std::size_t row = 0);
Decoded<std::size_t> append_fill_push_frame(std::string& out,
                                            const pb::trd_common::TrdHeader& header,
                                            const ResultTable& table, std::size_t row = 0);

// The answer frame (serial `serial`) of Trd_PlaceOrder or Trd_ModifyOrder (`proto`):
// Response{retType 0, s2c{header, orderID}}. Any other protocol: std::invalid_argument.
std::size_t append_order_id_answer_frame(std::string& out, ProtoId proto, std::uint32_t serial,
                                         const pb::trd_common::TrdHeader& header,
                                         std::uint64_t order_id);

}  // namespace futu::opend
