// The executable: names the main thread and hands over to the application, headless or with
// the desktop shell module.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/desktop_module.hpp"
#include "app/run.hpp"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  orvu::app::prepare_process();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return orvu::app::run_headless_main();
  }
  std::string error;
  orvu::app::DesktopHandle desktop = orvu::app::load_desktop(argc, argv, &error);
  if (!desktop) {
    std::fprintf(stderr, "%s (orvu --headless runs without a window)\n", error.c_str());
    return 1;
  }
  return orvu::app::run(*desktop);
}
