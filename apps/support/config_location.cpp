/*
 * Picks the config file by trying the sources in a fixed order and stopping at the first that
 * decides. The search reaches the environment and the file system only through two callables; the
 * one-argument overload passes in the process's own. The status text runs that same search and
 * turns its config error into words.
 */
#include "support/config_location.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "support/errors.hpp"

namespace korvel_cli {

std::optional<ConfigLocation> locate_config(const std::string& given, const EnvLookup& env,
                                            const PathExists& exists) {
  if (!given.empty()) return ConfigLocation{given, "--config"};
  const auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    // An empty variable counts as unset, so the search moves on.
    if (v && v->empty()) v.reset();
    return v;
  };
  if (const auto named = set("KORVEL_CONFIG")) {
    // A wrong name stops the search here; falling through would quietly load a different config.
    if (!exists(*named)) {
      throw CliConfigError(fmt::format(
          "{}: the config file named by the environment variable KORVEL_CONFIG does not exist",
          *named));
    }
    return ConfigLocation{*named, "KORVEL_CONFIG"};
  }
  if (exists("korvel.toml")) return ConfigLocation{"./korvel.toml", "the working directory"};
  // XDG: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (const auto xdg = set("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    const std::string p = *xdg + "/korvel/korvel.toml";
    if (exists(p)) return ConfigLocation{p, "XDG_CONFIG_HOME"};
    // An absolute XDG_CONFIG_HOME replaces ~/.config, so HOME is not tried even when no file is
    // found here.
    return std::nullopt;
  }
  if (const auto home = set("HOME")) {
    const std::string p = *home + "/.config/korvel/korvel.toml";
    if (exists(p)) return ConfigLocation{p, "HOME"};
  }
  return std::nullopt;
}

std::optional<ConfigLocation> locate_config(const std::string& given) {
  return locate_config(
      given,
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [](const std::string& p) {
        std::error_code ec;
        // The error_code overload returns false instead of throwing, so a path that cannot be
        // examined counts as absent.
        return std::filesystem::exists(p, ec);
      });
}

std::string config_search_order_text() {
  // Written apart from locate_config, so a change of the order there must be repeated here.
  return "Without --config: the file $KORVEL_CONFIG names, else ./korvel.toml, else "
         "$XDG_CONFIG_HOME/korvel/korvel.toml (~/.config/korvel/korvel.toml without "
         "XDG_CONFIG_HOME)";
}

std::string config_found_now_text() {
  try {
    if (const auto found = locate_config("")) {
      return fmt::format("now {} (from {})", found->path, found->source);
    }
    return "now none";
  } catch (const CliConfigError& e) {
    return fmt::format("now an error: {}", e.what());
  }
}

}  // namespace korvel_cli
