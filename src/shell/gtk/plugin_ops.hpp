// The plug-in operations that need the display, one group per file, each group a table of its
// operations. An operation gets the call (calling window, arguments as the page sent them, the
// reply) and, where the group has one, its subject (the window or menu it acts on); it reads its
// arguments as a record (op_args.hpp), answers at once or later (dialogs), and throws AppError
// for a refusal that it answers with at once.
//
// Thread safety: main thread only.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/gtk/desktop_state.hpp"
#include "shell/gtk/op_args.hpp"

namespace orvu::gtk {

struct OpCall {
  DesktopState& state;
  WebWindow& caller;
  std::string_view op;
  const nlohmann::json& args;
  const PageReply& reply;

  void answer(nlohmann::json value = nullptr) const { reply(true, std::move(value)); }
};

// Operation name -> body. Subject: what the group resolves before any of its operations runs.
template <class... Subject>
class OpTable {
 public:
  using Body = std::function<void(const OpCall&, Subject&...)>;

  OpTable(std::initializer_list<std::pair<const std::string_view, Body>> rows) {
    for (const auto& row : rows) {
      bool added = rows_.insert(row).second;
      ORVU_ASSERT(added);  // a name twice in one table
    }
  }

  // nullptr when op is not one of the table's.
  const Body* find(std::string_view op) const {
    auto it = rows_.find(op);
    return it == rows_.end() ? nullptr : &it->second;
  }
  // Runs the operation of call; false when it is not one of the table's.
  bool run(const OpCall& call, Subject&... subject) const {
    const Body* body = find(call.op);
    if (body == nullptr) return false;
    (*body)(call, subject...);
    return true;
  }
  // The same with the subject that resolve(call) gives, resolved only for an operation of the
  // table (so that an unknown name goes on without a look-up).
  template <class Resolve>
  bool run_with(const OpCall& call, Resolve resolve) const {
    const Body* body = find(call.op);
    if (body == nullptr) return false;
    auto&& subject = resolve(call);
    (*body)(call, subject);
    return true;
  }

 private:
  std::map<std::string_view, Body, std::less<>> rows_;
};

// A body that reads its argument record first: body(call, subject..., args).
template <class Args, class F>
auto with_args(F body) {
  return [body](const OpCall& call, auto&... subject) {
    body(call, subject..., read_op_args<Args>(call.args));
  };
}

inline nlohmann::json size_json(int width, int height) {
  return {{"width", width}, {"height", height}};
}
inline nlohmann::json position_json(int x, int y) {
  return {{"x", x}, {"y", y}};
}
inline int scale_of(const WebWindow& window) {
  return gtk_widget_get_scale_factor(window.window);
}

// The window an operation acts on: the one named by "label" (when given), else the caller.
WebWindow& target_window(const OpCall& call);

// Each is false when the operation is not one of its group's.
bool window_op(const OpCall& call);
bool webview_op(const OpCall& call);
bool event_op(const OpCall& call);
bool process_op(const OpCall& call);
bool app_op(const OpCall& call);
bool dialog_op(const OpCall& call);
bool notification_op(const OpCall& call);
bool image_op(const OpCall& call);
bool menu_op(const OpCall& call);
bool tray_op(const OpCall& call);
// Also false for a rid that is not ours (the file handles of fs share the operation).
bool resources_op(const OpCall& call);

}  // namespace orvu::gtk
