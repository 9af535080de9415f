// Helpers shared by the codec sources (not installed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/result.hpp"
#include "futu/result_table.hpp"

namespace futu::opend {

// 'text', with bytes outside printable ASCII as \xNN and at most 64 of them shown.
std::string quoted(std::string_view text);
// SecurityType as text ("STOCK", "ETF", "IDX", "WARRANT", "BOND", ...; "UNKNOWN"), and back.
std::string_view security_type_name(std::int32_t v) noexcept;
std::int32_t security_type_from_name(std::string_view name) noexcept;

namespace detail {

std::string finite_failure(std::string_view field, double v);
// A number as short text ("0", "1.5", "1e+20").
std::string number_text(double v);

// What a table encoder found wrong; thrown inside an encoder, turned into a Failure at its
// boundary (guarded).
struct CodecError {
  std::string message;
};

// Runs an encoder or decoder body; a CodecError, a TypeError of a cell read or any other
// exception becomes a Failure naming `what`.
template <class R, class F>
R guarded(std::string_view what, F&& f) noexcept {
  try {
    return f();
  } catch (const CodecError& e) {
    return Failure{e.message};
  } catch (const std::bad_alloc&) {
    return Failure{std::string(what) + ": out of memory"};
  } catch (const std::exception& e) {
    return Failure{std::string(what) + ": " + e.what()};
  } catch (...) {
    return Failure{std::string(what) + ": failed"};
  }
}

// Checked reads of a table's cells by column index, failing with the column, row and kinds.
class Cols {
 public:
  Cols(const ResultTable& table, std::string_view what) : t_(table), what_(what) {}

  std::size_t need(std::string_view name) const {
    if (auto i = opt(name)) return *i;
    throw CodecError{std::string(what_) + ": missing column '" + std::string(name) + "'"};
  }
  std::optional<std::size_t> opt(std::string_view name) const {
    const auto& names = t_.column_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  }
  double f(std::size_t row, std::size_t col) const {
    const Value& v = t_.at(row, col);
    if (v.is_float() || v.is_int()) return v.as_double();
    wrong(row, col, v, "float");
  }
  std::int64_t i(std::size_t row, std::size_t col) const {
    const Value& v = t_.at(row, col);
    if (v.is_int()) return v.as_int();
    wrong(row, col, v, "int");
  }
  const std::string& s(std::size_t row, std::size_t col) const {
    const Value& v = t_.at(row, col);
    if (v.is_text()) return v.as_text();
    wrong(row, col, v, "str");
  }
  bool b(std::size_t row, std::size_t col) const {
    const Value& v = t_.at(row, col);
    if (v.is_bool()) return v.as_bool();
    wrong(row, col, v, "bool");
  }
  // A finite float (price, quantity).
  double finite(std::size_t row, std::size_t col) const {
    const double v = f(row, col);
    if (v != v || v - v != 0.0) {
      throw CodecError{std::string(what_) + ": column '" + t_.column_names()[col] + "' row " +
                       std::to_string(row) + ": " + finite_failure("", v).substr(2)};
    }
    return v;
  }
  std::string_view what() const noexcept { return what_; }
  [[noreturn]] void fail(std::string message) const {
    throw CodecError{std::string(what_) + ": " + std::move(message)};
  }

 private:
  [[noreturn]] void wrong(std::size_t row, std::size_t col, const Value& v,
                          std::string_view expected) const {
    throw CodecError{std::string(what_) + ": column '" + t_.column_names()[col] + "' row " +
                     std::to_string(row) + " holds " + std::string(v.kind_name()) + ", expected " +
                     std::string(expected)};
  }

  const ResultTable& t_;
  std::string_view what_;
};

// The column names of a column list, as a table is made with them.
template <std::size_t N>
std::vector<std::string> names_of(const std::array<ColumnSpec, N>& columns) {
  std::vector<std::string> out;
  out.reserve(N);
  for (const auto& c : columns) out.emplace_back(c.name);
  return out;
}

// A push's Response, parsed and checked: retType 0 (else its retMsg, or "<what>: failed (retType
// N)") and s2c present.
template <class Response>
Decoded<Response> parse_push(std::string_view body, std::string_view what) {
  Response rsp;
  if (Status st = parse_message(body, rsp, what); !st.ok()) return Failure{st.error()};
  if (rsp.rettype() != pb::common::RetType_Succeed) {
    if (rsp.has_retmsg() && !rsp.retmsg().empty()) return Failure{rsp.retmsg()};
    return Failure{std::string(what) + ": failed (retType " + std::to_string(rsp.rettype()) + ")"};
  }
  if (!rsp.has_s2c()) return Failure{std::string(what) + ": a push without its data (s2c)"};
  return rsp;
}

// A decoded table as a call's result: the table, or RET_ERROR with the failure.
inline RetTable to_ret_table(Decoded<ResultTable>&& t) {
  if (!t) return RetTable::failure(t.error());
  return RetTable::success(std::move(t).value());
}

}  // namespace detail
}  // namespace futu::opend
