/*
 * Gives a command its configuration, its securities and its connections to the daemon. The
 * constructor bars core dumps, then either starts an embedded daemon or loads a config file; both
 * paths end by setting the gateway entries, which later calls look up by name. resolve and
 * resolve_for_order ask the daemon about stocks not yet in listed_ before they answer from the
 * catalog. gateway starts at most one gateway for each kind, after require_entry has checked the
 * settings and check_daemon the connection and the unlock. close_all closes the gateways first and
 * stops the embedded daemon last.
 */
#include "session.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "futu/context.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader_config.hpp"
#include "support/config_location.hpp"
#include "support/errors.hpp"
#include "support/failures.hpp"

namespace korvel_cli {

// These names are the keys of GATEWAYS in the config file and have to match the list in
// configure_for_daemon; a name changed in one place alone makes require_entry report the entry as
// missing.
const char* entry_name(SecurityKind kind) noexcept {
  switch (kind) {
    case SecurityKind::Stock:
      return "Futu";
    case SecurityKind::Futures:
      return "Futufutures";
    case SecurityKind::Crypto:
      return "Futucrypto";
  }
  return "Futu";
}

namespace {

// Overwrites text that held a password before its memory is given back.
void wipe(std::string& text) noexcept {
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
  // again. It has to come before clear(), after which size() is 0 and nothing would be
  // overwritten.
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliConfigError(path + ": cannot open the config file for reading");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw CliConfigError(path + ": cannot read the config file");
  return ss.str();
}

}  // namespace

void load_config(const std::string& path, SecurityCatalog& catalog) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw CliConfigError(path + ": the config file does not exist");
  if (fs::is_directory(path, ec))
    throw CliConfigError(path + ": is a directory, not a config file");
  // The file's text may hold a password: wiped however the loading ends.
  struct Text {
    std::string s;
    ~Text() { wipe(s); }
  } text{read_text(path)};
  // The host's loader first: it reports malformed TOML without quoting a line that holds a
  // password.
  korvel_trader_config::Config cfg;
  try {
    cfg = korvel_trader_config::load_config_text(text.s, path);
  } catch (const std::exception& e) {
    throw CliConfigError(e.what());
  }
  // Both parses come before apply: if either throws, apply is not reached and the settings in
  // force stay. recapture_settings comes last, once the new settings are there to be taken.
  catalog.load_toml_text(text.s, path);
  korvel_trader_config::apply(cfg);
  kgf::recapture_settings();
}

void configure_for_daemon(const std::string& host, int port, const std::string& password) {
  korvel_trader_config::Gateways g;
  for (const char* name : {"Futu", "Futufutures", "Futucrypto"}) {
    korvel_trader::Options entry;
    entry.set("host", korvel_trader::Value(host));
    entry.set("port", korvel_trader::Value(port));
    entry.set("pwd_unlock", korvel_trader::Value(password));
    g.emplace(name, std::move(entry));
  }
  korvel_trader_config::set_GATEWAYS(std::move(g));
  korvel_trader_config::set_TIME_STEP(60000);
  kgf::recapture_settings();
}

SecurityPtr make_security(const SecuritySpec& info) {
  using namespace korvel_trader;
  switch (info.kind) {
    case SecurityKind::Stock:
      return std::make_shared<const Stock>(
          info.code, info.name, info.lot_size,
          info.exchange == "US" ? Exchange::SMART : Exchange::SEHK);
    case SecurityKind::Futures:
      return std::make_shared<const Futures>(info.code, info.name, info.lot_size, Exchange::HKFE,
                                             info.expiry_date);
    case SecurityKind::Crypto:
      return std::make_shared<const Commodity>(info.code, info.name, info.lot_size,
                                               Exchange::CRYPTO);
  }
  return nullptr;
}

void protect_secrets() {
  // A core dump or a debugger attached by the same user would see the password in memory: from
  // now on the process gives neither (until it exits; its children start dumpable again).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    throw RuntimeFailure(
        fmt::format("cannot keep the password out of core dumps: {}", std::strerror(errno)));
  }
}

CommandSession::CommandSession(const GlobalOptions& options) : options_(options) {
  // Before any password is read: from the config file, the environment or the embedded daemon.
  protect_secrets();
  if (options.embedded && !options.config_path.empty()) {
    throw UsageError("give either --config FILE or --embedded, not both");
  }
  if (options.embedded) {
    daemon_ = std::make_unique<EmbeddedDaemon>();
    // The daemon's own universe: known to exist, with its lot sizes and expiry dates.
    for (SecuritySpec& s : daemon_->universe()) {
      // The code is copied into listed_ before the spec is moved into the catalog, since a
      // moved-from string has no value to rely on. Being listed also spares these codes the query
      // in learn_stocks.
      listed_.insert(s.code);
      catalog_.add(std::move(s));
    }
    configure_for_daemon(daemon_->host(), daemon_->port(), daemon_->unlock_password());
    return;
  }
  // --config, else KORVEL_CONFIG, else the default locations.
  const auto located = locate_config(options.config_path);
  if (!located) {
    throw UsageError(
        "no daemon given: use --config FILE (a TOML file with GATEWAYS, TIME_STEP, DATA_PATH), "
        "set KORVEL_CONFIG, put the file at ./korvel.toml or "
        "$XDG_CONFIG_HOME/korvel/korvel.toml, or use --embedded (an in-process simulated daemon)");
  }
  // The path actually found replaces the option, as it may have come from KORVEL_CONFIG or a
  // default place; require_entry names this file in its errors.
  options_.config_path = located->path;
  load_config(options_.config_path, catalog_);
}

CommandSession::~CommandSession() {
  close_all();
}

namespace {

// Whether a row of the daemon's static information says its security is delisted (the answer of
// the simulated daemon for a code it does not know, too).
bool delisted(const futu::ResultTable& t, std::size_t row) {
  const auto& d = t.at(row, "delisting");
  return d.is_bool() && d.as_bool();
}

}  // namespace

SecuritySpec CommandSession::resolve(const std::string& code) {
  // Has to come first: it puts what the daemon says of a stock into the catalog, and throws for a
  // stock the daemon does not list. Futures and crypto codes pass through it untouched.
  learn_stocks({code}, false);
  return catalog_.resolve(code);
}

SecuritySpec CommandSession::resolve_for_order(const std::string& code) {
  learn_stocks({code}, true);
  SecuritySpec spec = catalog_.resolve(code);
  SecurityCatalog::require_order_facts(spec);
  return spec;
}

void CommandSession::learn_stocks(const std::vector<std::string>& codes, bool lots_needed) {
  std::vector<std::string> wanted;
  for (const std::string& code : codes) {
    // Keeps stocks not yet confirmed, each once: for A, A, B with B already listed, one query for
    // A is made. listed_ thus spares repeated queries within a session.
    if (kind_of_code(code) != SecurityKind::Stock || listed_.contains(code) ||
        std::find(wanted.begin(), wanted.end(), code) != wanted.end())
      continue;
    wanted.push_back(code);
  }
  // Nothing to learn means no connection, so a command on futures alone needs no "Futu" entry
  // here.
  if (wanted.empty()) return;
  // The codes among them an order cannot do without.
  std::string lots_missing;
  std::string first_missing;
  if (lots_needed) {
    for (const std::string& code : wanted) {
      if (catalog_.resolve(code).lot_size_known) continue;
      lots_missing += (lots_missing.empty() ? "" : ", ") + code;
      if (first_missing.empty()) first_missing = code;
    }
  }
  // Makes the dereference on the next line valid, as it throws when the entry is missing.
  require_entry(SecurityKind::Stock);
  const auto entry = *korvel_trader_config::gateway_entry(entry_name(SecurityKind::Stock));
  const std::string host = entry.at("host").as_text("host");
  const int port = static_cast<int>(entry.at("port").as_int("port"));
  const auto no_lot = [&](std::string_view why) {
    return RuntimeFailure(fmt::format("cannot learn the lot size of {} from the daemon at {}:{}: "
                                      "{} (a config file can give it: "
                                      "[SECURITIES.\"{}\"] with lot_size = <shares per lot>)",
                                      lots_missing, host, port, why, first_missing),
                          ErrorKind::Connection);
  };
  if (const std::string why = connect_problem(SecurityKind::Stock); !why.empty()) {
    if (!lots_missing.empty()) throw no_lot(why);
    throw RuntimeFailure(why, ErrorKind::Connection);
  }
  const auto quote = futu::tcp_connector()->OpenQuoteContext(host, port);
  const futu::RetTable info = quote->get_stock_basicinfo(wanted);
  // Closed before the answer is judged, so the returns and throws below leave no connection open;
  // the rows are held in info.
  quote->close();
  if (!info.ok()) {
    if (!lots_missing.empty()) throw no_lot(info.msg);
    // Market data needs no lot size: the daemon's answer to the subscription tells whether the
    // codes exist.
    return;
  }
  const futu::ResultTable& t = info.data;
  for (const std::string& code : wanted) {
    std::optional<std::size_t> found;
    for (std::size_t row = 0; row < t.rows() && !found; ++row)
      if (t.at(row, "code").str() == code) found = row;
    if (!found || delisted(t, *found)) {
      std::string served;
      if (daemon_) {
        for (const std::string& c : listed_)
          if (kind_of_code(c) == SecurityKind::Stock) served += (served.empty() ? "" : " ") + c;
      }
      throw RuntimeFailure(
          fmt::format("unknown security {}: the daemon at {}:{} does not list it{}", code, host,
                      port,
                      served.empty() ? std::string() : fmt::format(" (its stocks: {})", served)),
          ErrorKind::UnknownSecurity);
    }
    // Set once the code is confirmed, so an unknown one is asked for again next time. With several
    // codes, those before the unknown one stay learned.
    listed_.insert(code);
    const auto& lot_cell = t.at(*found, "lot_size");
    const std::int64_t lot = lot_cell.is_int() ? lot_cell.as_int() : 0;
    // The config's lot size and name keep the last word.
    const SecuritySpec* known = catalog_.find(code);
    const bool lot_given = known && known->lot_size_known;
    // Passes on what the config did not give: with a config lot of 500 and a daemon lot of 100 it
    // hands over 0 and false; with no config lot, 100 and true. A lot below 1 or not an integer
    // counts as unknown.
    catalog_.add({code, SecurityKind::Stock,
                  known && !known->name.empty() ? std::string() : t.at(*found, "name").str(),
                  lot_given || lot < 1 ? 0L : static_cast<long>(lot), !lot_given && lot >= 1,
                  std::nullopt, ""});
  }
}

namespace {

// Connects a TCP socket to host:port within `timeout`; "" on success, else the reason.
std::string tcp_probe(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string("cannot resolve the host: ") + ::gai_strerror(rc);
  }
  std::string reason = "no address";
  // Tries the addresses in turn and stops at the first that accepts; if none does, the reason of
  // the last one is returned. The timeout is for each address, so a name with two silent addresses
  // can take 20 seconds at 10 each.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so connect can return at once with EINPROGRESS and poll can limit the wait.
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (n < 0) {
          err = errno;
        } else {
          // A socket becomes writable on failure as well as on success, so SO_ERROR has to be
          // read: it replaces EINPROGRESS in err with 0 for a connection made, or with the cause,
          // such as ECONNREFUSED.
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(found);
      return "";
    }
    reason = std::strerror(err);
  }
  ::freeaddrinfo(found);
  return reason;
}

std::shared_ptr<futu::TradeContext> open_trade(futu::Connector& c, SecurityKind kind,
                                               const std::string& host, int port) {
  switch (kind) {
    case SecurityKind::Stock:
      return c.OpenSecTradeContext(host, port);
    case SecurityKind::Futures:
      return c.OpenFutureTradeContext(host, port);
    case SecurityKind::Crypto:
      return c.OpenCryptoTradeContext(host, port);
  }
  return nullptr;
}

}  // namespace

// An empty result means no problem found, but also that the entry is missing, so require_entry has
// to be called as well.
std::string CommandSession::connect_problem(SecurityKind kind) const {
  const std::string name = entry_name(kind);
  const auto entry = korvel_trader_config::gateway_entry(name);
  if (!entry) return "";  // require_entry reports it
  const std::string host = entry->at("host").as_text("host");
  const int port = static_cast<int>(entry->at("port").as_int("port"));
  if (const std::string why = tcp_probe(host, port, std::chrono::seconds(10)); !why.empty()) {
    return fmt::format("cannot connect to the daemon at {}:{} (GATEWAYS entry \"{}\"): {}", host,
                       port, name, why);
  }
  return "";
}

void CommandSession::check_daemon(SecurityKind kind) const {
  const std::string name = entry_name(kind);
  const auto entry = korvel_trader_config::gateway_entry(name);
  if (!entry) return;  // require_entry reports it
  const std::string host = entry->at("host").as_text("host");
  const int port = static_cast<int>(entry->at("port").as_int("port"));
  if (const std::string why = connect_problem(kind); !why.empty()) {
    throw RuntimeFailure(why, ErrorKind::Connection);
  }
  // The unlock, on a trade connection of this command line's own: the gateway reports its unlock
  // only as a line and goes on.
  const auto ctx = open_trade(*futu::tcp_connector(), kind, host, port);
  if (!ctx)
    throw RuntimeFailure(fmt::format("cannot open a trade connection to {}:{}", host, port),
                         ErrorKind::Connection);
  std::string password = entry->at("pwd_unlock").as_text("pwd_unlock");
  const futu::RetTable unlocked = ctx->unlock_trade(password);
  // This copy is wiped, and the connection closed, before the answer is judged, so the throws
  // below leave neither behind.
  wipe(password);
  ctx->close();
  // Splits a failed unlock in two: a message not classified as a refusal goes to
  // throw_request_failure, while a refusal gets the Unlock kind and a text that points to the
  // password of the entry.
  if (unlocked.ret != futu::RET_OK && classify(unlocked.msg) != Failure::Refused) {
    throw_request_failure(
        fmt::format("the unlock at {}:{} (GATEWAYS entry \"{}\")", host, port, name), unlocked.msg);
  }
  if (unlocked.ret != futu::RET_OK) {
    throw RuntimeFailure(
        fmt::format(
            "the daemon at {}:{} refused the unlock with the password of GATEWAYS entry \"{}\": {}",
            host, port, name, unlocked.msg),
        ErrorKind::Unlock);
  }
}

// Opens a second connection after check_daemon has closed its own, and hands it over open. `where`
// is set to "host:port" once the checks have passed; if they throw, it keeps its old text.
std::shared_ptr<futu::TradeContext> CommandSession::open_trade_context(SecurityKind kind,
                                                                       std::string& where) {
  require_entry(kind);
  check_daemon(kind);
  const auto entry = *korvel_trader_config::gateway_entry(entry_name(kind));
  const std::string host = entry.at("host").as_text("host");
  const int port = static_cast<int>(entry.at("port").as_int("port"));
  where = fmt::format("{}:{}", host, port);
  return open_trade(*futu::tcp_connector(), kind, host, port);
}

void CommandSession::require_entry(SecurityKind kind) const {
  const std::string name = entry_name(kind);
  const std::string file =
      options_.embedded ? std::string("embedded daemon") : options_.config_path;
  const auto entry = korvel_trader_config::gateway_entry(name);
  if (!entry) {
    throw CliConfigError(fmt::format(
        "{}: GATEWAYS entry \"{}\" is missing (needed for {}): add a [GATEWAYS.{}] table with "
        "host, port and pwd_unlock (or pwd_unlock_env)",
        file, name, to_string(kind), name));
  }
  for (const char* key : {"host", "port", "pwd_unlock"}) {
    if (!entry->contains(key)) {
      throw CliConfigError(fmt::format(
          "{}: GATEWAYS entry \"{}\" has no key \"{}\"{}", file, name, key,
          std::string_view(key) == "pwd_unlock" ? " (give pwd_unlock, or pwd_unlock_env naming an "
                                                  "environment variable)"
                                                : ""));
    }
  }
}

kgf::FutuGateway& CommandSession::gateway(SecurityKind kind,
                                          const std::vector<SecurityPtr>& securities,
                                          TradeMode mode) {
  // One gateway serves each kind for the whole session: on a later call securities and mode are
  // not looked at, so the first call has to name all that is needed. As this lookup comes before
  // the closed_ test, a closed gateway is still returned, for reading its records.
  if (auto it = gateways_.find(kind); it != gateways_.end()) return *it->second;
  if (!closed_.empty()) throw std::logic_error("the session's gateways are closed");
  require_entry(kind);
  check_daemon(kind);
  std::unique_ptr<kgf::FutuGateway> gw;
  try {
    switch (kind) {
      case SecurityKind::Stock:
        gw = std::make_unique<kgf::FutuGateway>(securities, "futu");
        break;
      case SecurityKind::Futures:
        gw = std::make_unique<kgf::FutuFuturesGateway>(securities, "futufutures");
        break;
      case SecurityKind::Crypto:
        gw = std::make_unique<kgf::FutuCryptoGateway>(securities, "futucrypto");
        break;
    }
  } catch (const std::exception& e) {
    const std::string why = start_failure(kind, securities, e.what());
    // The kind of error is chosen by the wording of start_failure: text that begins with "unknown
    // security" gives UnknownSecurity, other text containing "refused" gives Refused, and the rest
    // counts as Connection. Rewording those messages can change the kind.
    throw RuntimeFailure(why, why.starts_with("unknown security") ? ErrorKind::UnknownSecurity
                              : why.find("refused") != std::string::npos ? ErrorKind::Refused
                                                                         : ErrorKind::Connection);
  }
  kgf::FutuGateway& ref = *gw;
  gateways_.emplace(kind, std::move(gw));
  ref.set_trade_mode(mode);
  return ref;
}

std::string CommandSession::start_failure(SecurityKind kind,
                                          const std::vector<SecurityPtr>& securities,
                                          std::string_view what) const {
  const auto entry = korvel_trader_config::gateway_entry(entry_name(kind));
  const std::string where = entry ? fmt::format("{}:{}", entry->at("host").as_text("host"),
                                                entry->at("port").as_int("port"))
                                  : std::string("?");
  // Has to match the start of the gateway's exception text letter for letter, or the subscription
  // cases below are passed over.
  constexpr std::string_view kSubscription = "Subscription Error: ";
  if (what.starts_with(kSubscription)) {
    const std::string_view reason = what.substr(kSubscription.size());
    // The code the daemon names, when it names one of ours.
    for (const SecurityPtr& s : securities) {
      // The first security whose code occurs anywhere in the reason is named; without a match all
      // codes are listed. The pointers are used unchecked, so `securities` must hold no null.
      if (reason.find(s->code) != std::string_view::npos) {
        return fmt::format("unknown security {}: the daemon at {} does not serve it ({})", s->code,
                           where, reason);
      }
    }
    std::string codes;
    for (const SecurityPtr& s : securities) codes += (codes.empty() ? "" : " ") + s->code;
    return fmt::format("the daemon at {} refused the subscription of {}: {}", where, codes, reason);
  }
  return fmt::format("the {} gateway could not start against the daemon at {}: {}", to_string(kind),
                     where, what);
}

// Looks without starting one: null if the kind has no gateway. The session keeps ownership, so the
// pointer is good until the session ends.
kgf::FutuGateway* CommandSession::find_gateway(SecurityKind kind) const {
  auto it = gateways_.find(kind);
  return it == gateways_.end() ? nullptr : it->second.get();
}

void CommandSession::close_all() {
  // The gateways stay (closed) until the session ends: callers still read their records.
  for (auto& [kind, gw] : gateways_) {
    // insert reports true the first time a kind is added, so a gateway is closed once however
    // often this runs, the destructor's call included.
    if (closed_.insert(kind).second) gw->close();
  }
  // Last, so that the gateways close while their daemon still runs. It is called on each pass, so
  // stop has to bear being repeated.
  if (daemon_) daemon_->stop();
}

}  // namespace korvel_cli
