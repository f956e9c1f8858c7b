/*
 * Keeps the trash bookkeeping on deleted_records, deleted_case_chats and versions: the largest
 * trash id as a watermark, deletion of trash rows above it, and the purge of everything older than
 * the keep period, which also reports the manuals left with nothing.
 */
#include "versions/trash.hpp"

#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"

namespace orvu::versions {

std::int64_t trash_watermark(const db::DbGuard& db) {
  try {
    db::Statement st(db, "SELECT coalesce(max(id), 0) FROM deleted_records");
    // coalesce makes an empty trash read as 0; a failed read gives NO_WATERMARK, for which
    // forget_trash_after does nothing.
    return st.step() ? st.column_int(0) : NO_WATERMARK;
  } catch (const AppError&) {
    return NO_WATERMARK;
  }
}

void forget_trash_after(const db::DbGuard& db, std::int64_t watermark) {
  if (watermark == NO_WATERMARK) return;
  // Removes rows with ids above the mark, so a mark of 0 clears every trash row written by the
  // bracketed work on an empty trash.
  db::Statement st(db, "DELETE FROM deleted_records WHERE id > ?1");
  st.bind(1, watermark);
  st.run();
}

std::vector<std::string> purge_expired_copies(const db::DbGuard& db) {
  // Time texts of one form compare as times.
  const std::string cutoff =
      core::format_time_ms(core::now_ms() - KEEP_COPIES_MS).value_or(std::string());
  // All deletions and checks share one transaction, committed only at the end.
  db::Transaction tx(db);
  db::Statement(db, "DELETE FROM versions WHERE taken_at < ?1").bind(1, cutoff).run();
  std::vector<std::string> documents;
  {
    // Manual ids are collected before their trash rows are deleted, so they can be checked once
    // those rows are gone.
    db::Statement st(db,
                     "SELECT DISTINCT record_id FROM deleted_records WHERE table_name = "
                     "'kb_documents' AND deleted_at < ?1");
    st.bind(1, cutoff);
    while (st.step()) documents.push_back(st.column_text(0));
  }
  db::Statement(db, "DELETE FROM deleted_records WHERE deleted_at < ?1").bind(1, cutoff).run();
  db::Statement(db, "DELETE FROM deleted_case_chats WHERE deleted_at < ?1").bind(1, cutoff).run();

  // A manual's files stay while anything of it remains.
  std::vector<std::string> gone;
  for (std::string& id : documents) {
    // A manual counts as gone only when neither a live row nor any remaining, newer trash row has
    // its id, compared without regard to case.
    db::Statement st(db,
                     "SELECT NOT EXISTS(SELECT 1 FROM kb_documents WHERE id = ?1 COLLATE NOCASE) "
                     "AND NOT EXISTS(SELECT 1 FROM deleted_records WHERE table_name = "
                     "'kb_documents' AND record_id = ?1 COLLATE NOCASE)");
    st.bind(1, id);
    if (st.step() && st.column_int(0) != 0) gone.push_back(std::move(id));
  }
  tx.commit();
  return gone;
}

}  // namespace orvu::versions
