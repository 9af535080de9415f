// Securities. A security is immutable once built and shared as std::shared_ptr<const Security>;
// securities compare and hash by value (kind, code, name, exchange and the kind's own fields), so
// two equal records are the same key in a store. Thread-safe to share (immutable).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_trader/core/constants.hpp"

namespace korvel_trader {

class Security {
 public:
  Security(std::string code, std::string security_name = {}, Exchange exchange = Exchange::UNKNOWN);
  virtual ~Security() = default;

  std::string code;
  std::string security_name;
  Exchange exchange;

  // The name of the security's host class: "Security", "Stock", "Futures", "Commodity".
  virtual std::string_view kind_name() const noexcept { return "Security"; }
  // The asset-class name used to form history asset types ("Equity" for stocks, "Futures" ...).
  virtual std::string_view asset_class() const noexcept { return kind_name(); }
  // Lot size in shares; 1 for kinds without lots.
  virtual long lot_size_or_one() const noexcept { return 1; }

  // Text form, e.g. Stock(code='HK.00700', security_name='Tencent', lot_size=100,
  // exchange=Exchange.SEHK)
  virtual std::string repr() const;

  virtual bool equals(const Security& other) const noexcept;
  virtual std::size_t hash() const noexcept;
};

class Stock : public Security {
 public:
  // lot_size must be at least 1 (std::invalid_argument otherwise).
  Stock(std::string code, std::string security_name, long lot_size, Exchange exchange);

  long lot_size;

  std::string_view kind_name() const noexcept override { return "Stock"; }
  std::string_view asset_class() const noexcept override { return "Equity"; }
  long lot_size_or_one() const noexcept override { return lot_size; }
  std::string repr() const override;
  bool equals(const Security& other) const noexcept override;
};

class Futures : public Security {
 public:
  // expiry_date: text such as "20260129" (absent when unknown). lot_size at least 1.
  Futures(std::string code, std::string security_name, long lot_size, Exchange exchange,
          std::optional<std::string> expiry_date);

  long lot_size;
  std::optional<std::string> expiry_date;

  std::string_view kind_name() const noexcept override { return "Futures"; }
  long lot_size_or_one() const noexcept override { return lot_size; }
  std::string repr() const override;
  bool equals(const Security& other) const noexcept override;
};

class Commodity : public Security {
 public:
  Commodity(std::string code, std::string security_name, long lot_size, Exchange exchange);

  long lot_size;

  std::string_view kind_name() const noexcept override { return "Commodity"; }
  long lot_size_or_one() const noexcept override { return lot_size; }
  std::string repr() const override;
  bool equals(const Security& other) const noexcept override;
};

using SecurityPtr = std::shared_ptr<const Security>;

// Equality and hash by value, for keyed stores and lookups; null pointers equal each other only.
struct SecurityHash {
  std::size_t operator()(const SecurityPtr& s) const noexcept { return s ? s->hash() : 0; }
};
struct SecurityEqual {
  bool operator()(const SecurityPtr& a, const SecurityPtr& b) const noexcept {
    if (!a || !b) return a == b;
    return a == b || a->equals(*b);
  }
};

inline bool same_security(const SecurityPtr& a, const SecurityPtr& b) noexcept {
  return SecurityEqual{}(a, b);
}

// The security as a Hong Kong stock (a Stock whose code contains "HK."), or nullptr.
const Stock* as_hk_stock(const Security& s) noexcept;

}  // namespace korvel_trader
