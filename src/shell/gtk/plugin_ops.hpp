// The plug-in operations that need the display, by group. Each takes the calling window, the
// operation's arguments as the page sends them, and the reply; it answers at once or later
// (dialogs) and throws AppError for a refusal that it answers with at once.
//
// Thread safety: main thread only.
#pragma once

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/texts.hpp"

namespace orvu::gtk {

// The window an operation acts on: the one named by "label" (when given), else the caller.
WebWindow& target_window(DesktopState& state, WebWindow& caller, const nlohmann::json& args);

// A value the page sent: the field under key (or under "options"), or the fallback.
template <class T>
T arg_or(const nlohmann::json& args, std::string_view key, T fallback) {
  for (const nlohmann::json* scope : {&args, args.is_object() && args.contains("options")
                                                 ? &args.at("options")
                                                 : static_cast<const nlohmann::json*>(nullptr)}) {
    if (scope == nullptr || !scope->is_object()) continue;
    auto it = scope->find(key);
    if (it == scope->end() || it->is_null()) continue;
    try {
      return it->get<T>();
    } catch (const nlohmann::json::exception&) {
      throw AppError::other(fmt::format(texts::BAD_ARGUMENT, key));
    }
  }
  return fallback;
}

bool window_op(DesktopState& state, WebWindow& caller, std::string_view op,
               const nlohmann::json& args, const PageReply& reply);
bool webview_op(DesktopState& state, WebWindow& caller, std::string_view op,
                const nlohmann::json& args, const PageReply& reply);
bool event_op(DesktopState& state, WebWindow& caller, std::string_view op,
              const nlohmann::json& args, const PageReply& reply);
bool process_op(DesktopState& state, std::string_view op, const PageReply& reply);
bool app_op(std::string_view op, const PageReply& reply);
bool dialog_op(DesktopState& state, WebWindow& caller, std::string_view op,
               const nlohmann::json& args, const PageReply& reply);
bool notification_op(DesktopState& state, std::string_view op, const nlohmann::json& args,
                     const PageReply& reply);
bool image_op(DesktopState& state, std::string_view op, const nlohmann::json& args,
              const PageReply& reply);
bool menu_op(DesktopState& state, WebWindow& caller, std::string_view op,
             const nlohmann::json& args, const PageReply& reply);
bool tray_op(DesktopState& state, WebWindow& caller, std::string_view op,
             const nlohmann::json& args, const PageReply& reply);
bool resources_op(DesktopState& state, std::string_view op, const nlohmann::json& args,
                  const PageReply& reply);

}  // namespace orvu::gtk
