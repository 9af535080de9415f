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
#include "support/text_format.hpp"

namespace korvel_cli {
namespace {

// Makes n bars one minute apart from 2026-12-01 09:30, each opening at the close before it. The
// price drops 0.4 on every third bar and gains 0.6 on the other two, so it climbs 0.8 per three
// bars. Minute 1440 rolls over to the next day: bar 870 is stamped 2026-12-02 00:00. The day
// number wraps after 28 days, so times stay in order only while 570 + n is at most 40320.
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

// A newline at the very end adds no empty line, so a header and three rows count as four.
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
    // Splitting at every comma is enough here, since none of these fields needs quotes.
    std::istringstream row(lines[i + 1]);
    std::vector<std::string> f;
    for (std::string x; std::getline(row, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 7u) << lines[i + 1];
    // The bar's time has a space at index 10; substr(11) skips it and "T" takes its place.
    EXPECT_EQ(f[0], bars[i].time.substr(0, 10) + "T" + bars[i].time.substr(11) + "+08:00");
    EXPECT_EQ(f[6], "Asia/Hong_Kong");
    // Compared with EXPECT_EQ rather than a tolerance: the text must hold enough digits to give
    // back the same double.
    EXPECT_EQ(std::stod(f[1]), bars[i].open);
    EXPECT_EQ(std::stod(f[2]), bars[i].high);
    EXPECT_EQ(std::stod(f[3]), bars[i].low);
    EXPECT_EQ(std::stod(f[4]), bars[i].close);
    EXPECT_EQ(std::stod(f[5]), bars[i].volume);
  }
  // std::stod would also accept an exponent form, so the text itself is checked for plain digits.
  EXPECT_EQ(lines[3].substr(lines[3].find(",12345678901,")), ",12345678901,Asia/Hong_Kong");
}

// A time that cannot be parsed is written as it stands, without an offset. The comma forces quotes
// around the field and each inner quote is doubled; whole numbers come out without a decimal
// point.
TEST(BarsCsv, TimeHoldingSeparatorsIsQuoted) {
  std::vector<Candle> bars{{"a,\"b\"", 1, 2, 0.5, 1.5, 10}};
  std::ostringstream out;
  write_bars_csv(out, bars, utc_zone());
  EXPECT_EQ(lines_of(out.str()).at(1), "\"a,\"\"b\"\"\",1,2,0.5,1.5,10,UTC");
}

// Gives each test a scratch path in dir_ and removes it afterwards. SetUp only clears the path, it
// does not create the directory, so a test has to call create_directories before it puts anything
// there.
class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by the process and the test: ctest runs each test in a process of its own, at once
    // with others, and an address alone repeats across processes (the sanitizers' heaps are laid
    // out alike), which let one test's TearDown remove another's directory.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("korvel-cli-test-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a path that does not
    // exist is no error.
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
  // Looks at one level only; files inside subdirectories are not listed.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

// Covers both routes at once: bars.csv does not exist yet, while chart.svg replaces an older file.
TEST_F(OutputFiles, NewAndExistingRegularFilesAreWrittenWhole) {
  std::filesystem::create_directories(dir_);
  const auto bars = sample_bars(50);
  const auto csv = dir_ / "bars.csv";
  const auto svg = dir_ / "chart.svg";
  { std::ofstream(svg) << "an older chart"; }
  // Mode 0640 differs from the 0644 a new file gets under the common umask of 022, so a
  // replacement that took default permissions would show.
  std::filesystem::permissions(svg, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read);
  write_bars_csv_file(csv, bars, utc_zone());
  write_candlestick_svg_file(svg, bars, {.title = "HK.00700"});
  // The file writers must produce the same bytes as the stream writer and the renderer, which
  // other tests check in detail.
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
  // Opening a FIFO for writing normally blocks until a reader appears, so a writer that opened
  // first and checked the type later would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock").string();
  // sun_path is a fixed array; strictly less leaves room for the terminating zero that the memcpy
  // below copies too.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // It is bind that creates the socket's entry in the directory, and closing the descriptor does
  // not remove it, so the checks after the loop still find it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  struct Case {
    fs::path path;
    std::string reason;
  };
  // Joining with "" yields a path ending in a separator, which has no file name. In the last two
  // rows the fault lies in the parent: one is missing, the other is a regular file.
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
    // Making a device node usually needs privilege, so this row is added only where mknod
    // succeeded.
    cases.push_back({dir_ / "null-device", "a character device"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The check on its own must already report a problem, apart from the write that is tried next.
    EXPECT_NE(output_path_problem(c.path), "");
    try {
      write_bars_csv_file(c.path, sample_bars(3), utc_zone());
      // Not fatal, so the remaining paths are still tried and the state checks after the loop
      // still run.
      ADD_FAILURE() << "expected a refusal";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot write " + c.path.string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  ::close(sock);
  EXPECT_EQ(read(dir_ / "target.csv"), "keep me");
  // is_symlink examines the link itself, so a link replaced by a regular file would fail here even
  // if the target's content were intact.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.csv"));
  // Writing through the dangling link would have created this file.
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
    // The callback writes part of the output and then marks the stream bad, as a failed write
    // would; write_file_atomically has to notice the stream's state, since the callback itself
    // throws nothing.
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

// Minute bars of Hong Kong trading days (09:30-12:00 and 13:00-16:00, weekends skipped), each
// stamped with the end of its minute as the daemon stamps them, from the day `first` on.
std::vector<Candle> hk_session_bars(int days, const std::string& first = "2026-12-18") {
  std::vector<Candle> bars;
  // Counts days since 1970-01-01; a date without a time parses as its midnight.
  std::int64_t day = *parse_bar_time(first) / 86400;
  double p = 360;
  int i = 0;
  // made counts trading days while day walks the calendar, so three days from Friday 2026-12-18
  // are Friday, Monday and Tuesday.
  for (int made = 0; made < days; ++day) {
    if ((day + 3) % 7 >= 5) continue;  // Saturday, Sunday (1970-01-01 was a Thursday)
    ++made;
    // Stamps run from 09:31 to 16:00 inclusive: 150 before lunch and 180 after it, 330 bars a day.
    // The expected candle counts in the tests below rest on this number.
    for (int minute = 9 * 60 + 31; minute <= 16 * 60; ++minute) {
      // 12:00 is kept, as it ends the last morning minute; 13:00 is dropped, as the first
      // afternoon minute ends at 13:01.
      if (minute > 12 * 60 && minute <= 13 * 60) continue;  // the lunch break
      const double o = p;
      // Two rises of 0.1 and a fall of 0.2 bring the price back to about 360 every three bars, so
      // long series stay in a narrow range.
      p += (++i % 3 == 0) ? -0.2 : 0.1;
      bars.push_back({format_bar_time(day * 86400 + minute * 60), o, std::max(o, p) + 0.1,
                      std::min(o, p) - 0.1, p, 100.0 + i % 7});
    }
  }
  return bars;
}

// A candle as read back from the drawing: its data-time and the middle of its body, x plus half
// the width.
struct SvgCandle {
  std::string time;
  double centre = 0;
};
std::vector<SvgCandle> candles_of(const std::string& svg) {
  std::vector<SvgCandle> out;
  // The pattern fixes the order of the attributes: class, data-time, x, y, width. If the renderer
  // writes them in another order nothing matches, and the callers see too few candles.
  const std::regex re(
      "<rect class=\"candle\" data-time=\"([^\"]+)\" x=\"([0-9.]+)\" y=\"[^\"]*\" "
      "width=\"([0-9.]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back({(*it)[1], std::stod((*it)[2]) + std::stod((*it)[3]) / 2});
  }
  return out;
}

// The x and the time (or date) of the lines of one kind: time ticks or day separators.
std::vector<std::pair<double, std::string>> lines_with(const std::string& svg,
                                                       const std::string& attribute) {
  std::vector<std::pair<double, std::string>> out;
  // Excluding ">" keeps a match inside one element, and the closing "/>" means the attribute must
  // be the last one of its line element.
  const std::regex re("<line x1=\"([0-9.]+)\"[^>]*" + attribute + "=\"([^\"]+)\"/>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    out.emplace_back(std::stod((*it)[1]), (*it)[2]);
  }
  return out;
}

// The optional is dereferenced unchecked, so t must be a time that parse_bar_time accepts.
std::int64_t seconds_of_day(const std::string& t) {
  return *parse_bar_time(t) % 86400;
}

// Reads an attribute from the first tag that begins with element_start; gives "" when either the
// tag or the attribute is missing.
std::string attribute_of(const std::string& svg, const std::string& element_start,
                         const std::string& name) {
  const auto at = svg.find(element_start);
  if (at == std::string::npos) return "";
  // The =" after the name makes it match up to its end: "data-step" does not pick up
  // "data-step-minutes".
  const std::regex re(name + "=\"([^\"]*)\"");
  std::smatch m;
  // Cut at the first ">", so attributes of child elements are not seen. It is a named string
  // because the match results point into it.
  const std::string rest = svg.substr(at, svg.find('>', at) - at);
  return std::regex_search(rest, m, re) ? std::string(m[1]) : "";
}

TEST(CandlestickSvg, IsWellFormedWithTitleAxesAndPriceLabelsCoveringTheData) {
  const auto bars = hk_session_bars(2);
  // The title holds <, > and &, which must be escaped for the document to stay well formed.
  const std::string svg = render_candlestick_svg(bars, {.title = "HK.00700 <1Min> & co",
                                                        .interval = ChartInterval::Min15,
                                                        .zone = chart_zone_for_code("HK.00700")});
  EXPECT_EQ(xml_check::check(svg), "");
  EXPECT_NE(svg.find("HK.00700 &lt;1Min&gt; &amp; co \u00b7 15Min candles \u00b7 Asia/Hong_Kong"),
            std::string::npos);
  EXPECT_NE(svg.find(">Price</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Time</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Volume</text>"), std::string::npos);
  // The zone is named on the time axis; the days are labelled by date.
  EXPECT_NE(svg.find(">times in Asia/Hong_Kong (UTC+08:00)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">2026-12-18</text>"), std::string::npos);
  EXPECT_NE(svg.find(">2026-12-21</text>"), std::string::npos);

  // Price labels: numbers, increasing, and together spanning every low and high.
  const auto labels_start = svg.find("<g class=\"price-labels\"");
  ASSERT_NE(labels_start, std::string::npos);
  // Only the text of this group is searched; numbers elsewhere in the chart, such as the volume
  // labels, would spoil the order.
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
  // The outermost labels must lie at or beyond the extremes, so that each wick falls between two
  // labelled prices.
  EXPECT_LE(ticks.front(), lo);
  EXPECT_GE(ticks.back(), hi);
}

// Candles sit on their interval's boundaries, one slot each in trading-time order: the lunch
// break and the weekend take no room, a separator marks each new day, and the time ticks fall on
// round times at the start of the candle that begins there.
TEST(CandlestickSvg, CandlesSitOnIntervalBoundariesInTradingTimeOrder) {
  const auto bars = hk_session_bars(3);  // Friday, Monday, Tuesday
  // The 330 bars of a day make 66 candles of 5 minutes or 22 of 15. By the hour they make six
  // rather than 5.5, because the 09:00 candle holds only the 30 bars stamped 09:31 to 10:00.
  const struct {
    ChartInterval interval;
    std::int64_t seconds;
    std::size_t per_day;
  } cases[] = {{ChartInterval::Min5, 300, 66},
               {ChartInterval::Min15, 900, 22},
               {ChartInterval::Hour1, 3600, 6}};  // 09:00 (from 09:30), 10, 11, 13, 14, 15
  for (const auto& c : cases) {
    SCOPED_TRACE(chart_interval_name(c.interval));
    const std::string svg = render_candlestick_svg(
        bars, {.title = "HK.00700", .interval = c.interval, .zone = chart_zone_for_code("HK.")});
    ASSERT_EQ(xml_check::check(svg), "");
    const auto cs = candles_of(svg);
    ASSERT_EQ(cs.size(), 3 * c.per_day);
    // The distance between the first two candles is the measure for all the others, across lunch
    // and the weekend too.
    const double slot = cs[1].centre - cs[0].centre;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      EXPECT_EQ(seconds_of_day(cs[i].time) % c.seconds, 0) << cs[i].time;
      if (i > 0) {
        EXPECT_LT(cs[i - 1].time, cs[i].time);
        // The tolerance leaves room for rounding in coordinates that were read back from text.
        EXPECT_NEAR(cs[i].centre - cs[i - 1].centre, slot, 0.15) << cs[i].time;
      }
    }
    const auto separators = lines_with(svg, "data-date");
    // Three days have two separators: the first day gets none.
    ASSERT_EQ(separators.size(), 2u);
    EXPECT_EQ(separators[0].second, "2026-12-21");
    EXPECT_EQ(separators[1].second, "2026-12-22");
    for (const auto& [x, date] : separators) {
      const auto first = std::find_if(cs.begin(), cs.end(),
                                      [&](const SvgCandle& k) { return k.time.starts_with(date); });
      ASSERT_NE(first, cs.end());
      // A separator stands on the left edge of the day's first slot, half a slot before that
      // candle's centre, and so does not cross the candle.
      EXPECT_NEAR(x, first->centre - slot / 2, 0.15) << date;
    }
    const auto ticks = lines_with(svg, "data-time");
    const std::int64_t step =
        std::stoll(attribute_of(svg, "<g class=\"time-ticks\"", "data-step-minutes")) * 60;
    ASSERT_GE(ticks.size(), 3u);
    // A step that is no multiple of the interval would put ticks at times where no candle begins.
    EXPECT_EQ(step % c.seconds, 0);
    // The step must divide an hour or be whole hours: 30 minutes and 2 hours pass, 45 minutes does
    // not.
    EXPECT_EQ(3600 % step == 0 || step % 3600 == 0, true) << step;
    for (const auto& [x, time] : ticks) {
      EXPECT_EQ(seconds_of_day(time) % step, 0) << time;
      // Each tick needs a candle with exactly its time, so a round time inside the lunch break
      // gets no tick.
      const auto at =
          std::find_if(cs.begin(), cs.end(), [&](const SvgCandle& k) { return k.time == time; });
      ASSERT_NE(at, cs.end()) << time;
      EXPECT_NEAR(x, at->centre - slot / 2, 0.15) << time;
    }
  }
}

TEST(AggregateCandles, EachCandleIsTheAggregationOfItsBars) {
  struct Want {
    std::string time;
    double open, high, low, close, volume;
    std::size_t bars;
  };
  // A minute bar belongs to the interval that holds the minute before its stamp: 09:35 still goes
  // to the 09:30 candle, 09:36 to the 09:35 one. In the first row three bars give the open of the
  // first (10), the highest high (12), the lowest low (8), the close of the last (9) and the
  // volume 100 + 50 + 25 = 175.
  const struct {
    const char* name;
    ChartInterval interval;
    BarKind kind;
    std::vector<Candle> bars;
    std::vector<Want> want;
    // Counts bars left out. In the row that expects 3 these are the unparsable text, 30 February,
    // which has the right shape but is no date, and the NAN open; only the 09:32 bar makes a
    // candle.
    std::size_t unreadable;
  } cases[] = {
      {"5Min: bars stamped with their minute's end, 09:31..09:35 make 09:30",
       ChartInterval::Min5,
       BarKind::Minute,
       {{"2026-12-18 09:31:00", 10, 11, 9.5, 10.5, 100},
        {"2026-12-18 09:33:00", 10.5, 12, 10, 11.5, 50},
        {"2026-12-18 09:35:00", 11.5, 11.6, 8, 9, 25},
        {"2026-12-18 09:36:00", 9, 9.5, 8.5, 9.2, 5}},
       {{"2026-12-18 09:30:00", 10, 12, 8, 9, 175, 3},
        {"2026-12-18 09:35:00", 9, 9.5, 8.5, 9.2, 5, 1}},
       0},
      {"15Min: the lunch break leaves no candle, 13:00 starts the afternoon",
       ChartInterval::Min15,
       BarKind::Minute,
       {{"2026-12-18 11:59:00", 5, 6, 4, 5.5, 1},
        {"2026-12-18 12:00:00", 5.5, 5.7, 5.1, 5.2, 2},
        {"2026-12-18 13:01:00", 5.2, 5.3, 5, 5.1, 3}},
       {{"2026-12-18 11:45:00", 5, 6, 4, 5.2, 3, 2},
        {"2026-12-18 13:00:00", 5.2, 5.3, 5, 5.1, 3, 1}},
       0},
      {"1H: on the hour, 09:31..10:00 make 09:00",
       ChartInterval::Hour1,
       BarKind::Minute,
       {{"2026-12-18 09:31:00", 1, 2, 1, 2, 10},
        {"2026-12-18 10:00:00", 2, 3, 2, 3, 10},
        {"2026-12-18 10:01:00", 3, 3, 1, 1, 10}},
       {{"2026-12-18 09:00:00", 1, 3, 1, 3, 20, 2}, {"2026-12-18 10:00:00", 3, 3, 1, 1, 10, 1}},
       0},
      {"1D: one candle per trading day; a bar stamped 00:00 closes the day before",
       ChartInterval::Day1,
       BarKind::Minute,
       {{"2026-12-18 23:59:00", 7, 8, 6, 7.5, 1},
        {"2026-12-19 00:00:00", 7.5, 9, 7, 8, 1},
        {"2026-12-19 00:01:00", 8, 8, 5, 6, 4}},
       {{"2026-12-18 00:00:00", 7, 9, 6, 8, 2, 2}, {"2026-12-19 00:00:00", 8, 8, 5, 6, 4, 1}},
       0},
      {"bars out of order are taken in time order",
       ChartInterval::Min15,
       BarKind::Minute,
       {{"2026-12-18 09:40:00", 20, 21, 19, 20.5, 1},
        {"2026-12-18 09:31:00", 10, 10, 10, 10, 1},
        {"2026-12-18 09:45:00", 20.5, 22, 20, 21, 1}},
       {{"2026-12-18 09:30:00", 10, 22, 10, 21, 3, 3}},
       0},
      {"an unreadable time or a price not finite is left out and counted",
       ChartInterval::Min5,
       BarKind::Minute,
       {{"garbage", 1, 1, 1, 1, 1},
        {"2026-02-30 09:31:00", 1, 1, 1, 1, 1},
        {"2026-12-18 09:31:00", NAN, 1, 1, 1, 1},
        {"2026-12-18 09:32:00", 3, 4, 2, 3.5, 7}},
       {{"2026-12-18 09:30:00", 3, 4, 2, 3.5, 7, 1}},
       3},
      {"day bars make day candles whatever the interval",
       ChartInterval::Min5,
       BarKind::Day,
       {{"2026-12-17 00:00:00", 1, 2, 0.5, 1.5, 100}, {"2026-12-18 00:00:00", 1.5, 3, 1, 2.5, 200}},
       {{"2026-12-17 00:00:00", 1, 2, 0.5, 1.5, 100, 1},
        {"2026-12-18 00:00:00", 1.5, 3, 1, 2.5, 200, 1}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Aggregation a = aggregate_candles(c.bars, c.interval, c.kind);
    EXPECT_EQ(a.unreadable, c.unreadable);
    // Fatal, since the loop below indexes both lists by the expected size.
    ASSERT_EQ(a.candles.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Candle& k = a.candles[i].candle;
      const Want& w = c.want[i];
      EXPECT_EQ(k.time, w.time);
      // start is the same moment as the candle's time text, in the seconds parse_bar_time gives.
      EXPECT_EQ(a.candles[i].start, *parse_bar_time(w.time));
      EXPECT_EQ(k.open, w.open) << w.time;
      EXPECT_EQ(k.high, w.high) << w.time;
      EXPECT_EQ(k.low, w.low) << w.time;
      EXPECT_EQ(k.close, w.close) << w.time;
      EXPECT_EQ(k.volume, w.volume) << w.time;
      EXPECT_EQ(a.candles[i].bars, w.bars) << w.time;
    }
  }
}

// The limit passed below is 300 candles. Fifteen days are 15 x 66 = 990 at 5Min and 15 x 22 = 330
// at 15Min, both too many, but 15 x 6 = 90 at 1H. An interval asked for by name is kept whatever
// the count: 60 days at 5Min would be 3960.
TEST(AggregateCandles, AutoPicksTheShortestIntervalGivingAReadableNumberOfCandles) {
  const struct {
    int days;
    BarKind kind;
    ChartInterval asked;
    ChartInterval want;
  } cases[] = {
      {3, BarKind::Minute, ChartInterval::Auto, ChartInterval::Min5},    // 198 candles
      {5, BarKind::Minute, ChartInterval::Auto, ChartInterval::Min15},   // 330 at 5Min, 110
      {15, BarKind::Minute, ChartInterval::Auto, ChartInterval::Hour1},  // 330 at 15Min, 90
      {60, BarKind::Minute, ChartInterval::Auto, ChartInterval::Day1},   // 360 at 1H
      {60, BarKind::Minute, ChartInterval::Min5, ChartInterval::Min5},   // as asked
      {3, BarKind::Day, ChartInterval::Auto, ChartInterval::Day1},
      {3, BarKind::Day, ChartInterval::Hour1, ChartInterval::Day1},
  };
  for (const auto& c : cases) {
    // The bars are minute bars even in the rows with BarKind::Day, so it is the kind passed in
    // that decides, not the spacing of the times.
    const auto bars = hk_session_bars(c.days);
    EXPECT_EQ(resolve_interval(bars, c.asked, c.kind, 300), c.want)
        << c.days << " days, asked " << chart_interval_name(c.asked);
  }
  for (const char* name : {"5Min", "15Min", "1H", "1D", "auto"}) {
    ASSERT_TRUE(parse_chart_interval(name).has_value()) << name;
    // Names and parser must agree in both directions, "auto" included.
    EXPECT_STREQ(chart_interval_name(*parse_chart_interval(name)), name);
  }
  // Minute bars are the input, but one minute is not an interval a chart can be asked for.
  EXPECT_FALSE(parse_chart_interval("1Min").has_value());
  EXPECT_FALSE(parse_chart_interval("").has_value());
}

TEST(CandlestickSvg, TheTitleNamesTheIntervalAndTheZoneAndTheAxisItsOffset) {
  // In the daylight saving row the three trading days are Thursday, Friday and Monday, so the axis
  // has to name both offsets. The Auto row expects the interval that was chosen, 5Min, in the
  // heading and not the word auto.
  const struct {
    std::string code;
    std::string first_day;
    ChartInterval interval;
    std::string heading;
    std::string zone_label;
  } cases[] = {
      {"HK.00700", "2026-12-18", ChartInterval::Min15,
       "HK.00700 \u00b7 15Min candles \u00b7 Asia/Hong_Kong", "Asia/Hong_Kong (UTC+08:00)"},
      {"US.AAPL", "2026-07-06", ChartInterval::Hour1,
       "US.AAPL \u00b7 1H candles \u00b7 America/New_York", "America/New_York (UTC-04:00)"},
      {"US.AAPL", "2026-01-05", ChartInterval::Day1,
       "US.AAPL \u00b7 1D candles \u00b7 America/New_York", "America/New_York (UTC-05:00)"},
      // The range holds the change to daylight saving time (Sunday 2026-03-08).
      {"US.AAPL", "2026-03-05", ChartInterval::Hour1,
       "US.AAPL \u00b7 1H candles \u00b7 America/New_York", "America/New_York (UTC-05:00/-04:00)"},
      {"CC.BTCUSD", "2026-12-18", ChartInterval::Auto, "CC.BTCUSD \u00b7 5Min candles \u00b7 UTC",
       "UTC (UTC+00:00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    const std::string svg = render_candlestick_svg(
        hk_session_bars(3, c.first_day),
        {.title = c.code, .interval = c.interval, .zone = chart_zone_for_code(c.code)});
    EXPECT_EQ(xml_check::check(svg), "");
    // The heading appears twice: in the document's title element and as visible bold text.
    EXPECT_NE(svg.find("<title>" + c.heading + "</title>"), std::string::npos);
    EXPECT_NE(svg.find("font-weight=\"bold\">" + c.heading + "</text>"), std::string::npos);
    EXPECT_NE(svg.find(">times in " + c.zone_label + "</text>"), std::string::npos);
    EXPECT_EQ(svg.find("each candle"), std::string::npos);
  }
  // New York's offset around both changes of 2026 (local times).
  const ChartZone ny = chart_zone_for_code("US.AAPL");
  // offset_at takes the local wall-clock time as seconds. 02:00 on 8 March is skipped by the
  // clocks and already counts as -4; 01:59 on 1 November occurs twice and is taken as the first,
  // still -4.
  const struct {
    const char* local;
    int offset_hours;
  } offsets[] = {{"2026-03-08 01:59:00", -5}, {"2026-03-08 02:00:00", -4},
                 {"2026-07-01 12:00:00", -4}, {"2026-11-01 01:59:00", -4},
                 {"2026-11-01 02:00:00", -5}, {"2026-12-25 09:30:00", -5}};
  for (const auto& o : offsets) {
    EXPECT_EQ(ny.offset_at(*parse_bar_time(o.local)), o.offset_hours * 3600) << o.local;
  }
  EXPECT_EQ(utc_offset_text(8 * 3600), "UTC+08:00");
  // The sign applies to hours and minutes together: -12600 seconds is -03:30, where rounding the
  // hours down would give -04:30.
  EXPECT_EQ(utc_offset_text(-(3 * 3600 + 1800)), "UTC-03:30");
}

TEST(CandlestickSvg, VolumeScaleAndLastPriceLine) {
  const auto bars = hk_session_bars(2);
  const std::string svg = render_candlestick_svg(bars, {.title = "t"});
  // Volume labels: from 0 up, the top one holding the largest candle's volume.
  std::vector<double> vs;
  // The number is taken from data-value because the visible label may be shortened with k, M or G.
  const std::regex re("data-value=\"([0-9.e+]+)\">([0-9.kMG]+)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it) {
    vs.push_back(std::stod((*it)[1]));
  }
  ASSERT_GE(vs.size(), 3u);
  EXPECT_EQ(vs.front(), 0);
  EXPECT_TRUE(std::is_sorted(vs.begin(), vs.end()));
  double vmax = 0;
  // The scale has to fit candles, not single bars: a bar here has a volume of at most 106, while
  // five of them sum to over 500.
  for (const auto& k : aggregate_candles(bars, ChartInterval::Min5, BarKind::Minute).candles) {
    vmax = std::max(vmax, k.candle.volume);
  }
  EXPECT_GE(vs.back(), vmax);
  // An upper bound as well, so that the tallest volume bar fills a fair part of its panel.
  EXPECT_LT(vs.back(), 2.5 * vmax);
  // The last price: the last bar's close, labelled.
  EXPECT_EQ(std::stod(attribute_of(svg, "<g class=\"last-price\"", "data-value")),
            bars.back().close);
  const auto at = svg.find("<g class=\"last-price\"");
  // The search starts at the group, so an equal price among the axis labels earlier in the
  // document does not count.
  EXPECT_NE(svg.find(">" + format_price(bars.back().close) + "</text></g>", at), std::string::npos);
}

TEST(CandlestickSvg, DayCandlesAreTickedOnWeeksOrMonthsLabelledByDateAlone) {
  const struct {
    std::size_t days;
    const char* step;
  } cases[] = {{12, "day"}, {20, "week"}, {300, "month"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<Candle> bars;
    // Consecutive calendar days from Monday 2026-01-05, weekends included, so each Monday and each
    // first of a month in the range has a bar.
    for (std::size_t d = 0; d < c.days; ++d) {
      bars.push_back(
          {format_bar_time(*parse_bar_time("2026-01-05") + static_cast<std::int64_t>(d) * 86400),
           10, 11, 9, 10.5, 100});
    }
    const std::string svg = render_candlestick_svg(bars, {.title = "days", .bars = BarKind::Day});
    EXPECT_EQ(xml_check::check(svg), "");
    EXPECT_EQ(attribute_of(svg, "<g class=\"time-ticks\"", "data-step"), c.step);
    EXPECT_EQ(svg.find("<tspan"), std::string::npos);
    const auto ticks = lines_with(svg, "data-time");
    ASSERT_GE(ticks.size(), 2u);
    for (const auto& [x, time] : ticks) {
      const std::int64_t day = *parse_bar_time(time) / 86400;
      EXPECT_EQ(seconds_of_day(time), 0);
      if (std::string(c.step) == "week") {
        // Day 0 of the count was a Thursday, so adding 3 makes Mondays the multiples of 7.
        EXPECT_EQ((day + 3) % 7, 0) << time << " is no Monday";
      }
      if (std::string(c.step) == "month") {
        EXPECT_EQ(time.substr(8, 2), "01") << time;
      }
      // Month ticks are labelled like "2026-02", day and week ticks with the whole date.
      const std::string label =
          std::string(c.step) == "month" ? time.substr(0, 7) : time.substr(0, 10);
      EXPECT_NE(svg.find(">" + label + "</text>"), std::string::npos) << label;
    }
  }
}

TEST(CandlestickSvg, LongSeriesGetALongerIntervalNotMoreCandles) {
  // One bar per minute round the clock: 5Min would give about 4000 candles, 15Min about 1330 and
  // 1H about 334, all above the limit of 300, so day candles remain, 15 of them.
  const auto bars = sample_bars(20000);
  const std::string svg = render_candlestick_svg(bars, {.title = "t", .max_candles = 300});
  EXPECT_EQ(xml_check::check(svg), "");
  const auto cs = candles_of(svg);
  EXPECT_LE(cs.size(), 300u);
  EXPECT_GE(cs.size(), 10u);
  // The chart still states how many bars went in, though far fewer candles are drawn.
  EXPECT_NE(svg.find("t 1Min bars: 20000"), std::string::npos);
  EXPECT_EQ(svg.find("each candle"), std::string::npos);
  // The document's size must follow the number of candles, not the 20000 bars.
  EXPECT_LT(svg.size(), 400u * 1024u);
}

TEST(CandlestickSvg, NoBarsGivesAWellFormedNoDataDocument) {
  // An empty list and a list whose only bar has an unreadable time must end the same way, since
  // neither leaves a candle to draw.
  for (const std::vector<Candle>& bars :
       {std::vector<Candle>{}, std::vector<Candle>{{"not a time", 1, 1, 1, 1, 1}}}) {
    const std::string svg = render_candlestick_svg(bars, {.title = "empty"});
    EXPECT_EQ(xml_check::check(svg), "");
    EXPECT_NE(svg.find("No data"), std::string::npos);
  }
}

TEST(CandlestickSvg, FlatSeriesStillHasAPriceScale) {
  // The price range and the highest volume are both zero, so scaling by either span without a
  // guard would divide by zero and write nan or inf into the coordinates.
  std::vector<Candle> bars(5, Candle{"2026-12-01 09:31:00", 10, 10, 10, 10, 0});
  const std::string svg = render_candlestick_svg(bars, {.title = "flat"});
  EXPECT_EQ(xml_check::check(svg), "");
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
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
    // Taken from the first two ticks, which is why fewer than two is fatal above.
    const double step = t[1] - t[0];
    // The step's leading factor: 0.05 has log10 of about -1.3, floored to -2, and 0.05 / 0.01
    // gives 5.
    const double mant = step / std::pow(10.0, std::floor(std::log10(step)));
    // 10 is accepted beside 1 because a difference of ticks can fall just short of a power of ten:
    // 0.0999999 floors to the decade below and gives 9.99999.
    EXPECT_TRUE(std::fabs(mant - 1) < 1e-6 || std::fabs(mant - 2) < 1e-6 ||
                std::fabs(mant - 5) < 1e-6 || std::fabs(mant - 10) < 1e-6)
        << mant;
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_NEAR(t[i] - t[i - 1], step, step * 1e-6);
    // A range of zero width still has to give at least two ticks, which cannot both lie inside it,
    // so the bounds are checked only for real ranges.
    if (c.lo != c.hi) {
      EXPECT_GE(t.front(), c.lo - step * 1e-6);
      EXPECT_LE(t.back(), c.hi + step * 1e-6);
    }
  }
  // A bound that is not a number gives no ticks at all.
  EXPECT_TRUE(nice_ticks(NAN, 1).empty());
}

}  // namespace
}  // namespace korvel_cli
