#include <mutex>
#include <stdexcept>
#include <utility>

#include "korvel_trader_config.hpp"

namespace korvel_trader_config {

namespace {

struct State {
  std::mutex mu;
  Gateways gateways;
  std::int64_t time_step = 60000;
  DataPath data_path{{"kline", "data/k_line"}, {"capdist", "data/capital_distribution"}};
};

State& state() {
  static State s;
  return s;
}

}  // namespace

Gateways GATEWAYS() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.gateways;
}

void set_GATEWAYS(Gateways g) {
  auto& s = state();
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
  throw std::runtime_error(path + ": reading configuration files is not available yet");
}

}  // namespace korvel_trader_config
