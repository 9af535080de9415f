/*
 * Defines the security kinds: their construction, text form, equality and hash. Each kind with
 * lots validates its lot size while being constructed, so a bad one throws before the object
 * exists. Equality is layered: a derived equals checks its own type, defers to Security::equals
 * for the common fields, then compares its own. The hash uses only fields that every equals
 * compares, so equal securities hash alike.
 */
#include "korvel_trader/core/security.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "korvel_trader/core/value.hpp"

namespace korvel_trader {

namespace {

// Returns the value it checks so that it can sit in a member initialiser; kind and code serve only
// the message.
long checked_lot_size(std::string_view kind, const std::string& code, long lot_size) {
  if (lot_size < 1) {
    std::string msg(kind);
    msg += " ";
    msg += code;
    msg += ": lot_size must be at least 1, got ";
    msg += std::to_string(lot_size);
    throw std::invalid_argument(msg);
  }
  return lot_size;
}

// Folds h into seed together with shifted copies of the seed, so the result depends on the order
// in which parts are added.
void hash_combine(std::size_t& seed, std::size_t h) noexcept {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Leaves out security_name, lot size and expiry date. Two securities that differ only there share
// a hash and are told apart by equals.
std::size_t base_hash(const Security& s) noexcept {
  std::size_t seed = std::hash<std::string_view>{}(s.kind_name());
  hash_combine(seed, std::hash<std::string>{}(s.code));
  hash_combine(seed, std::hash<int>{}(static_cast<int>(s.exchange)));
  return seed;
}

// The common head of a repr: Kind(code='..', security_name='..'
std::string repr_head(const Security& s) {
  std::string out(s.kind_name());
  out += "(code=";
  out += text_repr(s.code);
  out += ", security_name=";
  out += text_repr(s.security_name);
  return out;
}

// The text form of a kind with lots, up to its own fields: Kind(code=..., security_name=...,
// lot_size=N, exchange=Exchange.X
std::string repr_with_lots(const Security& s, long lot_size) {
  std::string out = repr_head(s);
  out += ", lot_size=";
  out += std::to_string(lot_size);
  out += ", exchange=";
  out += to_string(s.exchange);
  return out;
}

}  // namespace

Security::Security(std::string code_, std::string security_name_, Exchange exchange_)
    : code(std::move(code_)), security_name(std::move(security_name_)), exchange(exchange_) {}

std::string Security::repr() const {
  std::string out = repr_head(*this);
  out += ", exchange=";
  out += to_string(exchange);
  out += ')';
  return out;
}

// Comparing kind_name keeps two kinds with the same code, name and exchange from being equal.
bool Security::equals(const Security& other) const noexcept {
  return kind_name() == other.kind_name() && code == other.code &&
         security_name == other.security_name && exchange == other.exchange;
}

std::size_t Security::hash() const noexcept {
  return base_hash(*this);
}

// The base is initialised first, so code in the lot size check is the finished member; the
// parameter code_ has been moved from by then.
Stock::Stock(std::string code_, std::string security_name_, long lot_size_, Exchange exchange_)
    : Security(std::move(code_), std::move(security_name_), exchange_),
      lot_size(checked_lot_size("Stock", code, lot_size_)) {}

std::string Stock::repr() const {
  return repr_with_lots(*this, lot_size) + ')';
}

// The pointer form of dynamic_cast gives null for another kind instead of throwing, as a noexcept
// function needs.
bool Stock::equals(const Security& other) const noexcept {
  const auto* o = dynamic_cast<const Stock*>(&other);
  return o != nullptr && Security::equals(other) && lot_size == o->lot_size;
}

Futures::Futures(std::string code_, std::string security_name_, long lot_size_, Exchange exchange_,
                 std::optional<std::string> expiry_date_)
    : Security(std::move(code_), std::move(security_name_), exchange_),
      lot_size(checked_lot_size("Futures", code, lot_size_)),
      expiry_date(std::move(expiry_date_)) {}

std::string Futures::repr() const {
  std::string out = repr_with_lots(*this, lot_size);
  out += ", expiry_date=";
  // A missing date is an unquoted None, which keeps it distinct from a date whose text is 'None'.
  out += expiry_date ? text_repr(*expiry_date) : std::string("None");
  out += ')';
  return out;
}

// Two missing expiry dates compare equal; a missing one never equals a present one.
bool Futures::equals(const Security& other) const noexcept {
  const auto* o = dynamic_cast<const Futures*>(&other);
  return o != nullptr && Security::equals(other) && lot_size == o->lot_size &&
         expiry_date == o->expiry_date;
}

Commodity::Commodity(std::string code_, std::string security_name_, long lot_size_,
                     Exchange exchange_)
    : Security(std::move(code_), std::move(security_name_), exchange_),
      lot_size(checked_lot_size("Commodity", code, lot_size_)) {}

std::string Commodity::repr() const {
  return repr_with_lots(*this, lot_size) + ')';
}

bool Commodity::equals(const Security& other) const noexcept {
  const auto* o = dynamic_cast<const Commodity*>(&other);
  return o != nullptr && Security::equals(other) && lot_size == o->lot_size;
}

// Gives null unless s is a Stock whose code contains "HK.", at whatever position. The pointer
// refers to s itself and is valid only as long as s is.
const Stock* as_hk_stock(const Security& s) noexcept {
  const auto* stock = dynamic_cast<const Stock*>(&s);
  if (stock != nullptr && stock->code.find("HK.") != std::string::npos) return stock;
  return nullptr;
}

}  // namespace korvel_trader
