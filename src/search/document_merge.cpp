// kb_merge_apply: the plan computed again, its pairing carried out in one transaction, then the
// dropped document's stored file and figures folder removed once the transaction has committed.
#include <climits>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/safe_names.hpp"
#include "db/statement.hpp"
#include "search/duplicate_commands.hpp"
#include "search/texts.hpp"
#include "versions/trash.hpp"

namespace orvu::search {

namespace {

namespace fs = std::filesystem;

// ?1 the dropped node, ?2 its pair.
constexpr const char* PAIRED_STEPS[] = {
    "INSERT OR IGNORE INTO investigation_links (investigation_id, entity_type, entity_id, "
    "link_role) SELECT investigation_id, entity_type, ?2, link_role FROM investigation_links "
    "WHERE entity_type = 'kb_node' AND entity_id = ?1",
    "DELETE FROM investigation_links WHERE entity_type = 'kb_node' AND entity_id = ?1",
    "UPDATE kb_links SET source_node_id = ?2 WHERE source_node_id = ?1 AND target_node_id != ?2 "
    "AND NOT EXISTS (SELECT 1 FROM kb_links k WHERE k.source_node_id = ?2 AND k.target_node_id "
    "= kb_links.target_node_id AND k.link_type = kb_links.link_type)",
    "UPDATE kb_links SET target_node_id = ?2 WHERE target_node_id = ?1 AND source_node_id != ?2 "
    "AND NOT EXISTS (SELECT 1 FROM kb_links k WHERE k.target_node_id = ?2 AND k.source_node_id "
    "= kb_links.source_node_id AND k.link_type = kb_links.link_type)",
    "UPDATE kb_reviews SET node_id = ?2 WHERE node_id = ?1",
    "UPDATE teaching_events SET node_id = ?2 WHERE node_id = ?1",
};
// A dropped node with no pair loses its case links. Its teaching events keep their rows but no
// longer name a node.
constexpr const char* UNPAIRED_STEPS[] = {
    "DELETE FROM investigation_links WHERE entity_type = 'kb_node' AND entity_id = ?1",
    "UPDATE teaching_events SET node_id = NULL WHERE node_id = ?1",
};
constexpr const char* SELECT_FILE_PATH = "SELECT file_path FROM kb_documents WHERE id = ?1";
constexpr const char* DELETE_PENDING_LINKS = "DELETE FROM pending_kb_links WHERE document_id = ?1";
constexpr const char* DELETE_DOCUMENT = "DELETE FROM kb_documents WHERE id = ?1 AND org_id = ?2";
constexpr const char* PATH_STILL_NAMED =
    "SELECT EXISTS(SELECT 1 FROM kb_documents WHERE file_path = ?1)";
// The match ignores letter case, so an id that differs from drop only in case still counts as
// taken.
constexpr const char* ID_TAKEN =
    "SELECT EXISTS(SELECT 1 FROM kb_documents WHERE id = ?1 COLLATE NOCASE)";
std::optional<fs::path> real_path(const fs::path& p) {
  // With a null buffer, realpath allocates the result, which is copied and then freed. It resolves
  // links and '..', and it fails when the file does not exist.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The stored file goes only when it really lies in this computer's documents folder: the path
// arrives with the row, possibly from a teammate, and must not name any other file here.
void remove_stored_file(const db::DbGuard& db, const fs::path& app_dir, const std::string& doc_id,
                        const std::string& file_path) {
  try {
    db::Statement st(db, PATH_STILL_NAMED);
    st.bind(1, file_path);
    if (st.step() && st.column_int(0) != 0) return;  // the kept document shares it
  } catch (const AppError&) {
    // If the query fails, the file is kept.
    return;
  }
  std::optional<fs::path> real = real_path(file_path);
  if (!real) return;
  std::optional<fs::path> documents = real_path(app_dir / DOCUMENTS_FOLDER);
  // Because both paths are resolved, neither a link nor '..' in file_path can reach outside the
  // documents folder. The folder itself is never removed.
  if (!documents || !core::is_within(*real, *documents) || *real == *documents) {
    log::warn(TARGET_DUPLICATES, FOREIGN_FILE_KEPT, doc_id, file_path);
    return;
  }
  std::error_code ec;
  // Errors are ignored, since the merge has already committed.
  fs::remove(*real, ec);
}

}  // namespace

MergePlan apply_document_merge(const fs::path& app_dir, const MergeArgs& args) {
  return db::run_with_database([&](const db::DbGuard& db) {
    Pairing pairing;
    // Computing the plan again under this guard makes the pairing match the current rows. It
    // throws before anything changes if the two documents do not form a valid pair.
    MergePlan plan = compute_merge_plan(db, args, &pairing);
    std::optional<std::string> file_path;
    try {
      db::Statement st(db, SELECT_FILE_PATH);
      st.bind(1, args.drop);
      // The path is read before the row is deleted. A missing row, a non-text value or a failed
      // query leaves nothing to remove.
      if (st.step() && st.column_type(0) == db::ColumnType::Text) file_path = st.column_text(0);
    } catch (const AppError&) {
    }
    std::optional<fs::path> figures;
    // Only an id that passes is_safe_file_name is joined into a path.
    if (core::is_safe_file_name(args.drop)) figures = app_dir / FIGURES_FOLDER / args.drop;

    {
      db::Transaction tx(db);
      // The mark is taken before any change and passed to forget_trash_after before the commit.
      // This way, the trash entries this transaction adds after the mark are forgotten inside the
      // same transaction.
      const std::int64_t watermark = versions::trash_watermark(db);
      for (const auto& [node, pair] : pairing) {
        if (pair) {
          for (const char* sql : PAIRED_STEPS) {
            db::Statement st(db, sql);
            st.bind(1, node);
            // Of the paired steps, only the DELETE uses just ?1, so the second bind is skipped for
            // it.
            if (st.parameter_count() >= 2) st.bind(2, *pair);
            st.run();
          }
        } else {
          for (const char* sql : UNPAIRED_STEPS) {
            db::Statement st(db, sql);
            st.bind(1, node);
            st.run();
          }
        }
      }
      db::Statement(db, DELETE_PENDING_LINKS).bind(1, args.drop).run();
      db::Statement(db, DELETE_DOCUMENT).bind(1, args.drop).bind(2, args.org_id).run();
      versions::forget_trash_after(db, watermark);
      // Nothing is committed unless every step succeeded. An exception skips this line.
      tx.commit();
    }

    // Files are removed only after the commit, so a failed transaction never loses a file.
    if (file_path) remove_stored_file(db, app_dir, args.drop, *file_path);
    if (figures) {
      bool taken = true;
      try {
        db::Statement st(db, ID_TAKEN);
        st.bind(1, args.drop);
        // taken starts true, so a failed query keeps the folder. It stays true when step yields no
        // row, and the folder goes only when no document has that id any more.
        taken = !st.step() || st.column_int(0) != 0;
      } catch (const AppError&) {
      }
      std::error_code ec;
      if (!taken) fs::remove_all(*figures, ec);
    }
    return plan;
  });
}

MergePlan kb_merge_apply(const MergeArgs& args) {
  // Supplies the app data folder, while apply_document_merge takes the folder as an argument.
  return apply_document_merge(core::app_data_dir(), args);
}

}  // namespace orvu::search
