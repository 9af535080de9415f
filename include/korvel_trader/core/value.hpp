// Value and Options: the dynamically typed cell of a result table and the extra named options of a
// gateway call. Both are plain value types: not thread-safe for concurrent mutation, safe to copy
// and read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel_trader {

// Naive local date-time with microseconds (no time zone).
using DateTime = std::chrono::local_time<std::chrono::microseconds>;

// A trading session: its date-times (typically open and close).
using Session = std::vector<DateTime>;
using Sessions = std::vector<Session>;

// One dynamically typed value: none, bool, integer, floating, text, date-time or sessions.
// Text form (repr): None, True/False, 3, 1.5, 'text', a date-time in single quotes, sessions as a
// bracketed list.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, DateTime,
                               std::shared_ptr<const Sessions>>;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::in_place_type<std::string>, v) {}
  Value(const char* v) : v_(std::in_place_type<std::string>, v) {}
  Value(DateTime v) : v_(v) {}
  Value(Sessions v) : v_(std::make_shared<const Sessions>(std::move(v))) {}

  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  bool is_float() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_text() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_datetime() const noexcept { return std::holds_alternative<DateTime>(v_); }
  bool is_sessions() const noexcept {
    return std::holds_alternative<std::shared_ptr<const Sessions>>(v_);
  }

  // Typed reads. `what` names the column or option in the TypeError raised for a wrong kind.
  // as_double accepts an integer (an integer cell may fill a floating field); as_int does not
  // accept a floating value.
  // (Inline: the push paths read every cell through these.)
  bool as_bool(std::string_view what = "value") const {
    if (const auto* p = std::get_if<bool>(&v_)) return *p;
    wrong_kind(what, "bool");
  }
  std::int64_t as_int(std::string_view what = "value") const {
    if (const auto* p = std::get_if<std::int64_t>(&v_)) return *p;
    wrong_kind(what, "int");
  }
  double as_double(std::string_view what = "value") const {
    if (const auto* p = std::get_if<double>(&v_)) return *p;
    if (const auto* p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    wrong_kind(what, "float");
  }
  const std::string& as_text(std::string_view what = "value") const {
    if (const auto* p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind(what, "str");
  }
  const Sessions& as_sessions(std::string_view what = "value") const;

  // Name of the kind held: "None", "bool", "int", "float", "str", "datetime", "sessions".
  std::string_view kind_name() const noexcept;

  // Text form: None, True, 3, 1.5, 'text'.
  std::string repr() const;
  // Text form without quotes for text (what str() of the value gives).
  std::string str() const;

  const Storage& storage() const noexcept { return v_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  // TypeError naming `what`, the kind expected and the kind held.
  [[noreturn]] void wrong_kind(std::string_view what, std::string_view expected) const;

  Storage v_;
};

// Text forms shared by the records' repr():
// a floating number as Python writes it (shortest round-trip, always with '.' or an exponent:
// 3.0, 0.1, 1e-17, 1e+16, inf, nan) ...
std::string float_repr(double v);
// ... and a text in single quotes, backslash and single quote escaped ('it\'s').
std::string text_repr(std::string_view text);
// A text as Python's repr() writes it: in double quotes when it holds a single quote and no double
// quote ("it's"), otherwise as text_repr.
std::string python_text_repr(std::string_view text);

// Insertion-ordered mapping from option name to Value. Text form: {'count': 3}.
class Options {
 public:
  Options() = default;
  Options(std::initializer_list<std::pair<std::string, Value>> init);

  // Sets (replacing an existing option of that name in place, keeping its position).
  void set(std::string name, Value value);
  bool contains(std::string_view name) const noexcept;
  // The option's value, or nullptr when it is not given.
  const Value* find(std::string_view name) const noexcept;
  // The option's value; KeyError naming it when it is not given.
  const Value& at(std::string_view name) const;
  bool erase(std::string_view name);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  std::string repr() const;

  friend bool operator==(const Options&, const Options&) = default;

 private:
  std::vector<std::pair<std::string, Value>> items_;
};

}  // namespace korvel_trader
