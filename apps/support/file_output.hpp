// Writing an output file whole: into a temporary file beside it, renamed into place once
// complete, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>

namespace korvel_cli {

// Creates the parent directories, writes through `fill`, then renames into place.
// std::runtime_error naming the path (and the system's reason) when any step fails.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(std::ostream&)>& fill);

}  // namespace korvel_cli
