// The import context and scope that every step of an import shares. The caller (the bundle
// import, or the git sync engine) builds the ImportContext once per import; the full import builds
// the ImportScope once per run.
//
// Thread safety: plain data owned by the one import; the functions run under the caller's
// database guard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine_identity.hpp"
#include "db/holder.hpp"
#include "syncfmt/column_value.hpp"
#include "syncfmt/space_context.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncimport {

// A file of the space repository as it was at the base commit (the one this computer last
// synced); none when absent there.
using BaseReader = std::function<std::optional<std::string>(std::string_view relative_path)>;

struct ImportContext : syncfmt::SpaceContext {
  BaseReader base_source;   // empty for a bundle import
  bool repository = false;  // on in a git sync, off in a bundle import
};

// A foreign key of a table as "PRAGMA foreign_key_list" gives it.
struct ForeignKey {
  std::string table;              // the referenced table
  std::string from;               // the referencing column
  std::optional<std::string> to;  // the referenced column; none: the parent's primary key
};

struct ImportScope {
  std::string space_id;
  // Team import: every other organization; personal import: the team spaces.
  std::vector<std::string> other_spaces;
  std::map<std::string, std::vector<ForeignKey>> foreign_keys;  // filled on first use
  bool is_team = false;
};

ImportScope build_import_scope(const db::DbGuard& db, std::string_view space_id);

// The table's foreign keys, read once per import and kept in the scope.
const std::vector<ForeignKey>& scope_foreign_keys(ImportScope& scope, const db::DbGuard& db,
                                                  std::string_view table);

// Whether a row with these key values lives in another of this computer's spaces. A team import
// first asks whether such a row exists outside its own scope at all.
bool held_by_other_space(const ImportScope& scope, const db::DbGuard& db,
                         const syncfmt::SyncTable& table,
                         const std::vector<syncfmt::ColumnValue>& key_values);

// The local user to whom a space's imported rows are attributed; the space id itself when no
// user has that id or belongs to the space.
std::string resolve_import_user(const db::DbGuard& db, std::string_view space_id);

}  // namespace orvu::syncimport
