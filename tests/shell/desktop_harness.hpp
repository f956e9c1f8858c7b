// Test support for the display tests: a GTK desktop started the way the program starts it, in
// a temporary app data folder and runtime folder, with the main loop turned by the test and
// every wait bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "context/app_context.hpp"
#include "shell/gtk/desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace orvu::test {

inline constexpr std::chrono::seconds WAIT_LIMIT{30};

// Turns the main loop once, or naps when it has nothing to do.
inline void spin_once() {
  if (!g_main_context_iteration(nullptr, FALSE))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Turns the main loop until done() holds; false at the (scaled) time limit.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    spin_once();
  }
  return true;
}

// Turns the main loop for a while: time for GTK and WebKit to settle, not a bound.
inline void spin_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) spin_once();
}

struct JsResult {
  bool ok = false;
  nlohmann::json value;  // what the body returned
  std::string error;     // the thrown or rejected value as text, or the engine's error
};

// Runs body as an async function in the page's world ("await" allowed) and waits for it.
inline JsResult run_js(WebKitWebView* view, const std::string& body,
                       std::chrono::milliseconds limit = WAIT_LIMIT) {
  struct Pending {
    bool done = false;
    JsResult result;
  };
  auto pending = std::make_shared<Pending>();
  std::string wrapped = "try { return {ok: true, value: await (async () => {" + body +
                        "\n})()}; } catch (e) { return {ok: false, error: String(e)}; }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> keep(
            static_cast<std::shared_ptr<Pending>*>(data));
        Pending& p = **keep;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (error) {
          p.result.error = error->message;
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          nlohmann::json reply = nlohmann::json::parse(text ? text : "null");
          g_free(text);
          p.result.ok = reply.value("ok", false);
          p.result.value = reply.value("value", nlohmann::json());
          p.result.error = reply.value("error", std::string());
        }
        if (value) g_object_unref(value);
        p.done = true;
      },
      new std::shared_ptr<Pending>(pending));
  if (!spin_until([&] { return pending->done; }, limit)) return {false, nullptr, "timed out"};
  return pending->result;
}

// A page call through the bridge, as the page makes it.
inline JsResult invoke(WebKitWebView* view, const std::string& cmd, const nlohmann::json& args) {
  return run_js(view, "return await window.__ORVU__.invoke(" + nlohmann::json(cmd).dump() + ", " +
                          args.dump() + ");");
}

// Waits until the view's page has loaded and the bridge is there.
inline bool wait_for_bridge(WebKitWebView* view) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(WAIT_LIMIT);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!webkit_web_view_is_loading(view)) {
      JsResult r = run_js(view,
                          "return typeof window.__ORVU__ === 'object' && "
                          "document.readyState === 'complete';",
                          std::chrono::seconds(5));
      if (r.ok && r.value == true) return true;
    }
    spin_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The program's desktop over a temporary app data folder (XDG_DATA_HOME) and runtime folder
// (XDG_RUNTIME_DIR, where the single-instance socket lives).
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accessibility bus only slows the start and fills the log.
    no_a11y_ = std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1");
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir_.path() / "data").string());
    std::filesystem::create_directories(dir_.path() / "run");
    chmod((dir_.path() / "run").c_str(), 0700);
    runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (dir_.path() / "run").string());
  }

  void TearDown() override {
    desktop_.reset();
    // Let GTK and WebKit finish what the destroyed windows left behind.
    spin_for(std::chrono::milliseconds(50));
  }

  // Starts the desktop as the program does (registrations, build, window "main", set-up hook)
  // and waits for the page's bridge.
  void start(std::vector<std::string> args = {"orvu"}) {
    desktop_ = std::make_unique<gtk::GtkDesktop>(std::move(args));
    app::configure_desktop(*desktop_);
    std::optional<int> exit_code = desktop_->build(context::ensure_app_context());
    ASSERT_FALSE(exit_code.has_value()) << "another instance answered";
    desktop_->ready();
    ASSERT_NE(main_view(), nullptr);
    ASSERT_TRUE(wait_for_bridge(main_view())) << "the page did not load";
  }

  gtk::GtkDesktop& desktop() { return *desktop_; }
  WebKitWebView* main_view() { return desktop_->web_view("main"); }
  std::filesystem::path app_dir() const { return dir_.path() / "data" / "com.orvu.app"; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> no_a11y_;
  std::unique_ptr<ScopedEnv> data_;
  std::unique_ptr<ScopedEnv> runtime_;
  std::unique_ptr<gtk::GtkDesktop> desktop_;
};

}  // namespace orvu::test
