// The sync bookkeeping that exports and imports share: which version of each record (or
// workspace file) a space's repository holds (sync_seen), which deletions were carried
// (sync_tombstones), and small queries about a space's description.
//
// Each list is applied all or nothing: in a transaction of its own, or, when the caller already
// runs one (the import), in a savepoint inside it. An empty list touches nothing.
//
// Thread safety: the caller holds the database guard.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/holder.hpp"

namespace orvu::syncfmt {

struct SeenMark {
  std::string table;
  std::string record_id;
  std::string ts;
  bool operator==(const SeenMark&) const = default;
};
struct RecordKey {
  std::string table;
  std::string record_id;
  bool operator==(const RecordKey&) const = default;
};

void mark_seen(const db::DbGuard& db, std::string_view space_id,
               const std::vector<SeenMark>& marks);
void unmark_seen(const db::DbGuard& db, const std::vector<RecordKey>& keys);
void mark_tombstone_carried(const db::DbGuard& db, std::string_view space_id,
                            const std::vector<RecordKey>& keys);
// record_id -> ts of the sync_seen rows of one table name (a workspace key included).
std::map<std::string, std::string> seen_rows_map(const db::DbGuard& db, std::string_view table);

// Whether the table sync_restores exists; false on any failure.
bool sync_restores_exists(const db::DbGuard& db);

// A plausible "left at" time a against the row's updated_at b: after 1970, at most 1 s after b
// (an unreadable b counts as 1970) and not in the future.
bool member_time_after(std::string_view a, std::string_view b);

}  // namespace orvu::syncfmt
