// A small JSON value for the --json outputs: null, bool, integer, number, string, array, object
// (keys in insertion order). dump() writes compact JSON; non-finite numbers are written as null.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel_cli {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool v) : v_(v) {}
  Json(int v) : v_(static_cast<std::int64_t>(v)) {}
  Json(long v) : v_(static_cast<std::int64_t>(v)) {}
  Json(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Json(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  Json(double v) : v_(v) {}
  Json(std::string v) : v_(std::move(v)) {}
  Json(std::string_view v) : v_(std::string(v)) {}
  Json(const char* v) : v_(std::string(v)) {}
  Json(Array v) : v_(std::move(v)) {}
  Json(Object v) : v_(std::move(v)) {}

  static Json object(std::initializer_list<std::pair<std::string, Json>> items) {
    return Json(Object(items));
  }
  static Json array() { return Json(Array{}); }

  // Appends to an array / sets a key of an object (std::logic_error for another kind).
  Json& push(Json v);
  Json& set(std::string key, Json v);

  std::string dump() const;
  void dump_to(std::string& out) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> v_;
};

// The text as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace korvel_cli
