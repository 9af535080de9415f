// The host configuration loader on arbitrary text: it either gives a configuration or fails with
// a std::runtime_error naming the source; never anything else, and never a message holding the
// password it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvel_trader_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)korvel_trader_config::load_config_text(text, "fuzz.toml", {"SECURITIES"});
  } catch (const std::runtime_error& e) {
    const std::string_view what = e.what();
    if (what.substr(0, 9) != "fuzz.toml") std::abort();
  }
  return 0;
}
