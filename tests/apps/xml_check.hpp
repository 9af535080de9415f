// A strict little well-formedness check for the SVG documents the command writes: balanced
// tags, quoted attributes, no raw '<' or stray '&' in text. Returns "" when well-formed, else
// what is wrong and where.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace xml_check {

// Walks the document once with a stack of open tag names: an opening tag pushes its name, a
// closing tag must equal the top, and at the end the stack must be empty and a root seen. check()
// returns at the first problem, so later ones stay hidden until it is mended. valid_entity()
// serves it for text and for attribute values; amp is the index of the '&', and the ';' may be at
// most eight characters on, as in "&quot;", where it is five.
inline bool valid_entity(std::string_view s, std::size_t amp) {
  const auto semi = s.find(';', amp);
  if (semi == std::string_view::npos || semi - amp > 8) return false;
  const std::string_view name = s.substr(amp + 1, semi - amp - 1);
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
         (name.size() > 1 && name[0] == '#');
}

inline std::string check(std::string_view doc) {
  std::vector<std::string> stack;
  std::size_t i = 0;
  bool root_seen = false;
  while (i < doc.size()) {
    if (doc[i] == '&') {
      if (!valid_entity(doc, i)) return "bad entity at " + std::to_string(i);
      // Steps over the '&' alone; the name and ';' are then read as ordinary text.
      ++i;
      continue;
    }
    if (doc[i] == '>') return "stray '>' in text at " + std::to_string(i);
    if (doc[i] != '<') {
      if (stack.empty() && !std::isspace(static_cast<unsigned char>(doc[i])))
        return "text outside the root element at " + std::to_string(i);
      ++i;
      continue;
    }
    if (doc.substr(i, 2) == "<?") {
      const auto end = doc.find("?>", i);
      if (end == std::string_view::npos) return "unterminated declaration";
      i = end + 2;
      continue;
    }
    // The tag runs to the first '>', so an attribute value has to write that character as "&gt;".
    const auto end = doc.find('>', i);
    if (end == std::string_view::npos) return "unterminated tag at " + std::to_string(i);
    std::string_view tag = doc.substr(i + 1, end - i - 1);
    if (tag.find('<') != std::string_view::npos) return "'<' inside a tag at " + std::to_string(i);
    if (!tag.empty() && tag[0] == '/') {
      const std::string name(tag.substr(1));
      if (stack.empty() || stack.back() != name)
        return "closing </" + name + "> does not match at " + std::to_string(i);
      stack.pop_back();
    } else {
      const bool self_closing = !tag.empty() && tag.back() == '/';
      // The slash goes before the name and attributes are read, so that "<g/>" is named "g" and
      // the attribute loop meets nothing but pairs.
      if (self_closing) tag.remove_suffix(1);
      std::size_t n = 0;
      while (n < tag.size() && !std::isspace(static_cast<unsigned char>(tag[n]))) ++n;
      const std::string name(tag.substr(0, n));
      if (name.empty()) return "empty tag name at " + std::to_string(i);
      // Attributes: name="value" pairs.
      std::size_t p = n;
      while (p < tag.size()) {
        while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
        if (p >= tag.size()) break;
        // The search for '=' starts at the attribute's name, so a name without a value either
        // finds no '=' or takes a later one; the quote must follow the '=' directly.
        const auto eq = tag.find('=', p);
        if (eq == std::string_view::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"')
          return "unquoted attribute in <" + name + "> at " + std::to_string(i);
        const auto close = tag.find('"', eq + 2);
        if (close == std::string_view::npos)
          return "unterminated attribute at " + std::to_string(i);
        const std::string_view value = tag.substr(eq + 2, close - eq - 2);
        for (std::size_t k = 0; k < value.size(); ++k)
          if (value[k] == '&' && !valid_entity(value, k)) return "bad entity in attribute";
        p = close + 1;
      }
      // An element met with an empty stack is a root. A self-closing root is not pushed, so
      // root_seen is what remembers it and refuses a second one.
      if (stack.empty()) {
        if (root_seen) return "second root element at " + std::to_string(i);
        root_seen = true;
      }
      if (!self_closing) stack.push_back(name);
    }
    i = end + 1;
  }
  if (!stack.empty()) return "unclosed <" + stack.back() + ">";
  if (!root_seen) return "no root element";
  return "";
}

}  // namespace xml_check
