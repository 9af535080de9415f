// JSON output, the security catalog ([SECURITIES] in the config) and history date ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/errors.hpp"
#include "support/history_range.hpp"
#include "support/json.hpp"
#include "support/securities.hpp"

namespace korvel_cli {
namespace {

TEST(Json, DumpsNestedValuesEscapingTextAndNullingNonFiniteNumbers) {
  Json j = Json::object({{"code", "HK.00700"},
                         {"price", 350.2},
                         {"qty", 200},
                         {"ok", true},
                         {"none", nullptr},
                         {"bad", NAN},
                         {"text", "a\"b\\c\n\x01"}});
  Json arr = Json::array();
  arr.push(1).push("x").push(Json::object({}));
  j.set("list", std::move(arr));
  j.set("qty", 300);  // replaces in place
  EXPECT_EQ(j.dump(),
            "{\"code\":\"HK.00700\",\"price\":350.2,\"qty\":300,\"ok\":true,\"none\":null,"
            "\"bad\":null,\"text\":\"a\\\"b\\\\c\\n\\u0001\",\"list\":[1,\"x\",{}]}");
  EXPECT_THROW(Json(1).push(2), std::logic_error);
  EXPECT_THROW(Json::array().set("k", 1), std::logic_error);
}

TEST(SecurityKinds, AreToldFromTheCode) {
  const struct {
    const char* code;
    std::optional<SecurityKind> kind;
  } cases[] = {{"HK.00700", SecurityKind::Stock},
               {"HK.HSImain", SecurityKind::Futures},
               {"HK.MHImain", SecurityKind::Futures},
               {"CC.BTCUSD", SecurityKind::Crypto},
               {"HK.", std::nullopt},
               {"HK.00700X", std::nullopt},
               {"US.AAPL", SecurityKind::Stock},
               {"US.BRK.B", SecurityKind::Stock},
               {"US.", std::nullopt},
               {"US.AA PL", std::nullopt},
               {"CC.", std::nullopt},
               {"", std::nullopt},
               {"hk.00700", std::nullopt},
               {"HK.main", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(kind_of_code(c.code), c.kind) << c.code;
}

TEST(SecurityCatalog, ConfigLotsLearntLotsAndClearErrors) {
  // No built-in lots: a stock's lot size comes from the config or is learnt from the daemon.
  SecurityCatalog cat;
  EXPECT_FALSE(cat.resolve("HK.00700").lot_size_known);
  EXPECT_THROW(SecurityCatalog::require_order_facts(cat.resolve("HK.00700")), CliConfigError);
  EXPECT_EQ(cat.resolve("CC.BTCUSD").kind, SecurityKind::Crypto);
  EXPECT_EQ(cat.resolve("CC.BTCUSD").exchange, "CRYPTO");

  cat.load_toml_text(R"(
TIME_STEP = 60000
[SECURITIES."HK.00700"]
lot_size = 200
[SECURITIES."HK.01024"]
lot_size = 100
name = "Kuaishou"
[SECURITIES."HK.00005"]
name = "HSBC Holdings"
[SECURITIES."HK.HSImain"]
expiry_date = "20270128"
[SECURITIES."HK.MHImain"]
expiry_date = 20270225
)",
                     "test.toml");
  EXPECT_EQ(cat.resolve("HK.00700").lot_size, 200);
  EXPECT_EQ(cat.resolve("HK.00700").exchange, "SEHK");
  EXPECT_EQ(cat.resolve("HK.00700").name, "HK.00700");  // no name given: the code
  EXPECT_EQ(cat.resolve("HK.01024").name, "Kuaishou");
  // A name without a lot size is no lot size (never a silent lot of 1 for an order) ...
  EXPECT_FALSE(cat.resolve("HK.00005").lot_size_known);
  EXPECT_THROW(SecurityCatalog::require_order_facts(cat.resolve("HK.00005")), CliConfigError);
  // ... until one is learnt (as the session adds the daemon's): the config's name stays.
  cat.add({"HK.00005", SecurityKind::Stock, "", 400, true, std::nullopt, ""});
  EXPECT_EQ(cat.resolve("HK.00005").lot_size, 400);
  EXPECT_TRUE(cat.resolve("HK.00005").lot_size_known);
  EXPECT_EQ(cat.resolve("HK.00005").name, "HSBC Holdings");
  EXPECT_EQ(cat.resolve("HK.00005").exchange, "SEHK");
  // A lot size that is not known (0, or not flagged as known) leaves the one known as it is.
  cat.add({"HK.00700", SecurityKind::Stock, "Tencent", 0, false, std::nullopt, ""});
  EXPECT_EQ(cat.resolve("HK.00700").lot_size, 200);
  EXPECT_EQ(cat.resolve("HK.00700").name, "Tencent");
  const SecuritySpec hsi = cat.resolve("HK.HSImain");
  EXPECT_EQ(hsi.kind, SecurityKind::Futures);
  EXPECT_EQ(hsi.exchange, "HKFE");
  EXPECT_EQ(hsi.expiry_date, "20270128");
  EXPECT_EQ(cat.resolve("HK.MHImain").expiry_date, "20270225");

  // A future named by the config without a lot size still has a usable one (the futures account
  // commands make a security of it).
  EXPECT_EQ(hsi.lot_size, 1);
  EXPECT_TRUE(hsi.lot_size_known);
  // US stocks are single shares.
  EXPECT_EQ(cat.resolve("US.AAPL").lot_size, 1);
  EXPECT_TRUE(cat.resolve("US.AAPL").lot_size_known);
  EXPECT_EQ(cat.resolve("US.AAPL").exchange, "US");

  // Unknown kind: a usage error. An unknown lot or expiry is resolved (market data needs neither);
  // only an order asks for them, with a config error naming what to add.
  EXPECT_THROW(cat.resolve("XX.AAPL"), UsageError);
  const SecuritySpec unknown = cat.resolve("HK.02015");
  EXPECT_FALSE(unknown.lot_size_known);
  EXPECT_EQ(unknown.lot_size, 1);
  EXPECT_NO_THROW(SecurityCatalog::require_order_facts(cat.resolve("HK.00700")));
  EXPECT_NO_THROW(SecurityCatalog::require_order_facts(hsi));
  try {
    SecurityCatalog::require_order_facts(unknown);
    FAIL();
  } catch (const CliConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("[SECURITIES.\"HK.02015\"]"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("lot_size"), std::string::npos);
  }
  try {
    SecurityCatalog::require_order_facts(cat.resolve("HK.HHImain"));
    FAIL();
  } catch (const CliConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("expiry_date"), std::string::npos);
  }
}

TEST(SecurityCatalog, MalformedSectionsNameTheFileCodeAndKey) {
  const struct {
    const char* toml;
    const char* must_mention;
  } cases[] = {
      {"[SECURITIES.\"HK.00700\"]\nlot_size = 0\n", "lot_size"},
      {"[SECURITIES.\"HK.00700\"]\nlot_size = \"100\"\n", "lot_size"},
      {"[SECURITIES.\"HK.HSImain\"]\nexpiry_date = \"2027-01-28\"\n", "expiry_date"},
      {"[SECURITIES.\"HK.00700\"]\nlots = 100\n", "unknown key \"lots\""},
      {"[SECURITIES.\"AAPL\"]\nlot_size = 1\n", "\"AAPL\""},
      {"SECURITIES = 3\n", "[SECURITIES]"},
      {"[SECURITIES]\n\"HK.00700\" = 100\n", "must be a table"},
      {"[SECURITIES.\"HK.00700\"\nlot_size = 1\n", "malformed TOML at line 1"},
  };
  for (const auto& c : cases) {
    SecurityCatalog cat;
    try {
      cat.load_toml_text(c.toml, "bad.toml");
      ADD_FAILURE() << "accepted: " << c.toml;
    } catch (const CliConfigError& e) {
      const std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("bad.toml: ")) << msg;
      EXPECT_NE(msg.find(c.must_mention), std::string::npos) << msg;
    }
  }
  SecurityCatalog cat;
  EXPECT_NO_THROW(cat.load_toml_text("TIME_STEP = 1\n", "no-section.toml"));
}

TEST(HistoryRange, CoversEnoughWeekdaysForTheBarsWanted) {
  using namespace std::chrono;
  const year_month_day today{year{2026}, month{12}, day{22}};
  const auto r = history_range(today, 20000, BarFreq::Min1);
  EXPECT_EQ(r.end, "2026-12-22");
  // 20000 / 330 = 61 weekdays = 85.4 calendar days, plus the holiday margin: 94 days, the end
  // date one of them. About what is needed, no more.
  EXPECT_EQ(r.days, 93);
  EXPECT_EQ(r.start, format_date(year_month_day{sys_days{today} - days{r.days}}));

  // Enough weekdays in every case (the range holds d + 1 days), growing with the bars and with the
  // widening of a retry.
  std::int64_t prev = 0;
  for (std::int64_t n : {1, 330, 331, 5000, 20000, 100000}) {
    const auto d = history_days_back(n, BarFreq::Min1);
    const std::int64_t weekdays = (n + kHkMinuteBarsPerDay - 1) / kHkMinuteBarsPerDay;
    EXPECT_GE((d + 1) * 5, weekdays * 7) << n;
    EXPECT_LE(d + 1, weekdays * 7 / 5 * 12 / 10 + 2) << n;
    EXPECT_GE(d, prev);
    prev = d;
  }
  EXPECT_GE((history_days_back(250, BarFreq::Day1) + 1) * 5, 250 * 7);
  EXPECT_GT(history_days_back(1000, BarFreq::Min1, 2.0), history_days_back(1000, BarFreq::Min1));
  // One bar: today and the day before (ceil(1.4 * 1.1) = 2 days).
  EXPECT_EQ(history_range(year_month_day{year{2024}, month{3}, day{10}}, 1, BarFreq::Day1).start,
            "2024-03-09");
}

TEST(HistoryRange, FreqNames) {
  EXPECT_EQ(parse_freq("1Min"), BarFreq::Min1);
  EXPECT_EQ(parse_freq("1Day"), BarFreq::Day1);
  EXPECT_EQ(parse_freq("5Min"), std::nullopt);
  EXPECT_EQ(parse_freq("1min"), std::nullopt);
}

}  // namespace
}  // namespace korvel_cli
