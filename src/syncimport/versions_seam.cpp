/*
 * Takes a version snapshot of one record and swallows any std::exception, so a failed snapshot
 * never interrupts the caller.
 */
#include "syncimport/internal/versions_seam.hpp"

#include <nlohmann/json.hpp>

#include "versions/snapshots.hpp"

namespace orvu::syncimport::internal {

void snapshot_record_quietly(const db::DbGuard& db, std::string_view org_id, std::string_view table,
                             std::string_view record_id, std::string_view reason) {
  try {
    versions::snapshot_record_version(db, org_id, table, record_id, reason);
  } catch (const std::exception&) {
  }
}

}  // namespace orvu::syncimport::internal
