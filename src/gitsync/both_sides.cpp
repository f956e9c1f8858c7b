/*
 * Finds the records and workspace files changed both on this computer and by a merge, and deletes
 * their sync_seen rows. changed_paths diffs the trees of two commits. mark_changed_on_both_sides
 * treats base→local as ours and local→merged as theirs. From the record files in both sets, it
 * keeps those whose working-copy JSON names a string table and id. From the workspace files, it
 * keeps the logical paths found in both sets. All matching rows are then deleted in one database
 * run.
 */
#include "gitsync/both_sides.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "gitsync/internal/git.hpp"
#include "syncimport/parted_files.hpp"

namespace orvu::gitsync {

namespace fs = std::filesystem;
using internal::GitPtr;

namespace {

// Returns an empty pointer when the id does not parse or the commit or its tree cannot be looked
// up. The commit is freed on return; the tree is owned separately by the returned pointer.
GitPtr<git_tree> tree_of(git_repository* repo, std::string_view id) {
  const auto oid = internal::parse_oid(id);
  if (!oid) return nullptr;
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &*oid) != 0) return nullptr;
  GitPtr<git_commit> held(commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return nullptr;
  return GitPtr<git_tree>(tree);
}

// Keeps only paths under "workspace/", folds them through syncimport::logical_file_paths, then
// strips the prefix. For example, "workspace/notes/a.md" becomes "notes/a.md". Sorting happens
// before the folding, and only when asked.
std::vector<std::string> workspace_paths(const std::unordered_set<std::string>& set, bool sorted) {
  std::vector<std::string> raw;
  for (const std::string& p : set)
    if (std::string_view(p).starts_with("workspace/")) raw.push_back(p);
  if (sorted) std::sort(raw.begin(), raw.end());
  std::vector<std::string> out;
  for (std::string& logical : syncimport::logical_file_paths(raw))
    out.push_back(logical.substr(std::string_view("workspace/").size()));
  return out;
}

}  // namespace

std::unordered_set<std::string> changed_paths(git_repository* repo, std::string_view from,
                                              std::string_view to) {
  std::unordered_set<std::string> out;
  GitPtr<git_tree> a = tree_of(repo, from);
  GitPtr<git_tree> b = tree_of(repo, to);
  // If either commit is unreadable, the result is an empty set, so the caller finds nothing
  // changed on that side.
  if (!a || !b) return out;
  git_diff* diff = nullptr;
  if (git_diff_tree_to_tree(&diff, repo, a.get(), b.get(), nullptr) != 0) return out;
  GitPtr<git_diff> held(diff);
  const std::size_t n = git_diff_num_deltas(diff);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff, i);
    // Takes the new path, falling back to the old one; a delta with neither path is skipped.
    const char* path = d->new_file.path ? d->new_file.path : d->old_file.path;
    if (path == nullptr) continue;
    std::string p(path);
    // Backslashes become "/" so the caller's prefix tests and set lookups match.
    std::replace(p.begin(), p.end(), '\\', '/');
    out.insert(std::move(p));
  }
  return out;
}

void mark_changed_on_both_sides(git_repository* repo, const fs::path& workdir,
                                std::string_view space_id, std::string_view base,
                                std::string_view local, std::string_view merged,
                                const DatabaseRunner& run_db) {
  // No local commits since the common ancestor means nothing changed on this side, so no path can
  // be changed on both.
  if (base == local) return;
  const auto ours = changed_paths(repo, base, local);
  const auto theirs = changed_paths(repo, local, merged);

  std::vector<std::pair<std::string, std::string>> records;
  std::vector<std::string> record_paths;
  for (const std::string& p : ours)
    if (std::string_view(p).starts_with("records/") && std::string_view(p).ends_with(".json") &&
        theirs.count(p))
      record_paths.push_back(p);
  // Sorted so the files are read and the rows deleted in a stable order.
  std::sort(record_paths.begin(), record_paths.end());
  for (const std::string& p : record_paths) {
    // Reads the working copy as it is after the merge. A missing or unreadable file is skipped,
    // and so is text that is not a JSON object, since parsing without exceptions yields a
    // discarded value.
    std::ifstream in(workdir / p, std::ios::binary);
    if (!in) continue;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    auto table = value.find("table");
    auto id = value.find("id");
    if (table == value.end() || id == value.end() || !table->is_string() || !id->is_string())
      continue;
    records.emplace_back(table->get<std::string>(), id->get<std::string>());
  }

  const std::vector<std::string> our_ws = workspace_paths(ours, true);
  // Workspace paths count as changed on both sides when the same logical path appears in both
  // folded lists.
  const std::set<std::string> our_set(our_ws.begin(), our_ws.end());
  std::vector<std::string> both_ws;
  for (std::string& p : workspace_paths(theirs, true))
    if (our_set.count(p)) both_ws.push_back(std::move(p));

  // Returning here avoids entering the database at all when nothing qualifies.
  if (records.empty() && both_ws.empty()) return;
  const std::string space(space_id);
  run_db([&](const db::DbGuard& db) {
    constexpr const char* sql = "DELETE FROM sync_seen WHERE table_name = ?1 AND record_id = ?2";
    for (const auto& [table, id] : records) {
      db::Statement st(db, sql);
      st.bind(1, table);
      st.bind(2, id);
      st.run();
    }
    // Workspace rows reuse the same statement: the space's scope key goes in table_name and the
    // logical path in record_id.
    const std::string key = db::workspace_scope_key(db, space);
    for (const std::string& path : both_ws) {
      db::Statement st(db, sql);
      st.bind(1, key);
      st.bind(2, path);
      st.run();
    }
  });
}

}  // namespace orvu::gitsync
