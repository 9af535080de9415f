// Readers of the client's hot messages straight from their bytes: the quote push
// (Qot_UpdateBasicQot), the order-book push (Qot_UpdateOrderBook) and the history page answer
// (Qot_RequestHistoryKL). The general decoders parse a
// push into the generated messages and then into a table or an OrderBookPush, which costs a few
// microseconds and an allocation per cell or level; these read the usual shapes in one pass into
// plain views of the body, for a consumer that turns them into its records at once.
//
// A reader accepts only what the general decoder reads without fault, and reads it to the same
// values: a push it does not take (another number of quotes, a failed retType, a field given twice
// or with another wire type, a group, a level's detail list, anything the general decoder would
// refuse) answers false, and the caller takes the general path, which reads it or names its fault
// as ever. Fields unknown to the schema are skipped, as the general decoder keeps them aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "futu/common.hpp"
#include "futu/handlers.hpp"

namespace futu::opend {

// One pushed BasicQot, its texts views into the body.
struct QuotePushRecord {
  std::int32_t market = 0;       // Security.market (a QotMarket)
  std::string_view code;         // Security.code, bare
  std::string_view update_time;  // "YYYY-MM-DD HH:MM:SS[.fff]"
  double price_spread = 0;
  double high_price = 0;
  double open_price = 0;
  double low_price = 0;
  double cur_price = 0;
  double last_close_price = 0;
  std::int64_t volume = 0;
  double turnover = 0;
  double turnover_rate = 0;
  double amplitude = 0;
  bool is_suspended = false;
  bool has_sec_status = false;
  std::int32_t sec_status = 0;
};

// A quote push body holding exactly one BasicQot with retType 0.
bool read_single_quote_push(std::string_view body, QuotePushRecord& out) noexcept;

// An order-book push, its texts views into the body and its levels (best first) in the caller's
// arrays; `ask_count`/`bid_count` levels were read. A side of more than the arrays' room is not
// taken.
struct OrderBookPushRecord {
  std::int32_t market = 0;
  std::string_view code;               // bare, not empty
  std::string_view svr_recv_time_bid;  // empty when absent
  std::string_view svr_recv_time_ask;
  std::span<OrderBookPush::Level> ask_room;
  std::span<OrderBookPush::Level> bid_room;
  std::size_t ask_count = 0;
  std::size_t bid_count = 0;
};

bool read_order_book_push(std::string_view body, OrderBookPushRecord& out) noexcept;

// A history page answer (Qot_RequestHistoryKL) with retType 0, no retMsg and its S2C, read into
// typed rows: `out.code` and `out.rows` (their time keys offsets into `body`, which the caller
// keeps as `out.text`), and the next page's key. The rows are what decode_history_kline_answer's
// table holds. On false `next_page_key` is unchanged and `out` partly written. (Throws
// std::bad_alloc only.)
bool read_history_kline_page(std::string_view body, HistoryKlinePage& out,
                             std::optional<std::string>& next_page_key);

// The page's table (kKlineColumns), as decode_history_kline_answer makes it; `text` is the bytes
// the rows' time keys are offsets into (the page's own text, or the body it was read from).
ResultTable history_page_table(const HistoryKlinePage& page, std::string_view text);

// The same answer read into what decode_history_kline_answer makes of it: the page as a table
// of kKlineColumns and the next page's key. On false `out` is unchanged. (Throws std::bad_alloc
// only.)
bool read_history_kline_answer(std::string_view body, HistoryKlineRet& out);

}  // namespace futu::opend
