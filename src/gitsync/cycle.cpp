#include "gitsync/cycle.hpp"

#include "core/error.hpp"
#include "db/holder.hpp"

namespace orvu::gitsync {

namespace {
constexpr std::string_view MODE_NAMES[] = {"fetch", "pull", "push", "sync"};
}

std::string_view sync_mode_name(SyncMode mode) {
  return MODE_NAMES[static_cast<int>(mode)];
}

std::optional<SyncMode> sync_mode_from_name(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (MODE_NAMES[i] == name) return static_cast<SyncMode>(i);
  return std::nullopt;
}

DatabaseRunner database_runner() {
  return syncfmt::default_database_runner();
}

SyncCycleResult run_sync_cycle(const SyncJob&) {
  throw AppError::other("The sync engine is not built yet");
}

bool head_ahead_of_remote(const std::filesystem::path&, std::string_view) {
  return false;
}

}  // namespace orvu::gitsync
