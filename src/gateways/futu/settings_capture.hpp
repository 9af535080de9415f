// The captured settings' one look-up the connections need (futu_gateway_settings.cpp).
#pragma once

#include <optional>

#include "korvel_trader/gateways/futu/futu_gateway.hpp"

namespace korvel_trader::gateways::futu {

// The entry as the module holds it now: an entry of an earlier capture is read again from the
// current capture's same slot (FUTU, FUTUFUTURES or FUTUCRYPTO); any other entry is itself.
const std::optional<SettingsEntry>& current_slot(const std::optional<SettingsEntry>& entry);

}  // namespace korvel_trader::gateways::futu
