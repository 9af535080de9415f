#include "futu/common.hpp"

#include <string>

namespace futu {

namespace {

// A text as Python's repr() writes it: single quotes, or double quotes when the text holds a
// single quote and no double quote; backslash, the quote in use and control characters escaped.
std::string python_repr(const std::string& text) {
  const bool use_double =
      text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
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
        if (ch == quote) {
          out += '\\';
          out += ch;
        } else if (u < 0x20 || u == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string pair_text(int ret, const std::string& msg) {
  if (ret == RET_OK) return "(0, None)";
  return "(" + std::to_string(ret) + ", " + python_repr(msg) + ")";
}

}  // namespace futu
