// The version line of the project's programs (`korvel-futu --version`, `opend-sim --version`):
// the project's version and the protocol they speak.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "futu/opend/protocol.hpp"

namespace opend_sim {

// The simulated daemon's version as InitConnect and GetGlobalState report it (major * 100 +
// minor).
inline constexpr std::int32_t kDaemonVersion = 100;

// "<program> <version> (korvel_trader <version>), speaking the broker's OpenD protocol: protobuf
// frames, header version 0, client version 1.00 [daemon version 1.00]; see docs/PROTOCOL.md".
// `as_daemon` names the daemon's version too.
inline std::string version_text(std::string_view program, std::string_view version,
                                bool as_daemon) {
  const auto two = [](std::int32_t v) {
    const std::string minor = std::to_string(v % 100);
    return std::to_string(v / 100) + "." + (minor.size() < 2 ? "0" : "") + minor;
  };
  std::string s(program);
  s += ' ';
  s += version;
  s += " (korvel_trader ";
  s += version;
  s += "), speaking the broker's OpenD protocol: protobuf frames, header version ";
  s += std::to_string(futu::opend::kProtoVer);
  s += ", client version ";
  s += two(futu::opend::kClientVersion);
  if (as_daemon) {
    s += ", daemon version ";
    s += two(kDaemonVersion);
  }
  s += "; see docs/PROTOCOL.md";
  return s;
}

}  // namespace opend_sim
