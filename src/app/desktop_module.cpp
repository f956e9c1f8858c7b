/*
 * Opens the desktop shell module beside the running program, looks up its create and destroy entry
 * points, and wraps the builder in a handle whose deleter is the module's destroy.
 */
#include "app/desktop_module.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace orvu::app {

namespace {

void no_destroy(shell::DesktopBuilder*) {}

std::filesystem::path program_dir() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the length n bounds the string. On failure the empty
  // folder leaves a bare file name, which dlopen looks up by its library search rules.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path();
}

}  // namespace

DesktopHandle load_desktop(int argc, char** argv, std::string* error) {
  const std::filesystem::path file = program_dir() / shell::DESKTOP_MODULE_FILE;
  // RTLD_GLOBAL is not needed: the module takes the core's symbols from the program.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    *error = "the desktop shell module is missing or cannot be loaded: " +
             std::string(why ? why : file.string());
    // no_destroy fills the deleter slot with a matching function type when there is no module to
    // take destroy from.
    return DesktopHandle(nullptr, no_destroy);
  }
  auto create =
      reinterpret_cast<shell::DesktopCreate>(::dlsym(module, shell::DESKTOP_CREATE_SYMBOL));
  auto destroy =
      reinterpret_cast<shell::DesktopDestroy>(::dlsym(module, shell::DESKTOP_DESTROY_SYMBOL));
  if (create == nullptr || destroy == nullptr) {
    *error = "the desktop shell module " + file.string() + " lacks its entry points";
    return DesktopHandle(nullptr, no_destroy);
  }
  shell::DesktopBuilder* builder = create(argc, argv);
  // A null builder still comes back with the reason set in *error.
  if (builder == nullptr) *error = "the desktop shell could not start";
  return DesktopHandle(builder, destroy);
}

}  // namespace orvu::app
