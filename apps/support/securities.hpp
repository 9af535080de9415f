// Which security a code names, for the commands that take codes on the command line. The kind
// comes from the code: "HK." followed by digits is a Hong Kong stock, an "HK." code holding
// "main" is a Hong Kong main-contract future, a "US." code is a US stock (traded in single
// shares), a "CC." code is a crypto pair. Lot sizes and expiry dates come from the [SECURITIES]
// section of the config file; a stock's lot size the config does not give is learnt from the
// daemon's static information (the session adds it to the catalog); a future's expiry date comes
// from the config, or from the embedded daemon's universe. Only orders need them: market data and
// account queries work without.
//
//   [SECURITIES."HK.00700"]
//   lot_size = 100
//   name = "Tencent"
//   [SECURITIES."HK.HSImain"]
//   expiry_date = "20270128"
//
// Not thread-safe for mutation; read-only use from several threads is fine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_cli {

enum class SecurityKind { Stock, Futures, Crypto };
std::string_view to_string(SecurityKind k) noexcept;

struct SecuritySpec {
  std::string code;
  SecurityKind kind = SecurityKind::Stock;
  std::string name;
  long lot_size = 1;                       // 1 when not known (see lot_size_known)
  bool lot_size_known = false;             // from the config or the daemon
  std::optional<std::string> expiry_date;  // futures only
  std::string exchange;                    // "SEHK", "HKFE", "CRYPTO"
};

// The kind named by a code, or absent when the code follows none of the three forms.
std::optional<SecurityKind> kind_of_code(std::string_view code) noexcept;

class SecurityCatalog {
 public:
  // Adds or replaces the known facts of one code (fields left empty keep what is known).
  void add(SecuritySpec info);
  const SecuritySpec* find(std::string_view code) const;

  // Reads the [SECURITIES] section of a TOML file into this catalog (absent section: nothing).
  // CliConfigError naming the file, the code and the key for anything malformed.
  void load_toml_file(const std::string& path);
  void load_toml_text(std::string_view text, const std::string& source_name);

  // The full description of a code (lot size 1 when neither given nor learnt). UsageError when
  // the code's kind cannot be told.
  SecuritySpec resolve(std::string_view code) const;
  // CliConfigError naming what to add to the config when an order of this security cannot be sent
  // as typed: a Hong Kong stock's lot size or a future's expiry date is unknown.
  static void require_order_facts(const SecuritySpec& spec);

 private:
  std::map<std::string, SecuritySpec, std::less<>> specs_;
};

}  // namespace korvel_cli
