/*
 * Serves three commands: reading this computer's identity, renaming it, and listing a space's sync
 * history. The rename trims the name, counts its code points against MACHINE_NAME_MAX_CHARS,
 * rewrites the machine file and returns the new identity. The history command passes the space id
 * to db::space_guard, clamps the row limit and runs query_sync_log under a database guard held
 * only for that query, then writes each row as JSON in query order.
 */
#include "syncfmt/history.hpp"

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

constexpr std::uint32_t HISTORY_DEFAULT_LIMIT = 10;
constexpr std::uint32_t HISTORY_MAX_LIMIT = 100;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (0xC3 0xA9) counts as
// 1; malformed sequences are not rejected, only counted this way.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::vector<SyncLogRow> query_sync_log(const db::DbGuard& db, std::string_view space_id,
                                       std::uint32_t limit) {
  // ?1 matches the rows of this space; rows with a NULL space_id are added unless ?1 names an
  // organization of kind 'team'. ?2 caps the count after the newest-first ordering.
  db::Statement st(db,
                   "SELECT id, kind, path, peer_machine, created_at, report_json FROM sync_log "
                   "WHERE space_id = ?1 OR (space_id IS NULL AND NOT EXISTS (SELECT 1 FROM "
                   "organizations o_ WHERE o_.id = ?1 AND o_.kind = 'team')) ORDER BY created_at "
                   "DESC LIMIT ?2");
  st.bind(1, space_id);
  st.bind(2, static_cast<std::int64_t>(limit));
  std::vector<SyncLogRow> rows;
  while (st.step()) {
    SyncLogRow row{st.column_text(0),          st.column_text(1), st.column_optional_text(2),
                   st.column_optional_text(3), st.column_text(4), nullptr};
    // Parsing without exceptions turns a stored text that is not JSON into a discarded value,
    // which becomes null so the row is still listed.
    row.report = nlohmann::json::parse(st.column_text(5), nullptr, /*allow_exceptions=*/false);
    if (row.report.is_discarded()) row.report = nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json machine_identity_to_json(const core::MachineIdentity& identity) {
  return json::write(identity);
}

nlohmann::ordered_json sync_machine() {
  return machine_identity_to_json(core::machine_identity(core::app_data_dir()));
}

nlohmann::ordered_json sync_set_machine_name(const SetMachineNameArgs& args) {
  const auto app_dir = core::app_data_dir();
  core::MachineIdentity identity = core::machine_identity(app_dir);
  const std::string_view name = core::trim_unicode_space(args.name);
  const std::size_t chars = code_points(name);
  // The length is checked after trimming, so a name of only blanks counts 0 and is rejected; 60
  // code points pass, 61 fail.
  if (chars < 1 || chars > MACHINE_NAME_MAX_CHARS)
    throw AppError::other(std::string(texts::MACHINE_NAME_LENGTH));
  identity.name = std::string(name);
  core::write_machine_file(app_dir, identity);
  return machine_identity_to_json(identity);
}

nlohmann::ordered_json sync_history(const HistoryArgs& args) {
  db::space_guard(args.org_id);
  // An absent limit means 10; 0 becomes 1 and anything above 100 becomes 100, so 500 yields 100
  // rows at most.
  std::uint32_t limit = args.limit.value_or(HISTORY_DEFAULT_LIMIT);
  limit = std::clamp<std::uint32_t>(limit, 1, HISTORY_MAX_LIMIT);
  const auto rows = db::run_with_database(
      [&](const db::DbGuard& db) { return query_sync_log(db, args.org_id, limit); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SyncLogRow& row : rows) out.push_back(json::write(row));
  return out;
}

}  // namespace orvu::syncfmt
