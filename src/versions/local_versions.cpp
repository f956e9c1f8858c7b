/*
 * Reads the versions table for the listing: the metadata of one item's local copies and the
 * content of one copy. Each query runs inside run_with_database, which passes the DbGuard to the
 * lambda for the duration of the query.
 */
#include "versions/internal/local_versions.hpp"

#include "core/error.hpp"
#include "db/statement.hpp"
#include "versions/listing.hpp"

namespace orvu::versions {

std::vector<LocalVersion> local_versions(const VersionsListArgs& args, std::int64_t limit) {
  return db::run_with_database([&](const db::DbGuard& db) {
    // A missing argument matches a NULL or empty column, and the other way round.
    db::Statement st(db,
                     "SELECT id, taken_at, reason, size FROM versions WHERE org_id = ?1 AND "
                     "kind = ?2 AND coalesce(table_name, '') = ?3 AND coalesce(record_id, '') = "
                     "?4 AND coalesce(path, '') = ?5 ORDER BY taken_at DESC, rowid DESC LIMIT ?6");
    // Absent arguments are bound as empty text to match the coalesced columns, so a file path
    // "a.md" with no table matches rows whose table_name is NULL or empty; limit fills ?6.
    st.bind_all(args.org_id, args.kind, args.table.value_or(""), args.record_id.value_or(""),
                args.path.value_or(""), limit);
    std::vector<LocalVersion> out;
    while (st.step())
      out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_int(3)});
    return out;
  });
}

std::optional<std::string> local_version_content(const std::string& org_id, const std::string& id) {
  try {
    return db::run_with_database([&](const db::DbGuard& db) -> std::optional<std::string> {
      // Requiring org_id as well means an id from another space reads as none.
      db::Statement st(db, "SELECT content FROM versions WHERE id = ?1 AND org_id = ?2");
      st.bind_all(id, org_id);
      if (!st.step()) return std::nullopt;
      return st.column_text(0);
    });
  } catch (const AppError&) {
    // A failed read is reported like a purged version.
    return std::nullopt;
  }
}

}  // namespace orvu::versions
