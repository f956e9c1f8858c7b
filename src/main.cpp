// The executable: names the main thread and hands over to the application, headless or with
// the desktop shell module. It ends through end_process: no exit handler runs while the
// runtime's threads may.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/desktop_module.hpp"
#include "app/run.hpp"
#include "core/runtime.hpp"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  orvu::app::prepare_process();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0)
      orvu::core::end_process(orvu::app::run_headless_main());
  }
  std::string error;
  orvu::app::DesktopHandle desktop = orvu::app::load_desktop(argc, argv, &error);
  if (!desktop) {
    std::fprintf(stderr, "%s (orvu --headless runs without a window)\n", error.c_str());
    orvu::core::end_process(1);
  }
  orvu::core::end_process(orvu::app::run(*desktop));
}
