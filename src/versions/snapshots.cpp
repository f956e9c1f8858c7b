#include "versions/snapshots.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "db/statement.hpp"

namespace orvu::versions {

namespace {

class Statement {
 public:
  Statement(sqlite3* c, std::string_view sql) {
    rc_ = sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  int prepare_code() const { return rc_; }
  // Binds texts to ?1, ?2, ... in order; false when a bind failed.
  bool bind_texts(std::initializer_list<std::string_view> texts) {
    int i = 1;
    for (auto t : texts) {
      if (sqlite3_bind_text64(stmt_, i++, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8) !=
          SQLITE_OK)
        return false;
    }
    return true;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

struct Newest {
  std::string taken_at;
  std::string content;
};

// The item's newest copy; none when there is none or the read fails (the snapshot is then taken).
std::optional<Newest> newest_file_version(sqlite3* c, std::string_view org_id,
                                          std::string_view path) {
  Statement s(c,
              "SELECT taken_at, content FROM versions WHERE org_id = ?1 AND kind = 'file' AND "
              "path = ?2 ORDER BY taken_at DESC, rowid DESC LIMIT 1");
  if (!s.ok() || !s.bind_texts({org_id, path})) return std::nullopt;
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return Newest{column_text(s.get(), 0), column_text(s.get(), 1)};
}

}  // namespace

bool snapshot_file_version(sqlite3* connection, std::string_view org_id, std::string_view path,
                           std::string_view content, std::string_view reason) {
  auto newest = newest_file_version(connection, org_id, path);
  if (newest && reason != REASON_RESTORE && reason != REASON_AGENT) {
    auto taken = core::parse_time_ms(newest->taken_at);
    if (taken && core::now_ms() - *taken < FILE_SNAPSHOT_INTERVAL_MS) return false;
  }
  if (newest && newest->content == content) return false;

  Statement insert(connection,
                   "INSERT INTO versions (id, org_id, kind, path, reason, machine, content, size, "
                   "taken_at) VALUES (?1, ?2, 'file', ?3, ?4, NULL, ?5, ?6, ?7)");
  if (!insert.ok()) db::throw_sqlite(connection, insert.prepare_code());
  std::string id = core::new_uuid_v4();
  std::string taken_at = core::now_iso();
  if (!insert.bind_texts({id, org_id, path, reason, content}))
    db::throw_sqlite(connection, sqlite3_errcode(connection));
  int rc = sqlite3_bind_int64(insert.get(), 6, static_cast<sqlite3_int64>(content.size()));
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_text64(insert.get(), 7, taken_at.data(), taken_at.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
  if (rc != SQLITE_OK) db::throw_sqlite(connection, rc);
  rc = sqlite3_step(insert.get());
  if (rc != SQLITE_DONE) db::throw_sqlite(connection, rc);
  return true;
}

}  // namespace orvu::versions
