// Host configuration: GATEWAYS (settings entries by gateway name), TIME_STEP (bar interval in
// milliseconds) and DATA_PATH (data-field name -> path, ordered). Thread-safe: readers get copies.
// A host application may fill it from a TOML file with load_config_file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel_trader/core/value.hpp"

namespace korvel_trader_config {

// One settings entry: key -> value ("host", "port", "pwd_unlock").
using SettingsEntry = korvel_trader::Options;
using Gateways = std::map<std::string, SettingsEntry>;
using DataPath = std::vector<std::pair<std::string, std::string>>;

Gateways GATEWAYS();
void set_GATEWAYS(Gateways g);
// The entry of that name, or absent.
std::optional<SettingsEntry> gateway_entry(const std::string& name);

std::int64_t TIME_STEP();
void set_TIME_STEP(std::int64_t ms);

DataPath DATA_PATH();
void set_DATA_PATH(DataPath d);

struct Config {
  Gateways gateways;
  std::int64_t time_step = 60000;
  DataPath data_path;
};

// Reads a TOML file:
//   TIME_STEP = 60000
//   [DATA_PATH]
//   kline = "data/k_line"
//   [GATEWAYS.Futu]
//   host = "127.0.0.1"
//   port = 11111
//   pwd_unlock_env = "FUTU_PWD"   # the password is read from this environment variable
// "pwd_unlock" may be given in the clear or through "<key>_env" naming an environment variable.
// std::runtime_error with the file name and what is wrong for an unreadable or malformed file.
Config load_config_file(const std::string& path);
// Installs a loaded configuration (GATEWAYS, TIME_STEP, DATA_PATH).
void apply(const Config& c);

}  // namespace korvel_trader_config
