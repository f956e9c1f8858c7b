// The search index of a space's workspace notes: keeping it in step with the files
// (`workspace_index_update`) and searching it by words and by meaning (`workspace_search`).
//
// Thread safety: any worker thread. Index updates of the whole process run one at a time (a
// second call waits); searches run freely beside them and beside each other. Neither holds the
// database guard across a file read or an embedding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::search {

struct IndexArgs {
  std::string org_id;
  std::optional<std::vector<std::string>> paths;
  static constexpr std::string_view record_name = "IndexArgs";
  static constexpr auto fields() {
    using R = IndexArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::optional("paths", &R::paths)};
  }
};

struct IndexReport {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t removed = 0;
  static constexpr std::string_view record_name = "IndexReport";
  static constexpr auto fields() {
    using R = IndexReport;
    return std::tuple{json::required("files", &R::files), json::required("chunks", &R::chunks),
                      json::required("removed", &R::removed)};
  }
};

struct WorkspaceSearchArgs {
  std::string org_id;
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  static constexpr std::string_view record_name = "WorkspaceSearchArgs";
  static constexpr auto fields() {
    using R = WorkspaceSearchArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("query", &R::query),
                      json::optional("limit", &R::limit), json::optional("offset", &R::offset)};
  }
};

struct WorkspaceHit {
  std::string path;
  std::string heading;
  std::string excerpt;
  std::string reason;
  double score = 0;
  static constexpr std::string_view record_name = "WorkspaceHit";
  static constexpr auto fields() {
    using R = WorkspaceHit;
    return std::tuple{json::required("path", &R::path), json::required("heading", &R::heading),
                      json::required("excerpt", &R::excerpt), json::required("reason", &R::reason),
                      json::required("score", &R::score)};
  }
};

// One candidate note on disk.
struct NoteFile {
  std::string path;   // relative to the space's workspace folder, '/'-separated
  std::string mtime;  // whole milliseconds since 1970 in decimal; empty before 1970
  std::uint64_t size = 0;
};

inline constexpr std::uint64_t MAX_NOTE_BYTES = 2 * 1024 * 1024;

bool is_indexable_note(std::string_view path);
// The workspace's notes: names beginning with "." skipped, folder links never entered.
std::vector<NoteFile> walk_workspace_files(const std::filesystem::path& root);
// Only the given paths, each checked and kept inside the root.
std::vector<NoteFile> resolve_index_paths(const std::filesystem::path& root,
                                          const std::vector<std::string>& paths);

IndexReport workspace_index_update(const IndexArgs& args);

// The quoted prefix terms of a query: at most its first 8 pieces, double quotes removed.
std::vector<std::string> fts_match_terms(std::string_view query);
std::vector<WorkspaceHit> workspace_search(const WorkspaceSearchArgs& args);

}  // namespace orvu::search
