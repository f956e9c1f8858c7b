// Putting an older copy back (versions_restore) and keeping a record version on request
// (versions_snapshot_record).
//
// Thread safety: call from a worker thread, not holding the database guard; each function takes
// it itself. Neither takes the sync lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"
#include "versions/listing.hpp"

namespace orvu::versions {

struct SnapshotRecordArgs {
  std::string org_id;
  std::string table;
  std::string record_id;
  std::optional<std::string> reason;  // "agent" when absent

  static constexpr std::string_view record_name = "SnapshotRecordArgs";
  static constexpr auto fields() {
    using R = SnapshotRecordArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("table", &R::table),
                      json::required("record_id", &R::record_id),
                      json::optional("reason", &R::reason)};
  }
};

// Writes the listed copy back in place of the current file or record, after keeping a version
// of the current state with the reason "restore". A failed lookup changes nothing.
void versions_restore(const VersionContentArgs& args);

// True when a version was stored, false when the record is missing or unchanged.
bool versions_snapshot_record(const SnapshotRecordArgs& args);

}  // namespace orvu::versions
