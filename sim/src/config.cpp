// The daemon's config: the TOML file's keys read and checked, each fault named by its key.
#include "opend_sim/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>

#include "opend_sim/ticks.hpp"

namespace opend_sim {

std::string_view to_string(SecurityKind k) noexcept {
  switch (k) {
    case SecurityKind::STOCK:
      return "STOCK";
    case SecurityKind::FUTURE:
      return "FUTURE";
    case SecurityKind::CRYPTO:
      return "CRYPTO";
  }
  return "STOCK";
}

namespace {

// HK and US stocks follow their market's tick table (ticks.hpp).
SecurityConfig stock(std::string code, std::string name, double lot, double price) {
  // Multiplier, volatility and tick keep the struct's defaults. The tick table replaces the tick
  // of HK and US stocks, yet validate still wants the field positive.
  SecurityConfig s;
  s.code = std::move(code);
  s.name = std::move(name);
  s.kind = SecurityKind::STOCK;
  s.lot_size = lot;
  s.price = price;
  return s;
}

// `main` must contain "main" and `expiry` must be eight digits, or validate refuses the config; it
// also demands the lot size of 1 set here.
SecurityConfig future(std::string code, std::string main, std::string name, std::string expiry,
                      double price, double multiplier) {
  SecurityConfig s;
  s.code = std::move(code);
  s.main_code = std::move(main);
  s.name = std::move(name);
  s.kind = SecurityKind::FUTURE;
  s.expiry = std::move(expiry);
  s.lot_size = 1;
  s.price = price;
  s.tick = kIndexFutureTick;
  s.multiplier = multiplier;
  s.volatility = 0.0004;
  return s;
}

SecurityConfig crypto(std::string code, std::string name, double price) {
  SecurityConfig s;
  s.code = std::move(code);
  s.name = std::move(name);
  s.kind = SecurityKind::CRYPTO;
  // A fraction of a unit: validate allows lot sizes that are not whole for crypto alone.
  s.lot_size = 0.00001;
  s.price = price;
  s.tick = kCryptoTick;
  s.volatility = 0.0008;
  return s;
}

// Throws, so callers need no return after it. The message reads source, key, fault, in that order.
[[noreturn]] void bad(std::string_view where, std::string_view key, std::string_view what) {
  throw DaemonConfigError(fmt::format("{}: {}: {}", where, key, what));
}

// Makes a misspelt key an error; otherwise it would go unread and leave the default in force
// without notice.
void check_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                std::string_view where) {
  for (const auto& [k, v] : t) {
    bool known = false;
    for (auto a : allowed) known = known || k.str() == a;
    if (!known) bad(where, k.str(), "unknown key");
  }
}

// An absent key leaves `out` alone, so the caller puts the default there first. A key of the wrong
// type throws. The type of `out` picks the overload.
void read(const toml::table& t, std::string_view key, std::string& out, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return;
  if (!n->is_string()) bad(where, key, "expected a string");
  out = n->as_string()->get();
}

void read(const toml::table& t, std::string_view key, bool& out, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return;
  if (!n->is_boolean()) bad(where, key, "expected true or false");
  out = n->as_boolean()->get();
}

void read(const toml::table& t, std::string_view key, double& out, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return;
  // Integers are taken too, so that `price = 350` works as well as `price = 350.0`.
  if (n->is_integer()) {
    out = static_cast<double>(n->as_integer()->get());
  } else if (n->is_floating_point()) {
    out = n->as_floating_point()->get();
  } else {
    bad(where, key, "expected a number");
  }
  // TOML can spell inf and nan, which pass the type test above.
  if (!std::isfinite(out)) bad(where, key, "expected a finite number");
}

// The bounds are inclusive and apply to a value from the file; `current` comes back unchecked when
// the key is absent.
std::int64_t read_int(const toml::table& t, std::string_view key, std::int64_t current,
                      std::int64_t lo, std::int64_t hi, std::string_view where) {
  const toml::node* n = t.get(key);
  if (!n) return current;
  if (!n->is_integer()) bad(where, key, "expected an integer");
  std::int64_t v = n->as_integer()->get();
  if (v < lo || v > hi) bad(where, key, fmt::format("must be between {} and {}", lo, hi));
  return v;
}

// Same, for a field of another integer type. The bounds must fit T, or the cast back would change
// a value that passed the range check.
template <class T>
void read_int(const toml::table& t, std::string_view key, T& out, std::int64_t lo, std::int64_t hi,
              std::string_view where) {
  out = static_cast<T>(read_int(t, key, static_cast<std::int64_t>(out), lo, hi, where));
}

// The reference points into the parsed tree, so it is good just as long as the root table lives.
const toml::table& as_table(const toml::node& n, std::string_view where) {
  if (!n.is_table()) throw DaemonConfigError(fmt::format("{}: expected a table", where));
  return *n.as_table();
}

// The kind is read first because it sets the defaults of lot size and tick, which the later reads
// may replace: a CRYPTO entry without lot_size trades in steps of 0.00001.
SecurityConfig read_security(const toml::table& t, std::string_view where) {
  check_keys(t,
             {"code", "name", "kind", "lot_size", "price", "tick", "multiplier", "main_code",
              "expiry", "volatility"},
             where);
  SecurityConfig s;
  std::string kind = "STOCK";
  read(t, "kind", kind, where);
  if (kind == "STOCK") {
    s.kind = SecurityKind::STOCK;
  } else if (kind == "FUTURE") {
    s.kind = SecurityKind::FUTURE;
    s.tick = kIndexFutureTick;
  } else if (kind == "CRYPTO") {
    s.kind = SecurityKind::CRYPTO;
    s.lot_size = 0.00001;
    s.tick = kCryptoTick;
  } else {
    bad(where, "kind", "expected STOCK, FUTURE or CRYPTO");
  }
  read(t, "code", s.code, where);
  // The code serves as name unless one is given, so it has to be read before this.
  s.name = s.code;
  read(t, "name", s.name, where);
  read(t, "lot_size", s.lot_size, where);
  read(t, "price", s.price, where);
  // PriceTicks::of would ignore such a tick, so it is refused here with the reason. The test needs
  // both the kind and the code, which are read above.
  if (s.kind == SecurityKind::STOCK && t.contains("tick") &&
      (s.code.starts_with("HK.") || s.code.starts_with("US.")))
    bad(where, "tick",
        fmt::format("{} stocks follow their market's tick table ({}); tick is for futures, crypto "
                    "and stocks of other markets",
                    s.code.substr(0, 2), PriceTicks::of(s).name()));
  read(t, "tick", s.tick, where);
  read(t, "multiplier", s.multiplier, where);
  read(t, "main_code", s.main_code, where);
  read(t, "expiry", s.expiry, where);
  read(t, "volatility", s.volatility, where);
  return s;
}

AccountConfig read_account(const toml::table& t, std::string_view where) {
  check_keys(t,
             {"market", "currency", "simulate_cash", "real_cash", "real_acc_id", "simulate_acc_id"},
             where);
  AccountConfig a;
  std::string market;
  read(t, "market", market, where);
  auto kind = futu::from_name<futu::TradeKind>(market);
  if (!kind) bad(where, "market", "expected SECURITIES, FUTURES or CRYPTO");
  a.market = *kind;
  // The currency's default depends on the market, so the market is read first and an explicit
  // currency afterwards.
  a.currency = a.market == futu::TradeKind::CRYPTO ? "USD" : "HKD";
  read(t, "currency", a.currency, where);
  read(t, "simulate_cash", a.simulate_cash, where);
  read(t, "real_cash", a.real_cash, where);
  // The lower bound is 1 because 0 stands for an ID that was not given; validate then puts
  // default_account_id in its place.
  read_int(t, "real_acc_id", a.real_acc_id, 1, INT64_MAX, where);
  read_int(t, "simulate_acc_id", a.simulate_acc_id, 1, INT64_MAX, where);
  return a;
}

// `current` is a copy carrying the defaults, so a limit named in part keeps its other half. The
// prefix "place" reads place_per_30s and place_per_1s; 0 means no limit.
RateLimit read_limit(const toml::table& t, std::string_view prefix, RateLimit current,
                     std::string_view where) {
  read_int(t, fmt::format("{}_per_30s", prefix), current.per_30s, 0, 1'000'000, where);
  read_int(t, fmt::format("{}_per_1s", prefix), current.per_1s, 0, 1'000'000, where);
  return current;
}

}  // namespace

std::uint64_t default_account_id(futu::TradeKind market, futu::TrdEnv env) noexcept {
  // Markets are 1000 apart and the environments 1 and 2 within: a market with enum value 0 gets
  // 1001 for REAL and 1002 otherwise.
  const std::uint64_t base = 1000 * (1 + static_cast<std::uint64_t>(market));
  return base + (env == futu::TrdEnv::REAL ? 1 : 2);
}

// The built-in universe and one account for each of three markets. It is not validated here;
// parse_config does that once the file's values are laid over it.
Config default_config() {
  Config c;
  c.securities = {
      stock("HK.00700", "TENCENT", 100, 350),
      stock("HK.09988", "BABA-W", 100, 80),
      stock("HK.00005", "HSBC HOLDINGS", 400, 60),
      future("HK.HSI2601", "HK.HSImain", "HSI 2601", "20260129", 25'000, 50),
      future("HK.MHI2601", "HK.MHImain", "MHI 2601", "20260129", 25'000, 10),
      crypto("CC.BTCUSD", "BTC/USD", 95'000),
      crypto("CC.ETHUSD", "ETH/USD", 3'300),
      stock("US.AAPL", "APPLE", 1, 230),
      stock("US.MSFT", "MICROSOFT", 1, 420),
  };
  c.accounts = {
      {futu::TradeKind::SECURITIES, "HKD", 10'000'000, 10'000'000},
      {futu::TradeKind::FUTURES, "HKD", 1'000'000, 1'000'000},
      {futu::TradeKind::CRYPTO, "USD", 0, 1'000'000},
  };
  return c;
}

// The default config with `extra_securities` generated US stocks and, apart from the subscription
// quota, no limit on placing or modifying orders.
Config flood_config(int extra_securities, int push_interval_ms) {
  Config c = default_config();
  for (int i = 0; i < extra_securities; ++i) {
    SecurityConfig s;
    s.code = fmt::format("US.FLOOD{}", i);
    s.name = fmt::format("FLOOD {}", i);
    // Prices run from 50 to 549 and then repeat: number 501 costs 51 again.
    s.price = 50 + i % 500;
    c.securities.push_back(std::move(s));
  }
  c.push_interval_ms = push_interval_ms;
  c.place_limit = {};  // a stress test trades as fast as it can
  c.modify_limit = {};
  // Room for two sub-types on every code plus 100: 1000 extra stocks and the 9 defaults need 2 *
  // 1009 + 100 = 2118. A larger default quota is kept.
  c.subscription_quota =
      std::max(c.subscription_quota, 2 * static_cast<int>(c.securities.size()) + 100);
  return c;
}

// Lays the text's keys over `c`, and what the text leaves out stays as it was. `c` is a copy, so
// when this throws the caller's config is unchanged.
Config parse_config(std::string_view text, Config c, std::string_view source_name) {
  toml::table root;
  try {
    root = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    // Syntax errors carry line and column; errors found after parsing name the key instead.
    throw DaemonConfigError(fmt::format("{}:{}:{}: {}", source_name, e.source().begin.line,
                                        e.source().begin.column, e.description()));
  }
  const std::string where(source_name);
  // A key read below must also stand in this list, or a file using it is refused as having an
  // unknown key.
  check_keys(root,
             {"listen",
              "port",
              "max_frame_bytes",
              "max_queued_out_bytes",
              "keepalive_interval_s",
              "idle_close_ms",
              "login_user_id",
              "unlock_password",
              "trade_pushes_before_answer",
              "trade_in_sessions",
              "limits",
              "seed",
              "push_interval_ms",
              "subscription_quota",
              "book_levels",
              "history",
              "securities",
              "accounts",
              "faults",
              "state_file",
              "write_slice_bytes",
              "io_busy_poll_us",
              "control_port",
              "control_token",
              "max_connections",
              "max_buffered_in_bytes",
              "frame_deadline_ms"},
             where);
  read(root, "listen", c.listen, where);
  read_int(root, "port", c.port, 0, 65535, where);
  read_int(root, "max_frame_bytes", c.max_frame_bytes, 1024, std::int64_t{1} << 30, where);
  // The 1 is widened before the shift, since 1 << 34 would overflow an int.
  read_int(root, "max_queued_out_bytes", c.max_queued_out_bytes, 1 << 16, std::int64_t{1} << 34,
           where);
  read_int(root, "keepalive_interval_s", c.keepalive_interval_s, 1, 3600, where);
  read_int(root, "idle_close_ms", c.idle_close_ms, 1, 86'400'000, where);
  read_int(root, "login_user_id", c.login_user_id, 1, INT64_MAX, where);
  read(root, "unlock_password", c.unlock_password, where);
  read(root, "trade_pushes_before_answer", c.trade_pushes_before_answer, where);
  read(root, "trade_in_sessions", c.trade_in_sessions, where);
  // An absent table keeps both limits. Its name goes into `lw` so that a fault inside it is
  // reported under limits.
  if (const toml::node* l = root.get("limits")) {
    const std::string lw = where + ": limits";
    const toml::table& t = as_table(*l, lw);
    check_keys(t, {"place_per_30s", "place_per_1s", "modify_per_30s", "modify_per_1s"}, lw);
    c.place_limit = read_limit(t, "place", c.place_limit, lw);
    c.modify_limit = read_limit(t, "modify", c.modify_limit, lw);
  }
  read(root, "state_file", c.state_file, where);
  // -1 turns the control port off, which is why the range starts below 0.
  read_int(root, "control_port", c.control_port, -1, 65535, where);
  read(root, "control_token", c.control_token, where);
  read_int(root, "max_connections", c.max_connections, 1, 1'000'000, where);
  read_int(root, "max_buffered_in_bytes", c.max_buffered_in_bytes, 1 << 16, std::int64_t{1} << 34,
           where);
  read_int(root, "frame_deadline_ms", c.frame_deadline_ms, 1, 3'600'000, where);
  read_int(root, "write_slice_bytes", c.write_slice_bytes, 1024, std::int64_t{1} << 30, where);
  read_int(root, "io_busy_poll_us", c.io_busy_poll_us, 0, 1'000'000, where);
  read_int(root, "seed", c.seed, 0, INT64_MAX, where);
  read_int(root, "push_interval_ms", c.push_interval_ms, 1, 3'600'000, where);
  read_int(root, "subscription_quota", c.subscription_quota, 1, 1'000'000, where);
  read_int(root, "book_levels", c.book_levels, 1, 50, where);
  // These five keys bound what plan_history_kline allows: requests in a window, years back for
  // minute and day bars, and bars on a page.
  if (const toml::node* h = root.get("history")) {
    const std::string hw = where + ": history";
    const toml::table& t = as_table(*h, hw);
    check_keys(t, {"rate_limit", "rate_window_s", "minute_years", "day_years", "page_size"}, hw);
    read_int(t, "rate_limit", c.history_rate_limit, 1, 1'000'000, hw);
    read_int(t, "rate_window_s", c.history_rate_window_s, 1, 86'400, hw);
    read_int(t, "minute_years", c.history_minute_years, 1, 50, hw);
    read_int(t, "day_years", c.history_day_years, 1, 100, hw);
    read_int(t, "page_size", c.history_page_size, 1, kMaxHistoryPageSize, hw);
  }
  if (const toml::node* f = root.get("faults")) {
    const toml::table& t = as_table(*f, where + ": faults");
    const std::string fw = where + ": faults";
    check_keys(t, {"answer_delay_ms", "hang", "stop_pushes", "drop_after_frames"}, fw);
    read_int(t, "answer_delay_ms", c.faults.answer_delay_ms, 0, 3'600'000, fw);
    read(t, "hang", c.faults.hang, fw);
    read(t, "stop_pushes", c.faults.stop_pushes, fw);
    read_int(t, "drop_after_frames", c.faults.drop_after_frames, 0, INT64_MAX, fw);
  }
  // A list in the file replaces the whole default universe instead of adding to it. An empty array
  // therefore leaves no securities, which validate refuses.
  if (const toml::node* s = root.get("securities")) {
    if (!s->is_array()) bad(where, "securities", "expected an array of tables ([[securities]])");
    c.securities.clear();
    std::size_t i = 0;
    for (const auto& n : *s->as_array()) {
      // Counted from 0, so the second [[securities]] entry is reported as securities[1].
      const std::string sw = fmt::format("{}: securities[{}]", where, i++);
      c.securities.push_back(read_security(as_table(n, sw), sw));
    }
  }
  // Accounts are merged by market, unlike securities: a file that lists one FUTURES account keeps
  // the default accounts of the other markets.
  if (const toml::node* a = root.get("accounts")) {
    if (!a->is_array()) bad(where, "accounts", "expected an array of tables ([[accounts]])");
    std::size_t i = 0;
    for (const auto& n : *a->as_array()) {
      const std::string aw = fmt::format("{}: accounts[{}]", where, i++);
      AccountConfig acc = read_account(as_table(n, aw), aw);
      // Takes out the account held for this market before adding the new one, so the market keeps
      // a single account.
      std::erase_if(c.accounts, [&](const AccountConfig& x) { return x.market == acc.market; });
      c.accounts.push_back(acc);
    }
  }
  // Runs last because some rules span several fields, such as the keep-alive interval against the
  // idle time, and hold for the final values.
  validate(c);
  return c;
}

// Reads the file's bytes unchanged and passes the path as the source name, so parse errors begin
// with it.
Config load_config(const std::string& path, Config base) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DaemonConfigError(fmt::format("{}: cannot be read", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_config(ss.str(), std::move(base), path);
}

// Repeats the ranges of parse_config because a Config may also be built in code, as flood_config
// does. It throws at the first broken rule. The keep-alive rule is cross-multiplied in whole
// numbers, so nothing is rounded: 10 s gives 30'000 and fits an idle_close_ms of 15'000, whose
// double is also 30'000, but not 14'999.
void validate(const Config& c) {
  if (c.port < 0 || c.port > 65535) throw DaemonConfigError("port: must be between 0 and 65535");
  if (c.listen.empty()) throw DaemonConfigError("listen: must not be empty");
  if (c.push_interval_ms < 1) throw DaemonConfigError("push_interval_ms: must be at least 1");
  if (c.idle_close_ms < 1) throw DaemonConfigError("idle_close_ms: must be at least 1");
  if (c.keepalive_interval_s < 1)
    throw DaemonConfigError("keepalive_interval_s: must be at least 1");
  // A client keeps alive at the interval InitConnect gives it: one keep-alive late by half an
  // interval must still come before the connection is closed for silence.
  if (static_cast<long long>(c.keepalive_interval_s) * 1000 * 3 >
      static_cast<long long>(c.idle_close_ms) * 2)
    throw DaemonConfigError(fmt::format(
        "keepalive_interval_s: {} s is too close to idle_close_ms ({} ms): a client keeping "
        "alive at that interval could be closed for silence; keepalive_interval_s * 1000 must be "
        "at most two thirds of idle_close_ms",
        c.keepalive_interval_s, c.idle_close_ms));
  if (c.login_user_id == 0) throw DaemonConfigError("login_user_id: must not be 0");
  for (const RateLimit* l : {&c.place_limit, &c.modify_limit})
    if (l->per_30s < 0 || l->per_1s < 0)
      throw DaemonConfigError("limits: a limit must be 0 (none) or positive");
  if (c.subscription_quota < 1) throw DaemonConfigError("subscription_quota: must be at least 1");
  if (c.book_levels < 1 || c.book_levels > 50)
    throw DaemonConfigError("book_levels: must be between 1 and 50");
  if (c.history_rate_limit < 1 || c.history_rate_window_s < 1)
    throw DaemonConfigError("history: rate_limit and rate_window_s must be at least 1");
  if (c.history_minute_years < 1 || c.history_day_years < 1)
    throw DaemonConfigError("history: minute_years and day_years must be at least 1");
  if (c.history_page_size < 1 || c.history_page_size > kMaxHistoryPageSize)
    throw DaemonConfigError(
        fmt::format("history: page_size must be between 1 and {}", kMaxHistoryPageSize));
  if (c.max_frame_bytes < 1024) throw DaemonConfigError("max_frame_bytes: must be at least 1024");
  if (c.max_queued_out_bytes < (1u << 16))
    throw DaemonConfigError("max_queued_out_bytes: must be at least 65536");
  if (c.control_port < -1 || c.control_port > 65535)
    throw DaemonConfigError("control_port: must be -1 (none) or between 0 and 65535");
  if (c.max_connections < 1) throw DaemonConfigError("max_connections: must be at least 1");
  if (c.max_buffered_in_bytes < (1u << 16))
    throw DaemonConfigError("max_buffered_in_bytes: must be at least 65536");
  if (c.frame_deadline_ms < 1) throw DaemonConfigError("frame_deadline_ms: must be at least 1");
  if (c.write_slice_bytes < 1024)
    throw DaemonConfigError("write_slice_bytes: must be at least 1024");
  if (c.io_busy_poll_us < 0 || c.io_busy_poll_us > 1'000'000)
    throw DaemonConfigError("io_busy_poll_us: must be between 0 and 1000000");
  if (c.faults.answer_delay_ms < 0)
    throw DaemonConfigError("faults: answer_delay_ms must not be negative");
  if (c.securities.empty()) throw DaemonConfigError("securities: the universe is empty");
  // Holds codes and main codes together, so a main_code may equal neither another main_code nor a
  // security's own code.
  std::set<std::string> codes;
  for (const auto& s : c.securities) {
    const std::string w = fmt::format("securities: {}", s.code.empty() ? "(no code)" : s.code);
    if (s.code.empty() || s.code.find('.') == std::string::npos)
      throw DaemonConfigError(w + ": code must be MARKET.SYMBOL");
    if (!codes.insert(s.code).second) throw DaemonConfigError(w + ": duplicate code");
    // Written as a negation so that NaN, for which every comparison is false, is refused too. The
    // tests of tick, lot size, multiplier and volatility below use the same form.
    if (!(s.price > 0)) throw DaemonConfigError(w + ": price must be > 0");
    if (!(s.tick > 0)) throw DaemonConfigError(w + ": tick must be > 0");
    // Building the table is a check in itself: `of` throws when the tick is too fine for the
    // highest price of the kind.
    const PriceTicks ticks = PriceTicks::of(s);
    // This is a range check; whether the price lies on a tick is not looked at here.
    if (s.price < ticks.lowest() || s.price > ticks.highest())
      throw DaemonConfigError(fmt::format("{}: price {} is outside {} .. {} ({})", w, s.price,
                                          ticks.lowest(), ticks.highest(), ticks.name()));
    if (!(s.lot_size > 0)) throw DaemonConfigError(w + ": lot_size must be > 0");
    if (!(s.multiplier > 0)) throw DaemonConfigError(w + ": multiplier must be > 0");
    if (!(s.volatility >= 0 && s.volatility < 0.1))
      throw DaemonConfigError(w + ": volatility must be in [0, 0.1)");
    // Crypto is exempt because its lots are fractions of a unit.
    if (s.kind != SecurityKind::CRYPTO && s.lot_size != std::floor(s.lot_size))
      throw DaemonConfigError(w + ": lot_size must be a whole number");
    if (s.kind == SecurityKind::FUTURE && s.lot_size != 1)
      throw DaemonConfigError(w + ": futures trade in whole contracts (lot_size 1)");
    // The expiry is checked for futures with a main_code; one without it may leave the expiry
    // empty.
    if (!s.main_code.empty()) {
      if (s.kind != SecurityKind::FUTURE)
        throw DaemonConfigError(w + ": only futures have a main_code");
      if (s.main_code.find("main") == std::string::npos)
        throw DaemonConfigError(w + ": main_code must contain \"main\"");
      if (!codes.insert(s.main_code).second) throw DaemonConfigError(w + ": duplicate main_code");
      // Checks the form, not the calendar: 20260129 passes, while 2026-01-29 has ten characters
      // and fails.
      bool digits = s.expiry.size() == 8;
      for (char ch : s.expiry) digits = digits && ch >= '0' && ch <= '9';
      if (!digits) throw DaemonConfigError(w + ": expiry must be YYYYMMDD");
    }
  }
  std::set<int> markets;
  // One set for every market and both environments, so a real and a simulated account cannot share
  // an ID either.
  std::set<std::uint64_t> ids;
  for (const auto& a : c.accounts) {
    for (futu::TrdEnv env : {futu::TrdEnv::REAL, futu::TrdEnv::SIMULATE}) {
      const std::uint64_t given = env == futu::TrdEnv::REAL ? a.real_acc_id : a.simulate_acc_id;
      // Compares the IDs that will be in force: one given in the file can also clash with another
      // account's default.
      if (!ids.insert(given != 0 ? given : default_account_id(a.market, env)).second)
        throw DaemonConfigError(
            fmt::format("accounts: {}: account ID {} is used twice", futu::to_string(a.market),
                        given != 0 ? given : default_account_id(a.market, env)));
    }
    if (!markets.insert(static_cast<int>(a.market)).second)
      throw DaemonConfigError(
          fmt::format("accounts: two accounts for {}", futu::to_string(a.market)));
    // The finite test is needed beside the sign tests, since NaN < 0 is false and infinity is not
    // negative.
    if (!std::isfinite(a.simulate_cash) || !std::isfinite(a.real_cash) || a.simulate_cash < 0 ||
        a.real_cash < 0)
      throw DaemonConfigError(fmt::format("accounts: {}: cash must be a finite number >= 0",
                                          futu::to_string(a.market)));
  }
}

}  // namespace opend_sim

// ---- Tick tables ------------------------------------------------------------------------------

namespace opend_sim {

namespace {

// Largest count of smallest ticks a table may span: up to it a double holds every count exactly
// and a decimal price read from text lands within 1e-5 of its count.
constexpr double kMostUnits = 1e11;
// How far (in smallest ticks) a price may lie from its count and still be that count: far above
// the error of a decimal price held in a double, far below a tick.
constexpr double kUnitTolerance = 1e-4;

// substr stops at the end of `s`, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The stock branch serves stocks of other markets, as PriceTicks::of has returned before this for
// HK and US ones.
double highest_of(SecurityKind k) {
  switch (k) {
    case SecurityKind::FUTURE:
      return kFutureHighestPrice;
    case SecurityKind::CRYPTO:
      return kCryptoHighestPrice;
    case SecurityKind::STOCK:
      break;
  }
  return kOtherHighestPrice;
}

}  // namespace

// HK and US stocks get their market's table; anything else gets one band whose lowest price and
// tick are both the configured tick.
PriceTicks PriceTicks::of(const SecurityConfig& sec) {
  if (sec.kind == SecurityKind::STOCK && starts_with(sec.code, "HK.")) {
    return PriceTicks("HKEX spread table", kHkLowestPrice,
                      {std::begin(kHkSpreadTable), std::end(kHkSpreadTable)});
  }
  if (sec.kind == SecurityKind::STOCK && starts_with(sec.code, "US.")) {
    return PriceTicks("US tick table", kUsLowestPrice,
                      {std::begin(kUsTickTable), std::end(kUsTickTable)});
  }
  const double tick = sec.tick;
  // Stands before the divisions by tick below. An infinite tick passes the first test, so it is
  // ruled out separately.
  if (!(tick > 0) || !std::isfinite(tick))
    throw DaemonConfigError(fmt::format("securities: {}: tick must be > 0", sec.code));
  const double highest = highest_of(sec.kind);
  // A tick of 0.01, for instance, can serve prices up to about 1e9.
  if (highest / tick > kMostUnits)
    throw DaemonConfigError(fmt::format("securities: {}: tick {} is too fine for prices up to {}",
                                        sec.code, tick, highest));
  // The band has to end on a tick, so the top is the last multiple not above the highest price:
  // tick 0.3 under 1000 gives 3333 ticks, 999.9. The tolerance saves a quotient that falls just
  // short of a whole number.
  const double top = std::floor(highest / tick + kUnitTolerance) * tick;
  return PriceTicks(fmt::format("tick {} of {}", tick, sec.code), tick, {{top, tick}});
}

// Turns the bands into whole counts of the smallest tick, so that later tests for alignment need
// no floating-point remainder. The bands must be given in ascending order, each starting where the
// one before ends; the first starts at `lowest`.
PriceTicks::PriceTicks(std::string name, double lowest, const std::vector<TickBand>& bands)
    : name_(std::move(name)) {
  if (bands.empty() || !(lowest > 0))
    throw DaemonConfigError(fmt::format("{}: a tick table needs a lowest price and a band", name_));
  unit_ = bands.front().tick;
  // The smallest tick is searched for, as it need not belong to the first band.
  for (const auto& b : bands) unit_ = std::min(unit_, b.tick);
  if (!(unit_ > 0)) throw DaemonConfigError(fmt::format("{}: every tick must be > 0", name_));
  const double inverse = 1.0 / unit_;
  const double whole = std::round(inverse);
  // When 1 / unit_ is whole, as 100 is for 0.01, prices are multiplied by it instead of divided by
  // a tick that a double holds inexactly. For a unit such as 0.3, or of 1 and more, the division
  // stays.
  if (unit_ < 1 && std::abs(inverse - whole) < 1e-9 * whole) per_unit_ = whole;
  if (bands.back().upto / unit_ > kMostUnits)
    throw DaemonConfigError(fmt::format("{}: too many ticks", name_));
  // A price of the table as a whole count of smallest ticks.
  auto count = [&](double v, std::string_view what) {
    const double u = per_unit_ > 0 ? v * per_unit_ : v / unit_;
    const double n = std::round(u);
    // With a smallest tick of 0.01, a band top of 0.255 is 25.5 ticks and is refused, while a
    // count that is off by rounding error passes.
    if (std::abs(u - n) > kUnitTolerance)
      throw DaemonConfigError(fmt::format("{}: {} {} is not a multiple of the smallest tick {}",
                                          name_, what, v, unit_));
    return static_cast<std::int64_t>(n);
  };
  std::int64_t lo = count(lowest, "lowest price");
  std::int64_t first = 0;
  // Take prices from 0.01, to 1 by 0.01 and to 10 by 0.05. The first band is 1 .. 100 with tick 1
  // and index 0 at its bottom, 99 steps. The second is 100 .. 1000 with tick 5 and first index 99,
  // 180 steps. last_index_ becomes 279.
  for (const auto& b : bands) {
    const std::int64_t hi = count(b.upto, "band top");
    const std::int64_t tick = count(b.tick, "tick");
    // Refuses empty and descending bands, and ends off the band's tick; the exact divisions in
    // index_of depend on that. `tick` is at least 1 here because no band's tick is below unit_, so
    // the remainders are defined.
    if (hi <= lo || lo % tick != 0 || hi % tick != 0)
      throw DaemonConfigError(fmt::format(
          "{}: the band up to {} does not start and end on its tick {}", name_, b.upto, b.tick));
    bands_.push_back({lo, hi, tick, first, 1.0 / static_cast<double>(tick)});
    first += (hi - lo) / tick;
    lo = hi;
  }
  last_index_ = first;
}

// A count on the border of two bands belongs to the lower one, and a count above the top gets the
// last band.
const PriceTicks::Band& PriceTicks::band_of(std::int64_t units) const noexcept {
  for (const Band& b : bands_)
    if (units <= b.hi) return b;
  return bands_.back();
}

// Returns nullopt for a valid price, else the reason in words. The order matters: the finite and
// range tests come before the conversion to a whole number, which is undefined for a double too
// large for it.
std::optional<std::string> PriceTicks::why_invalid(double price) const {
  if (!std::isfinite(price)) return fmt::format("price must be a finite number, got {}", price);
  if (!(price > 0)) return fmt::format("price must be > 0, got {}", price);
  const double u = per_unit_ > 0 ? price * per_unit_ : price / unit_;
  if (u < static_cast<double>(bands_.front().lo) - kUnitTolerance)
    return fmt::format("price {} is below the lowest price {} ({})", price, lowest(), name_);
  if (u > static_cast<double>(bands_.back().hi) + kUnitTolerance)
    return fmt::format("price {} is above the highest price {} ({})", price, highest(), name_);
  const double n = std::round(u);
  const auto whole = static_cast<std::int64_t>(n);
  const Band& b = band_of(std::clamp(whole, bands_.front().lo, bands_.back().hi));
  // Both must hold: the price is a whole count of smallest ticks, and that count lies on its
  // band's own tick. In the table with 0.05 from 1 to 10, the price 1.03 is 103 and (103 - 100) %
  // 5 = 3, so it fails.
  if (std::abs(u - n) <= kUnitTolerance && (whole - b.lo) % b.tick == 0) return std::nullopt;
  // Rounds down to the band's tick: 103 gives 100 + 0 * 5 = 100, so the message offers 1 and 1.05.
  const auto below = b.lo + static_cast<std::int64_t>(std::floor((u - static_cast<double>(b.lo)) /
                                                                 static_cast<double>(b.tick))) *
                                b.tick;
  return fmt::format(
      "price {} is off the tick: from {} to {} the tick is {} ({}); the nearest valid prices are "
      "{} and {}",
      price, price_of(b.lo), price_of(b.hi), price_of(b.tick), name_, price_of(below),
      price_of(std::min(below + b.tick, b.hi)));
}

double PriceTicks::tick_at(double price) const noexcept {
  const double u = per_unit_ > 0 ? price * per_unit_ : price / unit_;
  const auto n = static_cast<std::int64_t>(std::llround(u));
  for (const Band& b : bands_)
    if (n < b.hi) return price_of(b.tick);
  return price_of(bands_.back().tick);
}

std::int64_t PriceTicks::index_of(double price) const noexcept {
  const double p = round(price);
  const double u = per_unit_ > 0 ? p * per_unit_ : p / unit_;
  const auto n = static_cast<std::int64_t>(std::llround(u));
  const Band& b = band_of(n);
  return b.first + (n - b.lo) / b.tick;
}

// Inverse of index_of, with an index outside the table clamped to its lowest or highest price.
double PriceTicks::price_at(std::int64_t index) const noexcept {
  index = std::clamp<std::int64_t>(index, 0, last_index_);
  const Band* b = &bands_.front();
  for (const Band& x : bands_) {
    // The bands' first indexes ascend, so the last one not above `index` is its band. Index 100 in
    // the example falls in the band starting at 99: 100 + 1 * 5 = 105, which is 1.05.
    if (x.first > index) break;
    b = &x;
  }
  return price_of(b->lo + (index - b->first) * b->tick);
}

}  // namespace opend_sim
