// A small space to export: the personal space of user-1 with knowledge, a document with its file
// and figures, a chat with attachments, workspace files, a restore and a move; and a helper that
// runs the three export stages as a git sync does.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/machine_identity.hpp"
#include "core/sync_lock.hpp"
#include "db/holder.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/export_files.hpp"
#include "syncfmt/export_meta.hpp"
#include "syncfmt/export_records.hpp"
#include "syncfmt/parts.hpp"
#include "syncfmt/target.hpp"

namespace orvu::syncfmt::fixture {

namespace fs = std::filesystem;

// ME is both the personal organization id and the space every export here targets; T1 is the
// update time given to most rows.
inline constexpr const char* ME = "user-1";
inline constexpr const char* T1 = "2026-03-01T10:00:00.000Z";

// Creates any missing parent folders before writing, so callers can put files at any depth.
inline void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  test::write_file(p, bytes);
}

// The personal space of user-1, signed in.
inline void make_space(const fs::path& app) {
  test::sql_run(
      "INSERT INTO organizations (id, name, slug, kind, created_at) VALUES ('user-1', 'Dana', "
      "'dana', 'personal', '2026-01-01T00:00:00.000Z')");
  // n2 has no organization and so counts as personal, while n3 belongs to org-1, outside the
  // space.
  test::sql_run(
      "INSERT INTO kb_nodes (id, org_id, node_type, title, content, updated_at) VALUES "
      "('n1', 'user-1', 'fact', 'Pump', 'Seal wears', ?1), ('n2', NULL, 'fact', 'Valve', 'x', "
      "?1), ('n3', 'org-1', 'fact', 'Elsewhere', 'y', ?1)",
      {T1});
  const fs::path doc = app / "documents" / "manual.pdf";
  put(doc, "%PDF-1.4 manual");
  put(app / "figures" / "d1" / "p1.png", "png-bytes");
  put(app / "figures" / "d1" / "sub" / "p2.png", "png-2");
  // d1 points at the manual.pdf written above; d2 points outside the app data folder and has no
  // file written for it.
  test::sql_run(
      "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
      "file_size, uploaded_by, updated_at) VALUES ('d1', 'user-1', 'manual.pdf', 'Manual.pdf', "
      "'application/pdf', ?1, 15, 'user-1', ?2), ('d2', 'user-1', 'lost.pdf', 'Lost.pdf', "
      "'application/pdf', '/etc/passwd', 1, 'user-1', ?2)",
      {doc.string(), T1});
  test::sql_run(
      "INSERT INTO chat_sessions (id, user_id, org_id, title, updated_at) VALUES ('c1', "
      "'user-1', 'user-1', 'Chat', ?1)",
      {T1});
  // Only a1 gets a file on disk; a2 has a row and no file.
  test::sql_run(
      "INSERT INTO chat_attachments (id, session_id, filename, mime_type, size_bytes, "
      "storage_path, created_at) VALUES ('a1', 'c1', 'img.png', 'image/png', 3, 'x', ?1), ('a2', "
      "'c1', 'gone.png', 'image/png', 3, 'y', ?1)",
      {T1});
  put(app / "chat-attachments" / "c1" / "a1" / "img.png", "img");
  put(app / "workspace" / "user-1" / "notes" / "a.md", "# A\n");
  // A file under a dot folder of the workspace; the personal pending count expects only one
  // workspace file, so it is not counted.
  put(app / "workspace" / "user-1" / ".orvu" / "state", "skip");
  test::sql_run(
      "INSERT INTO sync_restores (table_name, record_id, restored_at, machine_id, space_id) "
      "VALUES ('kb_nodes', 'n1', ?1, NULL, 'user-1')",
      {T1});
  test::sql_run(
      "INSERT INTO sync_moves (table_name, record_id, from_space, to_space, space_name, role, "
      "moved_at, machine_id) VALUES ('machine', 'eq-1', 'user-1', 'team-x', 'Fab', 'member', ?1, "
      "NULL)",
      {T1});
  // Sets user-1 as the signed-in registry context; RecordRules resets it in TearDown.
  core::set_registry_context(std::string(ME));
}

inline ExportContext git_sync_context(const fs::path& app, const fs::path& root) {
  ExportContext ctx;
  ctx.root = root;
  ctx.space_id = ME;
  ctx.app_data_dir = app;
  ctx.app_version = "0.3.2";
  // The machine identity is taken from the app data folder, so every export from the same folder
  // uses the same machine.
  ctx.machine = core::machine_identity(app);
  ctx.kind = ExportKind::GitSync;
  return ctx;
}

// The three stages in order, each database stage under its own hold of the guard.
inline ExportReport run_export(SyncTarget& target, const ExportContext& ctx) {
  // The records stage creates the report; the files stage runs between the two database holds and
  // adds to it; the meta stage takes it by move and returns the final report.
  ExportReport report =
      db::run_with_database([&](const db::DbGuard& db) { return export_records(db, target, ctx); });
  export_space_files(target, ctx, report);
  return db::run_with_database(
      [&](const db::DbGuard& db) { return export_space_meta(db, target, ctx, std::move(report)); });
}

inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  list_files_recursive(root, root, {}, out);
  return out;
}

}  // namespace orvu::syncfmt::fixture
