// The client's enumerations. Text form of a member: its name ("FILLED_ALL"); from_name parses it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace futu {

// Defines the vocabulary the client uses for subscriptions, bars and trading, with text conversion
// for each enumeration. A value becomes its name through a to_string overload, which the stream
// operators also call, and from_name turns that text back into a value. The enumerators' own
// numbers are not the daemon's: the codec's mappings translate them, and an unknown wire value for
// a sub-type becomes NONE here.
enum class SubType {
  NONE,
  QUOTE,
  ORDER_BOOK,
  TICKER,
  RT_DATA,
  BROKER,
  K_1M,
  K_3M,
  K_5M,
  K_15M,
  K_30M,
  K_60M,
  K_DAY,
  K_WEEK,
  K_MON
};

// Shares its names with the K-line members of SubType but not their numbers: K_1M is 0 here and 6
// there, so convert with the codec's kl_type_of and sub_type_of, not a cast.
enum class KLType { K_1M, K_3M, K_5M, K_15M, K_30M, K_60M, K_DAY, K_WEEK, K_MON };

// NONE is a real choice, unadjusted prices, so an unknown wire value decodes to an empty optional
// instead.
enum class AuType { QFQ, HFQ, NONE };

enum class KL_FIELD {
  ALL,
  DATE_TIME,
  HIGH,
  OPEN,
  LOW,
  CLOSE,
  LAST_CLOSE,
  TRADE_VOL,
  TRADE_VAL,
  TURNOVER_RATE,
  PE_RATIO,
  CHANGE_RATE
};

enum class TrdSide { NONE, BUY, SELL, SELL_SHORT, BUY_BACK };

// REAL is 0 here but 1 on the wire, and SIMULATE the reverse, so a plain cast would swap the two
// environments.
enum class TrdEnv { REAL, SIMULATE };

enum class OrderType {
  NONE,
  NORMAL,
  MARKET,
  ABSOLUTE_LIMIT,
  AUCTION,
  AUCTION_LIMIT,
  SPECIAL_LIMIT,
  SPECIAL_LIMIT_ALL,
  STOP,
  STOP_LIMIT
};

// A new status also needs its text and its wire mapping; FILL_CANCELLED has no wire value, so
// encoding it fails.
enum class OrderStatus {
  NONE,
  UNSUBMITTED,
  WAITING_SUBMIT,
  SUBMITTING,
  SUBMIT_FAILED,
  TIMEOUT,
  SUBMITTED,
  FILLED_PART,
  FILLED_ALL,
  CANCELLING_PART,
  CANCELLING_ALL,
  CANCELLED_PART,
  CANCELLED_ALL,
  FAILED,
  DISABLED,
  DELETED,
  FILL_CANCELLED
};

enum class ModifyOrderOp { NONE, NORMAL, CANCEL, DISABLE, ENABLE, DELETE };

// The kind of a trade connection.
enum class TradeKind { SECURITIES, FUTURES, CRYPTO };

std::string_view to_string(SubType v) noexcept;
std::string_view to_string(KLType v) noexcept;
std::string_view to_string(AuType v) noexcept;
std::string_view to_string(KL_FIELD v) noexcept;
std::string_view to_string(TrdSide v) noexcept;
std::string_view to_string(TrdEnv v) noexcept;
std::string_view to_string(OrderType v) noexcept;
std::string_view to_string(OrderStatus v) noexcept;
std::string_view to_string(ModifyOrderOp v) noexcept;
std::string_view to_string(TradeKind v) noexcept;

// Parses a member name (exact text); absent for any other text.
template <class E>
std::optional<E> from_name(std::string_view name) noexcept;

// The caller must name the enumeration, since text such as "K_1M" or "NONE" belongs to several.
// "NONE" parses to a member, which differs from an absent result.
template <>
std::optional<SubType> from_name<SubType>(std::string_view) noexcept;
template <>
std::optional<KLType> from_name<KLType>(std::string_view) noexcept;
template <>
std::optional<AuType> from_name<AuType>(std::string_view) noexcept;
template <>
std::optional<KL_FIELD> from_name<KL_FIELD>(std::string_view) noexcept;
template <>
std::optional<TrdSide> from_name<TrdSide>(std::string_view) noexcept;
template <>
std::optional<TrdEnv> from_name<TrdEnv>(std::string_view) noexcept;
template <>
std::optional<OrderType> from_name<OrderType>(std::string_view) noexcept;
template <>
std::optional<OrderStatus> from_name<OrderStatus>(std::string_view) noexcept;
template <>
std::optional<ModifyOrderOp> from_name<ModifyOrderOp>(std::string_view) noexcept;
template <>
std::optional<TradeKind> from_name<TradeKind>(std::string_view) noexcept;

// Scoped enumerations don't convert to integers implicitly, so streaming needs these overloads;
// argument-dependent lookup finds them from outside the namespace.
inline std::ostream& operator<<(std::ostream& os, SubType v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, KLType v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, AuType v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, KL_FIELD v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, TrdSide v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, TrdEnv v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, OrderType v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, OrderStatus v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, ModifyOrderOp v) {
  return os << to_string(v);
}
inline std::ostream& operator<<(std::ostream& os, TradeKind v) {
  return os << to_string(v);
}

}  // namespace futu
