// After a merge and before the import: the records and workspace files changed both on this
// computer (since the common ancestor) and by the merge lose their sync_seen row, so that the
// import finds no last-seen state for them and applies its rules for changes on both sides
// (newer record wins with the other kept as a conflict; both workspace versions kept).
//
// Thread safety: runs inside a sync run on its thread; the database only through the runner.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "gitsync/cycle.hpp"

struct git_repository;

namespace orvu::gitsync {

// Paths ("/"-separated) of the files that differ between the trees of two commits; empty when a
// commit, a tree or the diff cannot be read.
std::unordered_set<std::string> changed_paths(git_repository* repo, std::string_view from,
                                              std::string_view to);

// base: the merge base of local and the fetched commit (local itself without one); local: the
// local commit before the fetch; merged: HEAD after the merge. Does nothing when base equals
// local. The database's error ends the step (deletions made before it stay).
void mark_changed_on_both_sides(git_repository* repo, const std::filesystem::path& workdir,
                                std::string_view space_id, std::string_view base,
                                std::string_view local, std::string_view merged,
                                const DatabaseRunner& run_db);

}  // namespace orvu::gitsync
