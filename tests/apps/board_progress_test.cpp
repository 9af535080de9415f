// The quote board and the progress bar: in-place redraws on a terminal, plain lines otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "support/progress.hpp"
#include "support/quote_board.hpp"
#include "support/text_format.hpp"

namespace korvel_cli {
namespace {

std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

const std::vector<BoardRow> kRows{
    {"FUTU", "HK.00700", 350.2, 350.0, 350.4, 123400, "2026-12-22 10:00:01"},
    {"FUTUCRYPTO", "CC.BTCUSD", 64321.5, std::nullopt, 64322.0, 0.00042, ""},
};

TEST(QuoteBoard, RendersHeaderAndOneAlignedLinePerSecurityWithDashesForMissingValues) {
  const auto lines = render_board(kRows);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("CODE"), std::string::npos);
  EXPECT_NE(lines[0].find("LAST"), std::string::npos);
  EXPECT_NE(lines[0].find("BID"), std::string::npos);
  EXPECT_NE(lines[0].find("ASK"), std::string::npos);
  EXPECT_NE(lines[0].find("VOLUME"), std::string::npos);
  EXPECT_NE(lines[1].find("HK.00700"), std::string::npos);
  EXPECT_NE(lines[1].find("350.20"), std::string::npos);
  EXPECT_NE(lines[1].find("350.40"), std::string::npos);
  EXPECT_NE(lines[1].find("123400"), std::string::npos);
  EXPECT_NE(lines[2].find("0.00042"), std::string::npos);
  // Columns line up: LAST ends where the price ends.
  EXPECT_EQ(lines[0].find("LAST") + 4, lines[1].find("350.20") + 6);
  // Missing bid and missing time print as "-".
  EXPECT_NE(lines[2].find(" - "), std::string::npos);
  EXPECT_EQ(lines[2].back(), '-');
}

TEST(QuoteBoard, TerminalRedrawsInPlacePlainOutputAppends) {
  std::ostringstream tty, plain;
  QuoteBoard on_tty(tty, true), on_file(plain, false);
  for (int i = 0; i < 3; ++i) {
    on_tty.draw(kRows);
    on_file.draw(kRows);
  }
  // Terminal: the 2nd and 3rd draw move up over the 3 lines drawn before.
  EXPECT_EQ(count(tty.str(), "\x1b[3A"), 2u);
  EXPECT_EQ(count(tty.str(), "\x1b[2K"), 9u);
  // Plain: no escape at all, three full snapshots.
  EXPECT_EQ(plain.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(count(plain.str(), "HK.00700"), 3u);
  EXPECT_EQ(count(plain.str(), "GATEWAY"), 3u);
}

TEST(ProgressBar, RendersFractionCountsAndNote) {
  std::ostringstream out;
  ProgressBar bar(out, "history", 20000, false, 10);
  EXPECT_EQ(bar.render(10000, "page 20"), "history [#####.....]  50% 10000/20000 page 20");
  EXPECT_EQ(bar.render(0, ""), "history [..........]   0% 0/20000");
  // More than the total fills the bar but shows the true count.
  EXPECT_EQ(bar.render(20500, ""), "history [##########] 100% 20500/20000");
  ProgressBar empty(out, "x", 0, false, 4);
  EXPECT_EQ(empty.render(0, ""), "x [####] 100% 0/0");
}

TEST(ProgressBar, PlainOutputWritesOneLinePerTenthAndTerminalRedrawsOneLine) {
  std::ostringstream plain, tty;
  ProgressBar p(plain, "h", 1000, false, 10);
  ProgressBar t(tty, "h", 1000, true, 10);
  for (std::size_t done = 0; done <= 1000; done += 50) {
    p.update(done, "");
    t.update(done, "");
  }
  p.finish();
  t.finish();
  p.finish();  // idempotent
  // 0%, 10%, ..., 100%: eleven lines and nothing more at finish.
  EXPECT_EQ(count(plain.str(), "\n"), 11u);
  EXPECT_EQ(plain.str().find('\r'), std::string::npos);
  EXPECT_EQ(count(tty.str(), "\n"), 1u);
  EXPECT_EQ(count(tty.str(), "\r"), 22u);
  EXPECT_NE(tty.str().find("100% 1000/1000"), std::string::npos);
}

TEST(TextFormat, PricesAndQuantities) {
  const struct {
    double v;
    const char* price;
    const char* qty;
  } cases[] = {{350.2, "350.20", "350.2"},
               {350, "350.00", "350"},
               {0.00042, "0.00042", "0.00042"},
               {-0.0000001, "0.00", "-0.0000001"},
               {64321.123456, "64321.123456", "64321.123456"},
               {200, "200.00", "200"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_price(c.v), c.price) << c.v;
    EXPECT_EQ(format_quantity(c.v), c.qty) << c.v;
  }
  EXPECT_EQ(format_price(NAN), "-");
  EXPECT_EQ(format_opt_price(std::nullopt), "-");
}

}  // namespace
}  // namespace korvel_cli
