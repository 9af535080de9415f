// The daemon's market-data pushes written straight to their frame bytes. A market step makes a
// quote and an order-book push per subscribed code; building the generated message for each and
// serialising it cost microseconds a push, so the daemon writes the two fixed shapes itself: a
// Qot_UpdateBasicQot with one BasicQot and a Qot_UpdateOrderBook, each a Response (retType 0)
// behind the 44-byte header with serial number kPushSerialNo and the body's SHA1. The bodies are
// the bytes protobuf gives for the messages basic_qot_push() and book_push() build from the same
// values (every field set, in field order), so every peer decodes them with the generated parser.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "futu/handlers.hpp"
#include "futu/result_table.hpp"
#include "opend/qot_common.pb.h"
#include "opend/qot_update_basic_qot.pb.h"
#include "opend/qot_update_order_book.pb.h"

namespace opend_sim {

// One quote: the columns of futu::kQuoteColumns, in their order.
struct QuoteRow {
  std::string_view code;       // "HK.00700"
  std::string_view data_date;  // "YYYY-MM-DD"
  std::string_view data_time;  // "HH:MM:SS"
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
  std::string_view sec_status;  // SecurityStatus name without its prefix ("NORMAL")
};

// The row as the one-row table of kQuoteColumns, and back (the views point into the table).
futu::ResultTable quote_table(const QuoteRow& row);
QuoteRow quote_row_of(const futu::ResultTable& table);

// The BasicQot of a quote: security {market, code}, isSuspended, listTime "", priceSpread,
// updateTime "date time", the prices, volume, turnover, turnoverRate, amplitude, secStatus.
void set_basic_qot(futu::pb::qot_common::BasicQot& out, const QuoteRow& row);
// SecurityStatus value of a status name ("NORMAL" 1, "SUSPENDED" 9, unknown 0).
std::int32_t security_status(std::string_view name);

// An order book by reference: levels best first, (price, volume, orders) each.
struct BookView {
  std::string_view code;
  std::string_view svr_recv_time_bid;
  std::string_view svr_recv_time_ask;
  std::span<const futu::OrderBookPush::Level> bid;
  std::span<const futu::OrderBookPush::Level> ask;
};

// The push messages the frames carry.
futu::pb::qot_update_basic_qot::Response basic_qot_push(const QuoteRow& row);
futu::pb::qot_update_order_book::Response book_push(const BookView& book);

// Appends one whole push frame (header included) to `out`: a Qot_UpdateBasicQot of `row`, a
// Qot_UpdateOrderBook of `book`. Returns the frame's size in bytes.
std::size_t append_quote_frame(std::string& out, const QuoteRow& row);
std::size_t append_book_frame(std::string& out, const BookView& book);

}  // namespace opend_sim
