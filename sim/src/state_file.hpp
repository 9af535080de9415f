// The state file's envelope: a magic line, the payload's length and checksum, the payload. Reading
// and atomic writing of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace opend_sim::state_file {

// The file's bytes around `payload`.
std::string wrap(std::string_view payload);
// The payload inside a file's bytes; absent (with `why` set) when the bytes are not a whole,
// intact state file.
std::optional<std::string_view> unwrap(std::string_view file, std::string& why);

// Writes `bytes` to `path` through a temporary file renamed over it (a reader sees the old file
// or the new one, never a part). std::runtime_error naming the file when it cannot.
void write_atomically(const std::string& path, std::string_view bytes);
// The file's bytes; absent when there is no such file. DaemonConfigError when it exists but cannot
// be read, or is larger than any state file could be.
std::optional<std::string> read_if_present(const std::string& path);

}  // namespace opend_sim::state_file
