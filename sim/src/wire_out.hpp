// The daemon's side of the broker's messages: the engine's tables and the client's enumerations
// written into the generated messages (answers and pushes), and the wire's codes and enumeration
// values read back into the engine's terms (requests). Nothing here throws on a peer's value: an
// unknown one is absent (std::nullopt) and the caller refuses the request naming it.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "futu/enums.hpp"
#include "futu/result_table.hpp"
#include "opend/qot_common.pb.h"
#include "opend/trd_common.pb.h"

namespace opend_sim::wire_out {

namespace pb = futu::pb;

// ---- Codes. The engine's codes carry their market as a prefix ("HK.00700"); the wire splits it.
// The quote market of a prefix: HK. 1 (HK futures too), US. 11, SH. 21, SZ. 22, CC.
// kCryptoMarket; absent for another prefix.
std::optional<std::int32_t> qot_market_of(std::string_view prefixed);
// {market, code} of a prefixed code (market 0 for an unknown prefix).
void set_security(pb::qot_common::Security& out, std::string_view prefixed);
// The prefixed code of a wire security; absent for an unknown market.
std::optional<std::string> prefixed_code(const pb::qot_common::Security& s);
// The code without its prefix ("00700").
std::string_view bare_code(std::string_view prefixed);
// TrdSecMarket of a prefixed code: HK. 1, US. 2, SH. 31, SZ. 32, CC. kCryptoMarket (0 otherwise).
std::int32_t trd_sec_market_of(std::string_view prefixed);
// The prefixed code a trade request names: by its secMarket when given, else by the prefix its
// account's TrdMarket implies (HK and futures: HK., crypto: CC.). Absent for an unknown market.
std::optional<std::string> trade_code(std::string_view code, std::optional<std::int32_t> sec_market,
                                      std::int32_t trd_market);
// TrdMarket of an account's kind: securities 1 (TrdMarket_HK), futures 5, crypto kCryptoMarket.
std::int32_t trd_market_of(futu::TradeKind market);

// ---- Enumerations, wire value <-> the client's member.
std::optional<futu::SubType> sub_type_from_wire(std::int32_t v);
std::int32_t sub_type_to_wire(futu::SubType t);
// The K-line sub-type of a KLType (for Qot_GetKL) and the KLType of a K-line sub-type.
std::optional<futu::SubType> kline_sub_type_from_kl_type(std::int32_t kl_type);
std::int32_t kl_type_of(futu::SubType t);
std::optional<futu::KLType> kl_type_from_wire(std::int32_t v);
std::optional<futu::AuType> au_type_from_rehab(std::int32_t v);
std::optional<futu::TrdSide> trd_side_from_wire(std::int32_t v);
std::optional<futu::OrderType> order_type_from_wire(std::int32_t v);
std::optional<futu::TrdEnv> trd_env_from_wire(std::int32_t v);
std::int32_t trd_env_to_wire(futu::TrdEnv e);
std::optional<futu::ModifyOrderOp> modify_op_from_wire(std::int32_t v);
std::int32_t order_status_to_wire(std::string_view name);  // OrderStatus name -> value
std::int32_t currency_to_wire(std::string_view name);      // HKD 1, USD 2, CNH 3, else 0

// ---- Tables into messages (the engine's tables: kKlineColumns, order rows with "remark",
// kDealColumns, accinfo_query's columns, kPositionColumns).
void add_klines(google::protobuf::RepeatedPtrField<pb::qot_common::KLine>& out,
                const futu::ResultTable& bars);
void set_order(pb::trd_common::Order& out, const futu::ResultTable& orders, std::size_t row);
void set_fill(pb::trd_common::OrderFill& out, const futu::ResultTable& deals, std::size_t row);
void set_funds(pb::trd_common::Funds& out, const futu::ResultTable& account);
void set_position(pb::trd_common::Position& out, const futu::ResultTable& positions,
                  std::size_t row);
// The header of an account's answers and pushes.
void set_header(pb::trd_common::TrdHeader& out, std::uint64_t acc_id, futu::TradeKind market,
                futu::TrdEnv env);

// "2026-01-14 10:15:30.123" as seconds since the epoch, taken as the machine's local time (0 for
// a text that is not such a time).
double timestamp_of(std::string_view local_time);

}  // namespace opend_sim::wire_out
