// The daemon's configuration reader (with its consistency check) on arbitrary text: a
// configuration, or a DaemonConfigError with a message; never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "opend_sim/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)opend_sim::parse_config(text, opend_sim::default_config(), "fuzz.toml");
  } catch (const opend_sim::DaemonConfigError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }
  return 0;
}
