// The daemon's configuration: the built-in default, TOML overrides, and refused files.
#include "opend_sim/config.hpp"

#include <gtest/gtest.h>

#include "futu/opend/protocol.hpp"
#include "opend_sim/broker.hpp"

namespace {

using opend_sim::Config;
using opend_sim::DaemonConfigError;
using opend_sim::parse_config;

TEST(SimConfigTest, TheDefaultHoldsTheUniverseTheGatewaysTrade) {
  Config c = opend_sim::default_config();
  EXPECT_EQ(c.listen, "127.0.0.1");
  EXPECT_EQ(c.unlock_password, "123456");
  // Finds a security by its own code or by its main-contract code, so HK.HSImain leads to the
  // entry of HK.HSI2601. Returns null when neither matches; the pointer refers into c.securities.
  auto find = [&](std::string_view code) -> const opend_sim::SecurityConfig* {
    for (const auto& s : c.securities)
      if (s.code == code || s.main_code == code) return &s;
    return nullptr;
  };
  ASSERT_NE(find("HK.00700"), nullptr);
  EXPECT_EQ(find("HK.00700")->lot_size, 100);
  EXPECT_EQ(find("HK.00005")->lot_size, 400);
  ASSERT_NE(find("HK.HSImain"), nullptr);
  EXPECT_EQ(find("HK.HSImain")->code, "HK.HSI2601");
  // Expiries are text in year, month, day order: 29 January 2026.
  EXPECT_EQ(find("HK.HSImain")->expiry, "20260129");
  EXPECT_EQ(find("HK.MHImain")->code, "HK.MHI2601");
  ASSERT_NE(find("CC.BTCUSD"), nullptr);
  EXPECT_EQ(find("CC.BTCUSD")->kind, opend_sim::SecurityKind::CRYPTO);
  ASSERT_NE(find("US.AAPL"), nullptr);
  EXPECT_EQ(find("US.AAPL")->lot_size, 1);
  EXPECT_NO_THROW(opend_sim::validate(c));
}

TEST(SimConfigTest, TheSampleFileIsTheBuiltInDefault) {
  Config empty;
  // With both lists emptied in the base, the securities and accounts compared below can only have
  // come from the file.
  empty.securities.clear();
  empty.accounts.clear();
  Config file = opend_sim::load_config(OPEND_SIM_SAMPLE_CONFIG, empty);
  Config def = opend_sim::default_config();
  // The file's port is fixed at 11111, so that value is put into the default before the
  // comparison. A new setting needs its own line below, as the fields are compared one by one.
  def.port = 11111;
  EXPECT_EQ(file.port, def.port);
  EXPECT_EQ(file.seed, def.seed);
  EXPECT_EQ(file.push_interval_ms, def.push_interval_ms);
  EXPECT_EQ(file.place_limit.per_30s, def.place_limit.per_30s);
  EXPECT_EQ(file.place_limit.per_1s, def.place_limit.per_1s);
  EXPECT_EQ(file.modify_limit.per_30s, def.modify_limit.per_30s);
  EXPECT_EQ(file.modify_limit.per_1s, def.modify_limit.per_1s);
  EXPECT_EQ(file.login_user_id, def.login_user_id);
  EXPECT_EQ(file.state_file, def.state_file);
  EXPECT_EQ(file.control_port, def.control_port);
  EXPECT_EQ(file.write_slice_bytes, def.write_slice_bytes);
  EXPECT_EQ(file.faults.hang, def.faults.hang);
  EXPECT_EQ(file.faults.drop_after_frames, def.faults.drop_after_frames);
  EXPECT_EQ(file.max_frame_bytes, def.max_frame_bytes);
  EXPECT_EQ(file.keepalive_interval_s, def.keepalive_interval_s);
  EXPECT_EQ(file.io_busy_poll_us, def.io_busy_poll_us);
  EXPECT_EQ(file.max_queued_out_bytes, def.max_queued_out_bytes);
  EXPECT_EQ(file.idle_close_ms, def.idle_close_ms);
  // Ties the daemon's limit in milliseconds to the protocol's constant in seconds: 30 s there is
  // 30000 ms here.
  EXPECT_EQ(def.idle_close_ms, futu::opend::kDaemonIdleCloseSeconds * 1000);
  EXPECT_EQ(file.subscription_quota, def.subscription_quota);
  EXPECT_EQ(file.unlock_password, def.unlock_password);
  EXPECT_EQ(file.history_rate_limit, def.history_rate_limit);
  EXPECT_EQ(file.history_page_size, def.history_page_size);
  // Entries are compared by index, so their order matters too, and equal sizes must be certain
  // before the loop indexes both lists.
  ASSERT_EQ(file.securities.size(), def.securities.size());
  for (std::size_t i = 0; i < def.securities.size(); ++i) {
    const auto &a = file.securities[i], &b = def.securities[i];
    SCOPED_TRACE(b.code);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.main_code, b.main_code);
    EXPECT_EQ(a.expiry, b.expiry);
    EXPECT_DOUBLE_EQ(a.lot_size, b.lot_size);
    EXPECT_DOUBLE_EQ(a.price, b.price);
    EXPECT_DOUBLE_EQ(a.tick, b.tick);
    EXPECT_DOUBLE_EQ(a.multiplier, b.multiplier);
    EXPECT_DOUBLE_EQ(a.volatility, b.volatility);
  }
  ASSERT_EQ(file.accounts.size(), def.accounts.size());
  for (std::size_t i = 0; i < def.accounts.size(); ++i) {
    EXPECT_EQ(file.accounts[i].market, def.accounts[i].market);
    EXPECT_EQ(file.accounts[i].currency, def.accounts[i].currency);
    EXPECT_DOUBLE_EQ(file.accounts[i].simulate_cash, def.accounts[i].simulate_cash);
    EXPECT_DOUBLE_EQ(file.accounts[i].real_cash, def.accounts[i].real_cash);
    EXPECT_EQ(file.accounts[i].real_acc_id, def.accounts[i].real_acc_id);
    EXPECT_EQ(file.accounts[i].simulate_acc_id, def.accounts[i].simulate_acc_id);
  }
}

// Settings merge key by key over the default, while the two lists behave differently: given
// securities replace the whole built-in list, a given account replaces values of its market's
// entry.
TEST(SimConfigTest, TomlOverridesTheDefault) {
  Config c = parse_config(R"(
port = 12345
seed = 7
unlock_password = "pw"
push_interval_ms = 20
io_busy_poll_us = 0
idle_close_ms = 5000
keepalive_interval_s = 3
login_user_id = 99
[limits]
place_per_30s = 0
modify_per_1s = 7
[history]
rate_limit = 5
[[securities]]
code = "HK.00388"
name = "HKEX"
lot_size = 100
price = 300
[[securities]]
code = "HK.HHI2601"
kind = "FUTURE"
main_code = "HK.HHImain"
expiry = "20260129"
price = 9000
multiplier = 50
[[accounts]]
market = "CRYPTO"
real_cash = 5000.5
real_acc_id = 777
)");
  EXPECT_EQ(c.port, 12345);
  EXPECT_EQ(c.seed, 7u);
  EXPECT_EQ(c.unlock_password, "pw");
  EXPECT_EQ(c.push_interval_ms, 20);
  EXPECT_EQ(c.io_busy_poll_us, 0);
  // The default is not zero, so the 0 above came from the file: zero is a value of its own and not
  // taken as unset.
  EXPECT_EQ(opend_sim::default_config().io_busy_poll_us, 200);
  EXPECT_EQ(c.idle_close_ms, 5000);
  EXPECT_EQ(c.keepalive_interval_s, 3);
  EXPECT_EQ(c.login_user_id, 99u);
  EXPECT_EQ(c.place_limit.per_30s, 0);
  // Only place_per_30s was given, so its per-second partner keeps the default of 5; likewise
  // modify_per_30s keeps 20.
  EXPECT_EQ(c.place_limit.per_1s, 5);
  EXPECT_EQ(c.modify_limit.per_1s, 7);
  EXPECT_EQ(c.modify_limit.per_30s, 20);
  EXPECT_EQ(c.history_rate_limit, 5);
  EXPECT_EQ(c.history_rate_window_s, 30);
  ASSERT_EQ(c.securities.size(), 2u);
  EXPECT_EQ(c.securities[1].kind, opend_sim::SecurityKind::FUTURE);
  // The future was given no tick, and gets 1.
  EXPECT_EQ(c.securities[1].tick, 1);
  // One account was given and three remain. The crypto entry took its cash and id from the file
  // and kept USD as its currency.
  ASSERT_EQ(c.accounts.size(), 3u);
  EXPECT_EQ(c.accounts.back().market, futu::TradeKind::CRYPTO);
  EXPECT_EQ(c.accounts.back().currency, "USD");
  EXPECT_DOUBLE_EQ(c.accounts.back().real_cash, 5000.5);
  EXPECT_EQ(c.accounts.back().real_acc_id, 777u);
  // Carries the parsed settings into an engine, to show that the configured id is the one the
  // account is found under.
  opend_sim::Broker b(c);
  ASSERT_TRUE(b.account_info(777).has_value());
  EXPECT_EQ(b.account_info(777)->market, futu::TradeKind::CRYPTO);
}

// Each case is parsed over the built-in default, so a single line can clash with a default value.
// A keepalive of 25 s fails against the default idle limit of 30000 ms, and an idle limit of 10000
// ms fails against the default keepalive of 10 s, while the 3 s and 5000 ms of the test above
// pass.
TEST(SimConfigTest, BadFilesAreRefusedNamingTheKey) {
  // The message is a fragment that must occur in the error text, usually the key at fault, so the
  // rest of the wording may change freely.
  struct {
    const char* toml;
    const char* message;
  } cases[] = {
      {"port = 70000", "port"},
      {"port = \"x\"", "port"},
      {"prot = 1", "prot: unknown key"},
      {"seed = -1", "seed"},
      {"io_busy_poll_us = -1", "io_busy_poll_us"},
      {"io_busy_poll_us = 2000000", "io_busy_poll_us"},
      {"[history]\nrate_limit = 0", "rate_limit"},
      {"[history]\npage_size = 0", "page_size"},
      {"[history]\npage_size = 10001", "page_size"},
      {"[history]\nburst = 1", "burst: unknown key"},
      {"[[securities]]\ncode = \"HK.1\"\nkind = \"BOND\"", "kind"},
      {"[[securities]]\ncode = \"HK.1\"\nprice = -3", "price must be > 0"},
      {"[[securities]]\ncode = \"HK.1\"\n[[securities]]\ncode = \"HK.1\"", "duplicate code"},
      {"[[securities]]\ncode = \"HK.A2601\"\nkind = \"FUTURE\"\nmain_code = \"HK.Amain\"",
       "expiry"},
      // HK and US stocks follow their market's tick table; futures and crypto take a tick.
      {"[[securities]]\ncode = \"HK.1\"\ntick = 0.2", "HKEX spread table"},
      {"[[securities]]\ncode = \"US.X\"\ntick = 0.5", "US tick table"},
      {"[[securities]]\ncode = \"CC.X\"\nkind = \"CRYPTO\"\ntick = 0", "tick must be > 0"},
      {"[[securities]]\ncode = \"HK.1\"\nprice = 12000", "outside 0.01 .. 9995"},
      {"[[securities]]\ncode = \"HK.1\"\nprice = 0.001", "outside 0.01 .. 9995"},
      {"[[accounts]]\nmarket = \"BONDS\"", "market"},
      {"[[accounts]]\nmarket = \"FUTURES\"\nreal_acc_id = 1001", "used twice"},
      {"[limits]\nplace_per_1s = -1", "place_per_1s"},
      {"[limits]\nplace_per_day = 1", "place_per_day: unknown key"},
      {"idle_close_ms = 0", "idle_close_ms"},
      // A client keeping alive at the interval it is given must not be closed for silence.
      {"keepalive_interval_s = 25",
       "keepalive_interval_s: 25 s is too close to idle_close_ms "
       "(30000 ms)"},
      {"idle_close_ms = 10000",
       "keepalive_interval_s: 10 s is too close to idle_close_ms "
       "(10000 ms)"},
      {"idle_close_ms = 1000\nkeepalive_interval_s = 1",
       "keepalive_interval_s: 1 s is too close "
       "to idle_close_ms (1000 ms)"},
      {"keepalive_ms = 10", "keepalive_ms: unknown key"},
      {"securities = 3", "securities"},
      {"port = [", "config:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    try {
      parse_config(c.toml);
      // Reached only if parse_config did not throw. It records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted";
    } catch (const DaemonConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A file that cannot be read gives the same exception type as a bad one, so a caller needs one
  // handler for both.
  EXPECT_THROW(opend_sim::load_config("/nonexistent/opend-sim.toml"), DaemonConfigError);
}

}  // namespace
