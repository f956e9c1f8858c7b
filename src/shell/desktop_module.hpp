// The desktop shell as a module: the file beside the program and the two C entry points through
// which the program creates and destroys the shell's DesktopBuilder. Keeping GTK and WebKit in
// the module means the program maps them only when a window is wanted.
//
// Thread safety: create and destroy run on the main thread, which then runs the shell.
#pragma once

#include "shell/shell.hpp"

namespace orvu::shell {

inline constexpr const char* DESKTOP_MODULE_FILE = "liborvu_desktop.so";
inline constexpr const char* DESKTOP_CREATE_SYMBOL = "orvu_desktop_create";
inline constexpr const char* DESKTOP_DESTROY_SYMBOL = "orvu_desktop_destroy";

// Returns nullptr when the shell cannot be made; the module then prints why on stderr.
using DesktopCreate = DesktopBuilder* (*)(int argc, char** argv);
using DesktopDestroy = void (*)(DesktopBuilder* builder);

}  // namespace orvu::shell
