/*
 * Maps an error kind to its exit code and renders the closing error as text or as one JSON object.
 * The JSON takes its "exit" number from exit_code_of, so it agrees with the code that function
 * gives for the same kind.
 */
#include "support/error_report.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace korvel_cli {

int exit_code_of(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Usage:
      return kExitUsage;
    case ErrorKind::Config:
      return kExitConfig;
    case ErrorKind::Interrupted:
      return kExitInterrupted;
    // Run-time kinds such as Refused, NoData and File share exit code 1; the JSON kind still tells
    // them apart.
    default:
      return kExitFailure;
  }
}

std::string error_report(ErrorKind kind, std::string_view message, bool json,
                         std::string_view hint) {
  if (json) {
    Json j = Json::object(
        {{"error", Json(message)}, {"kind", kind_name(kind)}, {"exit", exit_code_of(kind)}});
    if (!hint.empty()) j.set("hint", Json(hint));
    return j.dump();
  }
  std::string line;
  switch (kind) {
    case ErrorKind::Usage:
      line = fmt::format("korvel-futu: usage error: {}", message);
      break;
    case ErrorKind::Config:
      line = fmt::format("korvel-futu: configuration error: {}", message);
      break;
    case ErrorKind::Interrupted:
      // The text form leaves the message out here, while the JSON form keeps it.
      line = "korvel-futu: interrupted";
      break;
    default:
      line = fmt::format("korvel-futu: error: {}", message);
  }
  if (!hint.empty()) line += fmt::format("\n{}", hint);
  return line;
}

bool wants_json(int argc, const char* const* argv) noexcept {
  // Index 0 is the program name.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") return false;
    if (a == "--json") return true;
  }
  return false;
}

}  // namespace korvel_cli
