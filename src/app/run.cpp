#include "app/run.hpp"

#include <cstdio>
#include <iostream>

#include "app/dispatcher.hpp"
#include "core/dotenv.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "db/setup.hpp"
#include "shell/headless/headless.hpp"

namespace orvu::app {

void prepare_process() {
  core::load_dotenv();
  log::init_from_env();
}

int run_headless_main() {
  try {
    db::setup_database();
  } catch (const AppError& e) {
    std::fprintf(stderr, "error while setting up the application: %s\n", e.display().c_str());
    return 1;
  }
  shell::HeadlessShell shell(std::cout);
  shell::set_current_shell(&shell);
  auto sink = [&shell](core::Call call, std::string* refusal) {
    std::string name = call.command;
    if (invoke_handler(std::move(call), &shell)) return true;
    *refusal = not_found_text(name);
    return false;
  };
  int code = shell::run_headless(std::cin, std::cout, sink, shell);
  std::cout.flush();
  return code;
}

}  // namespace orvu::app
