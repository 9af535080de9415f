/*
 * Converts enumerators to their source spelling and back, using one constexpr table per enum. A
 * macro writes each table entry from a single token, so the value and its text cannot drift apart.
 * The to_string overloads read a table by value and the from_name specialisations search it by
 * text. Nothing is allocated, and the names returned view string literals that live as long as the
 * program.
 */
#include "futu/enums.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "futu/handlers.hpp"

namespace futu {

namespace {

// A fixed list of enumerator and name pairs that serves both directions. The entries may stand in
// any order, because a lookup compares the stored enumerator rather than trusting its position.
template <class E, std::size_t N>
struct NameTable {
  std::array<std::pair<E, std::string_view>, N> items;

  constexpr std::string_view name(E v) const noexcept {
    // An enumerator whose number equals its table position is found at once. A negative value
    // becomes a huge index and fails the range check.
    const auto i = static_cast<std::size_t>(v);
    // The range check has to come first, since it guards the array access.
    if (i < N && items[i].first == v) return items[i].second;
    // Fallback for tables with gaps or in another order than the enum's numbers.
    for (const auto& [e, n] : items) {
      if (e == v) return n;
    }
    // A value missing from the table still gives printable text. No table lists "?", so that text
    // cannot be read back.
    return "?";
  }
  // The match is exact and case-sensitive: "BUY" is found in the TrdSide table, "buy" is not. An
  // unknown or empty text gives nullopt.
  constexpr std::optional<E> find(std::string_view text) const noexcept {
    for (const auto& [e, n] : items) {
      if (n == text) return e;
    }
    return std::nullopt;
  }
};

// The entry count comes from the argument pack, so adding an entry needs no size change. E must be
// named by the caller because it cannot be deduced from the arguments.
template <class E, class... Ts>
constexpr auto make_table(Ts... items) {
  return NameTable<E, sizeof...(Ts)>{{items...}};
}

// FUTU_ITEM(TrdSide, BUY) expands to the pair TrdSide::BUY and "BUY". Renaming an enumerator
// therefore also changes the text that from_name accepts.
#define FUTU_ITEM(E, M)            \
  std::pair<E, std::string_view> { \
    E::M, #M                       \
  }

// The K-line entries are spelled as in kKLType, so a text such as "K_DAY" can be read as either
// enum. encode_push depends on this when it reads a "k_type" column as a SubType.
constexpr auto kSubType = make_table<SubType>(
    FUTU_ITEM(SubType, NONE), FUTU_ITEM(SubType, QUOTE), FUTU_ITEM(SubType, ORDER_BOOK),
    FUTU_ITEM(SubType, TICKER), FUTU_ITEM(SubType, RT_DATA), FUTU_ITEM(SubType, BROKER),
    FUTU_ITEM(SubType, K_1M), FUTU_ITEM(SubType, K_3M), FUTU_ITEM(SubType, K_5M),
    FUTU_ITEM(SubType, K_15M), FUTU_ITEM(SubType, K_30M), FUTU_ITEM(SubType, K_60M),
    FUTU_ITEM(SubType, K_DAY), FUTU_ITEM(SubType, K_WEEK), FUTU_ITEM(SubType, K_MON));

// Has no NONE entry, so "NONE" is not accepted as a K-line type although SubType and AuType accept
// it.
constexpr auto kKLType = make_table<KLType>(
    FUTU_ITEM(KLType, K_1M), FUTU_ITEM(KLType, K_3M), FUTU_ITEM(KLType, K_5M),
    FUTU_ITEM(KLType, K_15M), FUTU_ITEM(KLType, K_30M), FUTU_ITEM(KLType, K_60M),
    FUTU_ITEM(KLType, K_DAY), FUTU_ITEM(KLType, K_WEEK), FUTU_ITEM(KLType, K_MON));

constexpr auto kAuType =
    make_table<AuType>(FUTU_ITEM(AuType, QFQ), FUTU_ITEM(AuType, HFQ), FUTU_ITEM(AuType, NONE));

constexpr auto kKLField = make_table<KL_FIELD>(
    FUTU_ITEM(KL_FIELD, ALL), FUTU_ITEM(KL_FIELD, DATE_TIME), FUTU_ITEM(KL_FIELD, HIGH),
    FUTU_ITEM(KL_FIELD, OPEN), FUTU_ITEM(KL_FIELD, LOW), FUTU_ITEM(KL_FIELD, CLOSE),
    FUTU_ITEM(KL_FIELD, LAST_CLOSE), FUTU_ITEM(KL_FIELD, TRADE_VOL), FUTU_ITEM(KL_FIELD, TRADE_VAL),
    FUTU_ITEM(KL_FIELD, TURNOVER_RATE), FUTU_ITEM(KL_FIELD, PE_RATIO),
    FUTU_ITEM(KL_FIELD, CHANGE_RATE));

constexpr auto kTrdSide =
    make_table<TrdSide>(FUTU_ITEM(TrdSide, NONE), FUTU_ITEM(TrdSide, BUY), FUTU_ITEM(TrdSide, SELL),
                        FUTU_ITEM(TrdSide, SELL_SHORT), FUTU_ITEM(TrdSide, BUY_BACK));

// These spellings are what the "trd_env" column of a trade push is matched against.
constexpr auto kTrdEnv = make_table<TrdEnv>(FUTU_ITEM(TrdEnv, REAL), FUTU_ITEM(TrdEnv, SIMULATE));

constexpr auto kOrderType = make_table<OrderType>(
    FUTU_ITEM(OrderType, NONE), FUTU_ITEM(OrderType, NORMAL), FUTU_ITEM(OrderType, MARKET),
    FUTU_ITEM(OrderType, ABSOLUTE_LIMIT), FUTU_ITEM(OrderType, AUCTION),
    FUTU_ITEM(OrderType, AUCTION_LIMIT), FUTU_ITEM(OrderType, SPECIAL_LIMIT),
    FUTU_ITEM(OrderType, SPECIAL_LIMIT_ALL), FUTU_ITEM(OrderType, STOP),
    FUTU_ITEM(OrderType, STOP_LIMIT));

// The longest table, with 17 entries, which bounds the cost of a linear search.
constexpr auto kOrderStatus = make_table<OrderStatus>(
    FUTU_ITEM(OrderStatus, NONE), FUTU_ITEM(OrderStatus, UNSUBMITTED),
    FUTU_ITEM(OrderStatus, WAITING_SUBMIT), FUTU_ITEM(OrderStatus, SUBMITTING),
    FUTU_ITEM(OrderStatus, SUBMIT_FAILED), FUTU_ITEM(OrderStatus, TIMEOUT),
    FUTU_ITEM(OrderStatus, SUBMITTED), FUTU_ITEM(OrderStatus, FILLED_PART),
    FUTU_ITEM(OrderStatus, FILLED_ALL), FUTU_ITEM(OrderStatus, CANCELLING_PART),
    FUTU_ITEM(OrderStatus, CANCELLING_ALL), FUTU_ITEM(OrderStatus, CANCELLED_PART),
    FUTU_ITEM(OrderStatus, CANCELLED_ALL), FUTU_ITEM(OrderStatus, FAILED),
    FUTU_ITEM(OrderStatus, DISABLED), FUTU_ITEM(OrderStatus, DELETED),
    FUTU_ITEM(OrderStatus, FILL_CANCELLED));

constexpr auto kModifyOrderOp =
    make_table<ModifyOrderOp>(FUTU_ITEM(ModifyOrderOp, NONE), FUTU_ITEM(ModifyOrderOp, NORMAL),
                              FUTU_ITEM(ModifyOrderOp, CANCEL), FUTU_ITEM(ModifyOrderOp, DISABLE),
                              FUTU_ITEM(ModifyOrderOp, ENABLE), FUTU_ITEM(ModifyOrderOp, DELETE));

constexpr auto kTradeKind = make_table<TradeKind>(
    FUTU_ITEM(TradeKind, SECURITIES), FUTU_ITEM(TradeKind, FUTURES), FUTU_ITEM(TradeKind, CRYPTO));

// Read in one direction only here: there is a to_string for PushKind but no from_name
// specialisation.
constexpr auto kPushKind = make_table<PushKind>(
    FUTU_ITEM(PushKind, QUOTE), FUTU_ITEM(PushKind, ORDER_BOOK), FUTU_ITEM(PushKind, ORDER),
    FUTU_ITEM(PushKind, DEAL), FUTU_ITEM(PushKind, CUR_KLINE));

#undef FUTU_ITEM

}  // namespace

// This overload and those below differ only in the table they read. An enumerator added to an enum
// but not to its table prints as "?".
std::string_view to_string(SubType v) noexcept {
  return kSubType.name(v);
}
std::string_view to_string(KLType v) noexcept {
  return kKLType.name(v);
}
std::string_view to_string(AuType v) noexcept {
  return kAuType.name(v);
}
std::string_view to_string(KL_FIELD v) noexcept {
  return kKLField.name(v);
}
std::string_view to_string(TrdSide v) noexcept {
  return kTrdSide.name(v);
}
std::string_view to_string(TrdEnv v) noexcept {
  return kTrdEnv.name(v);
}
std::string_view to_string(OrderType v) noexcept {
  return kOrderType.name(v);
}
std::string_view to_string(OrderStatus v) noexcept {
  return kOrderStatus.name(v);
}
std::string_view to_string(ModifyOrderOp v) noexcept {
  return kModifyOrderOp.name(v);
}
std::string_view to_string(TradeKind v) noexcept {
  return kTradeKind.name(v);
}
std::string_view to_string(PushKind k) noexcept {
  return kPushKind.name(k);
}

// The caller names the enum explicitly, since the text alone cannot select a table: "NORMAL"
// exists in both OrderType and ModifyOrderOp.
template <>
std::optional<SubType> from_name<SubType>(std::string_view n) noexcept {
  return kSubType.find(n);
}
template <>
std::optional<KLType> from_name<KLType>(std::string_view n) noexcept {
  return kKLType.find(n);
}
// "NONE" yields the NONE enumerator, which is a found value and differs from nullopt.
template <>
std::optional<AuType> from_name<AuType>(std::string_view n) noexcept {
  return kAuType.find(n);
}
template <>
std::optional<KL_FIELD> from_name<KL_FIELD>(std::string_view n) noexcept {
  return kKLField.find(n);
}
template <>
std::optional<TrdSide> from_name<TrdSide>(std::string_view n) noexcept {
  return kTrdSide.find(n);
}
// header_of replaces an empty result from here with REAL, so a misspelt environment does not
// surface as an error there.
template <>
std::optional<TrdEnv> from_name<TrdEnv>(std::string_view n) noexcept {
  return kTrdEnv.find(n);
}
template <>
std::optional<OrderType> from_name<OrderType>(std::string_view n) noexcept {
  return kOrderType.find(n);
}
template <>
std::optional<OrderStatus> from_name<OrderStatus>(std::string_view n) noexcept {
  return kOrderStatus.find(n);
}
template <>
std::optional<ModifyOrderOp> from_name<ModifyOrderOp>(std::string_view n) noexcept {
  return kModifyOrderOp.find(n);
}
template <>
std::optional<TradeKind> from_name<TradeKind>(std::string_view n) noexcept {
  return kTradeKind.find(n);
}

}  // namespace futu
