// Codecs of the daemon protocol: trade requests, answers and pushes.
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/frame.hpp"

namespace futu::opend {

namespace tc = pb::trd_common;
using detail::Cols;
using detail::finite_failure;
using detail::guarded;
using detail::names_of;
using google::protobuf::RepeatedPtrField;

namespace {

// False for NaN and for both infinities. Used on the numbers of place and modify requests, in both
// directions.
bool finite(double v) noexcept {
  return std::isfinite(v);
}

// The whole text must be an unsigned decimal number that fits 64 bits. "123" gives 123; "12a"
// stops at the letter, so p is not end; "-1", " 1" and the empty text do not parse;
// 18446744073709551616 is one too large and sets ec.
Decoded<std::uint64_t> parse_id(std::string_view field, std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return Failure{std::string(field) + " " + quoted(text) + " is not a number"};
  }
  return v;
}

// An unknown environment becomes a cell text and not a failure, so the rest of the row can still
// be shown.
std::string env_name(std::int32_t trd_env) {
  const auto env = trd_env_from_wire(trd_env);
  return env ? std::string(to_string(*env)) : "UNKNOWN";
}

// The currency of an account whose Funds carry none, by the header's market.
std::string_view market_currency(std::int32_t trd_market) noexcept {
  // Futures share HKD with Hong Kong, and HKCC shares CNH with CN. A market not listed here falls
  // to USD, so a new one with another currency needs its own case.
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

// A number other than the two named ones reads as "OK". With fill_status_from_name, the three
// named states survive a round trip, and other values come back as OK.
std::string_view fill_status_name(std::int32_t v) noexcept {
  switch (v) {
    case tc::OrderFillStatus_Cancelled:
      return "CANCELLED";
    case tc::OrderFillStatus_Changed:
      return "CHANGED";
    default:
      return "OK";
  }
}

// The match is exact and case-sensitive; "cancelled" in lower case would give OK.
std::int32_t fill_status_from_name(std::string_view n) noexcept {
  if (n == "CANCELLED") return tc::OrderFillStatus_Cancelled;
  if (n == "CHANGED") return tc::OrderFillStatus_Changed;
  return tc::OrderFillStatus_OK;
}

// The extra columns of trade tables (beyond those of columns.hpp).
const std::vector<std::string>& acc_names() {
  // Built once on first use, which C++ makes thread-safe, and then shared by reference. The extras
  // come last, in the order in which funds_to_table writes its last four cells.
  static const std::vector<std::string> names = [] {
    auto n = names_of(kAccInfoColumns);
    for (const char* extra : {"frozen_cash", "avl_withdrawal_cash", "debt_cash", "trd_env"}) {
      n.emplace_back(extra);
    }
    return n;
  }();
  return names;
}

// The column order that add_order_row, placement_row and modification_row fill by position. A
// change to either column list has to be matched in those three.
const std::vector<std::string>& order_names() {
  static const std::vector<std::string> names = [] {
    auto n = names_of(kOrderColumns);
    for (const auto& c : kOrderExtraColumns) n.emplace_back(c.name);
    return n;
  }();
  return names;
}

// The status column is appended last, so it must stay the last cell in add_fill_row.
const std::vector<std::string>& deal_names() {
  static const std::vector<std::string> names = [] {
    auto n = names_of(kDealColumns);
    n.emplace_back("status");
    return n;
  }();
  return names;
}

// Cells go in by position, in the order of order_names(). The order ID becomes decimal text, which
// parse_id can read back. The security's own market is passed to trade_code when present, next to
// the header's market, which serves the whole message.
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

// Cells follow deal_names() by position. A fill without an order ID gets an empty cell and not
// "0", and fill_from_row turns that empty cell back into an absent field.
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

// Column indexes of an order table (those of kOrderColumns the wire has).
struct OrderCols {
  // Column names are looked up once per table here, and the row code then works with plain
  // indexes. The columns taken with need must exist; remark may be missing.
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
  // Members are initialised in this order, whatever the constructor's list says, so keep the two
  // in step.
  std::size_t side, type, status, id, code, name, qty, price, create, update, dealt, avg, err;
  // Unset when the table has no remark column.
  std::optional<std::size_t> remark;
};

// Turns a cell's text into an enum value. The last statement works because c.fail does not return;
// if it did, the function would end without a value.
template <class E>
E enum_cell(const Cols& c, std::size_t r, std::size_t col, std::string_view field) {
  const std::string& text = c.s(r, col);
  if (auto v = from_name<E>(text)) return *v;
  c.fail("row " + std::to_string(r) + ": " + std::string(field) + ": unknown name " + quoted(text));
}

// Two steps, each with its own error: the name must be known, and its value must also have a wire
// number. A valid name can therefore still fail here.
template <class E>
std::int32_t wire_cell(const Cols& c, std::size_t r, std::size_t col, std::string_view field) {
  auto w = to_wire(enum_cell<E>(c, r, col, field));
  if (!w) c.fail("row " + std::to_string(r) + ": " + w.error());
  return *w;
}

// Fills one order from one row. A bad cell leaves through c.fail with the message partly filled,
// so this runs inside guarded and the callers drop the message. The row number in the errors is
// zero-based.
void order_from_row(const Cols& c, const OrderCols& k, std::size_t r, tc::Order* o) {
  o->set_trdside(wire_cell<TrdSide>(c, r, k.side, "trd_side"));
  o->set_ordertype(wire_cell<OrderType>(c, r, k.type, "order_type"));
  o->set_orderstatus(wire_cell<OrderStatus>(c, r, k.status, "order_status"));
  auto id = parse_id("order_id", c.s(r, k.id));
  if (!id) c.fail("row " + std::to_string(r) + ": " + id.error());
  o->set_orderid(*id);
  // The ID goes out twice, as a number and as the cell's own text. A cell "0012" gives orderid 12
  // and orderidex "0012".
  o->set_orderidex(c.s(r, k.id));
  auto code = to_wire_trade_code(c.s(r, k.code));
  if (!code) c.fail("row " + std::to_string(r) + ": " + code.error());
  // Moving the text out leaves sec_market intact, so the next line may still read it.
  o->set_code(std::move(code->code));
  o->set_secmarket(code->sec_market);
  o->set_name(c.s(r, k.name));
  o->set_qty(c.finite(r, k.qty));
  o->set_price(c.finite(r, k.price));
  o->set_createtime(c.s(r, k.create));
  o->set_updatetime(c.s(r, k.update));
  o->set_fillqty(c.finite(r, k.dealt));
  o->set_fillavgprice(c.finite(r, k.avg));
  o->set_lasterrmsg(c.s(r, k.err));
  // A table without the column leaves the field absent. The environment column is not read at all:
  // it travels in the header.
  if (k.remark) o->set_remark(c.s(r, *k.remark));
}

// The same scheme as OrderCols: indexes are found once per table, and status is the one column
// that may be missing.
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

// The counterpart of add_fill_row, with the error handling of order_from_row: a bad cell abandons
// the row through c.fail.
void fill_from_row(const Cols& c, const FillCols& k, std::size_t r, tc::OrderFill* f) {
  f->set_trdside(wire_cell<TrdSide>(c, r, k.side, "trd_side"));
  auto id = parse_id("deal_id", c.s(r, k.id));
  if (!id) c.fail("row " + std::to_string(r) + ": " + id.error());
  f->set_fillid(*id);
  f->set_fillidex(c.s(r, k.id));
  const std::string& order = c.s(r, k.order);
  // An empty cell means that the order is not known and leaves both order fields absent. Any other
  // text must be a valid number.
  if (!order.empty()) {
    auto oid = parse_id("order_id", order);
    if (!oid) c.fail("row " + std::to_string(r) + ": " + oid.error());
    f->set_orderid(*oid);
    f->set_orderidex(order);
  }
  auto code = to_wire_trade_code(c.s(r, k.code));
  if (!code) c.fail("row " + std::to_string(r) + ": " + code.error());
  f->set_code(std::move(code->code));
  f->set_secmarket(code->sec_market);
  f->set_name(c.s(r, k.name));
  f->set_qty(c.finite(r, k.qty));
  f->set_price(c.finite(r, k.price));
  f->set_createtime(c.s(r, k.create));
  // A table without the column counts its fills as OK, and so does a cell with an unrecognised
  // name.
  f->set_status(k.status ? fill_status_from_name(c.s(r, *k.status)) : tc::OrderFillStatus_OK);
}

// Passes a push through three gates in turn: it must parse, report success and carry data. When
// all three hold, callers can read s2c() without testing for it.
template <class Response>
Decoded<Response> parse_trade_push(std::string_view body, std::string_view what) {
  Response rsp;
  if (Status st = parse_message(body, rsp, what); !st.ok()) return Failure{st.error()};
  // Tested before the data, because a failed push may well have none; the daemon's reason would
  // otherwise be hidden behind the missing s2c.
  if (rsp.rettype() != pb::common::RetType_Succeed) {
    if (rsp.has_retmsg() && !rsp.retmsg().empty()) return Failure{rsp.retmsg()};
    // Used when the daemon gives no text. For an order push with retType -1 this reads "order
    // push: failed (retType -1)".
    return Failure{std::string(what) + ": failed (retType " + std::to_string(rsp.rettype()) + ")"};
  }
  if (!rsp.has_s2c()) return Failure{std::string(what) + ": a push without its data (s2c)"};
  return rsp;
}

// Takes the table by rvalue so that it is moved into the result, not copied.
RetTable to_ret_table(Decoded<ResultTable>&& t) {
  if (!t) return RetTable::failure(t.error());
  return RetTable::success(std::move(t).value());
}

}  // namespace

// ---- Requests ----------------------------------------------------------------------------------

tc::TrdHeader make_trd_header(TrdEnv env, std::uint64_t acc_id, std::int32_t trd_market) {
  // The environment is mapped from its enum, while the market is already a wire number and goes in
  // unchecked.
  tc::TrdHeader h;
  h.set_trdenv(to_wire(env));
  h.set_accid(acc_id);
  h.set_trdmarket(trd_market);
  return h;
}

pb::trd_get_acc_list::C2S make_acc_list_request(std::uint64_t user_id) {
  pb::trd_get_acc_list::C2S c2s;
  c2s.set_userid(user_id);
  return c2s;
}

// The message carries the MD5 hex of the password, not its text. The flag is fixed to true, so
// this builds no request to lock trading again.
pb::trd_unlock_trade::C2S make_unlock_request(std::string_view password) {
  pb::trd_unlock_trade::C2S c2s;
  c2s.set_unlock(true);
  c2s.set_pwdmd5(md5_hex(password));
  return c2s;
}

// IDs are copied in the caller's order, duplicates included; an empty span gives an empty list.
pb::trd_sub_acc_push::C2S make_sub_acc_push_request(std::span<const std::uint64_t> acc_ids) {
  pb::trd_sub_acc_push::C2S c2s;
  for (std::uint64_t id : acc_ids) c2s.add_accidlist(id);
  return c2s;
}

// The header is copied in and the other fields stay absent. The three list requests below work the
// same way and set no filter.
pb::trd_get_funds::C2S make_funds_request(const tc::TrdHeader& header) {
  pb::trd_get_funds::C2S c2s;
  *c2s.mutable_header() = header;
  return c2s;
}

pb::trd_get_position_list::C2S make_position_request(const tc::TrdHeader& header) {
  pb::trd_get_position_list::C2S c2s;
  *c2s.mutable_header() = header;
  return c2s;
}

pb::trd_get_order_list::C2S make_order_list_request(const tc::TrdHeader& header) {
  pb::trd_get_order_list::C2S c2s;
  *c2s.mutable_header() = header;
  return c2s;
}

pb::trd_get_order_fill_list::C2S make_fill_list_request(const tc::TrdHeader& header) {
  pb::trd_get_order_fill_list::C2S c2s;
  *c2s.mutable_header() = header;
  return c2s;
}

// Every check comes before the message is built, so a refused order leaves nothing half made. The
// account and environment come from the header; the trd_env inside the arguments is not read here.
Decoded<pb::trd_place_order::C2S> to_wire(const PlaceOrderRequest& request,
                                          const tc::TrdHeader& header, std::uint64_t conn_id,
                                          std::uint32_t serial) {
  const PlaceOrderArgs& a = request.args;
  auto code = to_wire_trade_code(a.code);
  if (!code) return Failure{code.error()};
  auto side = to_wire(a.trd_side);
  if (!side) return Failure{side.error()};
  auto type = to_wire(a.order_type);
  if (!type) return Failure{type.error()};
  // Must come before the test against 0: NaN <= 0 is false, so NaN would pass that test.
  if (!finite(a.qty)) return Failure{finite_failure("qty", a.qty)};
  // The price has to be finite but may be zero or negative; just the quantity has a lower bound.
  if (!finite(a.price)) return Failure{finite_failure("price", a.price)};
  if (a.qty <= 0) return Failure{"qty: " + detail::number_text(a.qty) + " is not above 0"};
  // The limit counts bytes, not characters: ten characters of three UTF-8 bytes each count as 30.
  // A remark of exactly kMaxRemarkBytes passes.
  if (request.remark.size() > kMaxRemarkBytes) {
    return Failure{"remark: " + std::to_string(request.remark.size()) + " bytes, more than " +
                   std::to_string(kMaxRemarkBytes)};
  }
  pb::trd_place_order::C2S c2s;
  // Both halves of the packet ID come from the caller; nothing here makes the pair unique.
  c2s.mutable_packetid()->set_connid(conn_id);
  c2s.mutable_packetid()->set_serialno(serial);
  *c2s.mutable_header() = header;
  c2s.set_trdside(*side);
  c2s.set_ordertype(*type);
  c2s.set_code(std::move(code->code));
  c2s.set_qty(a.qty);
  c2s.set_price(a.price);
  c2s.set_secmarket(code->sec_market);
  // An empty remark is left out; from_wire reads the absent field back as an empty string, so
  // nothing is lost.
  if (!request.remark.empty()) c2s.set_remark(request.remark);
  return c2s;
}

// Applies the same limits on quantity, price and remark as to_wire, so a message from another
// sender meets the same rules. The first failing field ends the work and is the one reported.
Decoded<PlaceOrderRequest> from_wire(const pb::trd_place_order::C2S& msg) {
  PlaceOrderRequest r;
  auto env = trd_env_from_wire(msg.header().trdenv());
  if (!env)
    return Failure{"trdEnv: " + std::to_string(msg.header().trdenv()) + " is not an environment"};
  r.args.trd_env = *env;
  r.args.trd_side = trd_side_from_wire(msg.trdside());
  // NONE stands for a side that cannot be traded, so it is refused here and not passed on as a
  // value. The order type below is treated alike.
  if (r.args.trd_side == TrdSide::NONE) {
    return Failure{"trdSide: " + std::to_string(msg.trdside()) +
                   " is not a side an order can take"};
  }
  r.args.order_type = order_type_from_wire(msg.ordertype());
  if (r.args.order_type == OrderType::NONE) {
    return Failure{"orderType: " + std::to_string(msg.ordertype()) + " is not a known order type"};
  }
  if (msg.code().empty()) return Failure{"code: empty"};
  // The security's own market is handed over when present; without it trade_code has the header's
  // market to go by.
  r.args.code =
      trade_code(msg.has_secmarket() ? std::optional<std::int32_t>(msg.secmarket()) : std::nullopt,
                 msg.header().trdmarket(), msg.code());
  if (!finite(msg.qty())) return Failure{finite_failure("qty", msg.qty())};
  if (msg.qty() <= 0) return Failure{"qty: " + detail::number_text(msg.qty()) + " is not above 0"};
  r.args.qty = msg.qty();
  // An absent price reads as 0 in protobuf and passes, as a zero price does in to_wire.
  if (!finite(msg.price())) return Failure{finite_failure("price", msg.price())};
  r.args.price = msg.price();
  if (msg.remark().size() > kMaxRemarkBytes) {
    return Failure{"remark: " + std::to_string(msg.remark().size()) + " bytes, more than " +
                   std::to_string(kMaxRemarkBytes)};
  }
  r.remark = msg.remark();
  return r;
}

// Checks the order ID and the operation first. Quantity and price are checked later, with the
// message already begun, but a failure there drops it too.
Decoded<pb::trd_modify_order::C2S> to_wire(const ModifyOrderArgs& args, const tc::TrdHeader& header,
                                           std::uint64_t conn_id, std::uint32_t serial) {
  auto id = parse_id("order_id", args.order_id);
  if (!id) return Failure{id.error()};
  auto op = to_wire(args.op);
  if (!op) return Failure{op.error()};
  pb::trd_modify_order::C2S c2s;
  c2s.mutable_packetid()->set_connid(conn_id);
  c2s.mutable_packetid()->set_serialno(serial);
  *c2s.mutable_header() = header;
  c2s.set_orderid(*id);
  c2s.set_modifyorderop(*op);
  // Quantity and price matter for NORMAL alone. For a cancel they are neither checked nor sent, so
  // whatever the arguments hold does no harm. Unlike a new order, the quantity is not tested
  // against 0.
  if (args.op == ModifyOrderOp::NORMAL) {
    if (!finite(args.qty)) return Failure{finite_failure("qty", args.qty)};
    if (!finite(args.price)) return Failure{finite_failure("price", args.price)};
    c2s.set_qty(args.qty);
    c2s.set_price(args.price);
  }
  return c2s;
}

Decoded<ModifyOrderArgs> from_wire(const pb::trd_modify_order::C2S& msg) {
  ModifyOrderArgs a;
  auto env = trd_env_from_wire(msg.header().trdenv());
  if (!env)
    return Failure{"trdEnv: " + std::to_string(msg.header().trdenv()) + " is not an environment"};
  a.trd_env = *env;
  a.op = modify_order_op_from_wire(msg.modifyorderop());
  // An operation that maps to NONE is refused before the order ID is read.
  if (a.op == ModifyOrderOp::NONE) {
    return Failure{"modifyOrderOp: " + std::to_string(msg.modifyorderop()) +
                   " is not a known operation"};
  }
  // The reverse of parse_id, in plain decimal: an ID given as "0012" to to_wire comes back as
  // "12".
  a.order_id = std::to_string(msg.orderid());
  // For other operations qty and price keep the defaults of ModifyOrderArgs.
  if (a.op == ModifyOrderOp::NORMAL) {
    if (!finite(msg.qty())) return Failure{finite_failure("qty", msg.qty())};
    if (!finite(msg.price())) return Failure{finite_failure("price", msg.price())};
    a.qty = msg.qty();
    a.price = msg.price();
  }
  return a;
}

// ---- Messages <-> tables -----------------------------------------------------------------------

Decoded<ResultTable> funds_to_table(const tc::TrdHeader& header, const tc::Funds& f) {
  return guarded<Decoded<ResultTable>>("funds", [&]() -> Decoded<ResultTable> {
    ResultTable t(acc_names());
    // One row, by position in acc_names(). Absent available funds fall back to the buying power.
    // Absent currency is derived from the header: HKCC gives "CNH". The two "N/A" cells are fixed
    // texts, not read from the message.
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

// Reads the columns by name, so their order in the table is free. Power, total assets, cash and
// market value are required; the others are optional. The environment column is not used, as the
// header carries it.
Decoded<tc::Funds> table_to_funds(const ResultTable& table) {
  return guarded<Decoded<tc::Funds>>("funds", [&]() -> Decoded<tc::Funds> {
    const Cols c(table, "funds");
    // Funds describe one account, so an empty table fails just as one with two rows does.
    if (table.rows() != 1) c.fail(std::to_string(table.rows()) + " rows, expected 1");
    tc::Funds f;
    f.set_power(c.f(0, c.need("power")));
    f.set_totalassets(c.f(0, c.need("total_assets")));
    f.set_cash(c.f(0, c.need("cash")));
    f.set_marketval(c.f(0, c.need("market_val")));
    // Returns nothing for a missing column, so each use below can choose between a default and
    // leaving the field out.
    auto opt_f = [&](std::string_view name) -> std::optional<double> {
      if (auto i = c.opt(name)) return c.f(0, *i);
      return std::nullopt;
    };
    // These three are set to 0 when their column is missing. The fields after them stay absent
    // instead, which a reader can tell from a real zero.
    f.set_frozencash(opt_f("frozen_cash").value_or(0.0));
    f.set_debtcash(opt_f("debt_cash").value_or(0.0));
    f.set_avlwithdrawalcash(opt_f("avl_withdrawal_cash").value_or(0.0));
    // Leaving this out matters: funds_to_table then shows the buying power, where a written 0
    // would show as 0.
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
    // Positions have no extra columns, so the names come straight from kPositionColumns and the
    // cells below follow that order.
    static const std::vector<std::string> kNames = names_of(kPositionColumns);
    ResultTable t(kNames);
    t.reserve(static_cast<std::size_t>(positions.size()));
    // Made once before the loop: the header's environment holds for every row.
    const std::string env = env_name(header.trdenv());
    for (const tc::Position& p : positions) {
      // No market of the security's own is passed for a position, so the code is formed from the
      // header's market.
      t.add_row({Value(trade_code(std::nullopt, header.trdmarket(), p.code())), Value(p.name()),
                 Value(position_side_name(p.positionside())), Value(p.qty()), Value(p.cansellqty()),
                 Value(p.costprice()), Value(p.price()), Value(p.val()), Value(p.plval()),
                 Value(env)});
    }
    return t;
  });
}

// Adds one message per row to whatever out already holds. A bad row stops the loop and leaves the
// earlier ones in out, so the caller must drop the list on failure.
Status table_to_positions(const ResultTable& table, RepeatedPtrField<tc::Position>* out) {
  return guarded<Status>("positions", [&]() -> Status {
    const Cols c(table, "positions");
    const std::size_t code = c.need("code"), name = c.need("stock_name"),
                      side = c.need("position_side"), qty = c.need("qty"),
                      can_sell = c.need("can_sell_qty"), cost = c.need("cost_price"),
                      price = c.need("nominal_price"), val = c.need("market_val"),
                      pl = c.need("pl_val");
    // Optional, unlike the columns above; without it the IDs are made up from row numbers.
    const auto id = c.opt("position_id");
    for (std::size_t r = 0; r < table.rows(); ++r) {
      auto w = to_wire_trade_code(c.s(r, code));
      if (!w) c.fail("row " + std::to_string(r) + ": " + w.error());
      tc::Position* p = out->Add();
      // Without the column the first row gets 1, the second 2, and so on. Such IDs tell rows apart
      // within one answer but change when the rows do.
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
      // A zero cost has no ratio, so the field stays absent and no division by zero occurs. The
      // absolute value keeps the sign of the profit: a short of -100 at 10 with a profit of 50
      // gives 50 / 1000 * 100 = 5, not -5.
      if (at_cost != 0) p->set_plratio(p->plval() / std::abs(at_cost) * 100);
    }
    return {};
  });
}

// An empty list gives a table with its columns and no rows.
Decoded<ResultTable> orders_to_table(const tc::TrdHeader& header,
                                     const RepeatedPtrField<tc::Order>& orders) {
  return guarded<Decoded<ResultTable>>("orders", [&]() -> Decoded<ResultTable> {
    ResultTable t(order_names());
    t.reserve(static_cast<std::size_t>(orders.size()));
    const std::string env = env_name(header.trdenv());
    for (const tc::Order& o : orders) add_order_row(t, header, o, env);
    return t;
  });
}

Status table_to_orders(const ResultTable& table, RepeatedPtrField<tc::Order>* out) {
  return guarded<Status>("orders", [&]() -> Status {
    const Cols c(table, "orders");
    // Columns are resolved before the loop, so a table with no rows still has to have the required
    // ones.
    const OrderCols k(c);
    // The new entry is in out before its row is read; after a failure the last entry may be partly
    // filled.
    for (std::size_t r = 0; r < table.rows(); ++r) order_from_row(c, k, r, out->Add());
    return {};
  });
}

// Works as orders_to_table does, with the columns of deal_names() and one environment text for all
// rows.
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

// As in table_to_orders, the columns are resolved first, and a bad row leaves its unfinished entry
// in out.
Status table_to_fills(const ResultTable& table, RepeatedPtrField<tc::OrderFill>* out) {
  return guarded<Status>("fills", [&]() -> Status {
    const Cols c(table, "fills");
    const FillCols k(c);
    for (std::size_t r = 0; r < table.rows(); ++r) fill_from_row(c, k, r, out->Add());
    return {};
  });
}

// Builds the order's row from the request alone, plus the ID. What the request cannot tell is
// blank or zero: name, times, error text and dealt amounts. The status is set to SUBMITTING, not
// read from an answer. The cells must follow order_names().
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

// A modification knows just the order's ID, quantity, price and environment, so side and type are
// NONE and the texts blank. A cancel shows CANCELLING_ALL; any other operation shows NONE as its
// status.
ResultTable modification_row(const ModifyOrderArgs& args, std::uint64_t order_id) {
  ResultTable t(order_names());
  const OrderStatus status =
      args.op == ModifyOrderOp::CANCEL ? OrderStatus::CANCELLING_ALL : OrderStatus::NONE;
  t.add_row({Value(to_string(TrdSide::NONE)), Value(to_string(OrderType::NONE)),
             Value(to_string(status)), Value(std::to_string(order_id)), Value(""), Value(""),
             Value(args.qty), Value(args.price), Value(""), Value(""), Value(0.0), Value(0.0),
             Value(""), Value(to_string(args.trd_env)), Value("")});
  return t;
}

// ---- Answers (client side) ---------------------------------------------------------------------

Answer<pb::trd_get_acc_list::S2C> decode_acc_list_answer(std::string_view body) {
  return decode_answer<pb::trd_get_acc_list::Response>(body, "Trd_GetAccList");
}

// A failed answer keeps its own return code along with its message, and the list decoders below do
// the same.
RetTable decode_funds_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_funds::Response>(body, "Trd_GetFunds");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // Needed because protobuf returns a default object for an absent field: without the test,
  // missing funds would show as an account full of zeros.
  if (!a.s2c.has_funds()) return RetTable::failure("Trd_GetFunds: an answer without funds");
  return to_ret_table(funds_to_table(a.s2c.header(), a.s2c.funds()));
}

RetTable decode_position_list_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_position_list::Response>(body, "Trd_GetPositionList");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  // The header inside the answer, not the one that was sent, supplies the market and environment
  // of the rows.
  return to_ret_table(positions_to_table(a.s2c.header(), a.s2c.positionlist()));
}

// An answer without orders is a success with an empty table, not a failure.
RetTable decode_order_list_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_order_list::Response>(body, "Trd_GetOrderList");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(orders_to_table(a.s2c.header(), a.s2c.orderlist()));
}

// The same path as the order list, ending in the columns of deal_names().
RetTable decode_fill_list_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_get_order_fill_list::Response>(body, "Trd_GetOrderFillList");
  if (!a.ok()) return RetTable::failure(std::move(a.msg), a.ret);
  return to_ret_table(fills_to_table(a.s2c.header(), a.s2c.orderfilllist()));
}

Answer<pb::trd_place_order::S2C> decode_place_order_answer(std::string_view body) {
  auto a = decode_answer<pb::trd_place_order::Response>(body, "Trd_PlaceOrder");
  // Reported as a timeout, the code for an unknown outcome. A caller that took it for a refusal
  // and sent the order again could place it twice.
  if (a.ok() && !a.s2c.has_orderid()) {
    // The daemon took the order but did not say which: it may well have been placed.
    a.ret = RET_TIMEOUT;
    a.msg =
        "Trd_PlaceOrder: a successful answer without the order's ID; the outcome of the order "
        "is unknown";
  }
  return a;
}

// Has no test for a missing order ID, as a new order does: the caller named the order in its
// request and knows it already.
Answer<pb::trd_modify_order::S2C> decode_modify_order_answer(std::string_view body) {
  return decode_answer<pb::trd_modify_order::Response>(body, "Trd_ModifyOrder");
}

// ---- Answers and pushes (daemon side) ----------------------------------------------------------

Decoded<std::string> encode_funds_answer(const tc::TrdHeader& header, const ResultTable& acc) {
  auto f = table_to_funds(acc);
  if (!f) return Failure{f.error()};
  pb::trd_get_funds::S2C s2c;
  *s2c.mutable_header() = header;
  *s2c.mutable_funds() = std::move(f).value();
  return encode_answer<pb::trd_get_funds::Response>(s2c);
}

Decoded<std::string> encode_position_list_answer(const tc::TrdHeader& header,
                                                 const ResultTable& positions) {
  pb::trd_get_position_list::S2C s2c;
  *s2c.mutable_header() = header;
  // Rows are written directly into the answer's list; on failure the local s2c goes, and the rows
  // already added go with it.
  if (Status st = table_to_positions(positions, s2c.mutable_positionlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::trd_get_position_list::Response>(s2c);
}

Decoded<std::string> encode_order_list_answer(const tc::TrdHeader& header,
                                              const ResultTable& orders) {
  pb::trd_get_order_list::S2C s2c;
  *s2c.mutable_header() = header;
  // A single bad row fails the whole answer, so a client does not get a shortened order list that
  // looks complete.
  if (Status st = table_to_orders(orders, s2c.mutable_orderlist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::trd_get_order_list::Response>(s2c);
}

Decoded<std::string> encode_fill_list_answer(const tc::TrdHeader& header,
                                             const ResultTable& fills) {
  pb::trd_get_order_fill_list::S2C s2c;
  *s2c.mutable_header() = header;
  // The same rule as for orders: one unreadable fill gives an error and no list.
  if (Status st = table_to_fills(fills, s2c.mutable_orderfilllist()); !st.ok()) {
    return Failure{st.error()};
  }
  return encode_answer<pb::trd_get_order_fill_list::Response>(s2c);
}

// Takes a number and a header, with no table to convert, so it returns a plain string. The ID is
// set each time, which decode_place_order_answer relies on.
std::string encode_place_order_answer(const tc::TrdHeader& header, std::uint64_t order_id) {
  pb::trd_place_order::S2C s2c;
  *s2c.mutable_header() = header;
  s2c.set_orderid(order_id);
  return encode_answer<pb::trd_place_order::Response>(s2c);
}

std::string encode_modify_order_answer(const tc::TrdHeader& header, std::uint64_t order_id) {
  pb::trd_modify_order::S2C s2c;
  *s2c.mutable_header() = header;
  s2c.set_orderid(order_id);
  return encode_answer<pb::trd_modify_order::Response>(s2c);
}

// A push carries one order, so the caller names the row. Errors from the columns, the row number
// and the cells all leave through the same guarded call.
Decoded<std::string> encode_order_push(const tc::TrdHeader& header, const ResultTable& table,
                                       std::size_t row) {
  return guarded<Decoded<std::string>>("order push", [&]() -> Decoded<std::string> {
    const Cols c(table, "order push");
    const OrderCols k(c);
    // Rows count from 0: a table of three rows accepts 0 to 2. The test has to precede
    // order_from_row, which takes the row number as given.
    if (row >= table.rows()) c.fail("row " + std::to_string(row) + " is past the table's end");
    pb::trd_update_order::S2C s2c;
    *s2c.mutable_header() = header;
    order_from_row(c, k, row, s2c.mutable_order());
    return encode_answer<pb::trd_update_order::Response>(s2c);
  });
}

// The counterpart of encode_order_push for fills, with the same order of checks: columns, then row
// number, then cells.
Decoded<std::string> encode_fill_push(const tc::TrdHeader& header, const ResultTable& table,
                                      std::size_t row) {
  return guarded<Decoded<std::string>>("deal push", [&]() -> Decoded<std::string> {
    const Cols c(table, "deal push");
    const FillCols k(c);
    if (row >= table.rows()) c.fail("row " + std::to_string(row) + " is past the table's end");
    pb::trd_update_order_fill::S2C s2c;
    *s2c.mutable_header() = header;
    fill_from_row(c, k, row, s2c.mutable_orderfill());
    return encode_answer<pb::trd_update_order_fill::Response>(s2c);
  });
}

// Gives a table of one row in the columns of an order list, so both can be handled alike. Market
// and environment come from the push's own header.
Decoded<ResultTable> decode_order_push(std::string_view body) {
  auto rsp = parse_trade_push<pb::trd_update_order::Response>(body, "order push");
  if (!rsp) return Failure{rsp.error()};
  return guarded<Decoded<ResultTable>>("order push", [&]() -> Decoded<ResultTable> {
    ResultTable t(order_names());
    const auto& s2c = rsp->s2c();
    add_order_row(t, s2c.header(), s2c.order(), env_name(s2c.header().trdenv()));
    return t;
  });
}

// One row in the columns of deal_names(), like the rows of a fill list.
Decoded<ResultTable> decode_fill_push(std::string_view body) {
  auto rsp = parse_trade_push<pb::trd_update_order_fill::Response>(body, "deal push");
  if (!rsp) return Failure{rsp.error()};
  return guarded<Decoded<ResultTable>>("deal push", [&]() -> Decoded<ResultTable> {
    ResultTable t(deal_names());
    const auto& s2c = rsp->s2c();
    add_fill_row(t, s2c.header(), s2c.orderfill(), env_name(s2c.header().trdenv()));
    return t;
  });
}

// ---- Pushes by kind ----------------------------------------------------------------------------

Decoded<ResultTable> decode_push_table(PushKind kind, std::string_view body) {
  switch (kind) {
    case PushKind::QUOTE:
      return decode_quote_push(body);
    case PushKind::ORDER:
      return decode_order_push(body);
    case PushKind::DEAL:
      return decode_fill_push(body);
    case PushKind::CUR_KLINE:
      return decode_kline_push(body);
    // An order book decodes to an OrderBookPush, not a table, so it leaves the switch and ends in
    // the failure below; use decode_order_book_push for it.
    case PushKind::ORDER_BOOK:
      break;
  }
  return Failure{std::string(push_what(kind)) + ": not a table push"};
}

// The texts are literals, so the returned view stays valid. The last return covers a value outside
// the listed kinds.
std::string_view push_what(PushKind kind) noexcept {
  switch (kind) {
    case PushKind::QUOTE:
      return "quote push";
    case PushKind::ORDER_BOOK:
      return "order-book push";
    case PushKind::ORDER:
      return "order push";
    case PushKind::DEAL:
      return "deal push";
    case PushKind::CUR_KLINE:
      return "K-line push";
  }
  return "push";
}

// The reverse of push_kind_of: DEAL gives Trd_UpdateOrderFill, which that function maps back to
// DEAL. A new kind has to be added to both.
ProtoId push_proto(PushKind kind) noexcept {
  switch (kind) {
    case PushKind::QUOTE:
      return ProtoId::Qot_UpdateBasicQot;
    case PushKind::ORDER_BOOK:
      return ProtoId::Qot_UpdateOrderBook;
    case PushKind::ORDER:
      return ProtoId::Trd_UpdateOrder;
    case PushKind::DEAL:
      return ProtoId::Trd_UpdateOrderFill;
    case PushKind::CUR_KLINE:
      return ProtoId::Qot_UpdateKL;
  }
  // Reached by a value outside the cases above. It does not map back, since push_kind_of has no
  // kind for Notify.
  return ProtoId::Notify;
}

std::optional<PushKind> push_kind_of(std::uint32_t proto_id) noexcept {
  switch (static_cast<ProtoId>(proto_id)) {
    case ProtoId::Qot_UpdateBasicQot:
      return PushKind::QUOTE;
    case ProtoId::Qot_UpdateOrderBook:
      return PushKind::ORDER_BOOK;
    case ProtoId::Trd_UpdateOrder:
      return PushKind::ORDER;
    case ProtoId::Trd_UpdateOrderFill:
      return PushKind::DEAL;
    case ProtoId::Qot_UpdateKL:
      return PushKind::CUR_KLINE;
    // An ID that belongs to no kind is an ordinary result and not an error; Notify ends here too,
    // having its own decoder.
    default:
      return std::nullopt;
  }
}

}  // namespace futu::opend
