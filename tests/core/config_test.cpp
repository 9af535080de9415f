/*
 * Checks how TOML text and files become a validated Config, and how such a Config becomes the
 * values the whole process reads. File-based tests write text to a temporary file through the
 * fixture, load it, and compare either the resulting fields or the message of the
 * std::runtime_error. Tests of in-memory text pass a stand-alone name, such as app.toml, which the
 * messages then carry as their prefix. The installed settings and environment variables are shared
 * by the process, so tests that change them put them back or unset them before the next test runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel_trader_config.hpp"

namespace cfg = korvel_trader_config;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Writes TOML text to a file of its own and removes it afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  // Runs after each test, also when an assertion has ended it early. The error_code overload
  // reports trouble through ec instead of throwing, which suits tests that wrote no file and leave
  // path_ empty. Variables are unset here, not returned to an earlier value, so set_env needs
  // names that nothing else in the process relies on.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    for (const auto& name : env_) unsetenv(name.c_str());
  }

  // Builds the name from the process id and the running test's name, so test processes running
  // side by side do not overwrite each other's files. Repeated calls within one test give the same
  // path and replace the former content, which is why a single remove in TearDown is enough.
  std::string write(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() /
             ("korvel_config_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml"))
                .string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it.
    std::ofstream(path_) << text;
    return path_;
  }

  // The last argument, 1, makes setenv replace an existing value. The name is recorded so that
  // TearDown can unset it.
  void set_env(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }

  // The error message of loading `text` after the file name, or "" when it loads.
  std::string error_of(const std::string& text) {
    // Only std::runtime_error is turned into a result; an exception of another type leaves the
    // helper and fails the test.
    const auto path = write(text);
    try {
      cfg::load_config_file(path);
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the path.
      EXPECT_EQ(msg.rfind(path + ": ", 0), 0U) << msg;  // starts with the file name
      // The 2 covers the colon and space after the path. Taking the smaller length keeps substr
      // from throwing std::out_of_range when the message is shorter than the prefix; the result is
      // then empty.
      return msg.substr(std::min(msg.size(), path.size() + 2));
    }
    // An empty result fails a HasSubstr check on a non-empty text but passes a Not(HasSubstr) one,
    // so a test for absent text also needs a check for text that must be present.
    return "";
  }

  std::string path_;
  std::vector<std::string> env_;
};

TEST_F(ConfigFile, ReadsAGoodFileKeepingDataPathOrder) {
  set_env("KORVEL_TEST_PWD", "s3cret");
  const auto path = write(R"(
TIME_STEP = 300000

[DATA_PATH]
kline = "data/k_line"
zeta = "data/z"
capdist = "data/capital_distribution"
alpha = "data/a"

[GATEWAYS.Futu]
host = "127.0.0.1"
port = 11111
pwd_unlock = "123456"

[GATEWAYS.Futucrypto]
host = "10.0.0.2"
port = 11112
pwd_unlock_env = "KORVEL_TEST_PWD"
)");
  const cfg::Config c = cfg::load_config_file(path);
  EXPECT_EQ(c.time_step, 300000);
  // The keys are deliberately out of alphabetical order: kline, zeta, capdist, alpha. A container
  // that sorted its keys would put alpha first and fail the comparison.
  const cfg::DataPath expected{{"kline", "data/k_line"},
                               {"zeta", "data/z"},
                               {"capdist", "data/capital_distribution"},
                               {"alpha", "data/a"}};
  EXPECT_EQ(c.data_path, expected);
  ASSERT_EQ(c.gateways.size(), 2U);
  const auto& futu = c.gateways.at("Futu");
  EXPECT_EQ(futu.at("host").as_text("host"), "127.0.0.1");
  EXPECT_EQ(futu.at("port").as_int("port"), 11111);
  EXPECT_EQ(futu.at("pwd_unlock").as_text("pwd_unlock"), "123456");
  const auto& crypto = c.gateways.at("Futucrypto");
  // The loader looks up the variable named by pwd_unlock_env and stores its value under
  // pwd_unlock. Readers therefore find the password under one key, whichever way it was given, and
  // the _env key is gone from the entry.
  EXPECT_EQ(crypto.at("pwd_unlock").as_text("pwd_unlock"), "s3cret");
  EXPECT_FALSE(crypto.contains("pwd_unlock_env"));

  // Installing it makes it the process's configuration.
  const auto saved_g = cfg::GATEWAYS();
  const auto saved_t = cfg::TIME_STEP();
  const auto saved_d = cfg::DATA_PATH();
  // Replaces the values for the whole process, hence the copies taken just before and the setters
  // at the end of the test.
  cfg::apply(c);
  EXPECT_EQ(cfg::TIME_STEP(), 300000);
  EXPECT_EQ(cfg::DATA_PATH(), expected);
  ASSERT_TRUE(cfg::gateway_entry("Futu").has_value());
  EXPECT_EQ(cfg::gateway_entry("Futu")->at("port").as_int("port"), 11111);
  // A gateway that the installed configuration does not list gives an empty optional, not an
  // error.
  EXPECT_FALSE(cfg::gateway_entry("Futufutures").has_value());
  cfg::set_GATEWAYS(saved_g);
  cfg::set_TIME_STEP(saved_t);
  cfg::set_DATA_PATH(saved_d);
}

// An absent section and an empty one differ: without DATA_PATH the built-in paths apply, while a
// bare [DATA_PATH] header yields no paths at all.
TEST_F(ConfigFile, MissingSectionsGiveTheBuiltInValues) {
  const cfg::Config c = cfg::load_config_file(write("# nothing here\n"));
  EXPECT_EQ(c.time_step, 60000);
  EXPECT_EQ(c.data_path, cfg::default_data_path());
  EXPECT_TRUE(c.gateways.empty());
  // An empty DATA_PATH table is kept empty.
  EXPECT_TRUE(cfg::load_config_file(write("[DATA_PATH]\n")).data_path.empty());
}

TEST_F(ConfigFile, BuiltInDefaults) {
  const cfg::DataPath d = cfg::default_data_path();
  // ASSERT ends the test on a wrong size, so the indexing below stays within range.
  ASSERT_EQ(d.size(), 2U);
  EXPECT_EQ(d[0].first, "kline");
  EXPECT_EQ(d[1].first, "capdist");
}

TEST_F(ConfigFile, ErrorsNameTheFileAndWhatIsWrong) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"TIME_STEP = = 3\n", "line 1: "},
      {"\n\n[DATA_PATH\nkline = 'x'\n", "line 3: "},
      {"TIME_STEP = \"60000\"\n", "TIME_STEP must be an integer"},
      {"TIME_STEP = 0\n", "TIME_STEP must be positive"},
      {"TIME_STEP = 1.5\n", "TIME_STEP must be an integer"},
      {"DATA_PATH = 3\n", "DATA_PATH must be a table"},
      {"[DATA_PATH]\nkline = 3\n", "DATA_PATH.kline must be a text"},
      {"GATEWAYS = 'x'\n", "GATEWAYS must be a table"},
      {"[GATEWAYS]\nFutu = 1\n", "GATEWAYS.Futu must be a table"},
      {"[GATEWAYS.Futu]\nport = 11111\n", "GATEWAYS.Futu.host is missing"},
      {"[GATEWAYS.Futu]\nhost = 'h'\n", "GATEWAYS.Futu.port is missing"},
      {"[GATEWAYS.Futu]\nhost = 1\nport = 11111\n", "GATEWAYS.Futu.host must be a text"},
      {"[GATEWAYS.Futu]\nhost = 'h'\nport = '11111'\n", "GATEWAYS.Futu.port must be an integer"},
      {"[GATEWAYS.Futu]\nhost = 'h'\nport = 0\n", "GATEWAYS.Futu.port must be from 1 to 65535"},
      {"[GATEWAYS.Futu]\nhost = 'h'\nport = 65536\n", "from 1 to 65535"},
      {"[GATEWAYS.Futu]\nhost = 'h'\nport = 1\nextra = [1, 2]\n",
       "GATEWAYS.Futu.extra must be a text, a number or a boolean"},
      {"[GATEWAYS.Futu]\nhost = 'h'\nport = 1\npwd_unlock_env = 5\n",
       "pwd_unlock_env must be a text naming an environment variable"},
      {"TIMESTEP = 1\n", "unknown setting 'TIMESTEP'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(error_of(c.text), HasSubstr(c.expected));
  }
}

TEST(ConfigText, SkipsTheCallersOwnKeysOnly) {
  const std::string text =
      "TIME_STEP = 900000\n[STRATEGY.momentum]\nwindow = 20\n[DATA_PATH]\nkline = 'k'\n";
  // The third argument lists top-level keys the caller handles itself; the loader passes over them
  // and still reads its own.
  const cfg::Config c = cfg::load_config_text(text, "app.toml", {"STRATEGY"});
  EXPECT_EQ(c.time_step, 900000);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(c.data_path, (cfg::DataPath{{"kline", "k"}}));
  try {
    cfg::load_config_text(text, "app.toml");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "app.toml: line 2: unknown setting 'STRATEGY' (known: TIME_STEP, DATA_PATH, "
                 "GATEWAYS, SECURITIES)");
  }
}

// The SECURITIES tables of the application are accepted in their shape, one table per code.
TEST(ConfigText, SecuritiesTablesAreTheApplicationsAndCheckedForTheirShape) {
  // The quotes in the header keep HK.01024 a single key; a bare dot would make TOML nest a table
  // 01024 inside HK.
  const cfg::Config c = cfg::load_config_text(
      "[SECURITIES.\"HK.01024\"]\nlot_size = 100\n[SECURITIES.\"HK.HSImain\"]\nexpiry_date = "
      "\"20260129\"\n",
      "app.toml");
  EXPECT_EQ(c.time_step, 60000);
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"SECURITIES = 3\n", "app.toml: line 1: SECURITIES must be a table, not an integer"},
           {"[SECURITIES]\n\"HK.00700\" = 100\n",
            "app.toml: line 2: SECURITIES.\"HK.00700\" must be a table, not an integer"}}) {
    try {
      cfg::load_config_text(text, "app.toml");
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected) << text;
    }
  }
}

// The sample config of the README loads as it is written there.
TEST(ConfigText, TheReadmesSampleConfigLoads) {
  // Climbs from tests/core to the project's root, starting from the source path the compiler
  // recorded.
  const auto readme = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "README.md";
  std::ifstream in(readme);
  ASSERT_TRUE(in) << readme;
  std::string line, toml;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    // Fence lines must match exactly, without trailing spaces. Only the first toml block is
    // collected, since its closing fence ends the loop.
    if (!inside && line == "```toml") {
      inside = found = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      toml += line + "\n";
    }
  }
  ASSERT_TRUE(found) << "no ```toml block in " << readme;
  // The sample's gateways take their password from this variable, so it has to be set before
  // loading.
  setenv("FUTU_PWD", "from-the-environment", 1);
  cfg::Config c;
  try {
    c = cfg::load_config_text(toml, "README.md");
  } catch (const std::exception& e) {
    // FAIL returns from the test, so the variable has to be unset before it as well as on the
    // normal path.
    unsetenv("FUTU_PWD");
    FAIL() << e.what() << "\n" << toml;
  }
  unsetenv("FUTU_PWD");
  for (const char* name : {"Futu", "Futufutures", "Futucrypto"}) {
    ASSERT_TRUE(c.gateways.contains(name)) << name;
    EXPECT_EQ(c.gateways.at(name).at("pwd_unlock").as_text("pwd_unlock"), "from-the-environment");
  }
}

TEST_F(ConfigFile, UnreadableFile) {
  const std::string path = "/nonexistent/dir/korvel.toml";
  try {
    cfg::load_config_file(path);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(path + ": cannot open"));
  }
}

TEST_F(ConfigFile, PasswordsNeverReachAMessage) {
  // Makes the case hold even if the surrounding environment defines this name.
  unsetenv("KORVEL_TEST_UNSET_PWD");
  const std::string missing =
      error_of("[GATEWAYS.Futu]\nhost = 'h'\nport = 1\npwd_unlock_env = 'KORVEL_TEST_UNSET_PWD'\n");
  EXPECT_THAT(missing, HasSubstr("'KORVEL_TEST_UNSET_PWD'"));
  EXPECT_THAT(missing, HasSubstr("not set"));

  set_env("KORVEL_TEST_PWD2", "topsecret");
  const std::string both = error_of(
      "[GATEWAYS.Futu]\nhost = 'h'\nport = 1\npwd_unlock = 'abc987'\n"
      "pwd_unlock_env = 'KORVEL_TEST_PWD2'\n");
  // This check also proves that loading failed; the two absence checks below would pass on an
  // empty message.
  EXPECT_THAT(both, HasSubstr("given both"));
  EXPECT_THAT(both, Not(HasSubstr("topsecret")));
  EXPECT_THAT(both, Not(HasSubstr("abc987")));

  // A syntax error on the password's line: the parser would quote a character of it.
  const std::string syntax = error_of("[GATEWAYS.Futu]\nhost = 'h'\nport = 1\npwd_unlock = 9zq\n");
  // Searching for single characters works only because error_of removes the file name, whose
  // process id could contain a 9.
  EXPECT_THAT(syntax, HasSubstr("line 4"));
  EXPECT_THAT(syntax, Not(HasSubstr("z")));
  EXPECT_THAT(syntax, Not(HasSubstr("9")));

  // An unquoted number is valid TOML of the wrong type, so the message may name the key but not
  // the value.
  const std::string kind = error_of("[GATEWAYS.Futu]\nhost = 'h'\nport = 1\npwd_unlock = 775533\n");
  EXPECT_THAT(kind, HasSubstr("pwd_unlock must be a text"));
  EXPECT_THAT(kind, Not(HasSubstr("775533")));
}

TEST(ConfigValues, ReadAndReplacedFromSeveralThreads) {
  const auto saved_t = cfg::TIME_STEP();
  const auto saved_d = cfg::DATA_PATH();
  // Each write keeps what the reader checks: the time step runs from 60000 to 61999 and the path
  // list holds one entry.
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) {
      cfg::set_TIME_STEP(60000 + i);
      cfg::set_DATA_PATH({{"kline", std::to_string(i)}});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // EXPECT lets the loop go on after a failure. An ASSERT would return while the writer is still
    // joinable, and destroying such a thread terminates the program.
    EXPECT_GE(cfg::TIME_STEP(), 60000);
    const auto d = cfg::DATA_PATH();
    EXPECT_FALSE(d.empty());
  }
  // Joining first keeps the writer from overwriting the values restored below.
  writer.join();
  cfg::set_TIME_STEP(saved_t);
  cfg::set_DATA_PATH(saved_d);
}

}  // namespace
