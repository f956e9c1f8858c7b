/*
 * Runs the GTK desktop. The builder calls record the plug-ins, callbacks and dispatcher into a
 * shared DesktopState. build() claims the single instance, which may end the launch with an exit
 * code, then initialises GTK, the plug-ins and the web context. ready() creates the configured
 * windows and then runs the set-up hook. run() turns the GTK main loop until the last window is
 * gone, then either re-executes the program or ends the process. Shell operations may come from
 * any thread: they resolve a label to an id under labels_mutex, then post work to the main loop
 * holding a weak pointer, so the work is dropped if the state is gone.
 */
#include "shell/gtk/desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/texts.hpp"
#include "shell/plugins/deep_link.hpp"

namespace orvu::gtk {

namespace {

constexpr std::string_view TARGET = "orvu_desktop_lib::shell";

// Never returns; it differs from setup_failed only in the text that frames the reason.
[[noreturn]] void run_failed(std::string_view reason) {
  ORVU_FATAL(fmt::format(texts::RUN_FAILED, reason));
}

[[noreturn]] void setup_failed(std::string_view reason) {
  ORVU_FATAL(fmt::format(texts::SETUP_FAILED, reason));
}

// Returns an empty string rather than throwing when the working directory cannot be read, so a
// hand-over still carries the arguments.
std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// A later launch reached this instance: the deep-link plug-in sees the arguments first, then the
// application's callback.
void on_launch(DesktopState& state, const LaunchMessage& message) {
  // on_second_launch yields a URL only for some argument lists; when it does, the URL is emitted
  // as a one-element array.
  if (state.has_plugin(shell::Plugin::DeepLink)) {
    if (auto url = shell::plugins::deep_link_state().on_second_launch(message.args))
      state.shell->emit(shell::plugins::DEEP_LINK_EVENT, nlohmann::json::array({*url}));
  }
  if (state.second_instance) state.second_instance(*state.shell, message.args, message.cwd);
}

// The instance key is the app data folder, or "default" when it cannot be resolved. The claim
// callback posts to the main loop, so on_launch runs on the main thread, and the weak pointer
// drops a launch message that arrives after the state is gone.
void claim_single_instance(DesktopState& state, std::optional<int>& exit_code) {
  auto app_data = core::resolve_app_data_dir();
  std::string key = app_data ? app_data->string() : std::string("default");
  state.instance = std::make_unique<SingleInstance>(key, SingleInstance::default_dir());
  std::weak_ptr<DesktopState> weak = state.shared_from_this();
  bool first = false;
  try {
    first = state.instance->claim([weak](LaunchMessage message) {
      post_to_main([weak, message = std::move(message)] {
        if (auto s = weak.lock()) on_launch(*s, message);
      });
    });
  } catch (const AppError& e) {
    run_failed(e.display());
  }
  // The first instance keeps state.instance alive to receive later launches. A later launch passes
  // its arguments and working directory on, then drops its claim, and exit code 0 makes build()
  // and run() return without starting GTK.
  if (first) return;
  if (!state.instance->hand_over({state.args, current_dir()})) run_failed(texts::NO_HAND_OVER);
  state.instance.reset();
  exit_code = 0;
}

// The flag makes this idempotent, so build() can call it before each plug-in and once more
// afterwards and GTK is still initialised only once.
void init_gtk(bool& done) {
  if (done) return;
  done = true;
  if (!gtk_init_check(nullptr, nullptr)) run_failed(texts::NO_DISPLAY);
}

}  // namespace

DesktopState::DesktopState() = default;

// The listener is cleared first so that tearing down windows reports no window events. The widgets
// are collected before any is destroyed, so the map is not being iterated while destruction runs.
DesktopState::~DesktopState() {
  window_listener = nullptr;
  std::vector<GtkWidget*> remaining;
  for (auto& [id, window] : windows) remaining.push_back(window->window);
  for (GtkWidget* widget : remaining) gtk_widget_destroy(widget);
  windows.clear();
  destroy_plugin_resources(*this);
}

bool DesktopState::has_plugin(shell::Plugin plugin) const {
  return std::find(plugins.begin(), plugins.end(), plugin) != plugins.end();
}

WebWindow* DesktopState::find(uint64_t id) const {
  ORVU_ASSERT_MAIN_THREAD();
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second.get();
}

WebWindow* DesktopState::find(std::string_view label) const {
  ORVU_ASSERT_MAIN_THREAD();
  for (const auto& [id, window] : windows) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

// Ids come from next_id, which starts at 1, so 0 is free to mean "taken". The check and the insert
// happen under one lock, so two threads reserving "main" get one id and one 0.
uint64_t DesktopState::reserve_label(std::string_view label) {
  std::lock_guard lock(labels_mutex);
  if (labels.find(label) != labels.end()) return 0;
  uint64_t id = next_id.fetch_add(1);
  labels.emplace(std::string(label), id);
  return id;
}

// The label is erased only when it still maps to this id, so a late release cannot free a label
// that another window has reserved since.
void DesktopState::release_label(std::string_view label, uint64_t id) {
  std::lock_guard lock(labels_mutex);
  if (auto it = labels.find(label); it != labels.end() && it->second == id) labels.erase(it);
}

GtkDesktop::GtkDesktop(std::vector<std::string> args) : state_(std::make_shared<DesktopState>()) {
  // The thread that makes the desktop is the one GTK will run on.
  set_main_thread();
  state_->shell = this;
  state_->args = std::move(args);
  state_->resources = make_plugin_resources();
}

// The current shell is cleared only if it still points at this desktop.
GtkDesktop::~GtkDesktop() {
  if (shell::current_shell() == this) shell::set_current_shell(nullptr);
  state_.reset();
}

void GtkDesktop::plugin(shell::Plugin plugin) {
  ORVU_ASSERT_MAIN_THREAD();
  state_->plugins.push_back(plugin);
}
void GtkDesktop::on_second_instance(shell::SecondInstanceCallback callback) {
  ORVU_ASSERT_MAIN_THREAD();
  state_->second_instance = std::move(callback);
}
void GtkDesktop::register_async_scheme(std::string scheme, shell::SchemeHandler handler) {
  ORVU_ASSERT_MAIN_THREAD();
  state_->async_schemes.emplace_back(std::move(scheme), std::move(handler));
}
void GtkDesktop::on_window_event(shell::WindowEventListener listener) {
  ORVU_ASSERT_MAIN_THREAD();
  state_->window_listener = std::move(listener);
}
void GtkDesktop::setup(shell::SetupHook hook) {
  ORVU_ASSERT_MAIN_THREAD();
  state_->setup_hook = std::move(hook);
}
void GtkDesktop::set_dispatcher(shell::Dispatcher dispatcher) {
  ORVU_ASSERT_MAIN_THREAD();
  state_->dispatcher = std::move(dispatcher);
}

std::optional<int> GtkDesktop::build(const context::AppContext& context) {
  ORVU_ASSERT_MAIN_THREAD();
  DesktopState& state = *state_;
  state.context = &context;
  bool gtk_ready = false;
  // Single-instance comes first and needs no display: a later launch started from a terminal
  // without one still hands over.
  for (shell::Plugin plugin : state.plugins) {
    // Plug-ins are handled in list order, and GTK is initialised at the first plug-in that is not
    // SingleInstance. The claim therefore runs without a display only when SingleInstance comes
    // before those plug-ins.
    if (plugin == shell::Plugin::SingleInstance) {
      std::optional<int> exit_code;
      claim_single_instance(state, exit_code);
      if (exit_code) return exit_code;
      continue;
    }
    init_gtk(gtk_ready);
    switch (plugin) {
      case shell::Plugin::DeepLink:
        shell::plugins::deep_link_state().start(state.args);
        break;
      case shell::Plugin::Notification:
        state.notifier = register_notifier();
        break;
      default:
        break;
    }
  }
  // This covers a list that is empty or holds only SingleInstance, so GTK is ready before the web
  // context is set up.
  init_gtk(gtk_ready);
  setup_web_context(state);
  shell::set_current_shell(this);
  return std::nullopt;
}

void GtkDesktop::ready() {
  ORVU_ASSERT_MAIN_THREAD();
  DesktopState& state = *state_;
  for (const context::WindowConfig& config : state.context->description.windows) {
    if (!config.create) continue;
    uint64_t id = state.reserve_label(config.label);
    // An id of 0 means two window configs share a label, which is fatal just like a window that
    // cannot be created.
    if (id == 0 || create_main_window(state, id, config) == nullptr)
      setup_failed(fmt::format(texts::WINDOW_NOT_CREATED, config.label));
  }
  // The hook runs after every configured window exists, so it can reach them by label, and
  // state.ready is set only after the hook has returned.
  if (state.setup_hook) {
    try {
      state.setup_hook();
    } catch (const AppError& e) {
      setup_failed(e.display());
    }
  }
  state.ready = true;
}

bool GtkDesktop::finished() const {
  return state_->finished;
}

int GtkDesktop::run(const context::AppContext& context) {
  if (auto exit_code = build(context)) return *exit_code;
  std::weak_ptr<DesktopState> weak = state_;
  // ready() is posted rather than called, so it runs once gtk_main is turning; the weak pointer
  // skips it if the state has gone by then.
  post_to_main([this, weak] {
    if (weak.lock()) ready();
  });
  if (!state_->finished) gtk_main();
  if (state_->restart_requested) {
    // The lock and the socket are closed on exec, so the new image becomes the first instance.
    std::vector<char*> argv;
    // argv points into the strings of state_->args, which outlive the call. execv returns only on
    // failure.
    for (std::string& arg : state_->args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    log::error(TARGET, "restart failed: {}", std::strerror(errno));
    return 1;
  }
  // The process ends with its last window. Work still under way on other threads (an exit-time
  // push among it) is cut off, not waited for, as returning through the destructors would.
  state_->instance.reset();
  std::fflush(nullptr);
  std::_Exit(0);
}

void GtkDesktop::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::weak_ptr<DesktopState> weak = state_;
  // The script is built on the caller's thread. Each window is then checked on the main thread
  // against its listening set when the post runs, so a window that has not registered the event
  // receives nothing.
  std::string script = emit_script(event, payload);
  post_to_main([weak, name = std::string(event), script = std::move(script)] {
    auto state = weak.lock();
    if (!state) return;
    std::vector<WebWindow*> targets;
    for (auto& [id, window] : state->windows) {
      if (window->listening.count(name)) targets.push_back(window.get());
    }
    for (WebWindow* window : targets) run_page_script(*window, script);
  });
}

bool GtkDesktop::emit_to(std::string_view label, std::string_view event,
                         const nlohmann::ordered_json& payload) {
  // The return is true whenever the label is reserved now. The window may still be missing or not
  // listening when the post runs, and then nothing is delivered.
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->labels_mutex);
    auto it = state_->labels.find(label);
    if (it == state_->labels.end()) return false;
    id = it->second;
  }
  std::weak_ptr<DesktopState> weak = state_;
  std::string script = emit_script(event, payload);
  post_to_main([weak, id, name = std::string(event), script = std::move(script)] {
    auto state = weak.lock();
    if (!state) return;
    if (WebWindow* window = state->find(id); window && window->listening.count(name))
      run_page_script(*window, script);
  });
  return true;
}

std::vector<std::string> GtkDesktop::window_labels() {
  std::lock_guard lock(state_->labels_mutex);
  std::vector<std::string> labels;
  // This includes labels that are reserved for windows not yet created.
  for (const auto& [label, id] : state_->labels) labels.push_back(label);
  return labels;
}

namespace {

// Runs work on the main thread with the window of that label; false when there is none now.
bool with_window(const std::shared_ptr<DesktopState>& state, std::string_view label,
                 std::function<void(DesktopState&, WebWindow&)> work) {
  // A true result means the work was queued, not that it ran; if the window is gone by the time
  // the main loop reaches it, the work is skipped.
  uint64_t id = 0;
  {
    std::lock_guard lock(state->labels_mutex);
    auto it = state->labels.find(label);
    if (it == state->labels.end()) return false;
    id = it->second;
  }
  std::weak_ptr<DesktopState> weak = state;
  run_on_main([weak, id, work = std::move(work)] {
    auto s = weak.lock();
    if (!s) return;
    if (WebWindow* window = s->find(id)) work(*s, *window);
  });
  return true;
}

}  // namespace

bool GtkDesktop::destroy_window(std::string_view label) {
  // Destroys the window at once. close_window instead asks GTK to close it the same way the
  // window's close button does.
  return with_window(state_, label,
                     [](DesktopState&, WebWindow& window) { gtk_widget_destroy(window.window); });
}

bool GtkDesktop::focus_window(std::string_view label) {
  return with_window(state_, label, [](DesktopState&, WebWindow& window) {
    // Focus only: neither shown nor restored.
    gtk_widget_grab_focus(GTK_WIDGET(window.view));
    if (GdkWindow* gdk = gtk_widget_get_window(window.window); gdk && !window.hidden)
      gdk_window_focus(gdk, GDK_CURRENT_TIME);
  });
}

bool GtkDesktop::close_window(std::string_view label) {
  return with_window(state_, label, [](DesktopState&, WebWindow& window) {
    gtk_window_close(GTK_WINDOW(window.window));
  });
}

bool GtkDesktop::create_hidden_window(std::string_view label, std::string_view url,
                                      shell::HiddenWindowOptions options) {
  // The web context exists only after build(), so this call fails until then. The label is
  // reserved on the caller's thread, which makes a duplicate label fail at once. If creation fails
  // on the main thread, the label is released again.
  if (state_->web_context == nullptr) return false;
  uint64_t id = state_->reserve_label(label);
  if (id == 0) return false;
  std::weak_ptr<DesktopState> weak = state_;
  run_on_main([weak, id, label = std::string(label), url = std::string(url),
               options = std::move(options)]() mutable {
    auto state = weak.lock();
    if (!state) return;
    if (create_hidden_view(*state, id, label, url, std::move(options)) == nullptr)
      state->release_label(label, id);
  });
  return true;
}

bool GtkDesktop::evaluate_script(std::string_view label, std::string_view script,
                                 shell::ScriptCallback done) {
  return with_window(
      state_, label,
      [script = std::string(script), done = std::move(done)](DesktopState&, WebWindow& window) {
        run_page_script(window, script, done);
      });
}

GtkWindow* GtkDesktop::gtk_window(std::string_view label) const {
  // Main thread only: find(label) asserts it and scans the windows linearly.
  WebWindow* window = state_->find(label);
  return window ? GTK_WINDOW(window->window) : nullptr;
}

WebKitWebView* GtkDesktop::web_view(std::string_view label) const {
  WebWindow* window = state_->find(label);
  return window ? window->view : nullptr;
}

}  // namespace orvu::gtk
