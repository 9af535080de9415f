// The korvel-futu binary as a user runs it: exit codes, where messages go, the demo, history
// files, and a daemon served by `korvel-futu serve` used through a config file.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/json_check.hpp"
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
  // With `stdout_pipe`, standard output is a pipe read through read_line / close_reader.
  Proc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
       const fs::path& dir, bool stdout_pipe = false, const char* binary = KORVEL_FUTU_BINARY)
      : out_(dir / fmt::format("out-{}.txt", ++seq())),
        err_(dir / fmt::format("err-{}.txt", seq())) {
    int pipe_fds[2] = {-1, -1};
    if (stdout_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      // The caller's own config file is never found: no KORVEL_CONFIG, an empty XDG location.
      if (key == "KORVEL_CONFIG" || key == "XDG_CONFIG_HOME") continue;
      if (!env.contains(key)) env_s.push_back(kv);
    }
    if (!env.contains("XDG_CONFIG_HOME")) env_s.push_back("XDG_CONFIG_HOME=/nonexistent-korvel");
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_pipe) {
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (stdout_pipe) {
      ::close(pipe_fds[1]);
      reader_ = pipe_fds[0];
    }
  }
  ~Proc() {
    close_reader();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // One line from the standard-output pipe (blocking; "" at its end).
  std::string read_line() {
    std::string line;
    char c = 0;
    while (reader_ >= 0 && ::read(reader_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void close_reader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  pid_t pid() const { return pid_; }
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
  int reader_ = -1;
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

// The error line of a --json run: the last line of standard error, one JSON object with the
// documented members "error" (text), "kind" and "exit" (the exit code), and nothing else but an
// optional "hint".
void expect_json_error(const Result& r, int code, const std::string& kind,
                       const std::string& mention) {
  EXPECT_EQ(r.code, code) << show(r);
  const auto errs = lines_of(r.err);
  ASSERT_FALSE(errs.empty()) << show(r);
  const auto members = json_check::parse(errs.back());
  ASSERT_TRUE(members) << "not a JSON object: " << errs.back() << "\n" << show(r);
  EXPECT_EQ(members->count("error"), 1u) << show(r);
  EXPECT_EQ(members->count("kind") ? members->at("kind") : "", kind) << show(r);
  EXPECT_EQ(members->count("exit") ? members->at("exit") : "", std::to_string(code)) << show(r);
  for (const auto& [k, v] : *members) {
    EXPECT_TRUE(k == "error" || k == "kind" || k == "exit" || k == "hint") << k << "\n" << show(r);
  }
  if (members->count("error")) {
    EXPECT_NE(members->at("error").find(mention), std::string::npos) << mention << "\n" << show(r);
  }
  // The command line's own error lines are all JSON.
  for (const std::string& l : errs) {
    if (l.starts_with("korvel-futu"))
      ADD_FAILURE() << "a text error line: " << l << "\n" << show(r);
  }
  expect_no_crash_text(r);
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
      {"--embedded", "bar", "XX.AAPL"},
      {"--embedded", "buy", "CC.BTCUSD", "0.001"},
      // Crypto needs --live for every account command, not only for orders.
      {"--embedded", "account", "--crypto"},
      {"--embedded", "positions", "--crypto"},
      {"--embedded", "orders", "--crypto", "--seconds", "1"},
      {"--embedded", "cancel", "1", "--crypto"},
      // A live order whose sent quantity is not the typed one, and one that sends nothing.
      {"--embedded", "buy", "CC.BTCUSD", "0.000001", "--crypto", "--live"},
      {"--embedded", "buy", "HK.00700", "1.005", "--live"},
      {"--embedded", "buy", "HK.HSImain", "0.5"},
      {"--embedded", "history", "HK.00700", "--periods", "5", "--csv", "-", "--chart", "-"},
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
    // Refused before anything was sent: no order reached the daemon.
    EXPECT_EQ(r.out.find("order "), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
}

TEST(Usage, UnknownCommandAndVersionAreToldApart) {
  TempDir dir;
  const Result unknown = run({"--embedded", "frobnicate", "HK.00700"}, dir.path(), {}, 30s);
  EXPECT_EQ(unknown.code, 2) << show(unknown);
  EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos) << show(unknown);
  EXPECT_EQ(unknown.err.find("A subcommand is required"), std::string::npos) << show(unknown);

  const Result version = run({"--version"}, dir.path(), {}, 30s);
  EXPECT_EQ(version.code, 0) << show(version);
  EXPECT_TRUE(version.out.starts_with("korvel-futu 0.")) << show(version);
  EXPECT_NE(version.out.find("protocol"), std::string::npos) << show(version);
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

#ifdef OPEND_SIM_BINARY
// opend-sim names the project's version and the protocol as korvel-futu does.
TEST(Usage, OpendSimVersionMatchesKorvelFutus) {
  TempDir dir;
  const Result sim = run({"--version"}, dir.path(), {}, 30s);
  Proc p({"--version"}, {}, dir.path(), false, OPEND_SIM_BINARY);
  const Result r = p.wait(30s);
  EXPECT_EQ(r.code, 0) << show(r);
  EXPECT_TRUE(r.out.starts_with("opend-sim 0.")) << show(r);
  EXPECT_EQ(lines_of(r.out).size(), 1u) << show(r);
  // The same text after the program's name, the daemon's own version added.
  const std::string futu_rest = sim.out.substr(sim.out.find(' '));
  const std::string sim_rest = r.out.substr(r.out.find(' '));
  const std::string shared = futu_rest.substr(0, futu_rest.find("; see"));
  EXPECT_TRUE(sim_rest.starts_with(shared)) << futu_rest << "\n" << sim_rest;
  EXPECT_NE(r.out.find("daemon version 1.00"), std::string::npos) << show(r);
  EXPECT_TRUE(r.err.empty()) << show(r);
}
#endif

// ---- Configuration errors ---------------------------------------------------------------------

constexpr const char* kSecret = "s3cr3t-Unlock-Pw";

// Without --config: KORVEL_CONFIG, then ./korvel.toml, then $XDG_CONFIG_HOME/korvel/korvel.toml.
// Each config names a daemon at its own unreachable port, so the error tells which file was read.
TEST(Config, TheDefaultLocationsAreReadInTheirOrder) {
  TempDir dir;
  const auto config = [&](const fs::path& p, int port) {
    fs::create_directories(p.parent_path());
    write_file(p, fmt::format("[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = {}\npwd_unlock = "
                              "\"{}\"\n",
                              port, kSecret));
    return p.string();
  };
  const fs::path xdg = dir.path() / "xdg";
  config(xdg / "korvel" / "korvel.toml", 2);
  const std::string env_file = config(dir.path() / "env.toml", 3);
  const std::string given = config(dir.path() / "given.toml", 4);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string mention;
  };
  const std::vector<Case> cases{
      {"XDG_CONFIG_HOME",
       {"bar", "HK.00700"},
       {{"XDG_CONFIG_HOME", xdg.string()}},
       1,
       "127.0.0.1:2"},
      {"$HOME/.config without XDG_CONFIG_HOME",
       {"bar", "HK.00700"},
       {{"XDG_CONFIG_HOME", ""}, {"HOME", (dir.path() / "home").string()}},
       2,
       "no daemon given"},
      {"KORVEL_CONFIG over XDG",
       {"bar", "HK.00700"},
       {{"XDG_CONFIG_HOME", xdg.string()}, {"KORVEL_CONFIG", env_file}},
       1,
       "127.0.0.1:3"},
      {"--config over KORVEL_CONFIG",
       {"--config", given, "bar", "HK.00700"},
       {{"KORVEL_CONFIG", env_file}},
       1,
       "127.0.0.1:4"},
      {"a KORVEL_CONFIG file that does not exist",
       {"bar", "HK.00700"},
       {{"XDG_CONFIG_HOME", xdg.string()}, {"KORVEL_CONFIG", (dir.path() / "gone.toml").string()}},
       3,
       "KORVEL_CONFIG"},
      {"--embedded ignores the environment's config",
       {"--embedded", "--help"},
       {{"KORVEL_CONFIG", env_file}},
       0,
       "now " + env_file + " (from KORVEL_CONFIG)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run(c.args, dir.path(), c.env, 60s);
    EXPECT_EQ(r.code, c.code) << show(r);
    EXPECT_NE((r.err + r.out).find(c.mention), std::string::npos) << c.mention << "\n" << show(r);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << show(r);
  }
  // The home fallback: $HOME/.config/korvel/korvel.toml when XDG_CONFIG_HOME is empty.
  config(dir.path() / "home" / ".config" / "korvel" / "korvel.toml", 5);
  const Result home = run({"bar", "HK.00700"}, dir.path(),
                          {{"XDG_CONFIG_HOME", ""}, {"HOME", (dir.path() / "home").string()}}, 60s);
  EXPECT_EQ(home.code, 1) << show(home);
  EXPECT_NE(home.err.find("127.0.0.1:5"), std::string::npos) << show(home);
  // --embedded with KORVEL_CONFIG set runs the embedded daemon.
  const Result embedded =
      run({"--embedded", "bar", "HK.00700"}, dir.path(), {{"KORVEL_CONFIG", env_file}}, 60s);
  EXPECT_EQ(embedded.code, 0) << show(embedded);
}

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

// A stock's lot size that the config does not give is asked of the daemon, and only an order
// needs it: against a daemon that cannot be reached, an order fails at run time (exit 1) naming
// the daemon, the code and the config's remedy; market data fails on the connection alone.
TEST(Config, ALotSizeNoDaemonCanGiveFailsAnOrderNamingTheDaemonAndTheRemedy) {
  TempDir dir;
  const auto path = dir.path() / "no_daemon.toml";
  write_file(path, fmt::format("[GATEWAYS.Futu]\nhost = \"127.0.0.1\"\nport = 1\npwd_unlock = "
                               "\"{}\"\n",
                               kSecret));
  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> mentions;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {{"buy", "HK.02015", "1"},
       {"lot size of HK.02015", "127.0.0.1:1", "[SECURITIES.\"HK.02015\"]"},
       {}},
      {{"bar", "HK.02015"}, {"cannot connect to the daemon at 127.0.0.1:1"}, {"lot", "SECURITIES"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd[0]);
    std::vector<std::string> args{"--config", path.string()};
    args.insert(args.end(), c.cmd.begin(), c.cmd.end());
    const Result r = run(args, dir.path(), {}, 60s);
    EXPECT_EQ(r.code, 1) << show(r);
    for (const auto& m : c.mentions)
      EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << show(r);
    for (const auto& m : c.absent)
      EXPECT_EQ(r.err.find(m), std::string::npos) << m << "\n" << show(r);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << show(r);
    EXPECT_TRUE(r.out.empty()) << show(r);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
}

#ifdef OPEND_SIM_BINARY
// The same unusable daemon configuration is a configuration error (exit 3) from `serve` and
// from opend-sim.
TEST(Config, ABadDaemonConfigExitsThreeFromServeAndFromOpendSim) {
  TempDir dir;
  const auto bad = dir.path() / "sim.toml";
  write_file(bad, "push_interval_ms = 0\n");
  const Result serve =
      run({"serve", "--port", "0", "--sim-config", bad.string()}, dir.path(), {}, 30s);
  EXPECT_EQ(serve.code, 3) << show(serve);
  const fs::path out = dir.path() / "sim-out.txt";
  const std::string cmd = fmt::format("'{}' --port 0 --config '{}' >'{}' 2>&1", OPEND_SIM_BINARY,
                                      bad.string(), out.string());
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << read_file(out);
  EXPECT_EQ(WEXITSTATUS(status), 3) << read_file(out);
}
#endif

// With --json every error the command line reports is one JSON object on standard error, with
// the exit code it ends with.
TEST(JsonErrors, UsageConfigFileAndUnknownSecurityErrorsAreJsonObjects) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string kind;
    std::string mention;
  };
  const std::vector<Case> cases{
      {{"--embedded", "quotes", "--json"}, 2, "usage", "CODE"},
      {{"--json", "--embedded", "frobnicate"}, 2, "usage", "unknown command 'frobnicate'"},
      {{"--embedded", "account", "--crypto", "--json"}, 2, "usage", "--live"},
      {{"--config", (dir.path() / "absent.toml").string(), "bar", "HK.00700", "--json"},
       3,
       "config",
       "does not exist"},
      {{"--embedded", "history", "HK.00700", "--periods", "5", "--csv", dir.path().string(),
        "--json"},
       1,
       "file",
       "directory"},
      {{"--embedded", "bar", "HK.99999", "--json"}, 1, "unknown_security", "HK.99999"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    expect_json_error(run(c.args, dir.path(), {}, 60s), c.code, c.kind, c.mention);
  }
  // Without --json the same error is a text line.
  const Result text = run({"--embedded", "bar", "HK.99999"}, dir.path(), {}, 60s);
  EXPECT_EQ(text.code, 1) << show(text);
  EXPECT_TRUE(lines_of(text.err).back().starts_with("korvel-futu: error: ")) << show(text);
}

// ---- History against the embedded daemon -------------------------------------------------------

TEST(History, WritesCsvWithIncreasingTimesAndAWellFormedChart) {
  TempDir dir;
  const auto csv = dir.path() / "bars.csv";
  const auto svg = dir.path() / "bars.svg";
  // Global options may follow the command.
  const Result r = run({"history", "--embedded", "HK.00700", "--freq", "1Min", "--periods", "1200",
                        "--csv", csv.string(), "--chart", svg.string()},
                       dir.path());
  ASSERT_EQ(r.code, 0) << show(r);
  expect_no_crash_text(r);
  const auto lines = lines_of(read_file(csv));
  ASSERT_EQ(lines.size(), 1201u) << show(r);
  EXPECT_EQ(lines[0], "time_key,open,high,low,close,volume,time_zone");
  std::string prev;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // ISO-8601 with Hong Kong's offset, and the zone named in the last column.
    const std::string t = lines[i].substr(0, lines[i].find(','));
    ASSERT_EQ(t.size(), 25u) << lines[i];
    EXPECT_EQ(t[10], 'T') << lines[i];
    EXPECT_TRUE(t.ends_with("+08:00")) << lines[i];
    EXPECT_LT(prev, t) << "row " << i;
    prev = t;
    std::istringstream row(lines[i]);
    std::vector<std::string> f;
    for (std::string x; std::getline(row, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 7u) << lines[i];
    EXPECT_EQ(f[6], "Asia/Hong_Kong") << lines[i];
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
  EXPECT_EQ(count_of(lines[0], "+08:00\",\"time_zone\":\"Asia/Hong_Kong\""), 30u) << lines[0];
  EXPECT_NE(r.err.find("successfully connected"), std::string::npos) << show(r);

  // Without --csv/--chart the CSV itself goes to standard output, and nothing else does.
  const Result csv =
      run({"--embedded", "history", "HK.HSImain", "--freq", "1Day", "--periods", "5"}, dir.path());
  ASSERT_EQ(csv.code, 0) << show(csv);
  const auto rows = lines_of(csv.out);
  ASSERT_EQ(rows.size(), 6u) << show(csv);
  EXPECT_EQ(rows[0], "time_key,open,high,low,close,volume,time_zone");
}

// --csv and --chart write regular files only: whatever else is at the path is refused (exit 1)
// and left as it was, a missing directory is not created, and "-" is standard output.
TEST(History, OutputPathsThatAreNotRegularFilesAreRefusedAndLeftAsTheyAre) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "subdir");
  write_file(d / "target.csv", "keep me");
  fs::create_symlink(d / "target.csv", d / "link.csv");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string mention;
  };
  std::vector<Case> cases{
      {{"--csv", (d / "subdir").string()}, "a directory"},
      {{"--csv", (d / ".").string()}, "a directory"},
      {{"--chart", (d / "link.csv").string()}, "a symbolic link"},
      {{"--csv", (d / "fifo").string()}, "a FIFO"},
      {{"--csv", (d / "missing" / "bars.csv").string()}, "does not exist"},
  };
  if (::mknod((d / "device").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) {
    cases.push_back({{"--csv", (d / "device").string()}, "a character device"});  // as /dev/full
  }
  for (const Case& c : cases) {
    std::vector<std::string> args{"--embedded", "history", "HK.00700", "--periods", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    const Result r = run(args, d, {}, 60s);
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_NE(r.err.find("cannot write " + c.args.back()), std::string::npos) << show(r);
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << show(r);
    EXPECT_EQ(r.err.find("wrote"), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
  EXPECT_EQ(read_file(d / "target.csv"), "keep me");
  EXPECT_TRUE(fs::is_symlink(d / "link.csv"));
  EXPECT_TRUE(fs::is_fifo(d / "fifo"));
  EXPECT_TRUE(fs::is_empty(d / "subdir"));
  EXPECT_FALSE(fs::exists(d / "missing"));
  if (fs::exists(d / "device")) {
    EXPECT_TRUE(fs::is_character_file(d / "device"));
  }

  // "-": the CSV on standard output, the chart still into its file.
  const Result r = run({"--embedded", "history", "HK.00700", "--periods", "3", "--csv", "-",
                        "--chart", (d / "c.svg").string()},
                       d, {}, 60s);
  ASSERT_EQ(r.code, 0) << show(r);
  const auto rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 4u) << show(r);
  EXPECT_EQ(rows[0], "time_key,open,high,low,close,volume,time_zone");
  EXPECT_EQ(xml_check::check(read_file(d / "c.svg")), "");
  EXPECT_FALSE(fs::exists(d / "-"));
}

// A few bars ask for little; more bars than the daemon has give what it has, said so; the progress
// never passes the bars asked for.
TEST(History, AsksForAboutWhatIsNeededAndWritesWhatExists) {
  TempDir dir;
  const std::regex progress("([0-9]+)% ([0-9]+)/([0-9]+)(?: page ([0-9]+)| ([0-9]+) pages)?");
  const auto check_progress = [&](const Result& r) {
    std::size_t seen = 0, pages = 0;
    for (const auto& l : lines_of(r.err)) {
      std::smatch m;
      if (!std::regex_search(l, m, progress)) continue;
      ++seen;
      EXPECT_LE(std::stoi(m[1]), 100) << l;
      EXPECT_LE(std::stoll(m[2]), std::stoll(m[3])) << l;
      if (m[5].matched) pages = std::stoul(m[5]);
    }
    EXPECT_GT(seen, 0u) << show(r);
    return pages;
  };
  {
    const Result r =
        run({"--embedded", "history", "HK.00700", "--freq", "1Min", "--periods", "5"}, dir.path());
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(lines_of(r.out).size(), 6u) << show(r);
    // Five minute bars fit in the last two days: at most two pages of 500 rows.
    EXPECT_LE(check_progress(r), 2u) << show(r);
  }
  {
    const auto csv = dir.path() / "all.csv";
    const Result r = run({"--embedded", "history", "HK.09988", "--freq", "1Day", "--periods",
                          "1000000", "--csv", csv.string()},
                         dir.path());
    ASSERT_EQ(r.code, 0) << show(r);
    check_progress(r);
    const std::regex note("the daemon has ([0-9]+) 1Day bars of HK.09988");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, note)) << show(r);
    const std::size_t found = std::stoul(m[1]);
    EXPECT_GT(found, 100u);
    EXPECT_LT(found, 1000000u);
    EXPECT_EQ(lines_of(read_file(csv)).size(), found + 1) << show(r);
    EXPECT_NE(r.err.find(fmt::format("wrote {} bars to", found)), std::string::npos) << show(r);
  }
}

// ---- Market data against the embedded daemon ---------------------------------------------------

TEST(MarketData, UnknownCodesAreTheDaemonsAndUsCodesWork) {
  TempDir dir;
  // An HK code the daemon does not serve: a run-time failure naming it, not a config error.
  const Result unknown = run({"--embedded", "bar", "HK.02015"}, dir.path(), {}, 60s);
  EXPECT_EQ(unknown.code, 1) << show(unknown);
  EXPECT_NE(unknown.err.find("unknown security HK.02015"), std::string::npos) << show(unknown);
  EXPECT_EQ(unknown.err.find("SECURITIES"), std::string::npos) << show(unknown);
  // US codes the daemon serves.
  const Result us = run({"--embedded", "bar", "US.AAPL"}, dir.path(), {}, 60s);
  EXPECT_EQ(us.code, 0) << show(us);
  EXPECT_NE(us.out.find("US.AAPL"), std::string::npos) << show(us);
  // Every time carries its market's zone: New York's in text and in JSON, Hong Kong's and UTC
  // (crypto) in the quotes.
  const std::regex us_text("US\\.AAPL  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d E[SD]T  open");
  EXPECT_TRUE(std::regex_search(us.out, us_text)) << show(us);
  const Result us_json = run({"--embedded", "bar", "US.AAPL", "--json"}, dir.path(), {}, 60s);
  const std::regex us_iso(
      "\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d-0[45]:00\",\"time_zone\":\"America/"
      "New_York\"");
  EXPECT_TRUE(std::regex_search(us_json.out, us_iso)) << show(us_json);
  const Result quotes =
      run({"--embedded", "quotes", "HK.00700", "CC.BTCUSD", "--seconds", "2", "--json"}, dir.path(),
          {}, 60s);
  EXPECT_NE(quotes.out.find("+08:00\",\"time_zone\":\"Asia/Hong_Kong\""), std::string::npos)
      << show(quotes);
  EXPECT_NE(quotes.out.find("+00:00\",\"time_zone\":\"UTC\""), std::string::npos) << show(quotes);
  // Change, % change and spread against the previous close, without binary-fraction noise.
  const std::regex figures(
      "\"change\":-?\\d+(\\.\\d{1,8})?,\"change_pct\":-?\\d+(\\.\\d{1,4})?,(.*)\"bid_size\":[0-9.]+"
      ","
      "(.*)\"spread\":\\d+(\\.\\d{1,8})?\\}");
  EXPECT_TRUE(std::regex_search(quotes.out, figures)) << show(quotes);
  // book --levels N holds N levels in JSON too.
  const Result book =
      run({"--embedded", "book", "HK.00700", "--levels", "2", "--json"}, dir.path(), {}, 60s);
  ASSERT_EQ(book.code, 0) << show(book);
  EXPECT_EQ(count_of(book.out, "\"price\""), 4u) << show(book);
}

// `quotes ... | head -1`: once the reader has gone, the command ends (exit 0); so does `orders`,
// which has nothing to print.
TEST(MarketData, AClosedOutputEndsTheStreamingCommands) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--embedded", "quotes", "HK.00700", "--json"},
        std::vector<std::string>{"--embedded", "orders"}}) {
    SCOPED_TRACE(args[1]);
    Proc p(args, {}, dir.path(), true);
    if (args[1] == "quotes") {
      EXPECT_TRUE(p.read_line().starts_with("{\"code\":\"HK.00700\""));
    }
    p.close_reader();
    const Result r = p.wait(60s);
    EXPECT_FALSE(r.timed_out) << show(r);
    EXPECT_EQ(r.code, 0) << show(r);
    expect_no_crash_text(r);
  }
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
  for (const char* cmd : {"bar", "buy"}) {
    // A code the daemon does not list: its answer, a run-time failure (not a config error), for
    // market data and orders alike.
    std::vector<std::string> args{cmd, "HK.02015"};
    if (args[0] == "buy") args.emplace_back("1");
    const Result r = cli(args);
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_NE(r.err.find("unknown security HK.02015"), npos) << show(r);
    EXPECT_EQ(r.err.find("SECURITIES"), npos) << show(r);
    EXPECT_EQ(r.out.find("order "), npos) << show(r);
  }
}

TEST_F(ServedDaemon, AWrongPasswordIsNeverPrinted) {
  const Result r =
      run({"--config", config_, "account", "--live"}, dir_.path(), {{"KORVEL_TEST_PWD", kSecret}});
  EXPECT_EQ(r.out.find(kSecret), std::string::npos) << show(r);
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << show(r);
  expect_no_crash_text(r);
}

// A refused connection or unlock fails every command with exit 1 and one clear line, before the
// gateway claims any connection.
TEST_F(ServedDaemon, AFailedConnectionOrUnlockFailsWithOneClearLine) {
  // A port nothing listens on: one bound and closed again.
  const std::string closed_config = (dir_.path() / "closed.toml").string();
  {
    std::string text = read_file(config_);
    const std::string from = fmt::format("port = {}", port_);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), "port = 1");
    }
    write_file(closed_config, text);
  }
  struct Case {
    std::string config;
    std::string password;
    std::string mention;
  };
  const std::vector<Case> cases{{closed_config, "123456", "cannot connect to the daemon"},
                                {config_, "not-the-password", "refused the unlock"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"account"}, std::vector<std::string>{"bar", "HK.00700"},
          std::vector<std::string>{"positions", "--futures"},
          std::vector<std::string>{"orders", "--seconds", "0"},
          std::vector<std::string>{"deals", "--futures"}}) {
      std::vector<std::string> args{"--config", c.config};
      args.insert(args.end(), cmd.begin(), cmd.end());
      SCOPED_TRACE(c.mention + " " + cmd[0]);
      const Result r = run(args, dir_.path(), {{"KORVEL_TEST_PWD", c.password}}, 60s);
      EXPECT_EQ(r.code, 1) << show(r);
      EXPECT_EQ(r.out.find("successfully connected"), std::string::npos) << show(r);
      const auto errs = lines_of(r.err);
      ASSERT_EQ(errs.size(), 1u) << show(r);
      EXPECT_TRUE(errs[0].starts_with("korvel-futu: error: ")) << show(r);
      EXPECT_NE(errs[0].find(c.mention), std::string::npos) << show(r);
      EXPECT_EQ(r.err.find(c.password), std::string::npos) << show(r);
      expect_no_crash_text(r);
    }
  }
}

// The daemon's refusals: exit 1, the reason readable on standard error (also with standard output
// redirected), nothing of it on standard output.
TEST_F(ServedDaemon, RefusalsExitOneWithTheDaemonsReasonOnStandardError) {
  {
    const Result r = cli({"cancel", "999999"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_NE(r.err.find("korvel-futu: error: the daemon refused to cancel order 999999"),
              std::string::npos)
        << show(r);
    EXPECT_NE(r.err.find("unknown order id 999999"), std::string::npos) << show(r);
    EXPECT_EQ(r.out.find("cancel of order"), std::string::npos) << show(r);
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << show(r);
  }
  {
    const Result r = cli({"buy", "HK.00700", "100000000", "--limit", "1"});
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << show(r);
    const auto errs = lines_of(r.err);
    ASSERT_FALSE(errs.empty()) << show(r);
    const std::string& last = errs.back();
    EXPECT_TRUE(last.starts_with("korvel-futu: error: the daemon refused the order")) << show(r);
    EXPECT_NE(last.find("insufficient buying power"), std::string::npos) << show(r);
    EXPECT_EQ(last.find("updated_time"), std::string::npos) << show(r);
    EXPECT_EQ(last.find("line above"), std::string::npos) << show(r);
  }
}

// Refusals, a failed connection and a failed unlock in --json mode: the last line of standard
// error is the JSON error object (the gateway's own report lines stay as they are).
TEST_F(ServedDaemon, RefusalsAndConnectionFailuresAreJsonErrorsWithJson) {
  expect_json_error(cli({"buy", "HK.00700", "100000000", "--limit", "1", "--json"}), 1, "refused",
                    "insufficient buying power");
  expect_json_error(run({"--config", config_, "account", "--json"}, dir_.path(),
                        {{"KORVEL_TEST_PWD", "not-the-password"}}, 60s),
                    1, "unlock", "refused the unlock");
  std::string text = read_file(config_);
  const std::string from = fmt::format("port = {}", port_);
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), "port = 1");
  }
  const std::string closed = (dir_.path() / "closed.toml").string();
  write_file(closed, text);
  expect_json_error(run({"--config", closed, "positions", "--json"}, dir_.path(),
                        {{"KORVEL_TEST_PWD", "123456"}}, 60s),
                    1, "connection", "cannot connect to the daemon");
}

// The command line shows the quantity sent; a live order whose sent quantity differs from the
// typed one needs --allow-rounding.
TEST_F(ServedDaemon, TheSentQuantityIsShownAndARoundedLiveOrderNeedsConsent) {
  {
    const Result r = cli({"buy", "CC.BTCUSD", "0.000001", "--crypto", "--live"});
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_NE(r.err.find("0.00001"), std::string::npos) << show(r);
    EXPECT_NE(r.err.find("--allow-rounding"), std::string::npos) << show(r);
    EXPECT_EQ(r.out.find("order "), std::string::npos) << show(r);
  }
  {
    const Result r =
        cli({"buy", "CC.BTCUSD", "0.000001", "--crypto", "--live", "--allow-rounding", "--json"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("\"quantity\":1e-05"), std::string::npos) << show(r);
    EXPECT_NE(r.out.find("\"typed_quantity\":1e-06"), std::string::npos) << show(r);
  }
  {
    // Paper trading sends the rounded quantity with a note; the line shows both.
    const Result r = cli({"buy", "HK.00700", "1.005", "--wait", "20"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("BUY 1 (typed 1.005) MARKET  FILLED  filled 1 @"), std::string::npos)
        << show(r);
    EXPECT_NE(r.err.find("note: sending 1 lots of HK.00700, not the 1.005 typed"),
              std::string::npos)
        << show(r);
    // A paper deal carries the order's cumulative fill, and says so.
    EXPECT_NE(r.out.find("cumulative fill"), std::string::npos) << show(r);
  }
}

// The README's own sample config, pointed at the served daemon, works for every command that
// reads it, the futures account included.
TEST_F(ServedDaemon, TheReadmesSampleConfigWorksForEveryCommand) {
  std::ifstream in(fs::path(__FILE__).parent_path() / ".." / ".." / "README.md");
  ASSERT_TRUE(in);
  std::string line, toml;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```toml") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      toml += line + "\n";
    }
  }
  ASSERT_NE(toml.find("[SECURITIES.\"HK.HSImain\"]"), std::string::npos) << toml;
  for (auto at = toml.find("port = 11111"); at != std::string::npos;
       at = toml.find("port = 11111", at)) {
    toml.replace(at, 12, fmt::format("port = {}", port_));
  }
  const std::string readme_config = (dir_.path() / "readme.toml").string();
  write_file(readme_config, toml);
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"account", "--futures"},
        std::vector<std::string>{"positions", "--futures"}, std::vector<std::string>{"account"},
        std::vector<std::string>{"positions", "--crypto", "--live"},
        std::vector<std::string>{"bar", "HK.01024"}, std::vector<std::string>{"book", "HK.HSImain"},
        std::vector<std::string>{"buy", "HK.HSImain", "1", "--wait", "20"}}) {
    std::vector<std::string> args{"--config", readme_config};
    args.insert(args.end(), cmd.begin(), cmd.end());
    std::string joined;
    for (const auto& a : cmd) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = run(args, dir_.path(), {{"FUTU_PWD", "123456"}}, 60s);
    if (cmd.size() > 1 && cmd[1] == "HK.01024") {
      // Not in the simulated daemon's universe: its refusal, not a config error.
      EXPECT_EQ(r.code, 1) << show(r);
      EXPECT_NE(r.err.find("unknown security HK.01024"), std::string::npos) << show(r);
      continue;
    }
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_EQ(r.err.find("lot_size"), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
}

// Quote lines on a pipe or file: aligned columns, and a quote whose figures have not changed is
// not repeated.
TEST_F(ServedDaemon, QuoteLinesAreAlignedAndNotRepeated) {
  const Result r = cli({"quotes", "HK.00700", "CC.BTCUSD", "--seconds", "3"});
  ASSERT_EQ(r.code, 0) << show(r);
  std::map<std::string, std::string> last;
  std::size_t column = std::string::npos, lines = 0;
  for (const auto& l : lines_of(r.out)) {
    if (!l.starts_with("HK.00700") && !l.starts_with("CC.BTCUSD")) continue;  // gateway lines
    ++lines;
    const auto at = l.find("  last ");
    if (column == std::string::npos) column = at;
    EXPECT_EQ(at, column) << l;
    const std::string code = l.substr(0, l.find(' '));
    const std::string figures = l.substr(at);
    EXPECT_NE(last[code], figures) << "repeated: " << l;
    last[code] = figures;
  }
  EXPECT_GE(lines, 2u) << show(r);
}

}  // namespace

namespace {

// Waits until `text()` matches `pattern` (30 s at most); the match, or none.
template <class Text>
std::smatch wait_for_match(Text text, const std::regex& pattern, std::string& seen) {
  std::smatch m;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = text();
    if (std::regex_search(seen, m, pattern)) return m;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

}  // namespace

// `serve` logs each connection, subscription, order and fill on standard error, one line each;
// with --quiet it logs none of them.
TEST_F(ServedDaemon, ServeLogsActivityOnStandardErrorAndQuietTurnsItOff) {
  const Result r = cli({"buy", "HK.00700", "1", "--wait", "20"});
  ASSERT_EQ(r.code, 0) << show(r);
  std::string seen;
  const auto err = [&] { return serve_->err(); };
  for (const char* pattern : {"serve: connection \\d+ from 127\\.0\\.0\\.1:\\d+ opened",
                              "serve: connection \\d+ subscribed HK\\.00700 \\(",
                              "serve: order \\d+: HK\\.00700 BUY 100 MARKET",
                              "serve: fill (\\S+ )?of order \\d+: HK\\.00700 BUY [0-9.]+ @ ",
                              "serve: connection \\d+ from 127\\.0\\.0\\.1:\\d+ closed"}) {
    EXPECT_FALSE(wait_for_match(err, std::regex(pattern), seen).empty()) << pattern << "\n" << seen;
  }
  EXPECT_EQ(seen.find("123456"), std::string::npos) << seen;
  // Nothing of it on standard output, which holds the listening line only.
  EXPECT_EQ(lines_of(serve_->out()).size(), 1u) << serve_->out();

  Proc quiet({"serve", "--port", "0", "--quiet"}, {}, dir_.path());
  const std::regex listening("listening on [0-9.]+:([0-9]+)");
  const auto out = [&] { return quiet.out(); };
  const std::smatch m = wait_for_match(out, listening, seen);
  ASSERT_FALSE(m.empty()) << seen;
  std::string text = read_file(config_);
  const std::string from = fmt::format("port = {}", port_);
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), "port = " + m[1].str());
  }
  const std::string quiet_config = (dir_.path() / "quiet.toml").string();
  write_file(quiet_config, text);
  const Result bar = run({"--config", quiet_config, "bar", "HK.00700"}, dir_.path(),
                         {{"KORVEL_TEST_PWD", "123456"}});
  EXPECT_EQ(bar.code, 0) << show(bar);
  quiet.signal(SIGINT);
  const Result stopped = quiet.wait(30s);
  EXPECT_EQ(stopped.code, 130) << show(stopped);
  EXPECT_EQ(stopped.err.find("serve:"), std::string::npos) << show(stopped);
}

// A relay between the command line and the daemon that falls silent once it has passed a
// placement on: the daemon places the order, and neither its answer nor anything after it comes
// back (new connections are taken and left unanswered).
class SilencingRelay {
 public:
  explicit SilencingRelay(int daemon_port) : daemon_port_(daemon_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SilencingRelay() {
    stop_ = true;
    // The acceptor first: it is the one that adds relaying threads.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  bool silenced() const { return silent_; }

 private:
  // Waits up to 50 ms for `fd` to be readable (the stop flag is looked at in between).
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) == 1;
  }
  static bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  void accept_loop() {
    while (!stop_) {
      if (!readable(listen_fd_)) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      if (silent_) continue;
      const int daemon = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fds_.push_back(daemon);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(daemon_port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(daemon, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      threads_.emplace_back([this, client, daemon] { requests(client, daemon); });
      threads_.emplace_back([this, client, daemon] { answers(daemon, client); });
    }
  }
  // Client to daemon, frame by frame (header: "FT", protocol ID at 2, body length at 12).
  void requests(int from, int to) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      if (!readable(from)) continue;
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n <= 0) return;
      if (silent_) continue;
      buf.append(chunk, static_cast<std::size_t>(n));
      while (buf.size() >= 44) {
        std::uint32_t proto = 0, body = 0;
        std::memcpy(&proto, buf.data() + 2, 4);
        std::memcpy(&body, buf.data() + 12, 4);
        if (buf.size() < 44 + body) break;
        // Silent before the placement leaves: its answer cannot slip through.
        if (proto == 2202) silent_ = true;
        if (!write_all(to, buf.data(), 44 + body)) return;
        buf.erase(0, 44 + body);
        if (silent_) break;
      }
    }
  }
  void answers(int from, int to) {
    char chunk[4096];
    while (!stop_) {
      if (!readable(from)) continue;
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n <= 0) return;
      if (!silent_ && !write_all(to, chunk, static_cast<std::size_t>(n))) return;
    }
  }

  int daemon_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

// A lost answer is told as lost, not as the daemon's refusal. The daemon's answers go missing
// through its control connection's fault switches.
#ifdef OPEND_SIM_BINARY
TEST(Faults, NoAnswerIsNeverCalledARefusal) {
  TempDir dir;
  // The control interface takes only commands that start with its token.
  const std::string token = "cli-test-control-token";
  Proc sim({"--port", "0", "--control-port", "0"}, {{"OPEND_SIM_CONTROL_TOKEN", token}}, dir.path(),
           false, OPEND_SIM_BINARY);
  std::string seen;
  const std::smatch m = wait_for_match(
      [&] { return sim.out(); },
      std::regex("listening on [0-9.]+:([0-9]+)\n(?:.|\n)*control on [0-9.]+:([0-9]+)"), seen);
  ASSERT_FALSE(m.empty()) << seen << sim.err();
  const int port = std::stoi(m[1]);
  const int control_port = std::stoi(m[2]);
  const auto control = [&](const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(control_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string line = token + " " + command + "\n";
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
      }
    }
    ::close(fd);
    return answer;
  };
  const fs::path config = dir.path() / "korvel.toml";
  write_file(config, fmt::format(R"(TIME_STEP = 60000
[GATEWAYS.Futu]
host = "127.0.0.1"
port = {}
pwd_unlock_env = "KORVEL_TEST_PWD"
)",
                                 port));
  struct Case {
    std::string fault;
    std::vector<std::string> command;
    std::string told;
  };
  const std::vector<Case> cases{
      {"arm HALF_FRAME Trd_UnlockTrade",
       {"account"},
       "korvel-futu: error: the connection to the daemon was lost before the answer to the "
       "unlock at 127.0.0.1:"},
      {"arm HALF_FRAME Qot_RequestHistoryKL",
       {"history", "HK.00700", "--periods", "10"},
       "korvel-futu: error: the connection to the daemon was lost before the answer to the "
       "history of HK.00700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(control(c.fault).starts_with("ok")) << c.fault;
    std::vector<std::string> args{"--config", config.string()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const Result r = run(args, dir.path(), {{"KORVEL_TEST_PWD", "123456"}}, 90s);
    control("clear");
    EXPECT_EQ(r.code, 1) << show(r);
    const auto errs = lines_of(r.err);
    ASSERT_FALSE(errs.empty()) << show(r);
    EXPECT_TRUE(errs.back().starts_with(c.told)) << show(r);
    EXPECT_EQ(errs.back().find("refused the"), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
  {
    // A placement the daemon took and never answered: its outcome is unknown, and the user is
    // told where to look before placing it again.
    SilencingRelay relay(port);
    ASSERT_GT(relay.port(), 0);
    const fs::path relayed = dir.path() / "relayed.toml";
    write_file(relayed, std::regex_replace(read_file(config), std::regex("port = [0-9]+"),
                                           fmt::format("port = {}", relay.port())));
    const Result r = run({"--config", relayed.string(), "buy", "HK.00700", "1"}, dir.path(),
                         {{"KORVEL_TEST_PWD", "123456"}}, 120s);
    EXPECT_TRUE(relay.silenced()) << show(r);
    EXPECT_EQ(r.code, 1) << show(r);
    const auto errs = lines_of(r.err);
    ASSERT_FALSE(errs.empty()) << show(r);
    EXPECT_TRUE(errs.back().starts_with(
        "korvel-futu: error: the outcome of the order (BUY 1 HK.00700 MARKET) is unknown"))
        << show(r);
    EXPECT_NE(errs.back().find("'korvel-futu orders'"), std::string::npos) << show(r);
    // The order's key: the remark the order list shows it by.
    EXPECT_NE(errs.back().find("the order's remark is \"k"), std::string::npos) << show(r);
    EXPECT_EQ(r.err.find("refused the"), std::string::npos) << show(r);
    EXPECT_EQ(r.out.find("order "), std::string::npos) << show(r);
    expect_no_crash_text(r);
  }
  {
    // A placement whose answer was cut off is found by its remark once the connection is back:
    // the order is there, told as placed.
    ASSERT_TRUE(control("arm HALF_FRAME Trd_PlaceOrder").starts_with("ok"));
    const Result r = run({"--config", config.string(), "buy", "HK.00700", "1"}, dir.path(),
                         {{"KORVEL_TEST_PWD", "123456"}}, 90s);
    control("clear");
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.out.find("order "), std::string::npos) << show(r);
    EXPECT_NE(r.err.find("found by remark"), std::string::npos) << show(r);
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << show(r);
  }
  {
    // Something that is not the daemon on the port (the control connection's text lines): the
    // open orders are never reported.
    write_file(config, std::regex_replace(read_file(config), std::regex("port = [0-9]+"),
                                          fmt::format("port = {}", control_port)));
    const Result r = run({"--config", config.string(), "orders", "--seconds", "0"}, dir.path(),
                         {{"KORVEL_TEST_PWD", "123456"}}, 90s);
    EXPECT_EQ(r.code, 1) << show(r);
    EXPECT_EQ(r.err.find("open order"), std::string::npos) << show(r);
    EXPECT_EQ(r.out.find("order"), std::string::npos) << show(r);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << show(r);
    expect_no_crash_text(r);
  }
}
#endif

// From reading the password to its end the command line cannot be dumped or read by a debugger
// of the same user: the files of its /proc entry belong to root then, not to the user it runs as.
TEST_F(ServedDaemon, TheCommandHoldingThePasswordIsNotDumpable) {
  const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
  const fs::path out = dir_.path() / "dump-out.txt";
  const fs::path err = dir_.path() / "dump-err.txt";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  std::vector<std::string> argv_s{KORVEL_FUTU_BINARY, "--config",  config_,
                                  "orders",           "--seconds", "60"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string pwd = "KORVEL_TEST_PWD=123456";
  char* envp[] = {pwd.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Run as another user when the test is root: root's own /proc entries belong to root anyway.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_GT(pid, 0);
  std::string seen;
  const std::smatch m =
      wait_for_match([&] { return read_file(err); }, std::regex("following order and deal"), seen);
  struct stat st {};
  const int stat_rc = ::stat(fmt::format("/proc/{}/status", pid).c_str(), &st);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(m.empty()) << "stdout:\n" << read_file(out) << "\nstderr:\n" << seen;
  ASSERT_EQ(stat_rc, 0);
  EXPECT_NE(st.st_uid, user) << "the command is dumpable while it holds the password\n" << seen;
}
