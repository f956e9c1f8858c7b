// Loads the desktop shell module from beside the program and makes its DesktopBuilder.
//
// Thread safety: main thread, once, before the shell runs. The module is never unloaded.
#pragma once

#include <memory>
#include <string>

#include "shell/desktop_module.hpp"

namespace orvu::app {

using DesktopHandle = std::unique_ptr<shell::DesktopBuilder, shell::DesktopDestroy>;

// The shell, or an empty handle with the reason in *error ("the desktop shell module is
// missing: …").
DesktopHandle load_desktop(int argc, char** argv, std::string* error);

}  // namespace orvu::app
