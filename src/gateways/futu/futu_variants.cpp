// FutuFuturesGateway and FutuCryptoGateway: their construction, and the operations the crypto
// gateway replaces (live-only trade mode, fractional orders and fills, unadjusted bars, crypto
// positions). Everything else is FutuGateway's.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "order_types.hpp"

namespace korvel_trader::gateways::futu {

namespace {

// The first row's cell of a pushed or answered table, read as text.
std::string first_text(const ::futu::ResultTable& table, std::string_view column) {
  return table.first(column).as_text(column);
}

// The host status of a pushed "order_status" cell (the client's member name).
HXOrderStatus pushed_status(const ::futu::ResultTable& content) {
  const std::string& text = content.first("order_status").as_text("order_status");
  const auto status = ::futu::from_name<::futu::OrderStatus>(text);
  if (!status) throw std::invalid_argument("Order status " + text + " is not recognized.");
  return convert_orderstatus_futu2hx(*status);
}

std::string order_text(const OrderPtr& order) {
  return order->repr();
}

}  // namespace

// ---- FutuFuturesGateway --------------------------------------------------------------------

std::int64_t FutuFuturesGateway::TIME_STEP() {
  static const std::int64_t time_step = korvel_trader_config::TIME_STEP();
  return time_step;
}

// The extra options stay with this class: the base gets the securities and the name only.
FutuFuturesGateway::FutuFuturesGateway(std::vector<SecurityPtr> securities_,
                                       std::string gateway_name_, std::optional<DateTime> start_,
                                       std::optional<DateTime> end_, FeesPtr fees_,
                                       Options options_,
                                       std::shared_ptr<::futu::Connector> connector)
    : FutuGateway(BaseOnly{}, std::move(securities_), std::move(gateway_name_), Options{},
                  std::move(connector)) {
  store_arguments(std::move(fees_), start_, end_, options_);
  open_connections(FUTUFUTURES(), ::futu::TradeKind::FUTURES);
}

// ---- FutuCryptoGateway ---------------------------------------------------------------------

namespace {

// Runs before the base is constructed: without the "Futucrypto" entry nothing is built.
Options checked_crypto_options(const Options& options) {
  if (!FUTUCRYPTO()) {
    throw std::invalid_argument(
        "GATEWAYS['Futucrypto'] is missing; add FUTUCRYPTO_GATEWAY to korvel_trader_config.");
  }
  return options;
}

}  // namespace

std::int64_t FutuCryptoGateway::TIME_STEP() {
  static const std::int64_t time_step = korvel_trader_config::TIME_STEP();
  return time_step;
}

FutuFuturesGateway::~FutuFuturesGateway() {
  close_quietly();
}

FutuCryptoGateway::FutuCryptoGateway(std::vector<SecurityPtr> securities_,
                                     std::string gateway_name_, std::optional<DateTime> start_,
                                     std::optional<DateTime> end_, FeesPtr fees_, Options options_,
                                     std::shared_ptr<::futu::Connector> connector)
    : FutuGateway(BaseOnly{}, std::move(securities_), std::move(gateway_name_),
                  checked_crypto_options(options_), std::move(connector)) {
  store_arguments(std::move(fees_), start_, end_, options_);
  open_connections(FUTUCRYPTO(), ::futu::TradeKind::CRYPTO);
}

void FutuCryptoGateway::set_trade_mode(TradeMode mode) {
  if (mode != TradeMode::LIVETRADE) {
    throw std::invalid_argument(
        "FutuCryptoGateway only supports `LIVETRADE` mode (Futu crypto has no paper trading); "
        "got " +
        to_string(mode) + ".");
  }
  store_trade_mode(mode, ::futu::TrdEnv::REAL);
}

double FutuCryptoGateway::round_quantity_to_tick(double q) {
  if (!std::isfinite(q)) {
    throw std::invalid_argument("Order quantity must be a finite number, got " + std::to_string(q) +
                                ".");
  }
  // Up to the next whole tick; the tolerance keeps a whole number of ticks whose division
  // leaves a floating-point residue where it is.
  const double ticks = std::ceil(q / TICK - 1e-12);
  const double product = ticks * TICK;
  // Written with five decimals and read back, which drops the residue of the multiplication
  // (0.123456 is sent as 0.12346, not 0.12346000000000001). Large enough for any finite double.
  char text[400];
  const auto written =
      std::to_chars(text, text + sizeof text, product, std::chars_format::fixed, 5);
  double sent = 0.0;
  const auto read = written.ec == std::errc{} ? std::from_chars(text, written.ptr, sent)
                                              : std::from_chars_result{text, written.ec};
  if (written.ec != std::errc{} || read.ec != std::errc{} || !std::isfinite(sent)) {
    throw std::invalid_argument("Order quantity " + std::to_string(q) +
                                " cannot be rounded to a tick of 0.00001.");
  }
  return sent;
}

std::string FutuCryptoGateway::place_order(const OrderPtr& order) {
  const DaemonOrderType type = daemon_order_type(*order, "FutuCryptoGateway");

  const double q = order->quantity;
  if (!std::isfinite(q)) {
    throw std::invalid_argument("[place_order](" + order_text(order) +
                                ") failed: quantity must be a finite number, got " +
                                std::to_string(q));
  }
  if (q <= 0) {
    write_failure("[place_order](" + order_text(order) + ") failed: quantity must be > 0");
    return {};
  }
  const double qty = round_quantity_to_tick(q);
  if (qty <= 0) {
    write_failure("[place_order](" + order_text(order) +
                  ") failed: quantity rounds to 0 (min tick is usually 0.00001 for BTC pairs)");
    return {};
  }

  if (!order->security) throw TypeError("the order has no security");
  ::futu::PlaceOrderArgs args;
  args.price = type.price;
  args.qty = qty;
  args.code = order->security->code;
  args.trd_side = convert_direction_hx2futu(order->direction);
  args.order_type = type.type;
  args.trd_env = require_trd_env();

  const ::futu::RetTable ret = trd_ctx->place_order(args);
  if (ret.ret != ::futu::RET_OK) {
    write_failure("[place_order](" + order_text(order) + ") failed: " + ret.msg);
    return {};
  }
  std::string order_id = first_text(ret.data, "order_id");
  order->set_status(HXOrderStatus::SUBMITTED);
  register_order(order_id, order);
  return order_id;
}

// Fills stay fractional; there is no paper trading, so no deal is made up from an order update.
void FutuCryptoGateway::process_order(const ::futu::ResultTable& content) {
  const std::string order_id = first_text(content, "order_id");
  const OrderPtr order = order_for_push(content, ::futu::PushKind::ORDER);
  if (!order) return;  // kept until the order is registered
  order->set_filled_quantity(content.first("dealt_qty").as_double("dealt_qty"));
  order->set_updated_time(try_parsing_datetime(first_text(content, "updated_time")));
  order->set_filled_avg_price(content.first("dealt_avg_price").as_double("dealt_avg_price"));
  order->set_status(pushed_status(content));
  orders.put(order_id, order);
  updates.notify(UpdateKind::order, order_id);
}

void FutuCryptoGateway::process_deal(const ::futu::ResultTable& content) {
  std::string order_id = first_text(content, "order_id");
  std::string deal_id = first_text(content, "deal_id");
  const OrderPtr order = order_for_push(content, ::futu::PushKind::DEAL);
  if (!order) return;  // kept until the order is registered
  const double filled_quantity = content.first("qty").as_double("qty");
  auto deal = std::make_shared<Deal>();
  deal->security = order->security;
  deal->direction = order->direction;
  deal->offset = order->offset;
  deal->order_type = order->order_type;
  deal->updated_time = try_parsing_datetime(first_text(content, "create_time"));
  deal->filled_avg_price = content.first("price").as_double("price");
  deal->filled_quantity = filled_quantity;
  deal->dealid = deal_id;
  deal->orderid = std::move(order_id);
  deals.put(deal_id, std::move(deal));
  updates.notify(UpdateKind::deal, deal_id);
}

// ---- Recent bar with a chosen price adjustment ----------------------------------------------
// FutuGateway::get_recent_bar's request and reply handling, parameterised by the adjustment.

std::optional<Bar> FutuGateway::recent_bar_with(const SecurityPtr& security,
                                                ::futu::AuType autype) {
  if (!security) throw TypeError("get_recent_bar: security must be a security, not None");
  if (!quote_ctx) throw TypeError("quote_ctx is None: the quote connection is not open");
  // The host's bar interval: TIME_STEP milliseconds floor-divided to whole seconds.
  const std::int64_t ms = korvel_trader_config::TIME_STEP();
  const std::int64_t seconds = ms / 1000 - ((ms % 1000 != 0 && ms < 0) ? 1 : 0);
  const std::string subtype_name = get_kline_dfield_from_seconds(seconds);
  const auto subtype = ::futu::from_name<::futu::SubType>(subtype_name);
  if (!subtype) throw std::invalid_argument("SubType has no member " + subtype_name);

  const ::futu::RetTable answer = quote_ctx->get_cur_kline(security->code, 1, *subtype, autype);
  if (answer.ret != ::futu::RET_OK) {
    write_failure("[get_recent_bar](" + security->code + ") failed: " + answer.msg);
    return std::nullopt;
  }
  const ::futu::ResultTable& table = answer.data;
  std::vector<Bar> bars;
  bars.reserve(table.rows());
  for (std::size_t i = 0; i < table.rows(); ++i) {
    Bar bar;
    bar.datetime =
        parse_datetime_exact(table.at(i, "time_key").as_text("time_key"), "%Y-%m-%d %H:%M:%S");
    bar.security = security;
    bar.open = table.at(i, "open").as_double("open");
    bar.high = table.at(i, "high").as_double("high");
    bar.low = table.at(i, "low").as_double("low");
    bar.close = table.at(i, "close").as_double("close");
    bar.volume = table.at(i, "volume").as_double("volume");
    bars.push_back(std::move(bar));
  }
  if (bars.size() != 1) {
    throw AssertionError("We only get 1 kline, but received " + std::to_string(bars.size()) +
                         " rows.");
  }
  return std::move(bars.front());
}

// Crypto prices get no equity adjustment.
std::optional<Bar> FutuCryptoGateway::get_recent_bar(const SecurityPtr& security) {
  return recent_bar_with(security, ::futu::AuType::NONE);
}

// Codes are looked up as reported (no futures contract rewrite); a holding the gateway does not
// know is a commodity on the crypto exchange, made afresh for each query.
std::optional<std::vector<PositionData>> FutuCryptoGateway::get_all_broker_positions() {
  const ::futu::RetTable ret = trd_ctx->position_list_query(require_trd_env());
  if (ret.ret != ::futu::RET_OK) {
    write_failure("[get_all_broker_positions] failed: " + ret.msg);
    return std::nullopt;
  }
  const ::futu::ResultTable& table = ret.data;
  std::vector<PositionData> positions;
  positions.reserve(table.rows());
  for (std::size_t i = 0; i < table.rows(); ++i) {
    const std::string& code = table.at(i, "code").as_text("code");
    SecurityPtr security = get_security(code);
    if (!security) {
      security = std::make_shared<Commodity>(code, table.at(i, "stock_name").as_text("stock_name"),
                                             1, Exchange::CRYPTO);
    }
    const Value& side = table.at(i, "position_side");
    PositionData position;
    position.security = std::move(security);
    position.direction =
        side.is_text() && side.as_text() == "LONG" ? Direction::LONG : Direction::SHORT;
    position.holding_price = table.at(i, "cost_price").as_double("cost_price");
    position.quantity = table.at(i, "qty").as_double("qty");
    position.update_time = market_datetime();
    positions.push_back(std::move(position));
  }
  return positions;
}

FutuCryptoGateway::~FutuCryptoGateway() {
  close_quietly();
}

}  // namespace korvel_trader::gateways::futu
