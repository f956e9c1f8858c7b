#include "app/registration.hpp"

namespace orvu::app {

void register_all_commands(CommandTable& table) {
  register_app_commands(table);
  db::register_commands(table);
  workspace::register_commands(table);
}

}  // namespace orvu::app
