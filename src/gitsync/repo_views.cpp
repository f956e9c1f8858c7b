/*
 * Answers two read-only commands on a space's local repository: the list of recent commits and
 * what one commit changed. Both find the folder through space_repo_dir, then do the git work
 * inside await_blocking_result with a repository handle of their own. read_history walks back from
 * HEAD by commit time and counts each commit's changes against its first parent.
 * read_commit_changes diffs one commit against its first parent and sorts each path into rows or
 * folded counts through add_commit_delta. change_list_json and git_time_iso turn these results
 * into JSON and time text.
 */
#include "gitsync/repo_views.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/internal/git.hpp"
#include "gitsync/view_texts.hpp"
#include "syncfmt/record_files.hpp"
#include "syncimport/vocabulary.hpp"

namespace orvu::gitsync {

namespace {

using internal::check;
using internal::GitPtr;

// A request with no limit gets 20 commits; larger limits are capped at 200.
constexpr std::uint64_t DEFAULT_LIMIT = 20;
constexpr std::uint64_t MAX_LIMIT = 200;

struct HistoryEntry {
  std::string id;
  std::string machine;
  std::string time;
  std::string message;
  std::uint64_t files_changed = 0;
};

std::filesystem::path space_repo_dir(std::string_view space_id) {
  // The space guard runs before the path is built; the repository is the "repo" folder inside the
  // signed-in space's directory.
  db::space_guard(space_id);
  return db::signed_in_space_dir(core::app_data_dir(), space_id).dir / "repo";
}

std::string text_or_empty(const char* text) {
  // A null pointer or bytes that are not valid UTF-8 become empty, which keeps such bytes out of
  // the JSON answer.
  if (text == nullptr || !core::is_valid_utf8(text)) return {};
  return text;
}

std::string without_orvu_prefix(std::string name) {
  std::string_view rest = name;
  while (rest.starts_with(view_texts::ORVU_ON)) rest.remove_prefix(view_texts::ORVU_ON.size());
  return std::string(rest);
}

// The first paragraph of a message with its white space trimmed and squashed.
std::string summary_text(const char* summary) {
  std::string out;
  for (const char c : text_or_empty(summary)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // Leading white space is dropped because out is still empty, and each run inside collapses
      // to one space: "  fix\t\tit \n" becomes "fix it".
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

GitPtr<git_tree> first_parent_tree(git_commit* commit) {
  git_commit* parent = nullptr;
  // Gives an empty pointer for a root commit or any lookup failure; callers then diff against
  // nothing, so every file counts as added.
  if (git_commit_parentcount(commit) == 0 || git_commit_parent(&parent, commit, 0) < 0) return {};
  GitPtr<git_commit> held(parent);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, parent) < 0) return {};
  return GitPtr<git_tree>(tree);
}

std::uint64_t files_changed(git_repository* repo, git_commit* commit) {
  GitPtr<git_tree> old_tree = first_parent_tree(commit);
  git_tree* tree = nullptr;
  // A failure at either step counts as zero changed files rather than failing the history.
  if (git_commit_tree(&tree, commit) < 0) return 0;
  GitPtr<git_tree> new_tree(tree);
  git_diff* diff = nullptr;
  if (git_diff_tree_to_tree(&diff, repo, old_tree.get(), new_tree.get(), nullptr) < 0) return 0;
  GitPtr<git_diff> held(diff);
  return git_diff_num_deltas(diff);
}

std::vector<HistoryEntry> read_history(const std::filesystem::path& repo_dir, std::uint64_t limit) {
  GitPtr<git_repository> repo;
  try {
    // A folder that cannot be opened, or a repository with no HEAD commit, gives an empty history;
    // revwalk setup failures throw through check.
    repo = internal::open_repository(repo_dir.string());
  } catch (const AppError&) {
    return {};
  }
  if (!repo || !internal::head_oid(repo.get())) return {};
  git_revwalk* walk_raw = nullptr;
  check(git_revwalk_new(&walk_raw, repo.get()));
  std::unique_ptr<git_revwalk, decltype(&git_revwalk_free)> walk(walk_raw, git_revwalk_free);
  check(git_revwalk_push_head(walk.get()));
  check(git_revwalk_sorting(walk.get(), GIT_SORT_TIME));

  std::vector<HistoryEntry> out;
  // Each pass uses up one slot even when the commit lookup fails, so the limit caps commits
  // visited, not entries returned.
  for (std::uint64_t remaining = limit; remaining > 0;) {
    --remaining;
    git_oid oid;
    int rc = 0;
    while ((rc = git_revwalk_next(&oid, walk.get())) < 0 && rc != GIT_ITEROVER) {
    }
    if (rc == GIT_ITEROVER) break;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo.get(), &oid) < 0) continue;
    GitPtr<git_commit> commit(raw);
    HistoryEntry entry;
    entry.files_changed = files_changed(repo.get(), commit.get());
    entry.id = internal::oid_hex(oid);
    const git_signature* author = git_commit_author(commit.get());
    entry.machine = without_orvu_prefix(text_or_empty(author ? author->name : nullptr));
    entry.time = git_time_iso(git_commit_time(commit.get()));
    entry.message = summary_text(git_commit_summary(commit.get()));
    out.push_back(std::move(entry));
  }
  return out;
}

// The record a commit's file holds: {"id", "row"} or [id, row]; other members ignored.
std::optional<std::pair<std::string, nlohmann::json>> record_view(std::string_view bytes) {
  nlohmann::json value;
  try {
    value = syncfmt::parse_sync_json(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (value.is_object()) {
    auto id = value.find("id");
    auto row = value.find("row");
    // The object form needs a string id; "row" may be any JSON value.
    if (id == value.end() || row == value.end() || !id->is_string()) return std::nullopt;
    return std::pair{id->get<std::string>(), *row};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string())
    return std::pair{value[0].get<std::string>(), value[1]};
  return std::nullopt;
}

std::optional<std::string> blob_text(git_repository* repo, const git_oid& oid) {
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repo, &oid) < 0) return std::nullopt;
  GitPtr<git_blob> blob(raw);
  // Copies the bytes out before the blob is freed at the end of the scope.
  return std::string(static_cast<const char*>(git_blob_rawcontent(raw)),
                     static_cast<std::size_t>(git_blob_rawsize(raw)));
}

std::string_view change_kind(git_delta_t status) {
  if (status == GIT_DELTA_ADDED) return "A";
  if (status == GIT_DELTA_DELETED) return "D";
  // Any status other than an addition or a deletion is reported as a modification.
  return "M";
}

void add_commit_delta(git_repository* repo, const git_diff_delta& delta, ChangeList& list) {
  const std::string_view kind = change_kind(delta.status);
  // A deleted file has only its old path, so the new path is preferred but not required.
  const char* raw_path = delta.new_file.path ? delta.new_file.path : delta.old_file.path;
  const std::string_view path = raw_path ? raw_path : "";
  syncimport::ChangeRow row;
  row.kind = std::string(kind);
  if (path.starts_with("records/")) {
    // Eight is the length of "records/"; a path with no further slash gives the table name and an
    // empty file name.
    const std::string_view rest = path.substr(8);
    const std::size_t slash = rest.find('/');
    const std::string table(rest.substr(0, slash));
    std::string file = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
    // Detail-table files are only counted in folded, keyed by table name, and never become rows.
    if (syncimport::is_detail_table(table)) {
      ++list.folded[table];
      return;
    }
    // A deletion's content lives only on the old side, so the record is read from there.
    const git_diff_file& side = kind == "D" ? delta.old_file : delta.new_file;
    std::optional<std::pair<std::string, nlohmann::json>> view;
    if (auto bytes = blob_text(repo, side.id)) view = record_view(*bytes);
    if (view) {
      row.id = view->first;
      row.title = syncimport::record_title(view->second);
    } else {
      while (file.ends_with(".json")) file.resize(file.size() - 5);
      row.id = row.title = file;
    }
    row.group = std::string(syncimport::news_group(table));
    row.noun = std::string(syncimport::news_noun(table));
    row.table = table;
  } else if (path.starts_with("workspace/")) {
    row.group = "files";
    row.table = "workspace";
    row.id = row.title = std::string(path.substr(10));
    row.noun = "file";
  } else {
    // Other paths produce no row; an added "tombstones/tasks/x" only adds one to folded["deleted
    // tasks"].
    if (path.starts_with("tombstones/") && kind == "A") {
      const std::string_view rest = path.substr(11);
      ++list.folded["deleted " + std::string(rest.substr(0, rest.find('/')))];
    }
    return;
  }
  list.rows.push_back(std::move(row));
}

ChangeList read_commit_changes(const std::filesystem::path& repo_dir, std::string_view hex) {
  git_repository* repo_raw = nullptr;
  // Unlike the history, any failure here throws through check, from opening the folder to parsing
  // the commit id.
  check(
      git_repository_open_ext(&repo_raw, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
  GitPtr<git_repository> repo(repo_raw);
  git_oid oid;
  const std::string text(hex);
  check(git_oid_fromstrp(&oid, text.c_str()));
  git_commit* commit_raw = nullptr;
  check(git_commit_lookup(&commit_raw, repo.get(), &oid));
  GitPtr<git_commit> commit(commit_raw);
  git_tree* tree_raw = nullptr;
  check(git_commit_tree(&tree_raw, commit.get()));
  GitPtr<git_tree> tree(tree_raw);
  GitPtr<git_tree> old_tree = first_parent_tree(commit.get());
  git_diff* diff_raw = nullptr;
  check(git_diff_tree_to_tree(&diff_raw, repo.get(), old_tree.get(), tree.get(), nullptr));
  GitPtr<git_diff> diff(diff_raw);
  ChangeList list;
  const std::size_t n = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < n; ++i)
    add_commit_delta(repo.get(), *git_diff_get_delta(diff.get(), i), list);
  return list;
}

}  // namespace

// Rows stay in diff order, and folded keys come out sorted because the source is a std::map.
nlohmann::ordered_json change_list_json(const ChangeList& list) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const syncimport::ChangeRow& row : list.rows)
    rows.push_back(syncimport::change_row_json(row));
  nlohmann::ordered_json folded = nlohmann::ordered_json::object();
  for (const auto& [key, count] : list.folded) folded[key] = count;
  return {{"rows", std::move(rows)}, {"folded", std::move(folded)}, {"left_out", list.left_out}};
}

std::string git_time_iso(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Epoch 0 gives "1970-01-01T00:00:00Z"; a gmtime_r failure or a year beyond ±9999 gives an empty
  // string.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < -9999)
    return {};
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

std::string git_sync_history(const HistoryArgs& args) {
  const std::filesystem::path repo_dir = space_repo_dir(args.org_id);
  std::uint64_t limit = std::min(args.limit.value_or(DEFAULT_LIMIT), MAX_LIMIT);
  // Zero is raised to one, so a request never returns an empty list just because of its limit: no
  // limit gives 20, 500 gives 200, 0 gives 1.
  if (limit == 0) limit = 1;
  const std::vector<HistoryEntry> entries = await_blocking_result(
      view_texts::HISTORY_TASK_FAILED, [&] { return read_history(repo_dir, limit); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const HistoryEntry& e : entries)
    out.push_back({{"id", e.id},
                   {"machine", e.machine},
                   {"time", e.time},
                   {"message", e.message},
                   {"files_changed", e.files_changed}});
  return json_text(out);
}

std::string git_sync_commit_changes(const CommitArgs& args) {
  const std::filesystem::path repo_dir = space_repo_dir(args.org_id);
  // The commit text goes unchanged to read_commit_changes, which rejects text that cannot be
  // parsed.
  const ChangeList list = await_blocking_result(
      view_texts::COMMIT_TASK_FAILED, [&] { return read_commit_changes(repo_dir, args.commit); });
  return json_text(change_list_json(list));
}

}  // namespace orvu::gitsync
