// Commands of the application itself: data_dir.
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/registration.hpp"
#include "core/app_data.hpp"
#include "core/text.hpp"

namespace orvu::app {

namespace {

nlohmann::json data_dir(const core::CallArgs&, core::CallContext&) {
  auto dir = core::resolve_app_data_dir();
  if (!dir) throw AppError::other("unknown path");
  return core::utf8_lossy(dir->native());
}

}  // namespace

void register_app_commands(CommandTable& table) {
  table.add("data_dir", data_dir, Mode::Synchronous);
}

}  // namespace orvu::app
