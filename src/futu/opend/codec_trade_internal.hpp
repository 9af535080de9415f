// Helpers shared by the trade codec sources: order and fill rows, IDs (not installed).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/fast_writers.hpp"

namespace futu::opend::detail {

// A decimal ID (an order's or a fill's); fails naming the field.
inline Decoded<std::uint64_t> parse_id(std::string_view field, std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return Failure{std::string(field) + " " + quoted(text) + " is not a number"};
  }
  return v;
}

// The name of a TrdHeader's trdEnv ("REAL", "SIMULATE"; "UNKNOWN" for another value).
std::string env_name(std::int32_t trd_env);

// The column names of order and deal tables: those of columns.hpp and the extra ones.
const std::vector<std::string>& order_names();
const std::vector<std::string>& deal_names();

// One order or fill as a row of a table of order_names() / deal_names(), with `env` as trd_env.
void add_order_row(ResultTable& t, const pb::trd_common::TrdHeader& header,
                   const pb::trd_common::Order& o, const std::string& env);
void add_fill_row(ResultTable& t, const pb::trd_common::TrdHeader& header,
                  const pb::trd_common::OrderFill& f, const std::string& env);

// Column indexes of an order table (those of kOrderColumns the wire has).
struct OrderCols {
  explicit OrderCols(const Cols& c)
      : side(c.need("trd_side")),
        type(c.need("order_type")),
        status(c.need("order_status")),
        id(c.need("order_id")),
        code(c.need("code")),
        name(c.need("stock_name")),
        qty(c.need("qty")),
        price(c.need("price")),
        create(c.need("create_time")),
        update(c.need("updated_time")),
        dealt(c.need("dealt_qty")),
        avg(c.need("dealt_avg_price")),
        err(c.need("last_err_msg")),
        remark(c.opt("remark")) {}
  std::size_t side, type, status, id, code, name, qty, price, create, update, dealt, avg, err;
  std::optional<std::size_t> remark;
};

// Row r of an order table as an Order; fails (CodecError) naming the row and the field. The view
// reads the same cells with the same checks (its texts are the table's, its bare code the one
// kept in `code_text`).
void order_from_row(const Cols& c, const OrderCols& k, std::size_t r, pb::trd_common::Order* o);
OrderPushView order_view_of_row(const Cols& c, const OrderCols& k, std::size_t r,
                                std::string& code_text);

// Column indexes of a fill table (those of kDealColumns the wire has, and "status").
struct FillCols {
  explicit FillCols(const Cols& c)
      : code(c.need("code")),
        name(c.need("stock_name")),
        id(c.need("deal_id")),
        order(c.need("order_id")),
        qty(c.need("qty")),
        price(c.need("price")),
        side(c.need("trd_side")),
        create(c.need("create_time")),
        status(c.opt("status")) {}
  std::size_t code, name, id, order, qty, price, side, create;
  std::optional<std::size_t> status;
};

// Row r of a fill table as an OrderFill; fails as order_from_row.
void fill_from_row(const Cols& c, const FillCols& k, std::size_t r, pb::trd_common::OrderFill* f);
FillPushView fill_view_of_row(const Cols& c, const FillCols& k, std::size_t r,
                              std::string& code_text);

}  // namespace futu::opend::detail
