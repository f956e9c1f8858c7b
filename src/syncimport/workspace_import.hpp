// The workspace files of a sync folder brought into the space's local workspace folder. Each
// file's sync_seen mark holds the fingerprint of the version last exchanged ("{stamp}|{hash}"),
// by which a later import tells which side changed it. When both sides did, neither is lost:
// the incoming version is written beside the local one, named after the other machine. Only a
// git sync (the context's repository flag) removes files that the other side removed.
//
// Names come from another computer: a path that is unsafe, lies under ".orvu/" or ".git/", or
// runs through a link here is a warning and touches nothing.
//
// Thread safety: runs under the caller's database guard; takes no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/holder.hpp"

namespace orvu::syncimport {

class Source;
struct ImportContext;
struct ImportReport;

// The text before the first "|" (all of it without one).
std::string_view split_at_bar(std::string_view text);
// The text after the first "|"; none without one.
std::optional<std::string_view> text_after_bar(std::string_view text);

// "{stem} ({label}){ext}", or "{stem} ({label} {number}){ext}" from 2 on; the label is the
// machine name with "/", ":" and "\" made "-".
std::string kept_both_name(std::string_view file_name, std::string_view machine_name,
                           unsigned number);

// workspace/<space id> of the application data folder.
std::filesystem::path local_workspace_root(const ImportContext& context);

// The relative path of a logical file of the folder's workspace, or none when the path is not
// below "workspace/" (rest: false) or is unsafe there (rest: true).
struct WorkspacePath {
  std::string relative;
  std::vector<std::string> segments;
};
enum class WorkspacePathKind { Outside, Unsafe, Usable };
WorkspacePathKind workspace_path(std::string_view logical, WorkspacePath& out);

// How the incoming version of a file relates to the local one and the version last exchanged.
enum class WorkspaceChange { LocalMissing, Equal, IncomingUnchanged, TakeTheirs, BothChanged };
struct WorkspaceComparison {
  WorkspaceChange change = WorkspaceChange::LocalMissing;
  std::string local, incoming;  // filled unless the local file is missing
};
// None when the local path runs through a link (or a link or non-file stands at it). AppError
// for failing reads.
std::optional<WorkspaceComparison> compare_workspace_file(
    const db::DbGuard& db, const Source& source, const std::filesystem::path& root,
    std::string_view scope_key, std::string_view logical, const WorkspacePath& path);

// Applies the folder's workspace files and counts them into the report.
void import_workspace_files(const db::DbGuard& db, const Source& source,
                            const ImportContext& context, std::string_view machine_name,
                            ImportReport& report);

}  // namespace orvu::syncimport
