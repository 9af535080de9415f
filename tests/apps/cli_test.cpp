// The korvel-futu binary as a user runs it: exit codes, where messages go, the demo, history
// files, and a daemon served by `korvel-futu serve` used through a config file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/xml_check.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A scratch directory per test.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() / fmt::format("korvel-cli-{}-{}", ::getpid(), ++counter);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// A running korvel-futu with its output in files.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
       const fs::path& dir)
      : out_(dir / fmt::format("out-{}.txt", ++seq())),
        err_(dir / fmt::format("err-{}.txt", seq())) {
    std::vector<std::string> argv_s{KORVEL_FUTU_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return read_file(out_); }
  void signal(int sig) const { ::kill(pid_, sig); }
  Result wait(std::chrono::seconds timeout) {
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
      const pid_t w = ::waitpid(pid_, &status, WNOHANG);
      if (w == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_);
    r.err = read_file(err_);
    return r;
  }

 private:
  static int& seq() {
    static int n = 0;
    return n;
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
};

Result run(const std::vector<std::string>& args, const fs::path& dir,
           const std::map<std::string, std::string>& env = {},
           std::chrono::seconds timeout = 120s) {
  Proc p(args, env, dir);
  return p.wait(timeout);
}

std::string show(const Result& r) {
  return fmt::format("exit {}\n--- stdout ---\n{}\n--- stderr ---\n{}", r.code, r.out, r.err);
}

// Messages a user should never see: crashes, uncaught exceptions, sanitizer reports.
void expect_no_crash_text(const Result& r) {
  for (const char* bad : {"terminate called", "what():", "Aborted", "Segmentation", "Sanitizer",
                          "runtime error:", "std::"}) {
    EXPECT_EQ(r.err.find(bad), std::string::npos) << bad << "\n" << show(r);
  }
}

std::size_t count_of(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- The demo ---------------------------------------------------------------------------------

TEST(Demo, RunsEverythingAgainstTheEmbeddedDaemonAndExitsZero) {
  TempDir dir;
  const auto out_dir = dir.path() / "demo-output";
  const Result r =
      run({"demo", "--board-seconds", "1", "--out", out_dir.string()}, dir.path(), {}, 180s);
  ASSERT_FALSE(r.timed_out) << show(r);
  ASSERT_EQ(r.code, 0) << show(r);
  expect_no_crash_text(r);
  for (const char* name : {"FUTU", "FUTUFUTURES", "FUTUCRYPTO"}) {
    EXPECT_NE(r.out.find(std::string(name) + " successfully connected to Quote and Orderbook."),
              std::string::npos)
        << name << "\n"
        << show(r);
    EXPECT_NE(r.out.find(std::string(name) + " successfully connected to Order and Deal."),
              std::string::npos)
        << name << "\n"
        << show(r);
  }
  // The three orders reached their fills, and deals were recorded for them.
  const std::regex filled_stock("order \\S+  HK\\.00700  BUY 2 @ [0-9.]+  FILLED  filled 2 @");
  const std::regex filled_future("order \\S+  HK\\.HSImain  BUY 1 MARKET  FILLED  filled 1 @");
  const std::regex filled_crypto(
      "order \\S+  CC\\.BTCUSD  BUY 0\\.00042 MARKET  FILLED  filled "
      "0\\.00042 @");
  EXPECT_TRUE(std::regex_search(r.out, filled_stock)) << show(r);
  EXPECT_TRUE(std::regex_search(r.out, filled_future)) << show(r);
  EXPECT_TRUE(std::regex_search(r.out, filled_crypto)) << show(r);
  EXPECT_GE(count_of(r.out, ": deal "), 3u) << show(r);
  // Account, board and the history files.
  EXPECT_NE(r.out.find("FUTU balance: cash"), std::string::npos) << show(r);
  EXPECT_NE(r.out.find("FUTUCRYPTO position CC.BTCUSD"), std::string::npos) << show(r);
  EXPECT_NE(r.out.find("LAST"), std::string::npos);
  EXPECT_NE(r.out.find("HK.09988"), std::string::npos);
  const auto csv = lines_of(read_file(out_dir / "HK.00700_1Min.csv"));
  EXPECT_EQ(csv.size(), 20001u);
  const std::string svg = read_file(out_dir / "HK.00700_1Min.svg");
  EXPECT_EQ(xml_check::check(svg), "");
  // The progress bar went to standard error, and the daemon's password went nowhere.
  EXPECT_NE(r.err.find("history HK.00700 1Min"), std::string::npos) << show(r);
  EXPECT_EQ(r.out.find("123456"), std::string::npos);
  EXPECT_EQ(r.err.find("123456"), std::string::npos);
}

// ---- Usage errors -----------------------------------------------------------------------------

TEST(Usage, BadArgumentsExitTwoWithAMessageOnStandardError) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases{
      {},
      {"frobnicate"},
      {"--embedded", "buy", "HK.00700"},
      {"--embedded", "buy", "HK.00700", "two"},
      {"--embedded", "buy", "HK.00700", "-1"},
      {"--embedded", "history", "HK.00700"},
      {"--embedded", "history", "HK.00700", "--periods", "10", "--freq", "5Min"},
      {"--embedded", "history", "HK.00700", "--periods", "0"},
      {"--embedded", "quotes"},
      {"--embedded", "--config", "x.toml", "bar", "HK.00700"},
      {"bar", "HK.00700"},
      {"--embedded", "bar", "US.AAPL"},
      {"--embedded", "buy", "CC.BTCUSD", "0.001"},
      {"--embedded", "buy", "HK.00700", "1", "--crypto", "--live"},
      {"--embedded", "account", "--futures", "--crypto"},
      {"demo", "--board-seconds", "-3"},
      {"serve", "--port", "70000"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = run(args, dir.path(), {}, 60s);
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_FALSE(r.err.empty());
    EXPECT_NE(r.err.find("korvel-futu"), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
}

TEST(Usage, HelpOnEveryLevelExitsZeroWithTheExitCodes) {
  TempDir dir;
  for (const char* cmd : {"", "demo", "serve", "quotes", "book", "bar", "capdist", "history", "buy",
                          "sell", "cancel", "orders", "deals", "account", "positions"}) {
    std::vector<std::string> args;
    if (*cmd) args.emplace_back(cmd);
    args.emplace_back("--help");
    const Result r = run(args, dir.path(), {}, 30s);
    SCOPED_TRACE(cmd);
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << show(r);
    EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << show(r);
  }
}

// ---- Configuration errors ---------------------------------------------------------------------

constexpr const char* kSecret = "s3cr3t-Unlock-Pw";

TEST(Config, MissingOrMalformedConfigExitsThreeNamingTheFileEntryOrKey) {
  TempDir dir;
  const auto file = [&](const char* name, const std::string& text) {
    const auto p = dir.path() / name;
    write_file(p, text);
    return p.string();
  };
  const std::string good_entry =
      fmt::format("host = \"127.0.0.1\"\nport = 1\npwd_unlock = \"{}\"\n", kSecret);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases{
      {(dir.path() / "absent.toml").string(),
       {"bar", "HK.00700"},
       {"absent.toml", "does not exist"}},
      {dir.path().string(), {"bar", "HK.00700"}, {"directory"}},
      {file("malformed.toml", "TIME_STEP = = 3\n"),
       {"bar", "HK.00700"},
       {"malformed.toml", "line 1"}},
      {file("malformed_pwd.toml",
            fmt::format("[GATEWAYS.Futu]\npwd_unlock = \"{}\nport = 1\n", kSecret)),
       {"bar", "HK.00700"},
       {"malformed_pwd.toml"}},
      {file("no_entry.toml", "TIME_STEP = 60000\n[GATEWAYS.Futucrypto]\n" + good_entry),
       {"bar", "HK.00700"},
       {"no_entry.toml", "\"Futu\"", "missing"}},
      {file("no_futures.toml", "[GATEWAYS.Futu]\n" + good_entry),
       {"account", "--futures"},
       {"no_futures.toml", "\"Futufutures\""}},
      {file("no_pwd.toml", "[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 1\n"),
       {"bar", "HK.00700"},
       {"no_pwd.toml", "\"Futu\"", "pwd_unlock"}},
      {file("no_port.toml",
            fmt::format("[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\npwd_unlock = \"{}\"\n", kSecret)),
       {"bar", "HK.00700"},
       {"no_port.toml", "port"}},
      {file("bad_port.toml",
            fmt::format("[GATEWAYS.Futu]\nhost = \"h\"\nport = \"x\"\npwd_unlock = \"{}\"\n",
                        kSecret)),
       {"bar", "HK.00700"},
       {"bad_port.toml", "port"}},
      {file("env_unset.toml",
            "[GATEWAYS.Futu]\nhost = \"h\"\nport = 1\npwd_unlock_env = "
            "\"KORVEL_TEST_NO_SUCH_VAR\"\n"),
       {"bar", "HK.00700"},
       {"env_unset.toml", "KORVEL_TEST_NO_SUCH_VAR"}},
      {file("bad_lot.toml",
            "[GATEWAYS.Futu]\n" + good_entry + "[SECURITIES.\"HK.00700\"]\nlot_size = -5\n"),
       {"bar", "HK.00700"},
       {"bad_lot.toml", "HK.00700", "lot_size"}},
      {file("no_expiry.toml", "[GATEWAYS.Futufutures]\n" + good_entry),
       {"buy", "HK.HSImain", "1"},
       {"HK.HSImain", "expiry_date"}},
      {file("unknown_key.toml", "COLOUR = 1\n[GATEWAYS.Futu]\n" + good_entry),
       {"bar", "HK.00700"},
       {"unknown_key.toml", "COLOUR"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--config", c.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.path);
    const Result r = run(args, dir.path(), {}, 60s);
    EXPECT_EQ(r.code, 3) << show(r);
    for (const auto& m : c.mentions)
      EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << show(r);
    EXPECT_TRUE(r.out.empty()) << show(r);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
}

// A stock whose lot size the config does not give is asked of the daemon: one that cannot be
// reached is a failure at run time (exit 1) naming the daemon, the code and the config's remedy.
TEST(Config, ALotSizeNoDaemonCanGiveFailsNamingTheDaemonAndTheRemedy) {
  TempDir dir;
  const auto path = dir.path() / "no_daemon.toml";
  write_file(path, fmt::format("[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 1\npwd_unlock = "
                               "\"{}\"\n",
                               kSecret));
  const Result r = run({"--config", path.string(), "bar", "HK.02015"}, dir.path(), {}, 60s);
  EXPECT_EQ(r.code, 1) << show(r);
  for (const char* m : {"lot size of HK.02015", "127.0.0.1:1", "[SECURITIES.\"HK.02015\"]"})
    EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << show(r);
  EXPECT_TRUE(r.out.empty()) << show(r);
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << show(r);
  expect_no_crash_text(r);
}

// ---- History against the embedded daemon -------------------------------------------------------

TEST(History, WritesCsvWithIncreasingTimesAndAWellFormedChart) {
  TempDir dir;
  const auto csv = dir.path() / "out" / "bars.csv";
  const auto svg = dir.path() / "out" / "bars.svg";
  // Global options may follow the command.
  const Result r = run({"history", "--embedded", "HK.00700", "--freq", "1Min", "--periods", "1200",
                        "--csv", csv.string(), "--chart", svg.string()},
                       dir.path());
  ASSERT_EQ(r.code, 0) << show(r);
  expect_no_crash_text(r);
  const auto lines = lines_of(read_file(csv));
  ASSERT_EQ(lines.size(), 1201u) << show(r);
  EXPECT_EQ(lines[0], "time_key,open,high,low,close,volume");
  std::string prev;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string t = lines[i].substr(0, lines[i].find(','));
    ASSERT_EQ(t.size(), 19u) << lines[i];
    EXPECT_LT(prev, t) << "row " << i;
    prev = t;
    std::istringstream row(lines[i]);
    std::vector<std::string> f;
    for (std::string x; std::getline(row, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 6u) << lines[i];
    const double o = std::stod(f[1]), h = std::stod(f[2]), l = std::stod(f[3]), c = std::stod(f[4]);
    EXPECT_LE(l, std::min(o, c)) << lines[i];
    EXPECT_GE(h, std::max(o, c)) << lines[i];
  }
  const std::string doc = read_file(svg);
  EXPECT_EQ(xml_check::check(doc), "");
  for (const char* label : {">Price</text>", ">Time</text>", "HK.00700 1Min"}) {
    EXPECT_NE(doc.find(label), std::string::npos) << label;
  }
  // The last bar's date is on the time axis.
  EXPECT_NE(doc.find(">" + prev.substr(0, 10) + "<"), std::string::npos);
}

TEST(History, DayBarsAsJsonOnStandardOutputOnly) {
  TempDir dir;
  const Result r =
      run({"--embedded", "history", "HK.09988", "--freq", "1Day", "--periods", "30", "--json"},
          dir.path());
  ASSERT_EQ(r.code, 0) << show(r);
  // Standard output is one JSON array (the gateway's status lines went to standard error).
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << show(r);
  EXPECT_TRUE(lines[0].starts_with("[{\"time_key\":")) << lines[0];
  EXPECT_EQ(count_of(lines[0], "\"time_key\""), 30u);
  EXPECT_NE(r.err.find("successfully connected"), std::string::npos) << show(r);

  // Without --csv/--chart the CSV itself goes to standard output, and nothing else does.
  const Result csv =
      run({"--embedded", "history", "HK.HSImain", "--freq", "1Day", "--periods", "5"}, dir.path());
  ASSERT_EQ(csv.code, 0) << show(csv);
  const auto rows = lines_of(csv.out);
  ASSERT_EQ(rows.size(), 6u) << show(csv);
  EXPECT_EQ(rows[0], "time_key,open,high,low,close,volume");
}

// ---- A served daemon through a config file ----------------------------------------------------

class ServedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_ = std::make_unique<Proc>(std::vector<std::string>{"serve", "--port", "0"},
                                    std::map<std::string, std::string>{}, dir_.path());
    const std::regex listening("listening on ([0-9.]+):([0-9]+)");
    std::smatch m;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string out;
    while (std::chrono::steady_clock::now() < deadline) {
      out = serve_->out();
      if (std::regex_search(out, m, listening)) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::regex_search(out, m, listening)) << out;
    port_ = std::stoi(m[2]);
    config_ = (dir_.path() / "korvel.toml").string();
    // The password comes from the environment; the daemon's default one.
    write_file(config_, fmt::format(R"(TIME_STEP = 60000
[GATEWAYS.Futu]
host = "127.0.0.1"
port = {0}
pwd_unlock_env = "KORVEL_TEST_PWD"
[GATEWAYS.Futufutures]
host = "127.0.0.1"
port = {0}
pwd_unlock_env = "KORVEL_TEST_PWD"
[GATEWAYS.Futucrypto]
host = "127.0.0.1"
port = {0}
pwd_unlock_env = "KORVEL_TEST_PWD"
[SECURITIES."HK.09988"]
lot_size = 500
)",
                                    port_));
  }

  Result cli(std::vector<std::string> args, std::chrono::seconds timeout = 60s) {
    args.insert(args.begin(), {"--config", config_});
    return run(args, dir_.path(), {{"KORVEL_TEST_PWD", "123456"}}, timeout);
  }

  TempDir dir_;
  std::unique_ptr<Proc> serve_;
  int port_ = 0;
  std::string config_;
};

TEST_F(ServedDaemon, QueriesTradesAndStopsCleanlyOnCtrlC) {
  {
    const Result r = cli({"account", "--json"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.out.starts_with("{\"gateway\":\"FUTU\",\"cash\":")) << show(r);
    EXPECT_EQ(lines_of(r.out).size(), 1u) << show(r);
  }
  {
    const Result r = cli({"bar", "HK.00700"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("HK.00700"), std::string::npos);
    EXPECT_NE(r.out.find("close"), std::string::npos);
  }
  {
    const Result r = cli({"book", "HK.00700", "--levels", "3"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("BID"), std::string::npos);
  }
  {
    const Result r = cli({"capdist", "HK.00700", "--json"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("\"capital_in_big\""), std::string::npos) << show(r);
  }
  {
    const Result r = cli({"buy", "HK.00700", "1", "--wait", "20"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("HK.00700  BUY 1 MARKET  FILLED"), std::string::npos) << show(r);
    EXPECT_EQ(r.out.find("123456"), std::string::npos);
  }
  {
    const Result r = cli({"positions"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("position HK.00700  LONG"), std::string::npos) << show(r);
  }
  {
    const Result r = cli({"quotes", "HK.00700", "CC.BTCUSD", "--seconds", "2", "--json"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("{\"code\":\"HK.00700\""), std::string::npos) << show(r);
    EXPECT_NE(r.out.find("{\"code\":\"CC.BTCUSD\""), std::string::npos) << show(r);
  }
  {
    // A streaming command ends cleanly on Ctrl-C with exit code 130.
    Proc quotes({"--config", config_, "quotes", "HK.00700"}, {{"KORVEL_TEST_PWD", "123456"}},
                dir_.path());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (quotes.out().find("HK.00700") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    quotes.signal(SIGINT);
    const Result r = quotes.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 130) << show(r);
    EXPECT_NE(r.out.find("HK.00700"), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
  serve_->signal(SIGINT);
  const Result r = serve_->wait(30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 130) << show(r);
}

// Lot sizes come from the daemon's static information unless the config gives them; `orders`
// lists the open orders before it follows the pushes; `deals` lists the day's (live) fills.
TEST_F(ServedDaemon, LotSizesFromTheDaemonOrTheConfigOpenOrdersAndTheDaysFills) {
  constexpr auto npos = std::string::npos;
  // Resting orders far below the market: HK.00700's lot from the daemon (100 shares), HK.09988's
  // from the config (500).
  for (const char* code : {"HK.00700", "HK.09988"}) {
    const Result r = cli({"buy", code, "2", "--limit", "1", "--wait", "0"});
    ASSERT_EQ(r.code, 0) << show(r);
  }
  {
    const Result r = cli({"orders", "--seconds", "0", "--json"});
    ASSERT_EQ(r.code, 0) << show(r);
    const auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), 2u) << show(r);
    EXPECT_NE(rows[0].find("{\"list\":\"order\""), npos) << show(r);
    EXPECT_NE(rows[0].find("\"code\":\"HK.00700\""), npos) << show(r);
    EXPECT_NE(rows[0].find("\"qty\":200,"), npos) << show(r);
    EXPECT_NE(rows[1].find("\"code\":\"HK.09988\""), npos) << show(r);
    EXPECT_NE(rows[1].find("\"qty\":1000,"), npos) << show(r);
    EXPECT_NE(r.err.find("2 open orders of the stock account (paper)"), npos) << show(r);
  }
  {
    const Result r = cli({"deals"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("stock account: no fills today"), npos) << show(r);
  }
  {
    const Result buy = cli({"buy", "HK.00700", "1", "--live", "--wait", "20"});
    ASSERT_EQ(buy.code, 0) << show(buy);
    const Result r = cli({"deals", "--json"});
    ASSERT_EQ(r.code, 0) << show(r);
    ASSERT_EQ(lines_of(r.out).size(), 1u) << show(r);
    EXPECT_TRUE(r.out.starts_with("[{\"list\":\"deal\",\"code\":\"HK.00700\"")) << show(r);
    EXPECT_NE(r.out.find("\"trd_env\":\"REAL\""), npos) << show(r);
  }
  {
    // A code neither the config nor the daemon knows: a configuration error naming the remedy.
    const Result r = cli({"bar", "HK.02015"});
    EXPECT_EQ(r.code, 3) << show(r);
    EXPECT_NE(r.err.find("[SECURITIES.\"HK.02015\"]"), npos) << show(r);
    EXPECT_NE(r.err.find("lot_size"), npos) << show(r);
  }
}

TEST_F(ServedDaemon, AWrongPasswordIsNeverPrinted) {
  const Result r =
      run({"--config", config_, "account", "--live"}, dir_.path(), {{"KORVEL_TEST_PWD", kSecret}});
  EXPECT_EQ(r.out.find(kSecret), std::string::npos) << show(r);
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << show(r);
  expect_no_crash_text(r);
}

}  // namespace
