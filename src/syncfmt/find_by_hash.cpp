/*
 * Looks up a document by its file hash, first in this computer's database and then among the
 * kb_documents record files of a repository folder. find_document_by_hash trims the hash and runs
 * the local query under the database guard. It then chooses the folder: the one under the
 * application's sync directory when no space is given, else the signed-in space's folder if the
 * space guard accepts it. scan_repository_documents keeps record files whose file_hash matches
 * exactly and adds each machine's name. Hits from this machine are dropped.
 */
#include "syncfmt/find_by_hash.hpp"

#include <fcntl.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/machine_identity.hpp"
#include "core/spaces.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/target.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

namespace fs = std::filesystem;

// The entry names of a folder in byte order; nothing when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
  // A folder that cannot be opened as a directory, a missing one included, gives no names; sorting
  // fixes the scan order.
  std::vector<std::string> names;
  const core::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return names;
  try {
    for (core::DirEntry& e : core::read_entries(dir.get())) names.push_back(std::move(e.name));
  } catch (const AppError&) {
    return names;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Maps machine id to name; unreadable or malformed files and non-string fields are skipped, and a
// repeated id keeps the name from the file listed last.
std::map<std::string, std::string> machine_names(FolderTarget& repo) {
  std::map<std::string, std::string> names;
  for (const std::string& entry : entry_names(repo.root() / MACHINES_DIR)) {
    const auto bytes = repo.read_file(std::string(MACHINES_DIR) + "/" + entry);
    if (!bytes) continue;
    try {
      const nlohmann::json m = parse_sync_json(*bytes);
      if (!m.is_object()) continue;
      auto id = m.find("id");
      auto name = m.find("name");
      if (id == m.end() || name == m.end() || !id->is_string() || !name->is_string()) continue;
      names[id->get<std::string>()] = name->get<std::string>();
    } catch (const AppError&) {
      continue;
    }
  }
  return names;
}

}  // namespace

std::vector<FoundDocument> scan_repository_documents(const fs::path& repo_dir,
                                                     std::string_view hash) {
  FolderTarget repo(repo_dir);
  const auto names = machine_names(repo);
  const std::string folder = std::string(RECORDS_DIR) + "/kb_documents";
  std::vector<FoundDocument> hits;
  for (const std::string& entry : entry_names(repo_dir / folder)) {
    const auto bytes = repo.read_file(folder + "/" + entry);
    if (!bytes) continue;
    Record record;
    try {
      record = read_record_file(*bytes);
    } catch (const AppError&) {
      continue;
    }
    const auto file_hash = json_str_field(record.row, "file_hash");
    if (!file_hash || *file_hash != hash) continue;
    auto name = names.find(record.machine);
    hits.push_back({record.id, json_str_field(record.row, "original_name").value_or(""),
                    record.machine,
                    name == names.end() ? std::nullopt : std::optional(name->second)});
  }
  return hits;
}

FindByHashResult find_document_by_hash(const FindByHashArgs& args) {
  const fs::path app_dir = core::app_data_dir();
  const std::string hash(core::trim_unicode_space(args.hash));
  // A hash that is all whitespace is rejected. An empty org_id counts as no space, so ?2 IS NULL
  // matches documents of every space.
  if (hash.empty()) throw AppError::other(std::string(texts::HASH_REQUIRED));
  std::optional<std::string> space = args.org_id;
  if (space && space->empty()) space.reset();

  FindByHashResult result;
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db,
                     "SELECT id, original_name FROM kb_documents WHERE file_hash = ?1 AND (?2 IS "
                     "NULL OR org_id = ?2) LIMIT 1");
    st.bind(1, hash);
    st.bind(2, space);
    // Only the first matching row is taken, and the local hit carries no machine.
    if (st.step()) result.local = FoundDocument{st.column_text(0), st.column_text(1), "", {}};
  });
  const core::MachineIdentity me = core::machine_identity(app_dir);

  std::optional<fs::path> repo;
  if (!space) {
    repo = app_dir / core::SYNC_DIR_NAME / REPO_DIR;
  } else {
    bool allowed = true;
    try {
      // A space the guard rejects gets no repository, so only the local result comes back.
      db::space_guard(*space);
    } catch (const AppError&) {
      allowed = false;  // not reported: the page only learns of no remote copies
    }
    if (allowed) repo = db::signed_in_space_dir(app_dir, *space).dir / REPO_DIR;
  }
  std::error_code ec;
  // The error_code form turns a missing folder into no remote hits rather than an error.
  if (repo && fs::is_directory(*repo, ec)) {
    for (FoundDocument& hit : scan_repository_documents(*repo, hash))
      if (hit.machine_id != me.id) result.remote.push_back(std::move(hit));
  }
  return result;
}

}  // namespace orvu::syncfmt
