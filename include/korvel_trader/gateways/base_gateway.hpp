// The host's gateway base: the securities a gateway serves and its four keyed stores, and the fee
// models. Stores are thread-safe: the push thread puts while engine threads get, and busy readers
// never hold up a put (KeyedStore, concurrent/keyed_store.hpp; the quotes, which are values, in a
// ValueStore, concurrent/value_store.hpp). `updates` tells waiting engines of
// each push applied (UpdateSignal, updates.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel_trader/concurrent/keyed_store.hpp"
#include "korvel_trader/concurrent/retained_store.hpp"
#include "korvel_trader/concurrent/value_store.hpp"
#include "korvel_trader/core/data.hpp"
#include "korvel_trader/core/deal.hpp"
#include "korvel_trader/core/order.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/value.hpp"
#include "korvel_trader/gateways/updates.hpp"

namespace korvel_trader::gateways {

// Quotes are values: a reader copies one out (get answers absent for a security without one) or
// borrows it (read); a push writes the security's next node in place, allocating nothing.
using QuoteStore = ValueStore<SecurityPtr, Quote, SecurityHash, SecurityEqual>;
using OrderBookStore =
    KeyedStore<SecurityPtr, std::shared_ptr<const OrderBook>, SecurityHash, SecurityEqual>;
using OrderStore = KeyedStore<std::string, OrderPtr>;
// Deals only ever arrive (one per fill): the store keeps the newest ones, up to its retention
// (RetainedStore::kDefaultRetention unless a gateway is told otherwise).
using DealStore = RetainedStore<std::string, std::shared_ptr<const Deal>>;

// A fee model: commission, platform and exchange fees of one fill. Models are shared, immutable
// singletons (the gateway stores the model it is given and never calls it).
struct FeeBreakdown {
  double commission = 0.0;
  double platform_fees = 0.0;
  double exchange_fees = 0.0;
  double total() const noexcept { return commission + platform_fees + exchange_fees; }
};

class Fees {
 public:
  virtual ~Fees() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual FeeBreakdown fill_fees(const Deal& deal) const = 0;
};
using FeesPtr = std::shared_ptr<const Fees>;

// The host's default model: no fees.
class BaseFees : public Fees {
 public:
  // The model itself: the same instance on every call.
  static FeesPtr model();
  std::string_view name() const noexcept override { return "BaseFees"; }
  FeeBreakdown fill_fees(const Deal& deal) const override;
};

class BaseGateway {
 public:
  BaseGateway(std::vector<SecurityPtr> securities, std::string gateway_name, Options options = {});
  virtual ~BaseGateway() = default;
  BaseGateway(const BaseGateway&) = delete;
  BaseGateway& operator=(const BaseGateway&) = delete;

  std::vector<SecurityPtr> securities;
  std::string gateway_name;
  // The extra named options the base was given (its own copy).
  Options options;
  // Set only when a gateway is given the option "trading_sessions" (absent otherwise).
  std::optional<Value> trading_sessions;

  QuoteStore quote;
  OrderBookStore orderbook;
  OrderStore orders;
  DealStore deals;

  // Signalled after each push the gateway applied to the stores above: wait on it, or set a
  // callback, instead of polling the stores (updates.hpp).
  UpdateSignal updates;
};

}  // namespace korvel_trader::gateways
