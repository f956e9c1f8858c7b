// Plug-in operations of the group process and the operations of app that need the shell.
#include "shell/gtk/plugin_ops.hpp"

namespace orvu::gtk {

bool process_op(const OpCall& call) {
  static const OpTable<> table = {
      {"restart",
       [](const OpCall& call) {
         // The loop ends and run() replaces the process with a fresh start of the same program.
         call.state.restart_requested = true;
         if (gtk_main_level() > 0) gtk_main_quit();
         call.answer();
       }},
  };
  return table.run(call);
}

bool app_op(const OpCall& call) {
  // Back-button listeners exist only on phones: admitted, and nothing is ever sent.
  static const OpTable<> table = {
      {"register_listener", [](const OpCall& call) { call.answer(); }},
      {"remove_listener", [](const OpCall& call) { call.answer(); }},
  };
  return table.run(call);
}

}  // namespace orvu::gtk
