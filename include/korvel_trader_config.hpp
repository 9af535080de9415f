// Host configuration: GATEWAYS (settings entries by gateway name), TIME_STEP (bar interval in
// milliseconds) and DATA_PATH (data-field name -> path, ordered). Thread-safe: readers get copies.
// A host application may fill it from a TOML file with load_config_file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The built-in DATA_PATH: "kline", then "capdist".
DataPath default_data_path();

struct Config {
  Gateways gateways;
  std::int64_t time_step = 60000;
  DataPath data_path = default_data_path();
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
// Every key of a settings entry may be given that way; the variable's value is text. "host" must be
// text and "port" an integer from 1 to 65535; other keys may hold a text, integer, floating or
// boolean value. TIME_STEP is a positive integer; DATA_PATH maps names to texts and keeps the order
// of the file. A missing TIME_STEP or DATA_PATH gives the built-in value. A SECURITIES table holds
// the application's facts of its securities, one table per code:
//   [SECURITIES."HK.HSImain"]
//   expiry_date = "20260129"
// it is accepted here when it has that shape and left to the application to read (the command line
// takes lot_size, expiry_date and name from it). No other top-level key is accepted.
// std::runtime_error "<file>: <what is wrong>" for an unreadable or malformed file. No message
// holds a password or the value of an environment variable.
Config load_config_file(const std::string& path);
// As load_config_file, from text already read; messages start with `source_name`. Top-level keys
// named in `other_keys` (e.g. a host application's own [SECURITIES] table) are skipped unread.
Config load_config_text(std::string_view text, const std::string& source_name,
                        const std::vector<std::string>& other_keys = {});
// Installs a loaded configuration (GATEWAYS, TIME_STEP, DATA_PATH).
void apply(const Config& c);

}  // namespace korvel_trader_config
