/*
 * Builds JSON values in place and writes them as compact text. dump starts an empty string and
 * dump_to appends to it, calling itself for nested arrays and objects, so the whole tree goes into
 * one buffer. Strings and object keys both pass through json_quote.
 */
#include "support/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace korvel_cli {

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test below.
    // As unsigned they are copied unchanged, which keeps UTF-8 text intact.
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(u));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Json& Json::push(Json v) {
  auto* a = std::get_if<Array>(&v_);
  // A default-constructed Json is null, not an empty array, so it throws here too; start from
  // Json::array().
  if (!a) throw std::logic_error("Json::push on a value that is not an array");
  a->push_back(std::move(v));
  return *this;
}

Json& Json::set(std::string key, Json v) {
  auto* o = std::get_if<Object>(&v_);
  if (!o) throw std::logic_error("Json::set on a value that is not an object");
  // A linear search keeps keys unique: setting an existing key replaces its value and leaves its
  // position.
  for (auto& [k, existing] : *o) {
    if (k == key) {
      existing = std::move(v);
      return *this;
    }
  }
  o->emplace_back(std::move(key), std::move(v));
  return *this;
}

void Json::dump_to(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += fmt::format("{}", i); }
    void operator()(double d) const {
      // JSON has no notation for NaN or infinity.
      if (std::isfinite(d)) {
        out += fmt::format("{}", d);
      } else {
        out += "null";
      }
    }
    void operator()(const std::string& s) const { out += json_quote(s); }
    void operator()(const Array& a) const {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        a[i].dump_to(out);
      }
      out += ']';
    }
    void operator()(const Object& o) const {
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        out += json_quote(o[i].first);
        out += ':';
        o[i].second.dump_to(out);
      }
      out += '}';
    }
  };
  // The visitor holds a reference to `out`, so each alternative appends directly to the caller's
  // string.
  std::visit(Visitor{out}, v_);
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

}  // namespace korvel_cli
