// The executable: names the main thread and hands over to the application.
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/run.hpp"
#if ORVU_WITH_GTK
#include "shell/gtk/desktop.hpp"
#endif

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  orvu::app::prepare_process();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return orvu::app::run_headless_main();
  }
#if ORVU_WITH_GTK
  orvu::gtk::GtkDesktop desktop(std::vector<std::string>(argv, argv + argc));
  return orvu::app::run(desktop);
#else
  // A build without the desktop shell serves the headless front-end.
  return orvu::app::run_headless_main();
#endif
}
