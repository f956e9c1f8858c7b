// Commands of the application itself: data_dir.
#include <nlohmann/json.hpp>

#include "app/registration.hpp"
#include "core/app_data.hpp"
#include "core/text.hpp"

namespace orvu::app {

namespace {

std::string data_dir() {
  auto dir = core::resolve_app_data_dir();
  // With no data folder resolved the command fails with unknown path; otherwise the native path
  // goes through utf8_lossy before returning.
  if (!dir) throw AppError::other("unknown path");
  return core::utf8_lossy(dir->native());
}

}  // namespace

void register_app_commands(core::CommandTable& table) {
  table.add<core::NoArgs>("data_dir", data_dir);
}

}  // namespace orvu::app
