// The unlock password never shows: not on standard output or error, not in a message or an
// exception, whether the unlock succeeds, is refused, or loses its connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>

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

}  // namespace
