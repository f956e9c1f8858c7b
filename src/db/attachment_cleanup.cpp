#include "db/attachment_cleanup.hpp"

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/statement.hpp"

namespace orvu::db {

namespace {

namespace fs = std::filesystem;
using Pair = std::pair<std::string, std::string>;

std::set<Pair> known_pairs() {
  std::set<Pair> pairs;
  const Rows rows = query_rows("SELECT session_id, id FROM chat_attachments", {});
  for (const auto& row : rows) {
    if (row.size() < 2 || !row[0].is_string() || !row[1].is_string()) continue;
    pairs.emplace(row[0].get<std::string>(), row[1].get<std::string>());
  }
  return pairs;
}

// Entries whose name is valid Unicode, in the order the file system gives them; an entry that
// cannot be read is skipped. False when the folder cannot be listed at all.
template <class Visit>
bool for_each_entry(const fs::path& dir, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!core::is_valid_utf8(name)) continue;
    visit(path, name);
  }
  return true;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// A link is removed as a link: what it points at is never touched.
bool remove_attachment_folder(const fs::path& path, std::error_code& ec) {
  if (is_link(path)) return fs::remove(path, ec);
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

std::uint32_t cleanup_attachment_files(const fs::path& app_data_dir) {
  const fs::path root = app_data_dir / ATTACHMENTS_DIR_NAME;
  std::error_code ec;
  const fs::file_status root_status = fs::status(root, ec);
  if (ec || !fs::exists(root_status)) return 0;

  const std::set<Pair> known = known_pairs();
  std::uint32_t reaped = 0;
  for_each_entry(root, [&](const fs::path& session_dir, const std::string& session) {
    // A session folder that is a link leads outside the attachments folder: never walked.
    if (is_link(session_dir) || !is_folder(session_dir)) return;
    for_each_entry(session_dir, [&](const fs::path& attachment_dir, const std::string& id) {
      if (!is_folder(attachment_dir)) return;  // plain files are never removed
      if (known.count({session, id}) != 0) return;
      std::error_code remove_ec;
      if (remove_attachment_folder(attachment_dir, remove_ec)) {
        ++reaped;
      } else if (remove_ec) {
        log::warn(log::TARGET_SEED, "[janitor] failed to remove {}: {}", attachment_dir.string(),
                  AppError::io(remove_ec).detail());
      }
    });
    std::error_code list_ec;
    if (fs::is_empty(session_dir, list_ec) && !list_ec) fs::remove(session_dir, list_ec);
  });
  if (reaped > 0) {
    log::info(log::TARGET_SEED, "[janitor] reaped {} orphaned attachment directories", reaped);
  }
  return reaped;
}

}  // namespace orvu::db
