// The daemon's activity log: one line per connection opened and closed, subscription, order state
// and fill, through the hook a program sets; never the password, its MD5 or the control token.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "futu/client.hpp"
#include "futu/futu.hpp"
#include "opend_sim/daemon.hpp"

namespace {

using namespace std::chrono_literals;

class Lines {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  }
  // Waits until a line matches (10 s at most); the line, or "" with every line seen in `seen`.
  std::string wait_for(const std::string& pattern) {
    const std::regex re(pattern);
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_) {
        if (std::regex_search(l, re)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `pred` holds for the lines (10 s at most); whether it does.
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(lines_); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string dump() {
    std::string out;
    for (const auto& l : all()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(ActivityLog, ConnectionsSubscriptionsOrdersAndFillsOneLineEach) {
  auto cfg = opend_sim::default_config();
  cfg.push_interval_ms = 10;
  cfg.control_token = "ctl-Token-77";
  opend_sim::Daemon daemon(cfg);
  Lines lines;
  daemon.set_activity_log([&](std::string_view l) { lines.add(l); });
  daemon.start();

  futu::OpenQuoteContext q("127.0.0.1", daemon.port());
  ASSERT_TRUE(q.is_connected()) << q.last_error();
  EXPECT_NE(lines.wait_for("^connection \\d+ from 127\\.0\\.0\\.1:\\d+ opened"), "")
      << lines.dump();
  ASSERT_TRUE(q.subscribe({"HK.00700"}, {futu::SubType::QUOTE}, {}).ok());
  EXPECT_NE(lines.wait_for("^connection \\d+ subscribed HK\\.00700 \\(QUOTE\\)$"), "")
      << lines.dump();

  futu::OpenSecTradeContext t("127.0.0.1", daemon.port());
  ASSERT_TRUE(t.is_connected()) << t.last_error();
  ASSERT_TRUE(t.unlock_trade(cfg.unlock_password).ok());
  // A live fill comes as a deal push; a paper one from the order's growing dealt quantity.
  for (const futu::TrdEnv env : {futu::TrdEnv::REAL, futu::TrdEnv::SIMULATE}) {
    const auto r =
        t.place_order({0.01, 200, "HK.00700", futu::TrdSide::BUY, futu::OrderType::MARKET, env});
    ASSERT_TRUE(r.ok()) << r.msg;
    const std::string id = r.data.at(0, "order_id").str();
    EXPECT_NE(lines.wait_for("^order " + id + ": HK\\.00700 BUY 200 MARKET SUBMITTED"), "")
        << lines.dump();
    EXPECT_NE(lines.wait_for("^order " + id + ": HK\\.00700 BUY 200 MARKET FILLED_ALL, dealt 200"),
              "")
        << lines.dump();
    // One fill line per fill (a market order may fill in parts): they add up to the order.
    const std::regex fill("^fill (\\S+ )?of order " + id + ": HK\\.00700 BUY ([0-9.]+) @ [0-9.]+ ");
    const auto filled = [&](const std::vector<std::string>& all) {
      double sum = 0;
      for (const auto& l : all) {
        std::smatch m;
        if (std::regex_search(l, m, fill)) sum += std::stod(m[2]);
      }
      return sum;
    };
    EXPECT_TRUE(lines.wait_until([&](const auto& all) { return filled(all) >= 200; }))
        << lines.dump();
    EXPECT_EQ(filled(lines.all()), 200) << lines.dump();
  }
  t.close();
  q.close();
  EXPECT_NE(lines.wait_for("^connection \\d+ from 127\\.0\\.0\\.1:\\d+ closed$"), "")
      << lines.dump();
  daemon.stop();

  // One line per call, and nothing secret anywhere.
  for (const auto& l : lines.all()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    for (const std::string& secret :
         {cfg.unlock_password, std::string("e10adc3949ba59abbe56e057f20f883e"),
          cfg.control_token}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
  // The hook is set before the daemon runs.
  EXPECT_THROW(daemon.set_activity_log({}), std::logic_error);
}

}  // namespace
