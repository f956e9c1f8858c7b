/*
 * Keeps a copy of a workspace file's text in the versions table, unless a recent copy or an
 * identical one already exists. snapshot_file_version first reads the newest copy for (org_id,
 * path) through the local helper. It then applies the interval check and the same-content check.
 * Only after both checks pass does it insert a row with a fresh UUID and the current time. Every
 * read and the insert use the connection of the guard the caller already holds.
 */
#include "db/file_versions.hpp"

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/statement.hpp"

namespace orvu::db {

namespace {

// The newest stored copy's time, kept as the stored text, and its full content. The time is parsed
// only when the interval check needs it.
struct Newest {
  std::string taken_at;
  std::string content;
};

// The item's newest copy; none when there is none or the read fails (the snapshot is then taken).
std::optional<Newest> newest_file_version(const DbGuard& c, std::string_view org_id,
                                          std::string_view path) {
  try {
    // rowid DESC breaks ties between copies that share a taken_at, so the later insert counts as
    // newest.
    Statement s(c,
                "SELECT taken_at, content FROM versions WHERE org_id = ?1 AND kind = 'file' "
                "AND path = ?2 ORDER BY taken_at DESC, rowid DESC LIMIT 1");
    s.bind_all(org_id, path);
    if (!s.step()) return std::nullopt;
    return Newest{s.column_text(0), s.column_text(1)};
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

bool snapshot_file_version(const DbGuard& connection, std::string_view org_id,
                           std::string_view path, std::string_view content,
                           std::string_view reason) {
  auto newest = newest_file_version(connection, org_id, path);
  // A restore or agent edit skips only the interval check. The same-content check below still
  // applies to it.
  if (newest && reason != REASON_RESTORE && reason != REASON_AGENT) {
    auto taken = core::parse_time_ms(newest->taken_at);
    // An unparsable taken_at leaves taken empty, so the copy is not treated as recent. Example: a
    // copy taken 30,000 ms ago gives 30,000 < 60,000, so the call returns false. A future date
    // gives a negative difference and is also skipped.
    if (taken && core::now_ms() - *taken < FILE_SNAPSHOT_INTERVAL_MS) return false;
  }
  if (newest && newest->content == content) return false;

  Statement insert(connection,
                   "INSERT INTO versions (id, org_id, kind, path, reason, machine, content, "
                   "size, taken_at) VALUES (?1, ?2, 'file', ?3, ?4, NULL, ?5, ?6, ?7)");
  // size is the byte length of content, not a count of characters.
  insert.bind_all(core::new_uuid_v4(), org_id, path, reason, content,
                  static_cast<std::int64_t>(content.size()), core::now_iso());
  insert.run();
  return true;
}

}  // namespace orvu::db
