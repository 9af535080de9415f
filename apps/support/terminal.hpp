// Whether the program's standard streams are terminals (ANSI redraws only then).
#pragma once

namespace korvel_cli {

bool stdout_is_terminal() noexcept;
bool stderr_is_terminal() noexcept;

}  // namespace korvel_cli
