// The executable: names the main thread and hands over to the application.
#include <pthread.h>

#include <cstring>

#include "app/run.hpp"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  orvu::app::prepare_process();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return orvu::app::run_headless_main();
  }
  // Until the desktop shell is in place the program serves the headless front-end.
  return orvu::app::run_headless_main();
}
