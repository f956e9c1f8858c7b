// The C entry points of the desktop module (see shell/desktop_module.hpp).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "shell/desktop_module.hpp"
#include "shell/gtk/desktop.hpp"

extern "C" {

__attribute__((visibility("default"))) orvu::shell::DesktopBuilder* orvu_desktop_create(
    int argc, char** argv) {
  // No exception may cross into the program that called through a C pointer.
  try {
    return new orvu::gtk::GtkDesktop(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the desktop shell could not start: %s\n", e.what());
    return nullptr;
  }
}

__attribute__((visibility("default"))) void orvu_desktop_destroy(
    orvu::shell::DesktopBuilder* builder) {
  delete builder;
}

}  // extern "C"

// The names the program looks up must stay those of the header.
static_assert(sizeof(&orvu_desktop_create) == sizeof(orvu::shell::DesktopCreate));
