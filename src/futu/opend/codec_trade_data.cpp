// Codec: trade data between messages and tables (funds, positions, order and fill rows).
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "codec_trade_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace tc = pb::trd_common;
using detail::add_fill_row;
using detail::add_order_row;
using detail::Cols;
using detail::deal_names;
using detail::env_name;
using detail::fill_from_row;
using detail::FillCols;
using detail::guarded;
using detail::names_of;
using detail::order_from_row;
using detail::order_names;
using detail::OrderCols;
using google::protobuf::RepeatedPtrField;

namespace {

// The currency of an account whose Funds carry none, by the header's market.
std::string_view market_currency(std::int32_t trd_market) noexcept {
  // Consulted by funds_to_table only when the message has no currency of its own. A market without
  // a case here, unknown numbers included, falls through to USD.
  switch (trd_market) {
    case tc::TrdMarket_HK:
    case tc::TrdMarket_Futures:
      return "HKD";
    case tc::TrdMarket_CN:
    case tc::TrdMarket_HKCC:
      return "CNH";
    default:
      return "USD";  // US and crypto
  }
}

std::string_view fill_status_name(std::int32_t v) noexcept {
  switch (v) {
    case tc::OrderFillStatus_Cancelled:
      return "CANCELLED";
    case tc::OrderFillStatus_Changed:
      return "CHANGED";
    // An unknown wire number is shown as OK and does not fail the whole table.
    default:
      return "OK";
  }
}

// Inverse of fill_status_name for its three names. Other text, empty text included, counts as OK,
// so a misspelt status is not reported.
std::int32_t fill_status_from_name(std::string_view n) noexcept {
  if (n == "CANCELLED") return tc::OrderFillStatus_Cancelled;
  if (n == "CHANGED") return tc::OrderFillStatus_Changed;
  return tc::OrderFillStatus_OK;
}

// The extra columns of trade tables (beyond those of columns.hpp).
const std::vector<std::string>& acc_names() {
  // Built once, on first use, and shared afterwards. The order is a contract with funds_to_table,
  // which fills its row by position: the four extras come last, as frozen cash, withdrawable cash,
  // debt and environment. Change both together.
  static const std::vector<std::string> names = [] {
    auto n = names_of(kAccInfoColumns);
    for (const char* extra : {"frozen_cash", "avl_withdrawal_cash", "debt_cash", "trd_env"}) {
      n.emplace_back(extra);
    }
    return n;
  }();
  return names;
}

// Turns the text of a cell into an enum value. The function has no return after c.fail, so it
// depends on fail leaving by an exception; the guarded wrappers of the table functions stand
// around such calls.
template <class E>
E enum_cell(const Cols& c, std::size_t r, std::size_t col, std::string_view field) {
  const std::string& text = c.s(r, col);
  if (auto v = from_name<E>(text)) return *v;
  c.fail("row " + std::to_string(r) + ": " + std::string(field) + ": unknown name " + quoted(text));
}

// Goes from text to enum to wire number. The second step has its own check because a name can be
// known and still have no wire number; both errors name the row, counted from 0.
template <class E>
std::int32_t wire_cell(const Cols& c, std::size_t r, std::size_t col, std::string_view field) {
  auto w = to_wire(enum_cell<E>(c, r, col, field));
  if (!w) c.fail("row " + std::to_string(r) + ": " + w.error());
  return *w;
}

}  // namespace

// ---- Order and fill rows, shared with the pushes ---------------------------------------------

namespace detail {

// An unknown environment number gives the text UNKNOWN, so the rest of the answer can still be
// shown.
std::string env_name(std::int32_t trd_env) {
  const auto env = trd_env_from_wire(trd_env);
  return env ? std::string(to_string(*env)) : "UNKNOWN";
}

// add_order_row, placement_row and modification_row each fill these columns by position with 15
// values, ending in environment and remark. A column added or moved here has to be matched in all
// three.
const std::vector<std::string>& order_names() {
  static const std::vector<std::string> names = [] {
    auto n = names_of(kOrderColumns);
    for (const auto& c : kOrderExtraColumns) n.emplace_back(c.name);
    return n;
  }();
  return names;
}

const std::vector<std::string>& deal_names() {
  static const std::vector<std::string> names = [] {
    auto n = names_of(kDealColumns);
    // Status goes last, where add_fill_row puts it.
    n.emplace_back("status");
    return n;
  }();
  return names;
}

// The row follows the order of order_names(). IDs are written as text, which keeps all digits of a
// 64-bit number. The order's own secmarket is passed on only if present, since an unset one would
// read as a default number; the header's market goes along in either case. The caller supplies env
// so that it is worked out once per table.
void add_order_row(ResultTable& t, const tc::TrdHeader& header, const tc::Order& o,
                   const std::string& env) {
  t.add_row({Value(to_string(trd_side_from_wire(o.trdside()))),
             Value(to_string(order_type_from_wire(o.ordertype()))),
             Value(to_string(order_status_from_wire(o.orderstatus()))),
             Value(std::to_string(o.orderid())),
             Value(trade_code(
                 o.has_secmarket() ? std::optional<std::int32_t>(o.secmarket()) : std::nullopt,
                 header.trdmarket(), o.code())),
             Value(o.name()), Value(o.qty()), Value(o.price()), Value(o.createtime()),
             Value(o.updatetime()), Value(o.fillqty()), Value(o.fillavgprice()),
             Value(o.lasterrmsg()), Value(env), Value(o.remark())});
}

// Follows the order of deal_names(). A fill without an order ID gets empty text and not "0";
// fill_view_of_row reads empty text back as having no order.
void add_fill_row(ResultTable& t, const tc::TrdHeader& header, const tc::OrderFill& f,
                  const std::string& env) {
  t.add_row({Value(trade_code(
                 f.has_secmarket() ? std::optional<std::int32_t>(f.secmarket()) : std::nullopt,
                 header.trdmarket(), f.code())),
             Value(f.name()), Value(std::to_string(f.fillid())),
             Value(f.has_orderid() ? std::to_string(f.orderid()) : std::string()), Value(f.qty()),
             Value(f.price()), Value(to_string(trd_side_from_wire(f.trdside()))),
             Value(f.createtime()), Value(env), Value(fill_status_name(f.status()))});
}

// Reads one row into a view that does not own its text: the strings point into the table's cells,
// and the code into code_text. Both must outlive the view and stay unchanged while it is in use.
// The caller provides code_text because the converted code exists nowhere in the table.
OrderPushView order_view_of_row(const Cols& c, const OrderCols& k, std::size_t r,
                                std::string& code_text) {
  OrderPushView v;
  v.trd_side = wire_cell<TrdSide>(c, r, k.side, "trd_side");
  v.order_type = wire_cell<OrderType>(c, r, k.type, "order_type");
  v.order_status = wire_cell<OrderStatus>(c, r, k.status, "order_status");
  const std::string& id_text = c.s(r, k.id);
  // The ID is kept twice, as a number and as the original text, so the text must parse as a number
  // even though it is also sent as it stands.
  auto id = parse_id("order_id", id_text);
  if (!id) c.fail("row " + std::to_string(r) + ": " + id.error());
  v.order_id = *id;
  v.order_id_ex = id_text;
  auto code = to_wire_trade_code(c.s(r, k.code));
  if (!code) c.fail("row " + std::to_string(r) + ": " + code.error());
  // The move has to come before v.code is set. A view taken from code->code would point into a
  // local that ends with this function.
  code_text = std::move(code->code);
  v.code = code_text;
  v.sec_market = code->sec_market;
  v.name = c.s(r, k.name);
  v.qty = c.finite(r, k.qty);
  v.price = c.finite(r, k.price);
  v.create_time = c.s(r, k.create);
  v.update_time = c.s(r, k.update);
  v.fill_qty = c.finite(r, k.dealt);
  v.fill_avg_price = c.finite(r, k.avg);
  v.last_err_msg = c.s(r, k.err);
  // Without a remark column the field stays unset, which differs from an empty remark;
  // order_from_row keeps that difference in the message.
  if (k.remark) v.remark = c.s(r, *k.remark);
  return v;
}

void order_from_row(const Cols& c, const OrderCols& k, std::size_t r, tc::Order* o) {
  std::string code;
  // All cells are checked while the view is built, before the first setter runs, so a bad row
  // leaves *o untouched.
  const OrderPushView v = order_view_of_row(c, k, r, code);
  o->set_trdside(v.trd_side);
  o->set_ordertype(v.order_type);
  o->set_orderstatus(v.order_status);
  o->set_orderid(v.order_id);
  o->set_orderidex(std::string(v.order_id_ex));
  // The string behind v.code is moved away here, so v.code must not be read from this point on.
  // The other fields view the table and remain valid.
  o->set_code(std::move(code));
  o->set_secmarket(v.sec_market);
  o->set_name(std::string(v.name));
  o->set_qty(v.qty);
  o->set_price(v.price);
  o->set_createtime(std::string(v.create_time));
  o->set_updatetime(std::string(v.update_time));
  o->set_fillqty(v.fill_qty);
  o->set_fillavgprice(v.fill_avg_price);
  o->set_lasterrmsg(std::string(v.last_err_msg));
  if (v.remark) o->set_remark(std::string(*v.remark));
}

// Counterpart of order_view_of_row for fills, with the same lifetime rule: the table and code_text
// must outlive the result.
FillPushView fill_view_of_row(const Cols& c, const FillCols& k, std::size_t r,
                              std::string& code_text) {
  FillPushView v;
  v.trd_side = wire_cell<TrdSide>(c, r, k.side, "trd_side");
  const std::string& id_text = c.s(r, k.id);
  auto id = parse_id("deal_id", id_text);
  if (!id) c.fail("row " + std::to_string(r) + ": " + id.error());
  v.fill_id = *id;
  v.fill_id_ex = id_text;
  const std::string& order = c.s(r, k.order);
  // Empty text means that the fill names no order, and both order fields stay unset. Text that is
  // present but does not parse still fails the row.
  if (!order.empty()) {
    auto oid = parse_id("order_id", order);
    if (!oid) c.fail("row " + std::to_string(r) + ": " + oid.error());
    v.order_id = *oid;
    v.order_id_ex = order;
  }
  auto code = to_wire_trade_code(c.s(r, k.code));
  if (!code) c.fail("row " + std::to_string(r) + ": " + code.error());
  code_text = std::move(code->code);
  v.code = code_text;
  v.sec_market = code->sec_market;
  v.name = c.s(r, k.name);
  v.qty = c.finite(r, k.qty);
  v.price = c.finite(r, k.price);
  v.create_time = c.s(r, k.create);
  // A table without a status column yields OK, the same result as an unknown status name.
  v.status = k.status ? fill_status_from_name(c.s(r, *k.status)) : tc::OrderFillStatus_OK;
  return v;
}

void fill_from_row(const Cols& c, const FillCols& k, std::size_t r, tc::OrderFill* f) {
  std::string code;
  const FillPushView v = fill_view_of_row(c, k, r, code);
  f->set_trdside(v.trd_side);
  f->set_fillid(v.fill_id);
  f->set_fillidex(std::string(v.fill_id_ex));
  // The number and the text of the order ID are set together or not at all, so a reader does not
  // find one without the other.
  if (v.order_id) {
    f->set_orderid(*v.order_id);
    f->set_orderidex(std::string(v.order_id_ex));
  }
  f->set_code(std::move(code));
  f->set_secmarket(v.sec_market);
  f->set_name(std::string(v.name));
  f->set_qty(v.qty);
  f->set_price(v.price);
  f->set_createtime(std::string(v.create_time));
  f->set_status(v.status);
}

}  // namespace detail

// ---- Messages <-> tables -----------------------------------------------------------------------

Decoded<ResultTable> funds_to_table(const tc::TrdHeader& header, const tc::Funds& f) {
  // The return type is spelled out so that the plain table in "return t" converts to Decoded, the
  // type that guarded is asked to give back.
  return guarded<Decoded<ResultTable>>("funds", [&]() -> Decoded<ResultTable> {
    ResultTable t(acc_names());
    // Values must follow the order of acc_names(). The second and third columns have no source
    // here and hold the text N/A. Without availablefunds the buying power stands in: power 5000
    // alone shows 5000 in both columns. A missing currency is derived from the header's market.
    t.add_row({Value(f.power()), Value("N/A"), Value("N/A"), Value(f.totalassets()),
               Value(f.cash()), Value(f.marketval()),
               Value(f.has_availablefunds() ? f.availablefunds() : f.power()),
               Value(f.maintenancemargin()), Value(f.unrealizedpl()), Value(f.realizedpl()),
               Value(f.has_currency() ? currency_name(f.currency())
                                      : market_currency(header.trdmarket())),
               Value(f.frozencash()), Value(f.avlwithdrawalcash()), Value(f.debtcash()),
               Value(env_name(header.trdenv()))});
    return t;
  });
}

Decoded<tc::Funds> table_to_funds(const ResultTable& table) {
  return guarded<Decoded<tc::Funds>>("funds", [&]() -> Decoded<tc::Funds> {
    const Cols c(table, "funds");
    // Funds describe one account, so an empty table is refused as well as one with several rows;
    // the message gives the count found, such as "0 rows, expected 1".
    if (table.rows() != 1) c.fail(std::to_string(table.rows()) + " rows, expected 1");
    tc::Funds f;
    f.set_power(c.f(0, c.need("power")));
    f.set_totalassets(c.f(0, c.need("total_assets")));
    f.set_cash(c.f(0, c.need("cash")));
    f.set_marketval(c.f(0, c.need("market_val")));
    // Reads a column that may be missing; nullopt means there is no such column, which the lines
    // below treat in two ways.
    auto opt_f = [&](std::string_view name) -> std::optional<double> {
      if (auto i = c.opt(name)) return c.f(0, *i);
      return std::nullopt;
    };
    // These three are set in every case, with 0 for a missing column.
    f.set_frozencash(opt_f("frozen_cash").value_or(0.0));
    f.set_debtcash(opt_f("debt_cash").value_or(0.0));
    f.set_avlwithdrawalcash(opt_f("avl_withdrawal_cash").value_or(0.0));
    // From here on a missing column leaves the field unset instead of 0. For available funds this
    // matters: funds_to_table falls back to power only when the field is absent, and a 0 would
    // suppress that.
    if (auto v = opt_f("available_funds")) f.set_availablefunds(*v);
    if (auto v = opt_f("unrealized_pl")) f.set_unrealizedpl(*v);
    if (auto v = opt_f("realized_pl")) f.set_realizedpl(*v);
    if (auto v = opt_f("maintenance_margin")) f.set_maintenancemargin(*v);
    if (auto v = opt_f("initial_margin")) f.set_initialmargin(*v);
    if (auto i = c.opt("currency")) f.set_currency(currency_from_name(c.s(0, *i)));
    return f;
  });
}

Decoded<ResultTable> positions_to_table(const tc::TrdHeader& header,
                                        const RepeatedPtrField<tc::Position>& positions) {
  return guarded<Decoded<ResultTable>>("positions", [&]() -> Decoded<ResultTable> {
    static const std::vector<std::string> kNames = names_of(kPositionColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(positions.size()));
    // One header covers the whole list, so the environment is looked up once and repeated in each
    // row.
    const std::string env = env_name(header.trdenv());
    for (const tc::Position& p : positions) {
      // Positions are given no market of their own, so nullopt is passed and the header's market
      // is what trade_code has to go by. Values follow the order of kPositionColumns.
      t.add_row({Value(trade_code(std::nullopt, header.trdmarket(), p.code())), Value(p.name()),
                 Value(position_side_name(p.positionside())), Value(p.qty()), Value(p.cansellqty()),
                 Value(p.costprice()), Value(p.price()), Value(p.val()), Value(p.plval()),
                 Value(env)});
    }
    return t;
  });
}

// Appends to *out row by row. If row 2 fails, rows 0 and 1 are already there, so on an error the
// caller has to discard the message, as encode_position_list_answer does.
Status table_to_positions(const ResultTable& table, RepeatedPtrField<tc::Position>* out) {
  return guarded<Status>("positions", [&]() -> Status {
    const Cols c(table, "positions");
    // Columns are found by name once, before the loop, so their order in the table is free and an
    // extra column does no harm.
    const std::size_t code = c.need("code"), name = c.need("stock_name"),
                      side = c.need("position_side"), qty = c.need("qty"),
                      can_sell = c.need("can_sell_qty"), cost = c.need("cost_price"),
                      price = c.need("nominal_price"), val = c.need("market_val"),
                      pl = c.need("pl_val");
    const auto id = c.opt("position_id");
    for (std::size_t r = 0; r < table.rows(); ++r) {
      auto w = to_wire_trade_code(c.s(r, code));
      if (!w) c.fail("row " + std::to_string(r) + ": " + w.error());
      tc::Position* p = out->Add();
      // Without a position_id column the rows are numbered from 1: row 0 gets ID 1, row 1 gets ID
      // 2. Such IDs are distinct within one table but depend on row order, so they do not identify
      // a position across answers.
      p->set_positionid(id ? static_cast<std::uint64_t>(c.i(r, *id)) : r + 1);
      p->set_positionside(position_side_from_name(c.s(r, side)));
      p->set_code(std::move(w->code));
      p->set_name(c.s(r, name));
      p->set_qty(c.finite(r, qty));
      p->set_cansellqty(c.finite(r, can_sell));
      p->set_price(c.finite(r, price));
      p->set_costprice(c.finite(r, cost));
      p->set_val(c.finite(r, val));
      p->set_plval(c.finite(r, pl));
      // plRatio: percent of the position's cost.
      const double at_cost = p->costprice() * p->qty();
      // The absolute value keeps the sign of the ratio equal to that of the profit. A short
      // position of -100 at cost 10 with a profit of 50 gives 50 / 1000 * 100 = 5, not -5. With a
      // cost or quantity of 0 the ratio stays unset, which avoids a division by zero.
      if (at_cost != 0) p->set_plratio(p->plval() / std::abs(at_cost) * 100);
    }
    return {};
  });
}

Decoded<ResultTable> orders_to_table(const tc::TrdHeader& header,
                                     const RepeatedPtrField<tc::Order>& orders) {
  return guarded<Decoded<ResultTable>>("orders", [&]() -> Decoded<ResultTable> {
    ResultTable t(order_names());
    t.reserve(static_cast<std::size_t>(orders.size()));
    const std::string env = env_name(header.trdenv());
    // add_order_row is the same row builder that the pushes use, so listed and pushed orders share
    // one layout.
    for (const tc::Order& o : orders) add_order_row(t, header, o, env);
    return t;
  });
}

Status table_to_orders(const ResultTable& table, RepeatedPtrField<tc::Order>* out) {
  return guarded<Status>("orders", [&]() -> Status {
    const Cols c(table, "orders");
    const OrderCols k(c);
    // Add() runs before the row is read, so a failing row leaves an empty order at the end of
    // *out. The caller must drop the list on an error.
    for (std::size_t r = 0; r < table.rows(); ++r) order_from_row(c, k, r, out->Add());
    return {};
  });
}

Decoded<ResultTable> fills_to_table(const tc::TrdHeader& header,
                                    const RepeatedPtrField<tc::OrderFill>& fills) {
  return guarded<Decoded<ResultTable>>("fills", [&]() -> Decoded<ResultTable> {
    ResultTable t(deal_names());
    t.reserve(static_cast<std::size_t>(fills.size()));
    const std::string env = env_name(header.trdenv());
    for (const tc::OrderFill& f : fills) add_fill_row(t, header, f, env);
    return t;
  });
}

// The same rules as in table_to_orders apply: columns are resolved once, and after an error *out
// may hold earlier fills and an empty last one.
Status table_to_fills(const ResultTable& table, RepeatedPtrField<tc::OrderFill>* out) {
  return guarded<Status>("fills", [&]() -> Status {
    const Cols c(table, "fills");
    const FillCols k(c);
    for (std::size_t r = 0; r < table.rows(); ++r) fill_from_row(c, k, r, out->Add());
    return {};
  });
}

// Builds an order row from the request itself, in the layout of order_names(), so a placement
// reads like a row of the order list. What the request cannot know is left blank: name, times and
// error are empty and the filled quantity and average price are 0.
ResultTable placement_row(const PlaceOrderRequest& request, std::uint64_t order_id) {
  ResultTable t(order_names());
  const PlaceOrderArgs& a = request.args;
  t.add_row({Value(to_string(a.trd_side)), Value(to_string(a.order_type)),
             Value(to_string(OrderStatus::SUBMITTING)), Value(std::to_string(order_id)),
             Value(a.code), Value(""), Value(a.qty), Value(a.price), Value(""), Value(""),
             Value(0.0), Value(0.0), Value(""), Value(to_string(a.trd_env)),
             Value(request.remark)});
  return t;
}

ResultTable modification_row(const ModifyOrderArgs& args, std::uint64_t order_id) {
  ResultTable t(order_names());
  // Only a cancel implies a status, CANCELLING_ALL; the other operations report NONE because the
  // arguments do not tell the order's state.
  const OrderStatus status =
      args.op == ModifyOrderOp::CANCEL ? OrderStatus::CANCELLING_ALL : OrderStatus::NONE;
  // Side and type are NONE, and code, name and remark are empty, since this row is made without
  // looking up the order. Quantity and price are the requested values, not confirmed ones.
  t.add_row({Value(to_string(TrdSide::NONE)), Value(to_string(OrderType::NONE)),
             Value(to_string(status)), Value(std::to_string(order_id)), Value(""), Value(""),
             Value(args.qty), Value(args.price), Value(""), Value(""), Value(0.0), Value(0.0),
             Value(""), Value(to_string(args.trd_env)), Value("")});
  return t;
}

}  // namespace futu::opend
