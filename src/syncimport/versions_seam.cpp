#include "syncimport/internal/versions_seam.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "syncimport/internal/sql_util.hpp"
#include "versions/snapshots.hpp"

namespace orvu::syncimport::internal {

std::int64_t trash_watermark(const db::DbGuard& db) {
  try {
    return query_int(db, "SELECT coalesce(max(id), 0) FROM deleted_records").value_or(0);
  } catch (const std::exception&) {
    return std::numeric_limits<std::int64_t>::max();
  }
}

void forget_trash_after(const db::DbGuard& db, std::int64_t watermark) {
  if (watermark == std::numeric_limits<std::int64_t>::max()) return;
  run(db, "DELETE FROM deleted_records WHERE id > ?1", watermark);
}

void snapshot_record_quietly(const db::DbGuard& db, std::string_view org_id, std::string_view table,
                             std::string_view record_id, std::string_view reason) {
  try {
    versions::snapshot_record_version(db, org_id, table, record_id, reason);
  } catch (const std::exception&) {
  }
}

}  // namespace orvu::syncimport::internal
