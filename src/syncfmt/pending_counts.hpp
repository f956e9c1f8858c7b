// How many of a space's changes on this computer have not gone out with a sync yet, and when the
// newest of them was made: records whose timestamp differs from the one last synced, deletions
// not yet carried, workspace files added, changed (by their stamp) or removed. Writes nothing.
//
// Thread safety: runs on the caller's thread while the caller holds the database guard; reads
// only file metadata of the workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/holder.hpp"
#include "syncfmt/export_context.hpp"

namespace orvu::syncfmt {

struct PendingCounts {
  std::uint64_t pending = 0;
  std::optional<std::string> last_change;  // time text of the newest waiting change
  bool operator==(const PendingCounts&) const = default;
};

// The first database or listing error ends the count; no partial result.
PendingCounts space_pending_counts(const db::DbGuard& db, std::string_view space_id,
                                   const std::filesystem::path& app_data_dir,
                                   const core::SyncInclude& include);

}  // namespace orvu::syncfmt
