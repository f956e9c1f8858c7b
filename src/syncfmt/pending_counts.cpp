/*
 * Counts how many changes of one space are still waiting for a sync and finds when the newest was
 * made, without writing anything. Three sources add to one total. First, rows of each synced table
 * in scope whose timestamp differs from the one in sync_seen or that have none there. Second,
 * tombstones that sync_seen still records for the space. Third, workspace files whose stamp
 * differs from their seen entry, plus seen paths no longer on disk. The newest time is kept in
 * milliseconds and formatted only when positive.
 */
#include "syncfmt/pending_counts.hpp"

#include <charconv>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/safe_names.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncfmt {

namespace {

// An optional leading '+' is allowed, then the whole rest must parse. For example, "+42" gives 42,
// while "42x", "+" and "" give none.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::int64_t v = 0;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
    return std::nullopt;
  return v;
}

// Returns the text up to the first '|', or all of it when there is none. For example, "12345|ab"
// gives "12345".
std::string_view before_bar(std::string_view ts) {
  return ts.substr(0, ts.find('|'));
}

}  // namespace

PendingCounts space_pending_counts(const db::DbGuard& db, std::string_view space_id,
                                   const std::filesystem::path& app_data_dir,
                                   const core::SyncInclude& include) {
  std::uint64_t pending = 0;
  std::int64_t latest = 0;

  for (const SyncTable& t : SYNC_TABLES) {
    // The join matches sync_seen on a single record_id, so tables with composite keys and tables
    // without a timestamp are not counted here.
    if (!t.ts_column || !table_included(t, include) || t.key_columns.size() != 1) continue;
    // The LEFT JOIN with "IS NULL OR !=" counts rows never synced as well as rows changed since.
    // The scope condition receives the space id as parameter 1.
    db::Statement st(
        db, fmt::format("SELECT count(*), max({0}.{1}) FROM {0} LEFT JOIN sync_seen s ON "
                        "s.table_name = '{0}' AND s.record_id = {0}.{2} WHERE ({3}) AND (s.ts IS "
                        "NULL OR s.ts != {0}.{1})",
                        t.name, *t.ts_column, t.key_columns[0], t.scope));
    st.bind(1, space_id);
    if (!st.step()) continue;
    pending += static_cast<std::uint64_t>(st.column_int(0));
    // The newest timestamp text is parsed, and text that does not parse leaves latest unchanged.
    if (auto ms = core::parse_time_ms(st.column_text(1)); ms && *ms > latest) latest = *ms;
  }

  {
    // Counts tombstones that have a seen row for this space, and ones with no space when the id is
    // not a team organization.
    db::Statement st(db,
                     "SELECT count(*) FROM sync_tombstones t JOIN sync_seen s ON s.table_name = "
                     "t.table_name AND s.record_id = t.record_id WHERE (s.space_id = ?1 OR "
                     "(s.space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE "
                     "o_.id = ?1 AND o_.kind = 'team')))");
    st.bind(1, space_id);
    if (st.step()) pending += static_cast<std::uint64_t>(st.column_int(0));
  }

  std::vector<std::string> files;
  // A space id that is no plain name could name another folder than the space's own.
  if (core::is_plain_name(space_id)) {
    const auto folder = app_data_dir / LOCAL_WORKSPACE_DIR / std::string(space_id);
    // The folder is both base and folder, so paths come out relative to the workspace and match
    // the keys of the seen map.
    list_files_recursive(folder, folder, WORKSPACE_SKIPPED_DIRS, files);
    const auto seen = seen_rows_map(db, db::workspace_scope_key(db, space_id));
    std::set<std::string_view> present;
    for (const std::string& rel : files) {
      present.insert(rel);
      const std::string stamp = file_stamp(folder / rel);
      auto it = seen.find(rel);
      // Only the stamp part before '|' is compared, so a file counts as changed when its
      // modification time differs, whatever its hash.
      if (it != seen.end() && before_bar(it->second) == stamp) continue;
      ++pending;
      // An empty stamp parses to none and cannot move latest.
      if (auto ms = decimal(stamp); ms && *ms > latest) latest = *ms;
    }
    for (const auto& [path, ts] : seen)
      if (!present.contains(path)) ++pending;
  }

  PendingCounts out{pending, std::nullopt};
  // latest stays 0 when no time parsed, which leaves last_change empty.
  if (latest >= 1) out.last_change = core::format_time_ms(latest);
  return out;
}

}  // namespace orvu::syncfmt
