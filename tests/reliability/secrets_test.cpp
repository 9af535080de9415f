// The unlock password never shows: not on standard output or error, not in a message or an
// exception, whether the unlock succeeds, is refused, or loses its connection; nor in what the
// fuzz targets keep (their corpora and the inputs of their failures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "futu/opend/frame.hpp"
#include "support.hpp"

namespace {

using namespace reliability;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kCanary = "canary-7Q9zX";

// Runs `body` with both standard streams captured; returns everything written, with the
// messages `body` collected.
std::string captured(const std::function<void(std::vector<std::string>&)>& body) {
  std::vector<std::string> messages;
  std::string text;
  {
    Capture out(1);
    Capture err(2);
    try {
      body(messages);
    } catch (const std::exception& e) {
      messages.emplace_back(e.what());
    }
    text = out.text() + err.text();
  }
  for (const auto& m : messages) text += "\n" + m;
  return text;
}

TEST(ReliabilitySecrets, TheUnlockPasswordAppearsNowhere) {
  struct Case {
    const char* name;
    std::string daemon_password;
    std::function<void(opend_sim::Daemon&)> fault;
  };
  const std::vector<Case> cases{
      {"success", kCanary, {}},
      {"wrong password", "horse-battery", {}},
      {"answer lost", kCanary,
       [](opend_sim::Daemon& d) {
         d.faults().arm(opend_sim::FrameFault::LOST_ANSWER, "Trd_UnlockTrade");
       }},
      {"cut mid-frame", kCanary,
       [](opend_sim::Daemon& d) {
         d.faults().arm(opend_sim::FrameFault::HALF_FRAME, "Trd_UnlockTrade");
       }},
      {"malformed answer", kCanary,
       [](opend_sim::Daemon& d) {
         d.faults().arm(opend_sim::FrameFault::MALFORMED, "Trd_UnlockTrade");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opend_sim::Config cfg = daemon_config();
    cfg.unlock_password = c.daemon_password;
    opend_sim::Daemon daemon(cfg);
    daemon.start();
    configure_gateway(daemon.port(), kCanary);
    // Through the gateway (it unlocks on connecting) and then the context directly.
    const std::string text = captured([&](std::vector<std::string>& messages) {
      if (c.fault) c.fault(daemon);
      auto gw = make_gateway(client_settings(2s));
      gw->set_trade_mode(kt::TradeMode::LIVETRADE);
      auto o = order(tencent(), 0.0, 1, kt::OrderType::MARKET);
      const std::string id = gw->place_order(o);
      // Unlocked on connecting when the password is right and the answer came.
      if (std::string(c.name) == "success") {
        EXPECT_FALSE(id.empty());
      }
      messages.push_back(id);
      gw->close();
      if (c.fault) c.fault(daemon);
      futu::OpenSecTradeContext t("127.0.0.1", daemon.port(), client_settings(2s));
      const auto r = t.unlock_trade(kCanary);
      messages.push_back(r.msg);
      messages.push_back(t.last_error());
      if (c.daemon_password != kCanary) {
        EXPECT_NE(r.ret, futu::RET_OK);
      }
      // A disconnect while unlocking: closed during the wait.
      daemon.faults().delay_answers(200);
      std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        t.close();
      });
      messages.push_back(t.unlock_trade(kCanary).msg);
      closer.join();
      daemon.faults().clear();
    });
    EXPECT_THAT(text, Not(HasSubstr(kCanary)));
    EXPECT_THAT(text, Not(HasSubstr("7Q9zX")));
  }
}

// The files the fuzz targets keep: the committed corpora (seeds and kept crash files) and what
// scripts/fuzz.sh leaves in its build tree (working corpora; crash, leak, timeout and
// out-of-memory inputs).
std::vector<std::filesystem::path> fuzz_artefacts(const std::filesystem::path& source) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  auto all_under = [&](const fs::path& dir) {
    if (!fs::is_directory(dir, ec)) return;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file(ec)) out.push_back(it->path());
  };
  all_under(source / "fuzz" / "corpus");
  const fs::path tree = source / "build" / "fuzz";
  all_under(tree / "corpus");
  if (fs::is_directory(tree, ec)) {
    for (const auto& e : fs::directory_iterator(tree, ec)) {
      const std::string name = e.path().filename().string();
      for (const char* kind : {"-crash-", "-leak-", "-timeout-", "-oom-", "-slow-unit-"})
        if (name.find(kind) != std::string::npos && e.is_regular_file(ec)) out.push_back(e.path());
    }
  }
  return out;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReliabilitySecrets, FuzzArtefactsHoldNoPassword) {
  const std::filesystem::path source = KORVEL_SOURCE_DIR;
  const auto files = fuzz_artefacts(source);
  // The committed seeds at least: a scan of nothing would pass whatever the files held.
  ASSERT_GE(std::count_if(files.begin(), files.end(),
                          [&](const auto& f) {
                            return f.string().rfind((source / "fuzz" / "corpus").string(), 0) == 0;
                          }),
            20)
      << "the fuzz corpora were not found under " << source;
  std::string md5 = futu::opend::md5_hex(kCanary);
  std::string md5_upper = md5;
  std::transform(md5_upper.begin(), md5_upper.end(), md5_upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  const std::vector<std::pair<std::string, const char*>> secrets{
      {kCanary, "the canary password"},
      {"7Q9zX", "a part of the canary password"},
      {md5, "the canary password's MD5"},
      {md5_upper, "the canary password's MD5"},
  };
  // A password in the clear in a committed configuration seed is only ever the daemon's built-in
  // one.
  const std::string built_in = opend_sim::default_config().unlock_password;
  const std::regex clear_secret(
      R"re(\b(pwd_unlock|unlock_password|password|control_token)\s*=\s*"([^"]*)")re");
  for (const auto& f : files) {
    const std::string bytes = file_bytes(f);
    for (const auto& [secret, what] : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << f << " holds " << what;
    // The committed configuration seeds (the fuzzer's own mutations may hold any text).
    const std::string dir = f.parent_path().filename().string();
    if (f.parent_path().parent_path() != source / "fuzz" / "corpus" ||
        (dir != "fuzz_config" && dir != "fuzz_daemon_config"))
      continue;
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), clear_secret);
         it != std::sregex_iterator(); ++it) {
      const std::string value = (*it)[2];
      EXPECT_TRUE(value.empty() || value == built_in)
          << f << ": " << (*it)[1] << " holds a secret in the clear that is not the daemon's "
          << "built-in one (a seed gives any other through an environment variable)";
    }
  }
}

}  // namespace
