// A strict little JSON reader for the command line's JSON lines: parse() checks one complete JSON
// text (RFC 8259 grammar) and returns the members of a top-level object as text (a string
// member unescaped, any other value as written), or nothing when the text is not valid JSON or not
// an object.
#pragma once

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace json_check {

// Recursive-descent reader that checks a text in one forward pass and collects the members of its
// outermost object. The methods share one read position: each consumes what it recognises and
// leaves the position just after it. A failure ends the whole parse, so nothing is rewound.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<std::map<std::string, std::string>> object_members() {
    std::map<std::string, std::string> out;
    ws();
    if (!eat('{')) return std::nullopt;
    ws();
    if (!eat('}')) {
      do {
        ws();
        std::string key;
        if (!string(&key)) return std::nullopt;
        ws();
        if (!eat(':')) return std::nullopt;
        ws();
        // Taken after the blanks are skipped, so the slice up to the new position is exactly the
        // value: for {"qty": 300} the text is 300. Nested arrays and objects keep their inner
        // spacing.
        const std::size_t from = i_;
        std::string text;
        if (peek() == '"') {
          if (!string(&text)) return std::nullopt;
        } else {
          if (!value()) return std::nullopt;
          text = std::string(s_.substr(from, i_ - from));
        }
        // A repeated key overwrites the earlier one, so the last value wins.
        out[key] = text;
        ws();
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    }
    ws();
    // Text after the closing brace makes the whole input invalid, as in {} x.
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  // The end of input reads as a NUL, which no rule accepts, so callers need no bounds check of
  // their own.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool literal(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Passing null checks the string without storing it, as nested values do. After a failure, out
  // may hold a partial text.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
      // rejected as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out) out->push_back(e);
          break;
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          if (out) out->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : ' ');
          break;
        case 'u':
          for (int k = 0; k < 4; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(peek()))) return false;
            ++i_;
          }
          if (out) out->push_back('?');
          break;
        default:
          return false;
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    // A leading zero stands alone: 012 stops after the 0, and the caller then fails on the 1,
    // where it wants a comma or a closing bracket.
    if (eat('0')) {
    } else if (std::isdigit(static_cast<unsigned char>(peek()))) {
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
    }
    if (eat('e') || eat('E')) {
      // The minus is tried only when there is no plus, so 1e+-5 fails at the digit check.
      if (!eat('+')) eat('-');
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
    }
    return true;
  }
  bool value() {
    ws();
    switch (peek()) {
      case '{': {
        ++i_;
        ws();
        if (eat('}')) return true;
        do {
          ws();
          if (!string(nullptr)) return false;
          ws();
          // The recursion handles any nesting; inner members are checked but not collected.
          if (!eat(':') || !value()) return false;
          ws();
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++i_;
        ws();
        if (eat(']')) return true;
        do {
          if (!value()) return false;
          ws();
        } while (eat(','));
        return eat(']');
      }
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view s_;
  std::size_t i_ = 0;
};

inline std::optional<std::map<std::string, std::string>> parse(std::string_view text) {
  return Reader(text).object_members();
}

}  // namespace json_check
