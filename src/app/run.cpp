#include "app/run.hpp"

#include <cstdio>
#include <iostream>

#include <openssl/crypto.h>

#include "app/dispatcher.hpp"
#include "app/window_events.hpp"
#include "context/app_context.hpp"
#include "core/command.hpp"
#include "core/command_table.hpp"
#include "core/dotenv.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/setup.hpp"
#include "gitsync/git_library.hpp"
#include "sandbox/scheme.hpp"
#include "shell/headless/headless.hpp"
#include "shell/plugins/deep_link.hpp"

namespace orvu::app {

void prepare_process() {
  core::init_http_globally();
  core::load_dotenv();
  log::init_from_env();
  // Libraries with global state are set up here, on the main thread, before any worker runs.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  gitsync::init_git_library();
}

int run_headless_main() {
  try {
    db::setup_database();
  } catch (const AppError& e) {
    std::fprintf(stderr, "error while setting up the application: %s\n", e.display().c_str());
    return 1;
  }
  // Unsynchronised streams read standard input in blocks, not a character at a time.
  std::ios::sync_with_stdio(false);
  // Reading std::cin would flush std::cout from this thread while the shell's writer thread
  // writes to it: a data race that can write a line twice.
  std::cin.tie(nullptr);
  shell::HeadlessShell shell(std::cout);
  shell::set_current_shell(&shell);
  // Every line is a page call of window "main" from its top frame, checked like one.
  const context::AccessTable& access = context::ensure_app_context().access;
  auto sink = [&shell, &access](core::Call call, std::string* refusal) {
    std::string name = call.command;
    if (auto admission = access.check(name, call.window, true); !admission) {
      *refusal = admission.refusal;
      return false;
    }
    if (invoke_handler(std::move(call), &shell)) return true;
    *refusal = core::not_found_text(name);
    return false;
  };
  // Ended here, before the shell goes: work still under way (an install, the background
  // scheduler, an unfinished exit push) may emit through it.
  core::end_process(shell::run_headless(std::cin, sink, shell));
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  // Focus only: the window is neither restored nor shown, and a failure changes nothing.
  shell.focus_window("main");
  if (log::enabled(log::Level::Info, log::TARGET_APP))
    log::info(log::TARGET_APP, "{}", shell::plugins::second_instance_log_text(args.size()));
}

void configure_desktop(shell::DesktopBuilder& builder) {
  using shell::Plugin;
  for (Plugin plugin : {Plugin::SingleInstance, Plugin::DeepLink, Plugin::Dialog, Plugin::Fs,
                        Plugin::Notification, Plugin::ShellOpen, Plugin::Updater, Plugin::Process})
    builder.plugin(plugin);
  builder.on_second_instance(on_second_instance);
  builder.register_async_scheme(std::string(sandbox::RUNNER_SCHEME),
                                sandbox::serve_pyodide_request);
  builder.on_window_event(window_event_listener);
  builder.setup([] { db::setup_database(); });
  builder.set_dispatcher(
      [](core::Call call, shell::Shell* shell) { return invoke_handler(std::move(call), shell); });
}

int run(shell::DesktopBuilder& builder) {
  configure_desktop(builder);
  const context::AppContext& context = context::install_app_context(
      context::build_app_context_on_thread(context::AssetRecord::embedded()));
  return builder.run(context);
}

}  // namespace orvu::app
