/*
 * Tells from a code what kind of security it names, and gathers names, lot sizes and expiry dates
 * in a catalog. Both loaders parse their input and pass the root table to load_table, which checks
 * each entry and hands it to add. resolve starts from defaults that follow from the code and lays
 * the catalog entry over them; require_order_facts then tests the outcome. resolve returns a copy,
 * so facts added later do not reach a spec already handed out.
 */
#include "support/securities.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>

#include "support/errors.hpp"

namespace korvel_cli {

std::string_view to_string(SecurityKind k) noexcept {
  switch (k) {
    case SecurityKind::Stock:
      return "stock";
    case SecurityKind::Futures:
      return "futures";
    case SecurityKind::Crypto:
      return "crypto";
  }
  return "?";
}

std::optional<SecurityKind> kind_of_code(std::string_view code) noexcept {
  if (code.starts_with("HK.") && code.size() > 3) {
    const std::string_view rest = code.substr(3);
    // The cast to unsigned char is needed because isdigit is undefined for negative values other
    // than EOF.
    if (std::all_of(rest.begin(), rest.end(),
                    [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; })) {
      return SecurityKind::Stock;
    }
    // The word may stand anywhere in the rest, but not alone: "HK.HSImain" is a future, while
    // "HK.main" has a rest of exactly four characters and gets no kind.
    if (rest.size() > 4 && rest.find("main") != std::string_view::npos)
      return SecurityKind::Futures;
    return std::nullopt;
  }
  if (code.starts_with("US.") && code.size() > 3) {
    const std::string_view rest = code.substr(3);
    // Dots and hyphens count as part of a ticker, so "US.AB.C" is a stock, while a space or an
    // underscore gives no kind.
    if (std::all_of(rest.begin(), rest.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '-';
        })) {
      return SecurityKind::Stock;
    }
    return std::nullopt;
  }
  if (code.starts_with("CC.") && code.size() > 3) return SecurityKind::Crypto;
  return std::nullopt;
}

void SecurityCatalog::add(SecuritySpec info) {
  auto it = specs_.find(info.code);
  if (it == specs_.end()) {
    // The key is copied out first, so it does not depend on info, which is moved into the map by
    // the same call.
    std::string key = info.code;
    specs_.emplace(std::move(key), std::move(info));
    return;
  }
  SecuritySpec& known = it->second;
  known.kind = info.kind;
  if (!info.name.empty()) known.name = info.name;
  // Both tests matter: a fresh SecuritySpec holds lot size 1 with the flag unset, and without the
  // flag test it would overwrite a known 100.
  if (info.lot_size > 0 && info.lot_size_known) {
    known.lot_size = info.lot_size;
    known.lot_size_known = true;
  }
  if (info.expiry_date) known.expiry_date = info.expiry_date;
  if (!info.exchange.empty()) known.exchange = info.exchange;
}

// Returns a pointer to the stored entry, or null. Later insertions into a std::map do not move it,
// but add may change what it points to.
const SecuritySpec* SecurityCatalog::find(std::string_view code) const {
  auto it = specs_.find(code);
  return it == specs_.end() ? nullptr : &it->second;
}

namespace {

std::string exchange_of(SecurityKind k, std::string_view code = {}) {
  switch (k) {
    case SecurityKind::Stock:
      return code.starts_with("US.") ? "US" : "SEHK";
    case SecurityKind::Futures:
      return "HKFE";
    case SecurityKind::Crypto:
      return "CRYPTO";
  }
  return "UNKNOWN";
}

void load_table(SecurityCatalog& cat, const toml::table& root, const std::string& src) {
  const toml::node* sec = root.get("SECURITIES");
  if (!sec) return;
  const toml::table* t = sec->as_table();
  if (!t) throw CliConfigError(fmt::format("{}: [SECURITIES] must be a table of codes", src));
  // Entries reach the catalog one at a time, so those before a malformed one have already been
  // added when the exception leaves.
  for (const auto& [key, node] : *t) {
    const std::string code(key.str());
    const auto kind = kind_of_code(code);
    if (!kind) {
      throw CliConfigError(
          fmt::format("{}: [SECURITIES] entry \"{}\": not a security code (HK.<digits>, "
                      "HK.<name>main or CC.<pair>)",
                      src, code));
    }
    const toml::table* entry = node.as_table();
    if (!entry) {
      throw CliConfigError(fmt::format("{}: [SECURITIES] entry \"{}\" must be a table", src, code));
    }
    // Lot size 0 with the flag unset means "not given"; add skips it, so an entry holding only a
    // name keeps a lot size learnt earlier.
    SecuritySpec info{code, *kind, "", 0, false, std::nullopt, exchange_of(*kind, code)};
    for (const auto& [k, v] : *entry) {
      const std::string_view name = k.str();
      if (name == "lot_size") {
        const auto lot = v.value<std::int64_t>();
        // value<std::int64_t>() also converts a bool or a whole float, so the is_integer test is
        // what refuses true or 100.0.
        if (!v.is_integer() || !lot || *lot < 1) {
          throw CliConfigError(fmt::format(
              "{}: [SECURITIES.\"{}\"] key \"lot_size\" must be a positive integer", src, code));
        }
        info.lot_size = static_cast<long>(*lot);
        info.lot_size_known = true;
      } else if (name == "expiry_date") {
        // The date may be the string "20270128" or the bare integer 20270128. Other types leave
        // text empty, and the length test below rejects them.
        std::string text;
        if (v.is_string()) {
          text = *v.value<std::string>();
        } else if (v.is_integer()) {
          text = fmt::format("{}", *v.value<std::int64_t>());
        }
        if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char ch) {
              return std::isdigit(static_cast<unsigned char>(ch)) != 0;
            })) {
          throw CliConfigError(fmt::format(
              "{}: [SECURITIES.\"{}\"] key \"expiry_date\" must be a date written YYYYMMDD", src,
              code));
        }
        info.expiry_date = text;
      } else if (name == "name") {
        if (!v.is_string()) {
          throw CliConfigError(
              fmt::format("{}: [SECURITIES.\"{}\"] key \"name\" must be a string", src, code));
        }
        info.name = *v.value<std::string>();
      } else {
        // Refusing unknown keys brings a misspelt "lot_size" to light at load time instead of
        // leaving the lot size silently unknown.
        throw CliConfigError(fmt::format(
            "{}: [SECURITIES.\"{}\"] unknown key \"{}\" (known: lot_size, expiry_date, name)", src,
            code, name));
      }
    }
    cat.add(std::move(info));
  }
}

}  // namespace

void SecurityCatalog::load_toml_text(std::string_view text, const std::string& source_name) {
  toml::table root;
  try {
    // The whole text is parsed before load_table runs, so malformed TOML leaves the catalog
    // unchanged.
    root = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    throw CliConfigError(fmt::format("{}: malformed TOML at line {}: {}", source_name,
                                     e.source().begin.line, e.description()));
  }
  load_table(*this, root, source_name);
}

void SecurityCatalog::load_toml_file(const std::string& path) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    throw CliConfigError(fmt::format("{}: malformed TOML at line {}: {}", path,
                                     e.source().begin.line, e.description()));
  }
  load_table(*this, root, path);
}

SecuritySpec SecurityCatalog::resolve(std::string_view code) const {
  const auto kind = kind_of_code(code);
  if (!kind) {
    throw UsageError(fmt::format(
        "cannot tell the kind of security from the code '{}': use HK.<digits> for a Hong Kong "
        "stock, HK.<name>main for a Hong Kong main-contract future, US.<ticker> for a US stock, "
        "CC.<pair> for crypto",
        code));
  }
  // Lot size 1 starts out as a placeholder with the flag unset. For a Hong Kong stock the flag
  // stays unset unless the catalog supplies a lot size, and require_order_facts then refuses the
  // spec.
  SecuritySpec info{std::string(code), *kind, "", 1, false, std::nullopt, exchange_of(*kind, code)};
  // US stocks, futures and crypto are counted in single shares, contracts and coins.
  if (*kind != SecurityKind::Stock || info.exchange == "US") info.lot_size_known = true;
  // The kind stays the one read from the code, whatever the entry says. Name and expiry date are
  // copied even when empty, whereas lot size and exchange replace the defaults only when the entry
  // has them.
  if (const SecuritySpec* known = find(code)) {
    info.name = known->name;
    if (known->lot_size > 0 && known->lot_size_known) {
      info.lot_size = known->lot_size;
      info.lot_size_known = true;
    }
    info.expiry_date = known->expiry_date;
    if (!known->exchange.empty()) info.exchange = known->exchange;
  }
  // Must follow the overlay, which can set the name back to empty.
  if (info.name.empty()) info.name = info.code;
  return info;
}

void SecurityCatalog::require_order_facts(const SecuritySpec& spec) {
  if (!spec.lot_size_known) {
    throw CliConfigError(
        fmt::format("no lot size known for {} (neither the config nor the daemon gives one): add "
                    "[SECURITIES.\"{}\"] with lot_size = <shares per lot> to the config file",
                    spec.code, spec.code));
  }
  // resolve marks every future's lot size as known, so for a future it returned, this is the only
  // test that can fail.
  if (spec.kind == SecurityKind::Futures && !spec.expiry_date) {
    throw CliConfigError(fmt::format(
        "no expiry date known for {}: add [SECURITIES.\"{}\"] with expiry_date = \"YYYYMMDD\" to "
        "the config file",
        spec.code, spec.code));
  }
}

}  // namespace korvel_cli
