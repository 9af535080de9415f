// Building the records' text forms: Name(field=value, ...). Securities appear by code, date-times
// unquoted ("2024-03-01 10:15:00"), numbers as Python writes them, texts quoted.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/core/value.hpp"

namespace korvel_trader::detail {

// Collects one record's text: the constructor opens the parenthesis, each call appends one
// name=value pair in call order, and done() closes it. Strings have their own method, text,
// because a const char* given to field would convert to bool.
class ReprBuilder {
 public:
  explicit ReprBuilder(std::string_view name) : out_(name) { out_ += '('; }

  // The other adders all end here, so the comma rule lives in one place; text is appended as it
  // is, without quoting.
  ReprBuilder& raw(std::string_view name, std::string_view text) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += '=';
    out_ += text;
    return *this;
  }
  ReprBuilder& field(std::string_view name, double v) { return raw(name, float_repr(v)); }
  ReprBuilder& field(std::string_view name, bool v) { return raw(name, v ? "True" : "False"); }
  ReprBuilder& field(std::string_view name, DateTime t) { return raw(name, format_datetime(t)); }
  // A null security is written as None.
  ReprBuilder& field(std::string_view name, const SecurityPtr& s) {
    return raw(name, s ? std::string_view(s->code) : std::string_view("None"));
  }
  template <class E>
  requires std::is_enum_v<E> ReprBuilder& field(std::string_view name, E v) {
    return raw(name, to_string(v));
  }
  ReprBuilder& text(std::string_view name, std::string_view v) { return raw(name, text_repr(v)); }

  // Moves the buffer out, so it is the last call on a builder.
  std::string done() {
    out_ += ')';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace korvel_trader::detail
