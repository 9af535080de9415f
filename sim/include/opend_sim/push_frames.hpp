// The daemon's market-data pushes written straight to their frame bytes. A market step makes a
// quote and an order-book push per subscribed code; building a ResultTable or an OrderBookPush for
// each and serialising it through the protobuf messages cost microseconds a push, so the daemon
// writes the few fixed shapes itself: a one-row quote table and an order book, each inside its
// Push inside its Frame behind the length prefix. The bytes are the ones the generic path
// (futu::encode_push, wire::make_push, wire::frame_of, wire::append_frame) gives for the same
// values, so every peer decodes them with the ordinary decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "futu/handlers.hpp"
#include "futu/result_table.hpp"

namespace opend_sim {

// One quote push row: the columns of futu::kQuoteColumns, in their order.
struct QuoteRow {
  std::string_view code;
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
  std::string_view sec_status;
};

// The row as the one-row table a quote push carries.
futu::ResultTable quote_table(const QuoteRow& row);

// An order book by reference: levels best first, (price, volume, orders) each.
struct BookView {
  std::string_view code;
  std::string_view svr_recv_time_bid;
  std::string_view svr_recv_time_ask;
  std::span<const futu::OrderBookPush::Level> bid;
  std::span<const futu::OrderBookPush::Level> ask;
};

// Appends one whole push frame (length prefix included) to `out`: a QUOTE push of `row`, an
// ORDER_BOOK push of `book`. Market data carries no journal number (seq 0). Returns the frame's
// size in bytes.
std::size_t append_quote_frame(std::string& out, const QuoteRow& row);
std::size_t append_book_frame(std::string& out, const BookView& book);

}  // namespace opend_sim
