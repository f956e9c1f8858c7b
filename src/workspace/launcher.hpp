// Opening a file with the desktop's default application for its type: xdg-open, started with
// an argument list (never through a shell), its output discarded, waited for until it exits.
// The application it starts runs on its own.
//
// Thread safety: open_with_default_app may run on any thread; set_launcher_for_testing is for
// test set-up, before the calls it affects.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvu::workspace {

inline constexpr const char* DEFAULT_LAUNCHER = "xdg-open";

// Runs the launcher with the file as its last argument. Failure: the text of the failure,
// "Launcher {command line} failed with {status}" or the system's error when it cannot start.
std::optional<std::string> open_with_default_app(const std::filesystem::path& file);

// Replaces the launcher's program and leading arguments (the file is appended); nullopt
// restores xdg-open. A seam in code, not a setting: nothing outside the program can redirect
// what a click on a document runs.
void set_launcher_for_testing(std::optional<std::vector<std::string>> program);

}  // namespace orvu::workspace
