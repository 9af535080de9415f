// Configuration of the simulated daemon: network settings, the universe of securities, the
// accounts, the unlock password, market-data push rate, history limits and the random seed.
// A run is deterministic for a seed (and a clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "futu/enums.hpp"

namespace opend_sim {

// A configuration that cannot be read or holds a bad value; the message names the key.
class DaemonConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SecurityKind { STOCK, FUTURE, CRYPTO };
std::string_view to_string(SecurityKind k) noexcept;

struct SecurityConfig {
  std::string code;  // exact broker code, e.g. "HK.00700", "HK.HSI2601", "CC.BTCUSD"
  std::string name;  // stock_name
  SecurityKind kind = SecurityKind::STOCK;
  double lot_size = 1;  // shares per lot (stocks); 1 for futures; crypto quantity step
  double price = 100;   // reference price the market starts around
  // Price step of futures (HK index contracts: 1 point), crypto pairs (0.01) and stocks of other
  // markets. HK and US stocks follow their market's tick table instead (PriceTicks, ticks.hpp);
  // this field is not read for them.
  double tick = 0.01;
  double multiplier = 1;       // contract multiplier (futures)
  std::string main_code;       // futures: the main-contract code (e.g. "HK.HSImain"), may be empty
  std::string expiry;          // futures: expiry date "YYYYMMDD"
  double volatility = 0.0005;  // relative size of one random-walk step
};

struct AccountConfig {
  futu::TradeKind market = futu::TradeKind::SECURITIES;
  std::string currency = "HKD";
  double simulate_cash = 1'000'000;
  double real_cash = 1'000'000;
  // The account IDs Trd_GetAccList answers (0: derived from the market, see
  // default_account_id()). Crypto has no paper account.
  std::uint64_t real_acc_id = 0;
  std::uint64_t simulate_acc_id = 0;
};

// The account ID of a market's account in an environment when the configuration gives none:
// stable across runs (securities 1001 / 1002, futures 2001 / 2002, crypto 3001; real / paper).
std::uint64_t default_account_id(futu::TradeKind market, futu::TrdEnv env) noexcept;

// Placement and modification limits per account, as the broker documents them: at most `per_30s`
// in any 30 seconds and `per_1s` in any second (0: no limit).
struct RateLimit {
  int per_30s = 0;
  int per_1s = 0;
};

// Faults to inject into the network side, standing while set (config [faults], or
// Daemon::faults().set() at run time). One-shot faults (a malformed answer, a lost placement
// answer, ...) are armed through Daemon::faults() only.
struct FaultPlan {
  int answer_delay_ms = 0;   // every answer (InitConnect's included) leaves this much later
  bool hang = false;         // read nothing, answer nothing, push nothing; sockets stay open
  bool stop_pushes = false;  // no push leaves (orders and fills are still listed)
  std::uint64_t drop_after_frames = 0;  // a connection is cut once it has sent this many frames
};

// The most bars one page of a history request may hold (its max_count) unless the configuration
// says otherwise ([history] page_size), and the most a configuration may allow (a page that size
// stays far below the protocol's limit on a body).
inline constexpr int kDefaultHistoryPageSize = 1000;
inline constexpr int kMaxHistoryPageSize = 10'000;

struct Config {
  // Network.
  std::string listen = "127.0.0.1";
  int port = 0;                            // 0: an ephemeral port (see Daemon::port())
  std::size_t max_frame_bytes = 8u << 20;  // largest request body, at most the protocol's limit
  // InitConnect's keepAliveInterval; keepalive_interval_s * 1000 at most two thirds of
  // idle_close_ms (validate), so a client that follows it is never closed for silence.
  int keepalive_interval_s = 10;
  int idle_close_ms = 30'000;  // a connection that sends nothing this long is closed
  // InitConnect's loginUserID; Trd_GetAccList and GetGlobalState check their userID against it.
  std::uint64_t login_user_id = 12'345'678;
  // Outgoing bytes a connection may have waiting before it counts as not reading (and is closed).
  std::size_t max_queued_out_bytes = std::size_t{64} << 20;
  // Connections open at once (InitConnect or not); one more is closed at once, with one line.
  int max_connections = 1024;
  // Input held by all connections together (the bytes of frames not yet complete, and what is
  // read while the daemon hangs); a connection whose bytes would take the total above it is
  // closed, with one line.
  std::size_t max_buffered_in_bytes = std::size_t{64} << 20;
  // A frame begun must be complete within this long, else its connection is closed (one line).
  int frame_deadline_ms = 10'000;

  // Trading.
  std::string unlock_password = "123456";   // never printed; compared as its MD5
  bool trade_pushes_before_answer = false;  // send a placement's pushes before its answer
  // Each market trades only in its sessions (calendar.hpp: HK, US on the NYSE calendar, crypto
  // always): outside them its prices hold, limit orders rest and market orders are refused. Off
  // by default: every market moves and matches at any hour, so tests and demos run at any time.
  bool trade_in_sessions = false;
  RateLimit place_limit{15, 5};   // Trd_PlaceOrder per account
  RateLimit modify_limit{20, 5};  // Trd_ModifyOrder per account

  // Market data.
  std::uint64_t seed = 42;
  int push_interval_ms = 200;    // one market step (and quote/order-book push) per interval
  int subscription_quota = 100;  // code x sub-type pairs per connection
  int book_levels = 10;

  // History.
  int history_rate_limit = 60;  // first-page requests per window per connection
  int history_rate_window_s = 30;
  int history_minute_years = 2;                     // how far back minute bars reach
  int history_day_years = 10;                       // how far back day bars reach
  int history_page_size = kDefaultHistoryPageSize;  // the largest max_count of a request

  std::vector<SecurityConfig> securities;
  std::vector<AccountConfig> accounts;
  FaultPlan faults;

  // Control connections on 127.0.0.1 (fault switches by text lines; see sim/README.md): -1 none,
  // 0 an ephemeral port (Daemon::control_port()).
  int control_port = -1;
  // The secret each control command starts with (compared in constant time; never printed). Empty:
  // the environment's OPEND_SIM_CONTROL_TOKEN; a control port without a token is refused at start.
  std::string control_token;

  // Persistence: when set, orders (with their remarks), fills, positions, cash and the unlock
  // state are written to this file (atomically, after each trade event and on stop) and loaded
  // at start, so a restarted daemon keeps its accounts. Empty: nothing is kept.
  std::string state_file;

  // Largest write to a socket (whole frames; one frame above it goes alone). Answers to
  // keepalive requests go into the next write ahead of the queued pushes.
  std::size_t write_slice_bytes = std::size_t{256} << 10;

  // How long the io thread stays awake after its last event, polling for the next one, before it
  // sleeps in epoll (microseconds; 0: it sleeps at once). A request arriving meanwhile (the next
  // order of a client trading in a loop) is served without the thread's wake-up and on warm
  // caches; an idle daemon spins this long after each market step and otherwise sleeps.
  int io_busy_poll_us = 200;
};

// The built-in configuration: HK stocks (HK.00700, HK.09988, HK.00005), HK futures
// (HK.HSI2601 / HK.HSImain, HK.MHI2601 / HK.MHImain), crypto pairs (CC.BTCUSD, CC.ETHUSD), US
// stocks (US.AAPL, US.MSFT), one account per market. Port 0.
Config default_config();

// A push flood for stress tests: the built-in configuration plus `extra_securities` US stocks
// "US.FLOOD0", "US.FLOOD1", ... (lot 1, prices from 50 up), one market step every
// `push_interval_ms`, and a subscription quota that lets one connection subscribe every code
// with QUOTE and ORDER_BOOK. The placement limits are lifted.
Config flood_config(int extra_securities, int push_interval_ms = 1);

// Reads TOML text over `base` (keys given replace the base's; a "securities" array replaces the
// whole universe; "accounts" entries replace the base's account of their market). DaemonConfigError
// naming the key or the parse position on any bad input; unknown keys are errors.
Config parse_config(std::string_view toml_text, Config base = default_config(),
                    std::string_view source_name = "config");
// Reads a TOML file (DaemonConfigError when it cannot be read or parsed).
Config load_config(const std::string& path, Config base = default_config());

// Checks the configuration's consistency (DaemonConfigError naming what is wrong).
void validate(const Config& cfg);

}  // namespace opend_sim
