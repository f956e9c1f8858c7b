// What the next sync of a space will bring in and send out: the incoming changes the space's
// repository working folder holds beyond the base commit, by the import's own change scan, and
// the local changes the repository does not hold yet (records, deletions, workspace files).
//
// Thread safety: a command body on a worker thread; holds the sync lock (without waiting) and the
// database guard while it reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/spaces.hpp"
#include "core/sync_include.hpp"
#include "db/holder.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/repo_views.hpp"
#include "syncfmt/record_files.hpp"

namespace orvu::gitsync {

// The local changes not sent yet, sorted by group, table and title. The repository folder is
// given only when it holds manifest.json; without it details are empty and a deleted record's
// title is its id.
ChangeList pending_change_scan(const db::DbGuard& db, std::string_view space_id,
                               const std::filesystem::path& app_data_dir,
                               const core::SyncInclude& include,
                               const std::optional<std::filesystem::path>& repo_dir);

// The record file of the repository's working folder that holds this record id, whatever name
// it has (a safe name shared with other ids gives distinct names); none when absent or
// unreadable. Nothing is followed through a link.
std::optional<syncfmt::Record> repo_record(const std::filesystem::path& repo_dir,
                                           std::string_view table, std::string_view id);

// {"incoming","outgoing","head","fetched_at"}.
std::string git_sync_changes(const SpaceArgs& args);

}  // namespace orvu::gitsync
