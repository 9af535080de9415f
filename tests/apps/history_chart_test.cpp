// `korvel-futu history ... --chart FILE --interval I` as a user runs it, against the embedded
// daemon: the chart's candles are of the interval asked for, in the market's zone, and an
// interval that cannot be made from the bars is a usage error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "apps/xml_check.hpp"
#include "support/svg_chart.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_cli;

// Runs the built command-line program through a shell and judges it by what a user would get: exit
// code, printed text and the SVG file on disk. Each case hands its arguments to the process
// runner, then either reads the chart back and matches candle times against the interval, or
// checks that no chart was written. The fixture supplies the directory for the charts and removes
// it after each test.
struct Ran {
  int rc = -1;
  std::string output;  // standard output and error together
};

Ran run(const std::string& args) {
  Ran r;
  FILE* p = ::popen((std::string(KORVEL_FUTU_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  // The status from pclose is an encoded wait status, not the exit code. Anything but a normal
  // exit gives -1, as does a failed popen, so neither can pass for 0 or 2.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class HistoryChart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / fmt::format("korvel-chart-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HistoryChart, CandlesOfTheIntervalAskedForInTheMarketsZone) {
  const struct {
    std::string args;
    std::string heading;
    std::int64_t seconds;
  } cases[] = {
      {"HK.00700 --freq 1Min --periods 900 --interval 15Min",
       "HK.00700 \u00b7 15Min candles \u00b7 Asia/Hong_Kong", 900},
      {"HK.00700 --freq 1Min --periods 900", "HK.00700 \u00b7 5Min candles \u00b7 Asia/Hong_Kong",
       300},  // auto: 180 candles
      {"US.AAPL --freq 1Min --periods 900 --interval 1H",
       "US.AAPL \u00b7 1H candles \u00b7 America/New_York", 3600},
      {"HK.00700 --freq 1Day --periods 40", "HK.00700 \u00b7 1D candles \u00b7 Asia/Hong_Kong",
       86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const fs::path svg = dir_ / "chart.svg";
    const Ran r = run("--embedded history " + c.args + " --chart " + svg.string());
    // Every case writes to the same path, so a failed run must stop the test here, before the
    // chart of an earlier case is read.
    ASSERT_EQ(r.rc, 0) << r.output;
    const std::string doc = read_file(svg);
    EXPECT_EQ(xml_check::check(doc), "");
    EXPECT_NE(doc.find("<title>" + c.heading + "</title>"), std::string::npos) << r.output;
    const std::regex re("<rect class=\"candle\" data-time=\"([^\"]+)\"");
    std::size_t candles = 0;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator();
         ++it, ++candles) {
      const auto t = parse_bar_time((*it)[1].str());
      ASSERT_TRUE(t.has_value()) << (*it)[1];
      // A candle has to start on a whole multiple of its interval: with 900 seconds, 1800 leaves 0
      // and passes, while 1860 leaves 60 and fails.
      EXPECT_EQ(*t % c.seconds, 0) << (*it)[1] << " is no boundary";
    }
    // Without this count, a chart in which the pattern matches nothing would skip the loop and
    // pass.
    EXPECT_GE(candles, 3u);
  }
}

TEST_F(HistoryChart, AnIntervalTheBarsCannotMakeIsAUsageError) {
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {"--freq 1Day --periods 10 --interval 15Min", "shorter than the 1Day bars"},
      {"--freq 1Min --periods 10 --interval 2H", "--interval"},
  };
  for (const auto& c : cases) {
    const fs::path svg = dir_ / "never.svg";
    const Ran r = run("--embedded history HK.00700 " + c.args + " --chart " + svg.string());
    EXPECT_EQ(r.rc, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // A rejected interval must leave no file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(svg));
  }
}

}  // namespace
