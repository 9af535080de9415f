// Which config file a command reads when --config is not given: the first of
//   1. the file --config names;
//   2. the file the environment variable KORVEL_CONFIG names;
//   3. ./korvel.toml;
//   4. $XDG_CONFIG_HOME/korvel/korvel.toml ($HOME/.config/korvel/korvel.toml when
//      XDG_CONFIG_HOME is unset or empty, or not an absolute path, as the XDG rule says);
// else none. A file named by --config or KORVEL_CONFIG must exist (CliConfigError otherwise); a
// default location that holds no file is skipped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_cli {

struct ConfigLocation {
  std::string path;
  std::string source;  // "--config", "KORVEL_CONFIG", "the working directory", "XDG_CONFIG_HOME",
                       // "HOME"
};

// The environment's value of a variable (absent when unset) and whether a path holds anything.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
using PathExists = std::function<bool(const std::string&)>;

// The config file to read, absent when there is none. `given` is --config's value ("" when not
// given); a named file that does not exist: CliConfigError naming it and where it was named (for
// --config, the loader reports it, so it is returned as it is).
std::optional<ConfigLocation> locate_config(const std::string& given, const EnvLookup& env,
                                            const PathExists& exists);
// The same with the process's environment and file system.
std::optional<ConfigLocation> locate_config(const std::string& given);

// The search order, the same on every machine (the man page and completions are made from it).
std::string config_search_order_text();
// Which file the search finds now in this process's environment: "now PATH (from SOURCE)",
// "now none" or "now an error: ...".
std::string config_found_now_text();

}  // namespace korvel_cli
