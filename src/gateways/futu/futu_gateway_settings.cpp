// The gateways' captured settings: the FUTU, FUTUFUTURES and FUTUCRYPTO entries of the host
// configuration, captured once (recapture_settings() takes them again), and the current slot of a
// captured entry.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "settings_capture.hpp"

namespace korvel_trader::gateways::futu {

namespace {

// ---- Captured settings ---------------------------------------------------------------------
// One capture of the three entries. Captures are never freed: FUTU() and friends hand out
// references, which must stay valid after a later recapture_settings().
struct CapturedSettings {
  std::optional<SettingsEntry> futu;
  std::optional<SettingsEntry> futufutures;
  std::optional<SettingsEntry> futucrypto;
};

std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

std::atomic<const CapturedSettings*>& current_settings() {
  static std::atomic<const CapturedSettings*> current{nullptr};
  return current;
}

// Every capture made, the last one current; kept for the life of the process (see
// CapturedSettings). Guarded by settings_mutex().
std::vector<std::unique_ptr<const CapturedSettings>>& all_captures() {
  static std::vector<std::unique_ptr<const CapturedSettings>> all;
  return all;
}

// Called with settings_mutex() held.
const CapturedSettings* capture_locked() {
  auto fresh = std::make_unique<const CapturedSettings>(
      CapturedSettings{korvel_trader_config::gateway_entry("Futu"),
                       korvel_trader_config::gateway_entry("Futufutures"),
                       korvel_trader_config::gateway_entry("Futucrypto")});
  const CapturedSettings* raw = fresh.get();
  all_captures().push_back(std::move(fresh));
  current_settings().store(raw, std::memory_order_release);
  return raw;
}

const CapturedSettings& settings() {
  if (const auto* s = current_settings().load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(settings_mutex());
  if (const auto* s = current_settings().load(std::memory_order_acquire)) return *s;
  return *capture_locked();
}

}  // namespace

const std::optional<SettingsEntry>& current_slot(const std::optional<SettingsEntry>& entry) {
  const CapturedSettings& now = settings();
  std::lock_guard lock(settings_mutex());
  for (const auto& c : all_captures()) {
    if (&entry == &c->futu) return now.futu;
    if (&entry == &c->futufutures) return now.futufutures;
    if (&entry == &c->futucrypto) return now.futucrypto;
  }
  return entry;
}

const std::optional<SettingsEntry>& FUTU() {
  return settings().futu;
}
const std::optional<SettingsEntry>& FUTUFUTURES() {
  return settings().futufutures;
}
const std::optional<SettingsEntry>& FUTUCRYPTO() {
  return settings().futucrypto;
}

void recapture_settings() {
  std::lock_guard lock(settings_mutex());
  capture_locked();
}

}  // namespace korvel_trader::gateways::futu
