// The CSV and SVG writers: what a spreadsheet or a browser will read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/xml_check.hpp"
#include "support/csv_writer.hpp"
#include "support/file_output.hpp"
#include "support/market_zone.hpp"
#include "support/svg_chart.hpp"

namespace korvel_cli {
namespace {

std::vector<Candle> sample_bars(std::size_t n, double start = 350.0) {
  std::vector<Candle> bars;
  double p = start;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = p;
    p += (i % 3 == 0) ? -0.4 : 0.6;
    const std::size_t m = 9 * 60 + 30 + i;
    bars.push_back(
        {fmt::format("2026-12-{:02d} {:02d}:{:02d}:00", 1 + (m / 1440) % 28, (m / 60) % 24, m % 60),
         o, std::max(o, p) + 0.2, std::min(o, p) - 0.2, p, 1000.0 + static_cast<double>(i)});
  }
  return bars;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(BarsCsv, HeaderThenOneRowPerBarWithNumbersThatReadBackExactly) {
  std::vector<Candle> bars = sample_bars(3);
  bars[1].open = 0.1 + 0.2;  // 0.30000000000000004 must survive the trip
  bars[2].volume = 12345678901.0;
  std::ostringstream out;
  // The market's zone on every time: ISO-8601 with the offset, and the zone's name.
  write_bars_csv(out, bars, market_zone_of("HK.00700"));
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "time_key,open,high,low,close,volume,time_zone");
  EXPECT_TRUE(lines[1].starts_with("2026-12-01T09:30:00+08:00,")) << lines[1];
  for (std::size_t i = 0; i < bars.size(); ++i) {
    std::istringstream row(lines[i + 1]);
    std::vector<std::string> f;
    for (std::string x; std::getline(row, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 7u) << lines[i + 1];
    EXPECT_EQ(f[0], bars[i].time.substr(0, 10) + "T" + bars[i].time.substr(11) + "+08:00");
    EXPECT_EQ(f[6], "Asia/Hong_Kong");
    EXPECT_EQ(std::stod(f[1]), bars[i].open);
    EXPECT_EQ(std::stod(f[2]), bars[i].high);
    EXPECT_EQ(std::stod(f[3]), bars[i].low);
    EXPECT_EQ(std::stod(f[4]), bars[i].close);
    EXPECT_EQ(std::stod(f[5]), bars[i].volume);
  }
  EXPECT_EQ(lines[3].substr(lines[3].find(",12345678901,")), ",12345678901,Asia/Hong_Kong");
}

TEST(BarsCsv, TimeHoldingSeparatorsIsQuoted) {
  std::vector<Candle> bars{{"a,\"b\"", 1, 2, 0.5, 1.5, 10}};
  std::ostringstream out;
  write_bars_csv(out, bars, utc_zone());
  EXPECT_EQ(lines_of(out.str()).at(1), "\"a,\"\"b\"\"\",1,2,0.5,1.5,10,UTC");
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("korvel-cli-test-{}-{}", ::testing::UnitTest::GetInstance()->random_seed(),
                       reinterpret_cast<std::uintptr_t>(this));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

// Names in the directory other than `keep` (a temporary file left behind would show here).
std::vector<std::string> others_in(const std::filesystem::path& dir,
                                   const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST_F(OutputFiles, NewAndExistingRegularFilesAreWrittenWhole) {
  std::filesystem::create_directories(dir_);
  const auto bars = sample_bars(50);
  const auto csv = dir_ / "bars.csv";
  const auto svg = dir_ / "chart.svg";
  { std::ofstream(svg) << "an older chart"; }
  std::filesystem::permissions(svg, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read);
  write_bars_csv_file(csv, bars, utc_zone());
  write_candlestick_svg_file(svg, bars, {.title = "HK.00700"});
  std::ostringstream expected;
  write_bars_csv(expected, bars, utc_zone());
  EXPECT_EQ(read(csv), expected.str());
  EXPECT_EQ(read(svg), render_candlestick_svg(bars, {.title = "HK.00700"}));
  // The replaced file keeps its permissions; no temporary file is left beside the outputs.
  EXPECT_EQ(std::filesystem::status(svg).permissions(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write |
                                                            std::filesystem::perms::group_read);
  EXPECT_EQ(others_in(dir_, {"bars.csv", "chart.svg"}), std::vector<std::string>{});
}

// Everything at the path that is not a regular file is refused and left as it was; a missing
// directory is not created.
TEST_F(OutputFiles, AnythingButARegularFileIsRefusedAndLeftAsItIs) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "subdir");
  { std::ofstream(dir_ / "target.csv") << "keep me"; }
  fs::create_symlink(dir_ / "target.csv", dir_ / "link.csv");
  fs::create_symlink(dir_ / "nowhere.csv", dir_ / "dangling.csv");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  struct Case {
    fs::path path;
    std::string reason;
  };
  std::vector<Case> cases{
      {dir_ / "subdir", "a directory"},
      {dir_ / "subdir" / "", "directory"},
      {dir_ / "link.csv", "a symbolic link"},
      {dir_ / "dangling.csv", "a symbolic link"},
      {dir_ / "fifo", "a FIFO"},
      {dir_ / "sock", "a socket"},
      {dir_ / "missing" / "deeper" / "bars.csv", "does not exist"},
      {dir_ / "target.csv" / "bars.csv", "not a directory"},
  };
  // A device node in the scratch directory where the system lets this process make one.
  if (::mknod((dir_ / "null-device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    cases.push_back({dir_ / "null-device", "a character device"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_NE(output_path_problem(c.path), "");
    try {
      write_bars_csv_file(c.path, sample_bars(3), utc_zone());
      ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot write " + c.path.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  ::close(sock);
  EXPECT_EQ(read(dir_ / "target.csv"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.csv"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(fs::is_socket(dir_ / "sock"));
  EXPECT_TRUE(fs::is_directory(dir_ / "subdir"));
  EXPECT_TRUE(fs::is_empty(dir_ / "subdir"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Nothing new appeared (no temporary file either).
  EXPECT_EQ(others_in(dir_, {"subdir", "target.csv", "link.csv", "dangling.csv", "fifo", "sock",
                             "null-device"}),
            std::vector<std::string>{});
}

TEST_F(OutputFiles, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  std::filesystem::create_directories(dir_);
  const auto path = dir_ / "bars.csv";
  { std::ofstream(path) << "old content"; }
  try {
    write_file_atomically(path, [](std::ostream& out) {
      out << "half";
      out.setstate(std::ios::badbit);
    });
    ADD_FAILURE() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + path.string()), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read(path), "old content");
  EXPECT_EQ(others_in(dir_, {"bars.csv"}), std::vector<std::string>{});
}

TEST(CandlestickSvg, IsWellFormedWithTitleAxesAndPriceLabelsCoveringTheData) {
  const auto bars = sample_bars(120);
  const std::string svg = render_candlestick_svg(bars, {.title = "HK.00700 <1Min> & co"});
  EXPECT_EQ(xml_check::check(svg), "");
  EXPECT_NE(svg.find("HK.00700 &lt;1Min&gt; &amp; co"), std::string::npos);
  EXPECT_NE(svg.find(">Price</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Time</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Volume</text>"), std::string::npos);
  // Time labels: the first bar's date and time appear on the axis.
  EXPECT_NE(svg.find(">2026-12-01<tspan"), std::string::npos);
  EXPECT_NE(svg.find(">09:30</tspan>"), std::string::npos);

  // Price labels: numbers, increasing, and together spanning every low and high.
  const auto labels_start = svg.find("<g class=\"price-labels\"");
  ASSERT_NE(labels_start, std::string::npos);
  const std::string labels =
      svg.substr(labels_start, svg.find("</g>", labels_start) - labels_start);
  std::regex num(">(-?[0-9]+(\\.[0-9]+)?)</text>");
  std::vector<double> ticks;
  for (auto it = std::sregex_iterator(labels.begin(), labels.end(), num);
       it != std::sregex_iterator(); ++it) {
    ticks.push_back(std::stod((*it)[1]));
  }
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()));
  double lo = 1e300, hi = -1e300;
  for (const auto& b : bars) {
    lo = std::min(lo, b.low);
    hi = std::max(hi, b.high);
  }
  EXPECT_LE(ticks.front(), lo);
  EXPECT_GE(ticks.back(), hi);
}

TEST(CandlestickSvg, LongSeriesAreGroupedToAtMostMaxCandles) {
  const auto bars = sample_bars(20000);
  const std::string svg = render_candlestick_svg(bars, {.title = "t", .max_candles = 300});
  EXPECT_EQ(xml_check::check(svg), "");
  const auto cstart = svg.find("<g class=\"candles\">");
  const auto cend = svg.find("</g>", cstart);
  std::size_t candles = 0;
  for (auto p = svg.find("<rect", cstart); p < cend; p = svg.find("<rect", p + 1)) ++candles;
  EXPECT_LE(candles, 300u);
  EXPECT_GE(candles, 250u);
  EXPECT_NE(svg.find("(each candle: 67 bars)"), std::string::npos);
  EXPECT_NE(svg.find("20000 bars"), std::string::npos);
  EXPECT_LT(svg.size(), 400u * 1024u);
}

TEST(CandlestickSvg, DayBarsAreLabelledByDateAlone) {
  std::vector<Candle> bars;
  for (int d = 1; d <= 20; ++d) {
    bars.push_back({fmt::format("2026-11-{:02d} 00:00:00", d), 10, 11, 9, 10.5, 100});
  }
  const std::string svg = render_candlestick_svg(bars, {.title = "days"});
  EXPECT_EQ(xml_check::check(svg), "");
  EXPECT_NE(svg.find(">2026-11-01</text>"), std::string::npos);
  EXPECT_EQ(svg.find("<tspan"), std::string::npos);
}

TEST(CandlestickSvg, NoBarsGivesAWellFormedNoDataDocument) {
  const std::string svg = render_candlestick_svg({}, {.title = "empty"});
  EXPECT_EQ(xml_check::check(svg), "");
  EXPECT_NE(svg.find("No data"), std::string::npos);
}

TEST(CandlestickSvg, FlatSeriesStillHasAPriceScale) {
  std::vector<Candle> bars(5, Candle{"2026-12-01 09:30:00", 10, 10, 10, 10, 0});
  const std::string svg = render_candlestick_svg(bars, {.title = "flat"});
  EXPECT_EQ(xml_check::check(svg), "");
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

TEST(GroupCandles, KeepsFirstOpenExtremesLastCloseAndSummedVolume) {
  const std::vector<Candle> bars{{"t1", 10, 12, 9, 11, 100},
                                 {"t2", 11, 15, 10, 14, 50},
                                 {"t3", 14, 14, 7, 8, 25},
                                 {"t4", 8, 9, 8, 9, 5},
                                 {"t5", 9, 10, 8.5, 9.5, 1}};
  const auto g = group_candles(bars, 2);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].time, "t1");
  EXPECT_EQ(g[0].open, 10);
  EXPECT_EQ(g[0].high, 15);
  EXPECT_EQ(g[0].low, 9);
  EXPECT_EQ(g[0].close, 14);
  EXPECT_EQ(g[0].volume, 150);
  EXPECT_EQ(g[1].open, 14);
  EXPECT_EQ(g[1].low, 7);
  EXPECT_EQ(g[1].close, 9);
  EXPECT_EQ(g[2].time, "t5");  // short last group
  EXPECT_EQ(g[2].volume, 1);
  EXPECT_EQ(group_candles(bars, 0).size(), 5u);  // 0 is read as 1
}

TEST(NiceTicks, RoundStepsInsideTheRange) {
  const struct {
    double lo, hi;
  } cases[] = {{349.2, 361.7}, {0.00031, 0.00047}, {61234.5, 64999.9}, {-3.5, 2.25}, {5, 5},
               {0, 0},         {1e6, 1e6 + 1}};
  for (const auto& c : cases) {
    const auto t = nice_ticks(c.lo, c.hi, 8);
    SCOPED_TRACE(fmt::format("[{}, {}]", c.lo, c.hi));
    ASSERT_GE(t.size(), 2u);
    ASSERT_LE(t.size(), 20u);
    const double step = t[1] - t[0];
    const double mant = step / std::pow(10.0, std::floor(std::log10(step)));
    EXPECT_TRUE(std::fabs(mant - 1) < 1e-6 || std::fabs(mant - 2) < 1e-6 ||
                std::fabs(mant - 5) < 1e-6 || std::fabs(mant - 10) < 1e-6)
        << mant;
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], step, step * 1e-6);
    if (c.lo != c.hi) {
      EXPECT_GE(t.front(), c.lo - step * 1e-6);
      EXPECT_LE(t.back(), c.hi + step * 1e-6);
    }
  }
  EXPECT_TRUE(nice_ticks(NAN, 1).empty());
}

}  // namespace
}  // namespace korvel_cli
