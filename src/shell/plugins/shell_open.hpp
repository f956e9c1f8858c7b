// The shell plug-in's open operation: hands a target to the system's default handler, only when
// it matches "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+". The handler is `xdg-open`, started
// with an argument list (posix_spawn), never through a shell; ORVU_OPENER names another program
// (tests use a recorder script).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvu::shell::plugins {

inline constexpr std::string_view OPENER_ENV = "ORVU_OPENER";
inline constexpr std::string_view DEFAULT_OPENER = "xdg-open";

// "target not allowed for open: {}"
std::string open_refused_text(std::string_view target);

// Whether `open` may hand the target to the system.
bool is_open_target_allowed(std::string_view target);

// Whether a link that a page opens with target "_blank" goes to the system's handler instead of
// the window: addresses beginning "http://", "https://", "mailto:" or "tel:".
bool is_external_link(std::string_view url);

// Starts the opener with the target; returns once the program is started (it is reaped in the
// background). AppError when the target is refused or the program cannot be started.
void open_with_system(std::string_view target);

// open {path, with?}: `with` (a chosen program) is refused; the target is checked as above.
nlohmann::json shell_invoke(std::string_view op, const nlohmann::json& args);

}  // namespace orvu::shell::plugins
