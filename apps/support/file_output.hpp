// Writing an output file whole and only where a file belongs. The path must name a regular file:
// a new one in an existing directory, or an existing regular file, which is replaced at once
// (written into a new temporary file beside it, renamed over it once complete, so a reader never
// sees half a file). Anything else at the path (a directory, a device, a FIFO, a socket, a
// symbolic link) is refused and left as it is; directories are never created.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace korvel_cli {

// Why a path cannot take an output file ("is a directory", "the directory ... does not exist",
// ...), or "" when it can. Looks at the path itself (a symbolic link is not followed).
std::string output_path_problem(const std::filesystem::path& path);

// Writes through `fill` as described above. std::runtime_error "cannot write PATH: REASON" when
// the path is refused or any step fails (a full disk included); the temporary file is then
// removed and what was at the path is unchanged.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(std::ostream&)>& fill);

}  // namespace korvel_cli
