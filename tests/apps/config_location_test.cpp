// Which config file a command reads: --config, KORVEL_CONFIG, ./korvel.toml, then the XDG
// location, in that order; a named file must exist, a default location may be empty.
#include "support/config_location.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/errors.hpp"

namespace korvel_cli {
namespace {

// Stands in for the process environment and the file system: locate hands locate_config two
// lambdas that read only env and files, so a test's outcome does not depend on the machine it runs
// on. Entries in files are compared as plain strings, so the working directory's file has to be
// listed as "korvel.toml", although the path reported for it is "./korvel.toml".
struct World {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  std::optional<ConfigLocation> locate(const std::string& given = "") const {
    return locate_config(
        given,
        [this](const char* name) -> std::optional<std::string> {
          const auto it = env.find(name);
          // An absent variable gives nullopt, a variable set to "" gives an engaged empty string;
          // the row with an empty KORVEL_CONFIG needs the two kept apart.
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [this](const std::string& p) { return files.contains(p); });
  }
};

TEST(ConfigLocation, TheFirstOfTheSearchOrderThatExistsWins) {
  const std::string xdg_file = "/x/korvel/korvel.toml";
  const std::string home_file = "/h/.config/korvel/korvel.toml";
  struct Case {
    const char* what;
    std::string given;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    // When this is absent, source is not compared.
    std::optional<std::string> path;  // absent: no config
    std::string source;
  };
  const std::map<std::string, std::string> both{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}};
  // The map is taken by value, so both stays unchanged for the rows after it.
  auto with = [&](std::map<std::string, std::string> e, const char* k, const char* v) {
    e[k] = v;
    return e;
  };
  // The first row leaves /given.toml out of files: a path from --config must come back without an
  // existence check.
  const std::vector<Case> cases{
      {"--config wins over everything",
       "/given.toml",
       with(both, "KORVEL_CONFIG", "/env.toml"),
       {"/env.toml", "korvel.toml", xdg_file},
       "/given.toml",
       "--config"},
      {"KORVEL_CONFIG over the defaults",
       "",
       with(both, "KORVEL_CONFIG", "/env.toml"),
       {"/env.toml", "korvel.toml", xdg_file},
       "/env.toml",
       "KORVEL_CONFIG"},
      {"an empty KORVEL_CONFIG is unset",
       "",
       with(both, "KORVEL_CONFIG", ""),
       {"korvel.toml"},
       "./korvel.toml",
       "the working directory"},
      {"./korvel.toml over XDG",
       "",
       both,
       {"korvel.toml", xdg_file},
       "./korvel.toml",
       "the working directory"},
      {"XDG_CONFIG_HOME", "", both, {xdg_file, home_file}, xdg_file, "XDG_CONFIG_HOME"},
      {"XDG_CONFIG_HOME set: HOME is not looked at", "", both, {home_file}, std::nullopt, ""},
      {"XDG_CONFIG_HOME unset: $HOME/.config",
       "",
       {{"HOME", "/h"}},
       {home_file},
       home_file,
       "HOME"},
      {"a relative XDG_CONFIG_HOME is ignored",
       "",
       {{"XDG_CONFIG_HOME", "x"}, {"HOME", "/h"}},
       {"x/korvel/korvel.toml", home_file},
       home_file,
       "HOME"},
      {"nothing anywhere", "", both, {}, std::nullopt, ""},
      {"no HOME either", "", {}, {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const World w{c.env, c.files};
    const auto got = w.locate(c.given);
    // Fatal, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.path.has_value()) << (got ? got->path : "");
    if (!got) continue;
    EXPECT_EQ(got->path, *c.path);
    EXPECT_EQ(got->source, c.source);
  }
}

TEST(ConfigLocation, AFileKorvelConfigNamesMustExist) {
  // Both default files exist here, so a search that went on past the missing /gone.toml would
  // return a location instead of throwing.
  const World w{{{"KORVEL_CONFIG", "/gone.toml"}, {"HOME", "/h"}},
                {"korvel.toml", "/h/.config/korvel/korvel.toml"}};
  try {
    w.locate();
    FAIL() << "a missing KORVEL_CONFIG file was skipped";
  } catch (const CliConfigError& e) {
    // The message has to name the path and also the variable it came from, so a user knows which
    // setting to change.
    EXPECT_NE(std::string(e.what()).find("/gone.toml"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("KORVEL_CONFIG"), std::string::npos) << e.what();
  }
  // --config is returned as given: its loader reports a missing file.
  EXPECT_EQ(w.locate("/also-gone.toml")->path, "/also-gone.toml");
}

}  // namespace
}  // namespace korvel_cli
