/*
 * Gives values and named options Python-style text and checked access. Value::repr picks a format
 * by the variant's index and passes floats, strings and sessions to helpers here, and
 * Options::repr builds a dict-like listing from those pieces. Options holds its pairs in insertion
 * order and searches them linearly; its methods rely on set keeping each name unique. A value of
 * the wrong kind raises TypeError and a missing name passed to at raises KeyError.
 */
#include "korvel_trader/core/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"

namespace korvel_trader {

namespace {

// "what" as it appears in a message: a bare name is quoted ('volume'); a phrase the caller already
// formed ("column 'volume'", "value") is used as it is.
std::string describe(std::string_view what) {
  if (what.empty()) return "value";
  if (what == "value" || what.find_first_of(" '\"") != std::string_view::npos) {
    return std::string(what);
  }
  std::string out;
  out.reserve(what.size() + 2);
  out += '\'';
  out += what;
  out += '\'';
  return out;
}

// Formats messages such as "'volume': expected sessions, got str". Value::wrong_kind calls it with
// the held kind as the last part.
[[noreturn]] void wrong_kind(std::string_view what, std::string_view expected,
                             std::string_view got) {
  std::string msg = describe(what);
  msg += ": expected ";
  msg += expected;
  msg += ", got ";
  msg += got;
  throw TypeError(msg);
}

// Nested lists with quoted times, one inner list per session. Empty input gives "[]", the same
// text that Value::repr uses for a null pointer.
std::string sessions_repr(const Sessions& sessions) {
  std::string out = "[";
  bool first_session = true;
  for (const auto& session : sessions) {
    if (!first_session) out += ", ";
    first_session = false;
    out += '[';
    bool first = true;
    for (const auto& t : session) {
      if (!first) out += ", ";
      first = false;
      out += '\'';
      out += format_datetime(t);
      out += '\'';
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace

// Matches Python's repr of a float. to_chars supplies the digits and the exponent; the rest only
// decides where the point goes and whether the exponent is shown.
std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The sign is taken off first so that the digits can be counted. Negative zero keeps it and
  // prints as "-0.0".
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    // from_chars accepts a leading minus but not a plus, so "+16" has to lose its sign first.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);
  }
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // Python's repr: position of the decimal point relative to the digits.
  const int decpt = exp10 + 1;
  std::string out;
  if (negative) out += '-';
  // Python's limits for exponent form: 1e16 has decpt 17 and prints as "1e+16", while 0.0001 has
  // decpt -3 and stays "0.0001".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int aexp = exp10 < 0 ? -exp10 : exp10;
    // Python writes at least two exponent digits, as in "1e-05".
    if (aexp < 10) out += '0';
    out += std::to_string(aexp);
  } else if (decpt <= 0) {
    out += "0.";
    // 0.00125 has digits "125" and decpt -2, so two zeros go between the point and the digits.
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else {
    const auto ud = static_cast<std::size_t>(decpt);
    // A whole number: 1500 has digits "15" and decpt 4, so two zeros are added, and ".0" keeps it
    // recognisable as a float.
    if (digits.size() <= ud) {
      out += digits;
      out.append(ud - digits.size(), '0');
      out += ".0";
    } else {
      // 12.5 has digits "125" and decpt 2, so the point goes after the second digit.
      out.append(digits, 0, ud);
      out += '.';
      out.append(digits, ud, std::string::npos);
    }
  }
  return out;
}

namespace {

// The text in the given quote, with backslash, that quote and control characters escaped.
std::string quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    // The unsigned copy keeps bytes from 0x80 up from comparing as negative, so UTF-8 text passes
    // through unescaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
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
      default:
        if (c == quote) {
          out += '\\';
          out += c;
        } else if (u < 0x20 || u == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(u));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string text_repr(std::string_view text) {
  return quoted(text, '\'');
}

// Like Python, switches to double quotes only when the text has a single quote and no double one.
// Text with both stays in single quotes and has its single quotes escaped.
std::string python_text_repr(std::string_view text) {
  const bool use_double =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  return quoted(text, use_double ? '"' : '\'');
}

std::string_view Value::kind_name() const noexcept {
  // The case numbers follow the order of the variant's alternatives. Reordering them means
  // changing this switch and the one in repr together.
  switch (v_.index()) {
    case 0:
      return "None";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "str";
    case 5:
      return "datetime";
    default:
      return "sessions";
  }
}

void Value::wrong_kind(std::string_view what, std::string_view expected) const {
  // The namespace is spelled out because the bare name would find this member instead of the free
  // function.
  korvel_trader::wrong_kind(what, expected, kind_name());
}

const Sessions& Value::as_sessions(std::string_view what) const {
  if (const auto* p = std::get_if<std::shared_ptr<const Sessions>>(&v_)) {
    // A null pointer is refused here, although repr shows it as an empty list. The returned
    // reference stays valid only while something still owns the sessions.
    if (*p) return **p;
  }
  wrong_kind(what, "sessions");
}

std::string Value::repr() const {
  switch (v_.index()) {
    case 0:
      return "None";
    case 1:
      return std::get<bool>(v_) ? "True" : "False";
    case 2:
      return std::to_string(std::get<std::int64_t>(v_));
    case 3:
      return float_repr(std::get<double>(v_));
    case 4:
      return text_repr(std::get<std::string>(v_));
    case 5: {
      std::string out(1, '\'');
      out += format_datetime(std::get<DateTime>(v_));
      out += '\'';
      return out;
    }
    default: {
      const auto& p = std::get<std::shared_ptr<const Sessions>>(v_);
      return p ? sessions_repr(*p) : "[]";
    }
  }
}

// Differs from repr for text and datetimes only, which come out without quotes or escapes.
std::string Value::str() const {
  if (const auto* p = std::get_if<std::string>(&v_)) return *p;
  if (const auto* p = std::get_if<DateTime>(&v_)) return format_datetime(*p);
  return repr();
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are never converted: int 1 equals neither float 1.0 nor True.
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* pa = std::get_if<std::shared_ptr<const Sessions>>(&a.v_)) {
    const auto& pb = std::get<std::shared_ptr<const Sessions>>(b.v_);
    // The variant's own comparison would compare the shared pointers' addresses, so sessions are
    // compared by content here. Null equals only null, not an empty list.
    if (!*pa || !pb) return !*pa && !pb;
    return **pa == *pb;
  }
  return a.v_ == b.v_;
}

Options::Options(std::initializer_list<std::pair<std::string, Value>> init) {
  items_.reserve(init.size());
  // Going through set means a repeated name keeps its first position and takes its last value.
  for (const auto& [name, value] : init) set(name, value);
}

// Replaces in place when the name exists, so updating an option does not change its position in
// repr.
void Options::set(std::string name, Value value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

bool Options::contains(std::string_view name) const noexcept {
  return find(name) != nullptr;
}

// The pointer leads into items_, so a later set or erase can leave it dangling.
const Value* Options::find(std::string_view name) const noexcept {
  for (const auto& item : items_) {
    if (item.first == name) return &item.second;
  }
  return nullptr;
}

const Value& Options::at(std::string_view name) const {
  if (const Value* v = find(name)) return *v;
  throw KeyError(std::string(name));
}

bool Options::erase(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == name) {
      items_.erase(it);
      // Stopping at the first match is enough because set never stores a name twice. It also
      // avoids using the iterator that erase has invalidated.
      return true;
    }
  }
  return false;
}

std::string Options::repr() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : items_) {
    if (!first) out += ", ";
    first = false;
    out += text_repr(name);
    out += ": ";
    out += value.repr();
  }
  out += '}';
  return out;
}

}  // namespace korvel_trader
