#include "syncimport/internal/versions_seam.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/time_text.hpp"
#include "core/uuid.hpp"
#include "syncimport/internal/sql_util.hpp"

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

void snapshot_record_quietly(const db::DbGuard& db, std::string_view org_id,
                             std::string_view table, std::string_view record_id,
                             std::string_view reason) {
  // Only knowledge indexes are folded by the import; their row is read whole as JSON.
  if (table != "knowledge_indexes") return;
  try {
    auto content = query_text(
        db,
        "SELECT json_object('id', id, 'org_id', org_id, 'equipment_key', equipment_key, "
        "'index_key', index_key, 'content_md', content_md, 'pending_additions_md', "
        "pending_additions_md, 'version', version, 'updated_at', updated_at, 'created_at', "
        "created_at) FROM knowledge_indexes WHERE id = ?1",
        record_id);
    if (!content) return;
    run(db,
        "INSERT INTO versions (id, org_id, kind, table_name, record_id, reason, content, size, "
        "taken_at) VALUES (?1, ?2, 'record', ?3, ?4, ?5, ?6, ?7, ?8)",
        core::new_uuid_v4(), org_id, table, record_id, reason, *content,
        static_cast<std::int64_t>(content->size()), core::now_iso());
  } catch (const std::exception&) {
  }
}

}  // namespace orvu::syncimport::internal
