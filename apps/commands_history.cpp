// The history command: checks its options and output paths, downloads the bars, then writes them
// as CSV, as a candlestick chart, as JSON or as one summary line.
#include <fmt/format.h>

#include <sstream>

#include "command_support.hpp"
#include "commands.hpp"
#include "history_download.hpp"
#include "output.hpp"
#include "records_format.hpp"
#include "support/csv_writer.hpp"
#include "support/errors.hpp"
#include "support/file_output.hpp"
#include "support/market_zone.hpp"
#include "support/svg_chart.hpp"
#include "support/terminal.hpp"

namespace korvel_cli {

// Every option and path check throws before CommandSession is built, so a mistyped option costs no
// connection and no download. The session is closed right after the download; the writing steps
// below work only on the bars held in h.
int cmd_history(const GlobalOptions& g, const HistoryOptions& o, const SignalWatcher& signals) {
  const auto freq = parse_freq(o.freq);
  if (!freq) throw UsageError("--freq must be 1Min or 1Day, not '" + o.freq + "'");
  if (o.periods < 1) throw UsageError("--periods must be at least 1");
  const auto interval = parse_chart_interval(o.interval);
  if (!interval) throw UsageError("--interval must be 5Min, 15Min, 1H, 1D or auto");
  // Daily bars cannot be split into shorter candles. With 1Day only auto and 1D pass, so 1Day with
  // 15Min throws, while 1Min bars go with each of the intervals.
  if (*freq == BarFreq::Day1 && *interval != ChartInterval::Auto &&
      *interval != ChartInterval::Day1) {
    throw UsageError(fmt::format("--interval {} is shorter than the 1Day bars", o.interval));
  }
  const bool csv_stdout = o.csv_path == "-";
  const bool chart_stdout = o.chart_path == "-";
  if ((csv_stdout || chart_stdout) && o.json) {
    throw UsageError("--json writes the bars to standard output: --csv - / --chart - cannot too");
  }
  if (csv_stdout && chart_stdout) {
    throw UsageError("--csv - and --chart - cannot both write to standard output");
  }
  // The output paths are checked before anything is downloaded.
  for (const std::string* p : {&o.csv_path, &o.chart_path}) {
    // An empty path means that output was not asked for and "-" means standard output, so neither
    // names a file to check.
    if (p->empty() || *p == "-") continue;
    if (const std::string why = output_path_problem(*p); !why.empty()) {
      throw RuntimeFailure(fmt::format("cannot write {}: {}", *p, why), ErrorKind::File);
    }
  }
  // True when at least one output goes to a real path. With no output option at all it is false,
  // which makes to_stdout true and selects CSV on standard output. With only --csv a.csv it is
  // true, and standard output gets just the summary line.
  const bool files =
      (!o.csv_path.empty() && !csv_stdout) || (!o.chart_path.empty() && !chart_stdout);
  const bool to_stdout = o.json || csv_stdout || chart_stdout || !files;
  // Bars on standard output: the gateway's status lines go to standard error.
  start_json(to_stdout);
  CommandSession s(g);
  const auto opened = open_for_codes(s, {o.code});
  auto [gw, sec] = opened.front();
  const HistoryResult h =
      download_history(*gw, {o.code, *freq, o.periods}, signals, stderr_is_terminal());
  s.close_all();
  const MarketZone& zone = market_zone_of(o.code);
  // A short history is a note, not a failure: the bars that came are still written and the exit
  // code stays kExitOk.
  if (!h.complete) {
    err_line(
        fmt::format("korvel-futu: note: the daemon has {} {} bars of {} (from {} to {}), "
                    "fewer than the {} asked for; writing those",
                    h.bars.size(), o.freq, o.code, zoned_text(h.bars.front().time, zone),
                    zoned_text(h.bars.back().time, zone), o.periods));
  }
  const ChartOptions chart{.title = o.code,
                           .interval = *interval,
                           .bars = *freq == BarFreq::Day1 ? BarKind::Day : BarKind::Minute,
                           .zone = chart_zone_for_code(o.code)};
  // The file outputs do not depend on the choice for standard output further down, so --json with
  // --csv a.csv gives both the file and the JSON. Their notes go to standard error to keep
  // standard output for the data.
  if (!o.csv_path.empty() && !csv_stdout) {
    write_bars_csv_file(o.csv_path, h.bars, zone);
    err_line(fmt::format("wrote {} bars to {}", h.bars.size(), o.csv_path));
  }
  if (!o.chart_path.empty() && !chart_stdout) {
    write_candlestick_svg_file(o.chart_path, h.bars, chart);
    err_line(fmt::format("wrote the chart to {}", o.chart_path));
  }
  if (o.json) {
    Json a = Json::array();
    for (const Candle& c : h.bars) {
      // Times are given in the zone of the code's market, and each object repeats the zone name so
      // that a bar can be read by itself.
      a.push(Json::object({{"time_key", zoned_iso8601(c.time, zone)},
                           {"time_zone", zone.name},
                           {"open", c.open},
                           {"high", c.high},
                           {"low", c.low},
                           {"close", c.close},
                           {"volume", c.volume}}));
    }
    out_line(a.dump());
  } else if (chart_stdout) {
    Output::instance().raw(render_candlestick_svg(h.bars, chart));
  } else if (csv_stdout || !files) {
    // Reached by --csv - and also when no output was chosen.
    std::ostringstream csv;
    write_bars_csv(csv, h.bars, zone);
    Output::instance().raw(csv.str());
  } else {
    out_line(fmt::format("{}: {} {} bars from {} to {}", o.code, h.bars.size(), o.freq,
                         zoned_text(h.bars.front().time, zone),
                         zoned_text(h.bars.back().time, zone)));
  }
  return kExitOk;
}

}  // namespace korvel_cli
