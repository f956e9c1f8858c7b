// Plug-in operations of the group event: the events a page listens for, and events it sends to
// every window or to one.
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

namespace {

using nlohmann::json;

// Every operation of the group names an event; it is checked before the operation runs.
struct EventArgs {
  std::string event;
  static constexpr bool OPTIONS_TOO = true;
  static constexpr std::string_view record_name = "EventArgs";
  static constexpr auto fields() { return std::tuple{arg("event", &EventArgs::event)}; }
};

struct EmitArgs {
  json payload;
  static constexpr std::string_view record_name = "EmitArgs";
  static constexpr auto fields() { return std::tuple{arg("payload", &EmitArgs::payload)}; }
};

struct EmitToArgs {
  json target;  // a label, or {"kind": ..., "label": ...} as the page's library sends it
  json payload;
  static constexpr std::string_view record_name = "EmitToArgs";
  static constexpr auto fields() {
    return std::tuple{arg("target", &EmitToArgs::target), arg("payload", &EmitToArgs::payload)};
  }
};

struct TargetLabel {
  Lenient<std::string> label;
  static constexpr std::string_view record_name = "EventTarget";
  static constexpr auto fields() { return std::tuple{arg("label", &TargetLabel::label)}; }
};

std::string label_of(const json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) return read_op_args<TargetLabel>(target).label.value.value_or("");
  return {};
}

using EventTable = OpTable<const std::string>;

const EventTable& event_ops() {
  static const EventTable table = {
      {"listen",
       [](const OpCall& call, const std::string& event) {
         call.caller.listening.insert(event);
         call.answer();
       }},
      {"unlisten",
       [](const OpCall& call, const std::string& event) {
         call.caller.listening.erase(event);
         call.answer();
       }},
      {"emit",
       with_args<EmitArgs>([](const OpCall& call, const std::string& event, const EmitArgs& a) {
         call.state.shell->emit(event, a.payload);
         call.answer();
       })},
      {"emit_to",
       with_args<EmitToArgs>([](const OpCall& call, const std::string& event, const EmitToArgs& a) {
         call.state.shell->emit_to(label_of(a.target), event, a.payload);
         call.answer();
       })},
  };
  return table;
}

}  // namespace

bool event_op(const OpCall& call) {
  return event_ops().run_with(call, [](const OpCall& call) {
    std::string event = read_op_args<EventArgs>(call.args).event;
    if (!is_valid_event_name(event)) throw AppError::other(texts::BAD_EVENT_NAME);
    return event;
  });
}

}  // namespace orvu::gtk
