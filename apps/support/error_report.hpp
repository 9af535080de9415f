// The line an error ends the command line with, on standard error. In text mode
// "korvel-futu: <what>: <message>"; with --json one JSON object:
//   {"error":"<message>","kind":"<kind>","exit":<exit code>}
// and "hint" (a string) when there is one (a usage error names --help). The kinds are those of
// kind_name (support/errors.hpp); the message is the text mode's line without its prefix.
#pragma once

#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace korvel_cli {

// The exit code an error kind ends the command with.
int exit_code_of(ErrorKind kind) noexcept;

// The error line (without its newline); `hint` follows as a second text line.
std::string error_report(ErrorKind kind, std::string_view message, bool json,
                         std::string_view hint = {});

// Whether the arguments ask for --json (before a "--" that ends the options), so that even an
// error found while parsing them is reported as JSON.
bool wants_json(int argc, const char* const* argv) noexcept;

}  // namespace korvel_cli
