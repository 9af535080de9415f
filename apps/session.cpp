#include "session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "futu/context.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader_config.hpp"
#include "support/errors.hpp"

namespace korvel_cli {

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

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot open the config file for reading");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ConfigError(path + ": cannot read the config file");
  return ss.str();
}

}  // namespace

void load_config(const std::string& path, SecurityCatalog& catalog) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw ConfigError(path + ": the config file does not exist");
  if (fs::is_directory(path, ec)) throw ConfigError(path + ": is a directory, not a config file");
  const std::string text = read_text(path);
  // The host's loader first: it reports malformed TOML without quoting a line that holds a
  // password.
  korvel_trader_config::Config cfg;
  try {
    cfg = korvel_trader_config::load_config_text(text, path, {"SECURITIES"});
  } catch (const std::exception& e) {
    throw ConfigError(e.what());
  }
  catalog.load_toml_text(text, path);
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
      return std::make_shared<const Stock>(info.code, info.name, info.lot_size, Exchange::SEHK);
    case SecurityKind::Futures:
      return std::make_shared<const Futures>(info.code, info.name, info.lot_size, Exchange::HKFE,
                                             info.expiry_date);
    case SecurityKind::Crypto:
      return std::make_shared<const Commodity>(info.code, info.name, info.lot_size,
                                               Exchange::CRYPTO);
  }
  return nullptr;
}

Session::Session(const GlobalOptions& options) : options_(options) {
  if (options.embedded && !options.config_path.empty()) {
    throw UsageError("give either --config FILE or --embedded, not both");
  }
  if (options.embedded) {
    daemon_ = std::make_unique<EmbeddedDaemon>();
    for (SecuritySpec& s : daemon_->universe()) catalog_.add(std::move(s));
    configure_for_daemon(daemon_->host(), daemon_->port(), daemon_->unlock_password());
    return;
  }
  if (options.config_path.empty()) {
    throw UsageError(
        "no daemon given: use --config FILE (a TOML file with GATEWAYS, TIME_STEP, DATA_PATH) or "
        "--embedded (an in-process simulated daemon)");
  }
  load_config(options.config_path, catalog_);
}

Session::~Session() {
  close_all();
}

SecuritySpec Session::resolve(const std::string& code) {
  learn_lot_sizes({code});
  return catalog_.resolve(code);
}

void Session::learn_lot_sizes(const std::vector<std::string>& codes) {
  std::vector<std::string> wanted;
  for (const std::string& code : codes) {
    if (kind_of_code(code) != SecurityKind::Stock) continue;
    const SecuritySpec* known = catalog_.find(code);
    if ((known && known->lot_size >= 1) ||
        std::find(wanted.begin(), wanted.end(), code) != wanted.end())
      continue;
    wanted.push_back(code);
  }
  if (wanted.empty()) return;
  require_entry(SecurityKind::Stock);
  const auto entry = *korvel_trader_config::gateway_entry(entry_name(SecurityKind::Stock));
  const std::string host = entry.at("host").as_text("host");
  const int port = static_cast<int>(entry.at("port").as_int("port"));
  const auto quote = futu::tcp_connector()->OpenQuoteContext(host, port);
  const futu::RetTable info = quote->get_stock_basicinfo(wanted);
  quote->close();
  std::string listed;
  for (const std::string& code : wanted) listed += (listed.empty() ? "" : ", ") + code;
  if (!info.ok()) {
    throw RuntimeFailure(fmt::format(
        "cannot learn the lot size of {} from the daemon at {}:{}: {} (a config file can give it: "
        "[SECURITIES.\"{}\"] with lot_size = <shares per lot>)",
        listed, host, port, info.msg, wanted.front()));
  }
  const futu::ResultTable& t = info.data;
  for (std::size_t row = 0; row < t.rows(); ++row) {
    const std::string& code = t.at(row, "code").as_text("code");
    const std::int64_t lot = t.at(row, "lot_size").as_int("lot_size");
    if (lot < 1 || std::find(wanted.begin(), wanted.end(), code) == wanted.end()) continue;
    // A name the config gives stays.
    const SecuritySpec* known = catalog_.find(code);
    catalog_.add({code, SecurityKind::Stock,
                  known && !known->name.empty() ? std::string() : t.at(row, "name").as_text("name"),
                  static_cast<long>(lot), std::nullopt, "SEHK"});
  }
}

void Session::require_entry(SecurityKind kind) const {
  const std::string name = entry_name(kind);
  const std::string file =
      options_.embedded ? std::string("embedded daemon") : options_.config_path;
  const auto entry = korvel_trader_config::gateway_entry(name);
  if (!entry) {
    throw ConfigError(fmt::format(
        "{}: GATEWAYS entry \"{}\" is missing (needed for {}): add a [GATEWAYS.{}] table with "
        "host, port and pwd_unlock (or pwd_unlock_env)",
        file, name, to_string(kind), name));
  }
  for (const char* key : {"host", "port", "pwd_unlock"}) {
    if (!entry->contains(key)) {
      throw ConfigError(fmt::format(
          "{}: GATEWAYS entry \"{}\" has no key \"{}\"{}", file, name, key,
          std::string_view(key) == "pwd_unlock" ? " (give pwd_unlock, or pwd_unlock_env naming an "
                                                  "environment variable)"
                                                : ""));
    }
  }
}

kgf::FutuGateway& Session::gateway(SecurityKind kind, const std::vector<SecurityPtr>& securities,
                                   TradeMode mode) {
  if (auto it = gateways_.find(kind); it != gateways_.end()) return *it->second;
  if (!closed_.empty()) throw std::logic_error("the session's gateways are closed");
  require_entry(kind);
  std::unique_ptr<kgf::FutuGateway> gw;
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
  kgf::FutuGateway& ref = *gw;
  gateways_.emplace(kind, std::move(gw));
  ref.set_trade_mode(mode);
  return ref;
}

kgf::FutuGateway* Session::find_gateway(SecurityKind kind) const {
  auto it = gateways_.find(kind);
  return it == gateways_.end() ? nullptr : it->second.get();
}

void Session::close_all() {
  // The gateways stay (closed) until the session ends: callers still read their records.
  for (auto& [kind, gw] : gateways_) {
    if (closed_.insert(kind).second) gw->close();
  }
  if (daemon_) daemon_->stop();
}

}  // namespace korvel_cli
