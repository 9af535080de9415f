// The quote board and the progress bar: in-place redraws on a terminal, plain lines otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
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

// A board row of the first seven figures (the others absent).
BoardRow row(std::string gateway, std::string code, std::optional<double> last,
             std::optional<double> bid, std::optional<double> ask, std::optional<double> volume,
             std::string time) {
  BoardRow r;
  r.gateway = std::move(gateway);
  r.code = std::move(code);
  r.last = last;
  r.bid = bid;
  r.ask = ask;
  r.volume = volume;
  r.time = std::move(time);
  return r;
}

const std::vector<BoardRow> kRows{
    row("FUTU", "HK.00700", 350.2, 350.0, 350.4, 123400, "2026-12-22 10:00:01"),
    row("FUTUCRYPTO", "CC.BTCUSD", 64321.5, std::nullopt, 64322.0, 0.00042, ""),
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

// The row's figures under their headers: change and % change against the previous close, the
// sizes beside the best prices, the spread.
TEST(QuoteBoard, ShowsChangeSpreadAndSizesUnderTheirHeaders) {
  BoardRow up = row("FUTU", "HK.00700", 350.2, 350.0, 350.4, 123400, "2026-12-22 10:00:01 HKT");
  up.prev_close = 349.0;
  up.bid_size = 1200;
  up.ask_size = 800;
  BoardRow down = up;
  down.code = "HK.09988";
  down.last = 98.5;
  down.prev_close = 100.0;
  BoardRow flat = up;
  flat.code = "HK.00005";
  flat.prev_close = 350.2;
  BoardRow unknown = up;
  unknown.code = "US.AAPL";
  unknown.prev_close.reset();
  const auto lines = render_board({up, down, flat, unknown});
  ASSERT_EQ(lines.size(), 5u);
  // A value ends where its header ends (right-aligned columns).
  const auto under = [&](std::size_t row, const std::string& header, const std::string& value) {
    const auto h = lines[0].find(header);
    ASSERT_NE(h, std::string::npos) << header;
    const auto end = h + header.size();
    ASSERT_GT(end, value.size());
    EXPECT_EQ(lines[row].substr(end - value.size() - 1, value.size() + 2), " " + value + " ")
        << header << "\n"
        << lines[0] << "\n"
        << lines[row];
  };
  under(1, "CHANGE", "+1.20");
  under(1, "CHG%", "+0.34%");
  under(1, "BID SIZE", "1200");
  under(1, "ASK SIZE", "800");
  under(1, "SPREAD", "0.40");
  under(2, "CHANGE", "-1.50");
  under(2, "CHG%", "-1.50%");
  under(3, "CHANGE", "0.00");
  under(3, "CHG%", "0.00%");
  under(4, "CHANGE", "-");
  under(4, "CHG%", "-");
  EXPECT_NE(lines[1].find("HKT"), std::string::npos);
}

TEST(QuoteBoard, ColourOnlyOnATerminalAndNotWithNoColor) {
  BoardRow up = row("FUTU", "HK.00700", 350.2, 350.0, 350.4, 1, "t");
  up.prev_close = 349.0;
  BoardRow down = up;
  down.last = 348.0;
  const auto coloured = render_board({up, down}, true);
  EXPECT_NE(coloured[1].find("\x1b[32m"), std::string::npos) << coloured[1];  // green: rising
  EXPECT_EQ(coloured[1].find("\x1b[31m"), std::string::npos) << coloured[1];
  EXPECT_NE(coloured[2].find("\x1b[31m"), std::string::npos) << coloured[2];  // red: falling
  for (const auto& l : render_board({up, down}, false))
    EXPECT_EQ(l.find('\x1b'), std::string::npos);
  // A board that is not on a terminal has no colour even when asked for.
  std::ostringstream plain;
  QuoteBoard(plain, false, true).draw({up, down});
  EXPECT_EQ(plain.str().find('\x1b'), std::string::npos) << plain.str();

  const char* saved = std::getenv("NO_COLOR");
  const std::string keep = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_allowed(true));
  EXPECT_FALSE(colour_allowed(false));
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_allowed(true));
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_allowed(true));  // set but empty: no-color.org counts it as unset
  if (saved) {
    ::setenv("NO_COLOR", keep.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

// A quote without any update for kStaleAfter is marked with its age; an update clears the mark,
// and a security without any quote yet is never stale.
TEST(QuoteBoard, MarksAQuoteWithoutUpdatesAsStale) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  BoardRow quoted = row("FUTU", "HK.00700", 350.2, 350.0, 350.4, 100, "2026-12-22 10:00:01 HKT");
  BoardRow none =
      row("FUTU", "HK.09988", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "");
  std::ostringstream out;
  QuoteBoard board(out, false);
  const auto draw = [&](std::chrono::steady_clock::time_point at) {
    out.str({});
    board.draw({quoted, none}, at);
    return out.str();
  };
  EXPECT_EQ(draw(t0).find("STALE"), std::string::npos);
  EXPECT_EQ(draw(t0 + kStaleAfter - 1s).find("STALE"), std::string::npos);
  const std::string stale = draw(t0 + kStaleAfter + 2s);
  EXPECT_EQ(count(stale, "STALE"), 1u) << stale;
  EXPECT_NE(stale.find("HKT  STALE 12s"), std::string::npos) << stale;
  quoted.volume = 200;  // an update
  EXPECT_EQ(draw(t0 + kStaleAfter + 3s).find("STALE"), std::string::npos);
  EXPECT_NE(draw(t0 + 2 * kStaleAfter + 3s).find("STALE 10s"), std::string::npos);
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
