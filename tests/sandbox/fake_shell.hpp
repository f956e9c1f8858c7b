// A shell without a display for the hidden-window logic: it keeps windows by label with their
// navigation rules, records scripts, and lets a test play the page (navigate as the page would,
// through the window's rule). Page behaviour is given as callbacks run on a thread of their own,
// like a page that answers later.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace orvu::test {

class FakeShell : public shell::Shell {
 public:
  struct Window {
    std::string url;
    shell::HiddenWindowOptions options;
  };
  using PageHook = std::function<void(FakeShell&, const std::string& label, const std::string&)>;

  ~FakeShell() override { join(); }

  // Called with (label, url) after a window is made, and with (label, script) for each script.
  PageHook on_create;
  PageHook on_script;
  bool refuse_windows = false;

  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {
    return false;
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
  }
  bool destroy_window(std::string_view label) override {
    shell::HiddenWindowOptions dropped;  // its rule goes after the lock is released
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return false;
      dropped = std::move(it->second.options);
      windows_.erase(it);
      destroyed_.emplace_back(label);
    }
    return true;
  }
  bool focus_window(std::string_view) override { return true; }
  bool close_window(std::string_view label) override { return destroy_window(label); }
  bool create_hidden_window(std::string_view label, std::string_view url,
                            shell::HiddenWindowOptions options) override {
    {
      std::lock_guard lock(mutex_);
      if (refuse_windows || windows_.count(std::string(label))) return false;
      windows_[std::string(label)] = Window{std::string(url), std::move(options)};
      created_.emplace_back(label);
    }
    later(on_create, std::string(label), std::string(url));
    return true;
  }
  bool evaluate_script(std::string_view label, std::string_view script,
                       shell::ScriptCallback done) override {
    {
      std::lock_guard lock(mutex_);
      if (!windows_.count(std::string(label))) return false;
      scripts_.emplace_back(std::string(label), std::string(script));
    }
    if (done) done({true, "null"});
    later(on_script, std::string(label), std::string(script));
    return true;
  }

  // The page's navigation, through the window's rule; false when refused or no window.
  bool navigate(const std::string& label, const std::string& url) {
    std::function<bool(std::string_view)> rule;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end() || !it->second.options.navigation) return false;
      rule = it->second.options.navigation;
    }
    return rule(url);
  }
  std::optional<Window> window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::vector<std::string> destroyed() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }
  std::vector<std::pair<std::string, std::string>> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // Waits (bounded) for the page threads started so far.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) {
      // The last owner of the shell may be one of its own page threads.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

 private:
  void later(const PageHook& hook, std::string label, std::string text) {
    if (!hook) return;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, hook, label, text] { hook(*this, label, text); });
  }

  std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> created_;
  std::vector<std::string> destroyed_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::thread> threads_;
};

}  // namespace orvu::test
