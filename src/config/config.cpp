/*
 * Reads the trader's settings from TOML into a Config and keeps the values in force for the whole
 * process behind one mutex. Loading builds a fresh Config, checks it key by key and throws
 * std::runtime_error at the first fault, so a failed load leaves the shared values as they were.
 * Loaded values take effect only once they are passed to apply or the setters. Readers get copies,
 * which need no lock and do not follow later changes.
 */
#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "korvel_trader_config.hpp"

namespace korvel_trader_config {

namespace {

// The mutex guards the other three fields, which start with usable defaults: a time step of 60000
// ms and the default data paths, but no gateways.
struct State {
  std::mutex mu;
  Gateways gateways;
  std::int64_t time_step = 60000;
  DataPath data_path = default_data_path();
};

// The state is built on the first call, which the language makes thread-safe, so it is ready even
// for code that runs during static initialisation.
State& state() {
  static State s;
  return s;
}

// Since this never returns, callers may use a pointer right after a failed check has called it,
// and scalar_value may end without a return.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot open the file for reading");
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error: inserting nothing sets the fail bit of ss only, and the result
  // is an empty text.
  if (in.bad()) fail(path, "cannot read the file");
  return ss.str();
}

// The 1-based line of a text, without its line end.
std::string_view line_of(std::string_view text, std::size_t line) {
  // A line beyond the last one gives an empty view. The result points into text and must not
  // outlive it.
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

std::string where(const toml::node& n) {
  const auto& b = n.source().begin;
  return "line " + std::to_string(b.line);
}

std::string_view kind_of(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a text";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

// Entries of a table in the order they appear in the file (toml++ keeps keys sorted).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
  // The pointers lead into t, so the list is usable only while that table lives unchanged.
  std::vector<std::pair<std::string, const toml::node*>> items;
  items.reserve(t.size());
  for (auto&& [k, v] : t) items.emplace_back(std::string(k.str()), &v);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return items;
}

// Dates, arrays and tables are refused. The message names the kind of the value and not the value
// itself, which may be a secret.
korvel_trader::Value scalar_value(const std::string& path, const std::string& name,
                                  const toml::node& n) {
  if (const auto* s = n.as_string()) return korvel_trader::Value(s->get());
  if (const auto* i = n.as_integer()) return korvel_trader::Value(static_cast<long long>(i->get()));
  if (const auto* f = n.as_floating_point()) return korvel_trader::Value(f->get());
  if (const auto* b = n.as_boolean()) return korvel_trader::Value(b->get());
  fail(path, where(n) + ": " + name + " must be a text, a number or a boolean, not " +
                 std::string(kind_of(n)));
}

// Copies a gateway's settings and resolves those whose key ends in "_env" from the environment,
// then checks host, port and password on the finished entry. Other keys are kept as they are.
SettingsEntry read_entry(const std::string& path, const std::string& gateway,
                         const toml::table& t) {
  const std::string prefix = "GATEWAYS." + gateway + ".";
  SettingsEntry entry;
  for (const auto& [key, node] : in_file_order(t)) {
    constexpr std::string_view kEnv = "_env";
    // The key must be longer than the suffix: "host_env" sets "host", while a key that is just
    // "_env" is an ordinary setting.
    const bool from_env =
        key.size() > kEnv.size() && std::string_view(key).substr(key.size() - kEnv.size()) == kEnv;
    if (!from_env) {
      if (entry.contains(key)) {
        fail(path, where(*node) + ": " + prefix + key + " is given both directly and through " +
                       key + "_env");
      }
      entry.set(key, scalar_value(path, prefix + key, *node));
      continue;
    }
    const std::string target = key.substr(0, key.size() - kEnv.size());
    const auto* var = node->as_string();
    if (var == nullptr) {
      fail(path, where(*node) + ": " + prefix + key +
                     " must be a text naming an environment variable, not " +
                     std::string(kind_of(*node)));
    }
    // Looking in t as well finds a direct setting that stands further down the file and has not
    // been read yet.
    if (entry.contains(target) || t.contains(target)) {
      fail(path,
           where(*node) + ": " + prefix + target + " is given both directly and through " + key);
    }
    const std::string& name = var->get();
    // An empty name counts as a variable that is not set. A variable that exists but is empty
    // passes and gives an empty text.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value == nullptr) {
      fail(path, where(*node) + ": " + prefix + key + " names the environment variable '" + name +
                     "', which is not set");
    }
    // The value is copied at once and stays a text whatever it looks like. A port must be an
    // integer, so it has to be given directly.
    entry.set(target, korvel_trader::Value(std::string(value)));
  }
  // Checked after the loop because the host may have come from either form of the key.
  if (const auto* host = entry.find("host")) {
    if (!host->is_text()) fail(path, prefix + "host must be a text, not " + host->repr());
  } else {
    fail(path, prefix + "host is missing");
  }
  if (const auto* port = entry.find("port")) {
    if (!port->is_int()) {
      // A text given for the port is left out of the message; a value of another kind is shown.
      fail(path, prefix + "port must be an integer" +
                     (port->is_text() ? std::string() : ", not " + port->repr()));
    }
    if (port->as_int() < 1 || port->as_int() > 65535) {
      fail(path, prefix + "port must be from 1 to 65535, not " + port->repr());
    }
  } else {
    fail(path, prefix + "port is missing");
  }
  // The password is optional: the check applies only when one was given.
  if (const auto* pwd = entry.find("pwd_unlock"); pwd != nullptr && !pwd->is_text()) {
    // Never show the value: it is a password.
    fail(path, prefix + "pwd_unlock must be a text");
  }
  return entry;
}

}  // namespace

DataPath default_data_path() {
  return {{"kline", "data/k_line"}, {"capdist", "data/capital_distribution"}};
}

// The copy is made before the lock is released, so a setter on another thread cannot change it
// halfway.
Gateways GATEWAYS() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.gateways;
}

void set_GATEWAYS(Gateways g) {
  auto& s = state();
  // Declared outside the locked block so that the old map is destroyed after the mutex is
  // released, which keeps the locked time short. set_DATA_PATH and apply do the same.
  Gateways old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.gateways, std::move(g));
  }
}

std::optional<SettingsEntry> gateway_entry(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.gateways.find(name);
  if (it == s.gateways.end()) return std::nullopt;
  return it->second;
}

std::int64_t TIME_STEP() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.time_step;
}

void set_TIME_STEP(std::int64_t ms) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.time_step = ms;
}

DataPath DATA_PATH() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.data_path;
}

void set_DATA_PATH(DataPath d) {
  auto& s = state();
  DataPath old;
  {
    std::lock_guard lock(s.mu);
    old = std::exchange(s.data_path, std::move(d));
  }
}

// Replaces the three values under one lock, so no getter runs between them. Two separate getter
// calls may still fall on either side of an apply.
void apply(const Config& c) {
  auto& s = state();
  Gateways old_g;
  DataPath old_d;
  {
    std::lock_guard lock(s.mu);
    old_g = std::exchange(s.gateways, c.gateways);
    old_d = std::exchange(s.data_path, c.data_path);
    s.time_step = c.time_step;
  }
}

Config load_config_file(const std::string& path) {
  return load_config_text(read_file(path), path);
}

// The path serves only to label errors. Top-level names in other_keys are accepted without a look
// at their content.
Config load_config_text(std::string_view text, const std::string& path,
                        const std::vector<std::string>& other_keys) {
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const auto line = e.source().begin.line;
    std::string what = "line " + std::to_string(line) + ": ";
    // The parser may quote characters of the bad line; a password must not reach the message.
    if (line_of(text, line).find("pwd") != std::string_view::npos) {
      what += "malformed setting (details withheld: the line holds a password)";
    } else {
      what += std::string(e.description());
    }
    fail(path, what);
  }

  Config c;
  // File order makes the topmost faulty setting the one reported. A setting that is absent keeps
  // the value Config starts with.
  for (const auto& [key, node] : in_file_order(root)) {
    if (key == "TIME_STEP") {
      const auto* i = node->as_integer();
      if (i == nullptr) {
        fail(path, where(*node) + ": TIME_STEP must be an integer (milliseconds), not " +
                       std::string(kind_of(*node)));
      }
      if (i->get() <= 0) {
        fail(path, where(*node) + ": TIME_STEP must be positive, not " + std::to_string(i->get()));
      }
      c.time_step = i->get();
    } else if (key == "DATA_PATH") {
      const auto* t = node->as_table();
      if (t == nullptr) {
        fail(path,
             where(*node) + ": DATA_PATH must be a table, not " + std::string(kind_of(*node)));
      }
      // A given table replaces the starting paths as a whole: one that names only "kline" leaves
      // no "capdist". The entries keep their order in the file.
      c.data_path.clear();
      for (const auto& [name, value] : in_file_order(*t)) {
        const auto* s = value->as_string();
        if (s == nullptr) {
          fail(path, where(*value) + ": DATA_PATH." + name + " must be a text, not " +
                         std::string(kind_of(*value)));
        }
        c.data_path.emplace_back(name, s->get());
      }
    } else if (key == "GATEWAYS") {
      const auto* t = node->as_table();
      if (t == nullptr) {
        fail(path, where(*node) + ": GATEWAYS must be a table, not " + std::string(kind_of(*node)));
      }
      // This loop follows the sorted keys of toml++, which affects only which faulty gateway is
      // reported first, as entries are stored by name.
      for (auto&& [name, value] : *t) {
        const auto* entry = value.as_table();
        const std::string gateway(name.str());
        if (entry == nullptr) {
          fail(path, where(value) + ": GATEWAYS." + gateway + " must be a table, not " +
                         std::string(kind_of(value)));
        }
        c.gateways[gateway] = read_entry(path, gateway, *entry);
      }
    } else if (key == "SECURITIES") {
      // The application's facts of its securities (lot sizes, expiry dates), read by it: only
      // the shape is checked here, a table of one table per code.
      const auto* t = node->as_table();
      if (t == nullptr) {
        fail(path,
             where(*node) + ": SECURITIES must be a table, not " + std::string(kind_of(*node)));
      }
      for (auto&& [code, value] : *t) {
        if (!value.is_table()) {
          fail(path, where(value) + ": SECURITIES.\"" + std::string(code.str()) +
                         "\" must be a table, not " + std::string(kind_of(value)));
        }
      }
    } else if (std::find(other_keys.begin(), other_keys.end(), key) != other_keys.end()) {
      continue;
    } else {
      // Refusing unknown names stops a misspelt key, such as TIMESTEP, from silently leaving the
      // default in force.
      fail(path, where(*node) + ": unknown setting '" + key +
                     "' (known: TIME_STEP, DATA_PATH, GATEWAYS, SECURITIES)");
    }
  }
  return c;
}

}  // namespace korvel_trader_config
