/*
 * Builds one list of the older copies of a workspace file or synced record, merging this
 * computer's local versions with the commits of the space's sync repository, and reads back the
 * text of one listed copy. versions_list and version_content both locate the item with
 * repository_item_path and reach the repository through admitted_repository, so a space the person
 * is not admitted to yields no repository entries and no repository content. Local entries come
 * from the database and need no repository.
 */
#include "versions/listing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/machine_identity.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "syncfmt/layout.hpp"
#include "versions/history.hpp"
#include "versions/internal/local_versions.hpp"
#include "versions/snapshots.hpp"
#include "versions/texts.hpp"

namespace orvu::versions {

namespace {

// The repository folder of a space the signed-in person belongs to; none otherwise.
std::optional<std::filesystem::path> admitted_repository(const std::filesystem::path& app_dir,
                                                         const std::string& org_id) {
  // space_guard and signed_in_space_dir report a refusal or a missing folder as AppError; any such
  // error becomes none, so versions_list silently lists local entries only and version_content
  // answers OTHER_SPACES_REPOSITORY.
  try {
    db::space_guard(org_id);
    return db::signed_in_space_dir(app_dir, org_id).dir / syncfmt::REPO_DIR;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Record files come from other computers: the "row" member, compact, or "null".
std::string record_row_text(std::string_view blob) {
  // A top level that is not an object, or an object without "row", gives the text "null";
  // otherwise dump() without indent gives compact JSON, e.g. {"row":{"a":1}} yields {"a":1}.
  nlohmann::json parsed = json::parse_reporting_duplicates(blob).value;
  if (!parsed.is_object()) return "null";
  auto row = parsed.find("row");
  return row == parsed.end() ? "null" : row->dump();
}

}  // namespace

std::optional<std::string> repository_item_path(std::string_view kind,
                                                const std::optional<std::string>& table,
                                                const std::optional<std::string>& record_id,
                                                const std::optional<std::string>& path) {
  // A record needs both table and record_id and a file needs path; an unknown kind or a missing
  // argument gives none, which leaves versions_list with local entries only.
  if (kind == texts::KIND_RECORD && table && record_id)
    return syncfmt::record_path(*table, *record_id);
  if (kind == texts::KIND_FILE && path) return fmt::format("{}/{}", syncfmt::WORKSPACE_DIR, *path);
  return std::nullopt;
}

std::string local_label(std::string_view reason, std::string_view machine_name) {
  // Every reason other than restore and agent is labelled as the person's own, on this computer's
  // name.
  if (reason == REASON_RESTORE) return std::string(texts::WHO_RESTORE);
  if (reason == REASON_AGENT) return std::string(texts::WHO_AGENT);
  return fmt::format(texts::WHO_USER, machine_name);
}

void order_newest_first(std::vector<VersionEntry>& entries) {
  // stable_sort with a descending string comparison keeps equal times in insertion order, so a
  // local entry stays ahead of a repository entry with the same time text.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return a.time > b.time; });
}

std::vector<VersionEntry> versions_list(const VersionsListArgs& args) {
  const std::filesystem::path app_dir = core::app_data_dir();
  const core::MachineIdentity machine = core::machine_identity(app_dir);
  std::vector<VersionEntry> entries;
  // The database returns at most LOCAL_ENTRY_LIMIT entries; each is labelled with this computer's
  // name and its strings are moved out of v.
  for (LocalVersion& v : local_versions(args, LOCAL_ENTRY_LIMIT)) {
    std::string who = local_label(v.reason, machine.name);
    entries.push_back(VersionEntry{std::string(texts::SOURCE_LOCAL), std::move(v.id),
                                   std::move(v.taken_at), std::move(who), std::move(v.reason),
                                   v.size});
  }
  auto item = repository_item_path(args.kind, args.table, args.record_id, args.path);
  if (item) {
    // Repository entries are added only when the arguments name an item and the space is admitted.
    if (auto repo = admitted_repository(app_dir, args.org_id)) {
      for (RepositoryVersion& v : repository_versions(*repo, *item)) {
        entries.push_back(VersionEntry{std::string(texts::SOURCE_SYNC), std::move(v.id),
                                       std::move(v.time), std::move(v.who),
                                       std::string(texts::REASON_SYNC), v.size});
      }
    }
  }
  // Sorting after the merge interleaves the two sources by time.
  order_newest_first(entries);
  log::debug(texts::TARGET, "versions_list: {} entries for {} {}", entries.size(), args.kind,
             item.value_or(""));
  return entries;
}

std::string version_content(const VersionContentArgs& args) {
  const std::filesystem::path app_dir = core::app_data_dir();
  // Only the exact source "local" reads the database; any other value is taken as a repository
  // commit id.
  if (args.source == texts::SOURCE_LOCAL) {
    auto content = local_version_content(args.org_id, args.id);
    // A purged version and a failed read both end here, as local_version_content reports either as
    // none.
    if (!content) throw AppError::not_found(std::string(texts::VERSION_GONE));
    return std::move(*content);
  }
  auto repo = admitted_repository(app_dir, args.org_id);
  if (!repo) throw AppError::other(std::string(texts::OTHER_SPACES_REPOSITORY));
  auto item = repository_item_path(args.kind, args.table, args.record_id, args.path);
  if (!item) throw AppError::other(std::string(texts::SAY_WHICH_ITEM));
  std::string blob = repository_file(*repo, args.id, *item);
  // Record files give their "row" member; file contents become UTF-8 with invalid sequences
  // replaced.
  if (args.kind == texts::KIND_RECORD) return record_row_text(blob);
  return core::utf8_lossy(blob);
}

}  // namespace orvu::versions
