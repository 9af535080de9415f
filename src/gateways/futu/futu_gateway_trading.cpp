// FutuGateway trading and account: the direction, order-status and contract-code conversions,
// placement and cancellation, order and deal pushes, balance and positions.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>

#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "order_types.hpp"
#include "push_columns.hpp"

namespace korvel_trader::gateways::futu {

namespace {

using ::futu::OrderStatus;

// The paper deals' ids: "futu-sim-deal-" then a random version-4 UUID in its 36-character
// lower-case text form. The random bits come from xoshiro256** (Blackman and Vigna), one
// generator per thread seeded from std::random_device: random like the device, at the cost of a
// few arithmetic instructions per 64 bits.
class DealIdBits {
 public:
  DealIdBits() {
    std::random_device rd;
    for (auto& word : s_) word = (std::uint64_t{rd()} << 32) ^ rd();
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state it cannot leave
  }
  std::uint64_t next() noexcept {
    const std::uint64_t out = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return out;
  }

 private:
  std::uint64_t s_[4];
};

std::string sim_deal_id() {
  static constexpr std::string_view kPrefix = "futu-sim-deal-";
  thread_local DealIdBits bits;
  std::uint8_t bytes[16];
  for (int half = 0; half < 2; ++half) {
    std::uint64_t r = bits.next();
    for (int b = 0; b < 8; ++b, r >>= 8) bytes[half * 8 + b] = static_cast<std::uint8_t>(r);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0Fu) | 0x40u);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3Fu) | 0x80u);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(kPrefix.size() + 36, '-');
  std::copy(kPrefix.begin(), kPrefix.end(), id.begin());
  char* out = id.data() + kPrefix.size();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // over a dash
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0x0Fu];
  }
  return id;
}

// The Hong Kong stock behind an order, checked for a usable lot size.
const Stock* hk_stock_of(const Security& security) {
  const Stock* stock = as_hk_stock(security);
  if (stock != nullptr && stock->lot_size <= 0)
    throw std::invalid_argument("lot_size of " + stock->code + " is " +
                                std::to_string(stock->lot_size) + ", not a positive number");
  return stock;
}

const Security& security_of(const Order& order) {
  if (!order.security) throw TypeError("the order has no security");
  return *order.security;
}

// "HK." then three to five upper-case letters A-Z then four digits, at the start of the code
// (anything may follow the digits).
bool matches_main_contract_code(std::string_view code) {
  if (code.substr(0, 3) != "HK.") return false;
  std::size_t i = 3;
  while (i < code.size() && code[i] >= 'A' && code[i] <= 'Z') ++i;
  const std::size_t letters = i - 3;
  if (letters < 3 || letters > 5) return false;
  for (std::size_t d = 0; d < 4; ++d, ++i)
    if (i >= code.size() || code[i] < '0' || code[i] > '9') return false;
  return true;
}

}  // namespace

// ---- Conversions ---------------------------------------------------------------------------
::futu::TrdSide convert_direction_hx2futu(Direction direction) {
  if (direction == Direction::SHORT) return ::futu::TrdSide::SELL;
  if (direction == Direction::LONG) return ::futu::TrdSide::BUY;
  throw std::invalid_argument("Direction " + to_string(direction) + " is not supported.");
}

HXOrderStatus convert_orderstatus_futu2hx(OrderStatus status) {
  switch (status) {
    case OrderStatus::NONE:
    case OrderStatus::UNSUBMITTED:
    case OrderStatus::WAITING_SUBMIT:
    case OrderStatus::SUBMITTING:
    case OrderStatus::DISABLED:
    case OrderStatus::DELETED:
      return HXOrderStatus::UNKNOWN;
    case OrderStatus::SUBMITTED:
      return HXOrderStatus::SUBMITTED;
    case OrderStatus::FILLED_ALL:
      return HXOrderStatus::FILLED;
    case OrderStatus::FILLED_PART:
      return HXOrderStatus::PART_FILLED;
    case OrderStatus::CANCELLED_ALL:
    case OrderStatus::CANCELLED_PART:
    case OrderStatus::CANCELLING_PART:
      return HXOrderStatus::CANCELLED;
    case OrderStatus::SUBMIT_FAILED:
    case OrderStatus::TIMEOUT:
    case OrderStatus::FAILED:
      return HXOrderStatus::FAILED;
    default:
      break;
  }
  throw std::invalid_argument("Order status " + std::string(::futu::to_string(status)) +
                              " is not recognized.");
}

std::string get_hk_futures_code(const Futures& security) {
  if (!security.expiry_date)
    throw TypeError("expiry_date of " + security.code + " is None; a text is needed");
  const std::string& expiry = *security.expiry_date;
  const std::string piece = expiry.size() > 2 ? expiry.substr(2, 4) : std::string();
  static constexpr std::string_view kMain = "main";
  std::string code = security.code;
  for (std::size_t pos = code.find(kMain); pos != std::string::npos;
       pos = code.find(kMain, pos + piece.size())) {
    code.replace(pos, kMain.size(), piece);
  }
  return code;
}

// ---- Placement and cancellation ------------------------------------------------------------
std::string FutuGateway::place_order(const OrderPtr& order) {
  if (!order) throw TypeError("place_order needs an order, got None");
  ::futu::PlaceOrderArgs args;

  // 1. Order type and price.
  const DaemonOrderType type = daemon_order_type(*order, "Futu Gateway");
  args.price = type.price;
  args.order_type = type.type;

  // 2. Quantity: whole shares (lots times lot size for a Hong Kong stock), truncated toward 0.
  const Security& security = security_of(*order);
  if (!std::isfinite(order->quantity))
    throw std::invalid_argument("Order quantity " + std::to_string(order->quantity) +
                                " is not a finite number");
  if (const Stock* stock = hk_stock_of(security))
    args.qty = std::trunc(order->quantity * static_cast<double>(stock->lot_size));
  else
    args.qty = std::trunc(order->quantity);

  // 3. Code: the exact contract code for a Hong Kong main-contract future.
  args.code = security.code;
  if (const auto* futures = dynamic_cast<const Futures*>(&security)) {
    if (args.code.find("HK.") != std::string::npos && args.code.find("main") != std::string::npos)
      args.code = get_hk_futures_code(*futures);
  }

  // 4. Side and environment, both worked out before anything is sent.
  args.trd_side = convert_direction_hx2futu(order->direction);
  args.trd_env = require_trd_env();
  const ::futu::RetTable answer = trd_ctx->place_order(args);

  // 5. Refused: the line, the empty id; the order is neither changed nor registered.
  if (answer.ret != 0) {
    write_failure("[place_order](" + order->repr() + ") failed: " + answer.msg);
    return {};
  }
  // 6 to 9.
  std::string order_id = answer.data.first("order_id").as_text("order_id");
  order->set_status(HXOrderStatus::SUBMITTED);
  register_order(order_id, order);
  return order_id;
}

void FutuGateway::cancel_order(const std::string& orderid) {
  const ::futu::TrdEnv env = require_trd_env();
  const ::futu::RetTable answer =
      trd_ctx->modify_order(::futu::ModifyOrderOp::CANCEL, orderid, 0, 0, env);
  if (answer.ret != 0) write_failure("[cancel_order](" + orderid + ") failed: " + answer.msg);
}

// ---- Order and deal pushes -----------------------------------------------------------------
void FutuGateway::process_order(const ::futu::ResultTable& content) {
  const OrderPtr order = order_for_push(content, ::futu::PushKind::ORDER);
  if (!order) return;  // kept until the order is registered (see order_for_push)
  const std::string& order_id = first_cell(content, order_column("order_id")).as_text("order_id");
  const Security& security = security_of(*order);

  // 2 to 6: the cumulative filled quantity (in lots for a Hong Kong stock), the update time, the
  // average price and the status (the client's member name). They are read in this order and
  // written together; a field that cannot be read leaves the ones before it written, as if each
  // were written as soon as it was read.
  OrderExecution e;
  e.filled_quantity = first_cell(content, order_column("dealt_qty")).as_double("dealt_qty");
  if (const Stock* stock = hk_stock_of(security))
    e.filled_quantity /= static_cast<double>(stock->lot_size);
  int fields_read = 1;
  try {
    e.updated_time = korvel_trader::try_parsing_datetime(
        first_cell(content, order_column("updated_time")).as_text("updated_time"));
    ++fields_read;
    e.filled_avg_price =
        first_cell(content, order_column("dealt_avg_price")).as_double("dealt_avg_price");
    ++fields_read;
    const std::string& status_text =
        first_cell(content, order_column("order_status")).as_text("order_status");
    const auto status = ::futu::from_name<OrderStatus>(status_text);
    if (!status) throw std::invalid_argument("Order status " + status_text + " is not recognized.");
    e.status = convert_orderstatus_futu2hx(*status);
  } catch (...) {
    order->set_filled_quantity(e.filled_quantity);
    if (fields_read > 1) order->set_updated_time(e.updated_time);
    if (fields_read > 2) order->set_filled_avg_price(e.filled_avg_price);
    throw;
  }
  order->update(e);

  // 7. Paper trading: a made-up deal for every filled or part-filled update, put before the
  // order is put again.
  if ((e.status == HXOrderStatus::FILLED || e.status == HXOrderStatus::PART_FILLED) &&
      trade_mode() == TradeMode::SIMULATE) {
    auto deal = std::make_shared<Deal>();
    deal->security = order->security;
    deal->direction = order->direction;
    deal->offset = order->offset;
    deal->order_type = order->order_type;
    deal->updated_time = e.updated_time;
    deal->filled_avg_price = e.filled_avg_price;
    deal->filled_quantity = e.filled_quantity;
    deal->dealid = sim_deal_id();
    deal->orderid = order_id;
    const std::string& deal_id = deal->dealid;  // the deal, and so its id, lives in the store
    deals.put(deal_id, std::move(deal));
    updates.notify(UpdateKind::deal, deal_id);
  }
  // 8.
  orders.put(order_id, order);
  updates.notify(UpdateKind::order, order_id);
}

void FutuGateway::process_deal(const ::futu::ResultTable& content) {
  const std::string& deal_id = first_cell(content, deal_column("deal_id")).as_text("deal_id");
  const OrderPtr order = order_for_push(content, ::futu::PushKind::DEAL);
  if (!order) return;  // kept until the order is registered (see order_for_push)
  const Security& security = security_of(*order);

  double qty = first_cell(content, deal_column("qty")).as_double("qty");
  if (const Stock* stock = hk_stock_of(security)) qty /= static_cast<double>(stock->lot_size);

  auto deal = std::make_shared<Deal>();
  deal->security = order->security;
  deal->direction = order->direction;
  deal->offset = order->offset;
  deal->order_type = order->order_type;
  deal->updated_time = korvel_trader::try_parsing_datetime(
      first_cell(content, deal_column("create_time")).as_text("create_time"));
  deal->filled_avg_price = first_cell(content, deal_column("price")).as_double("price");
  deal->filled_quantity = qty;
  deal->dealid = deal_id;
  deal->orderid = first_cell(content, deal_column("order_id")).as_text("order_id");
  deals.put(deal_id, std::move(deal));
  updates.notify(UpdateKind::deal, deal_id);
}

// ---- Balance and positions -----------------------------------------------------------------
std::optional<AccountBalance> FutuGateway::get_broker_balance() {
  const ::futu::RetTable answer = trd_ctx->accinfo_query(require_trd_env());
  if (answer.ret != 0) {
    write_failure("[get_broker_balanc] failed: " + answer.msg);
    return std::nullopt;
  }
  const ::futu::ResultTable& t = answer.data;
  AccountBalance balance;
  balance.cash = t.first("power").as_double("power");
  balance.available_cash = t.first("available_funds").as_double("available_funds");
  balance.maintenance_margin = t.first("maintenance_margin").as_double("maintenance_margin");
  balance.unrealized_pnl = t.first("unrealized_pl").as_double("unrealized_pl");
  // Anything but a floating-point number (an integer or a text included) reads as -1.
  const Value& short_power = t.first("max_power_short");
  const Value& net_cash = t.first("net_cash_power");
  balance.max_power_short = short_power.is_float() ? short_power.as_double("max_power_short") : -1;
  balance.net_cash_power = net_cash.is_float() ? net_cash.as_double("net_cash_power") : -1;
  return balance;
}

std::optional<std::vector<PositionData>> FutuGateway::get_all_broker_positions() {
  const ::futu::RetTable answer = trd_ctx->position_list_query(require_trd_env());
  if (answer.ret != 0) {
    write_failure("[get_all_broker_positions] failed: " + answer.msg);
    return std::nullopt;
  }
  const ::futu::ResultTable& t = answer.data;
  std::vector<PositionData> positions;
  if (t.empty()) return positions;
  const std::size_t code_col = t.column_index("code");
  const std::size_t name_col = t.column_index("stock_name");
  const std::size_t side_col = t.column_index("position_side");
  const std::size_t cost_col = t.column_index("cost_price");
  const std::size_t qty_col = t.column_index("qty");
  positions.reserve(t.rows());
  for (std::size_t row = 0; row < t.rows(); ++row) {
    const std::string& code = t.at(row, code_col).as_text("code");
    SecurityPtr security;
    if (matches_main_contract_code(code))
      security = get_security(code.substr(0, code.size() - 4) + "main");
    else
      security = get_security(code);
    if (!security)
      security = std::make_shared<const Security>(code, t.at(row, name_col).as_text("stock_name"));

    PositionData p;
    p.security = std::move(security);
    p.direction =
        t.at(row, side_col).as_text("position_side") == "LONG" ? Direction::LONG : Direction::SHORT;
    p.holding_price = t.at(row, cost_col).as_double("cost_price");
    p.quantity = t.at(row, qty_col).as_double("qty");
    p.update_time = market_datetime();
    positions.push_back(std::move(p));
  }
  return positions;
}

std::optional<PositionData> FutuGateway::get_broker_position(const SecurityPtr& security,
                                                             Direction direction) {
  // A refused position query holds no position: absent, as for no match.
  const auto positions = get_all_broker_positions();
  if (!positions) return std::nullopt;
  for (const auto& p : *positions)
    if (same_security(p.security, security) && p.direction == direction) return p;
  return std::nullopt;
}

}  // namespace korvel_trader::gateways::futu
