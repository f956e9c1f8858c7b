// Test fixtures of the sync import: a sync folder builder that writes what another computer's
// export would (and the hostile files it must survive), and a prepared database with a personal
// space "org-1" (seeded, user "user-1") and helpers to run the import on it.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/safe_names.hpp"
#include "db/holder.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/record_files.hpp"
#include "syncfmt/synced_tables.hpp"
#include "syncimport/context.hpp"
#include "syncimport/full_import.hpp"
#include "syncimport/preflight.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"

namespace orvu::syncimport::test {

// Fixed ISO timestamps one hour apart, all the same width, so comparing them as text matches
// comparing them by time.
inline constexpr const char* PERSONAL = "org-1";
inline constexpr const char* TEAM = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* T10 = "2026-03-01T10:00:00.000Z";
inline constexpr const char* T11 = "2026-03-01T11:00:00.000Z";
inline constexpr const char* T12 = "2026-03-01T12:00:00.000Z";

// Writes the files of a sync folder under root: manifest.json, then records/, tombstones/,
// restored/ and moved/ as <dir>/<table>/<sanitized id>.json, and members/<user_id>.json. Each
// writer returns *this so that calls can be chained. The constructor writes a manifest at once, so
// even an empty builder gives a folder the preflight can read.
class FolderBuilder {
 public:
  explicit FolderBuilder(std::filesystem::path root, std::string space = PERSONAL)
      : root_(std::move(root)), space_(std::move(space)) {
    manifest();
  }
  const std::filesystem::path& root() const { return root_; }

  // Creates the parent folders and truncates the file, so writing the same path again replaces it.
  // The bytes are written as given, which lets malformed files be planted.
  FolderBuilder& raw(const std::string& path, std::string_view bytes) {
    const auto full = root_ / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
    return *this;
  }
  // The manifest names the builder's space, machine "other-machine" called "Lab PC", and an export
  // time of T12. Its counts come from an empty list whatever the folder holds.
  FolderBuilder& manifest(std::uint32_t format = 1, std::string app_version = "0.3.2",
                          std::string machine_id = "other-machine") {
    syncfmt::Manifest m;
    m.format = format;
    m.app_version = std::move(app_version);
    m.org_id = space_;
    m.machine = {std::move(machine_id), "Lab PC", "2026-01-01T00:00:00.000Z"};
    m.exported_at = T12;
    m.counts = syncfmt::manifest_counts({});
    return raw("manifest.json", syncfmt::write_manifest(m));
  }
  // A record of the row, its id from the key columns, ts from the timestamp column.
  FolderBuilder& record(const std::string& table, const nlohmann::json& row,
                        std::optional<std::string> ts_column = "updated_at");
  FolderBuilder& tombstone(const std::string& table, const std::string& id,
                           const std::string& deleted_at,
                           std::optional<std::string> machine = std::nullopt) {
    return raw(file_path("tombstones", table, id),
               syncfmt::write_tombstone_file({table, id, deleted_at, machine}));
  }
  // Restore files always name machine "m2".
  FolderBuilder& restore(const std::string& table, const std::string& id,
                         const std::string& restored_at) {
    return raw(file_path("restored", table, id),
               syncfmt::write_restore_file({table, id, restored_at, std::string("m2")}));
  }
  FolderBuilder& move(const std::string& table, const std::string& id, const std::string& to,
                      const std::string& name, const std::string& moved_at,
                      const std::string& role = "member") {
    return raw(file_path("moved", table, id),
               syncfmt::write_move_file({table, id, to, name, role, moved_at, std::nullopt}));
  }
  // The user id is used in the path as it stands, without sanitizing.
  FolderBuilder& member(const syncfmt::MemberFile& m) {
    return raw("members/" + m.user_id + ".json", syncfmt::write_member_file(m));
  }
  static std::string file_path(const std::string& dir, const std::string& table,
                               const std::string& id);

 private:
  std::filesystem::path root_;
  std::string space_;
};

// A prepared database in a temporary app data folder; the personal space is "org-1".
class ImportTest : public ::testing::Test {
 protected:
  ImportTest();

  void sql(const std::string& statement, nlohmann::json params = nlohmann::json::array()) {
    orvu::test::sql_run(statement, std::move(params));
  }
  nlohmann::json rows(const std::string& query, nlohmann::json params = nlohmann::json::array()) {
    return orvu::test::sql_rows(query, std::move(params));
  }
  // The single value of a one-row, one-column query (null when no row).
  nlohmann::json value(const std::string& query, nlohmann::json params = nlohmann::json::array());

  ImportContext context(const std::string& space = PERSONAL) const;
  void make_team(const std::string& id = TEAM, const std::string& name = "Etch team");

  // Preflight and full import; a thrown AppError fails the test.
  ImportReport import(const FolderBuilder& folder, const ImportContext& ctx);
  ImportReport import(const FolderBuilder& folder) { return import(folder, context()); }
  // The full import's error text (the preflight must pass).
  std::string import_error(const FolderBuilder& folder, const ImportContext& ctx);

  // Members are constructed in declaration order, so dir_ exists before folder_'s initializer
  // reads dir_.path(); moving folder_ above dir_ would break that.
  orvu::test::TempAppData app_;
  orvu::test::TempDir dir_;
  FolderBuilder folder_{dir_.path() / "folder"};
};

// Rows as record files carry them: a few columns beyond the required ones.
nlohmann::json registry_row(const std::string& id, const std::string& key, const std::string& ts,
                            const std::string& org = PERSONAL);
nlohmann::json document_row(const std::string& id, const std::string& ts,
                            const std::string& org = PERSONAL);
nlohmann::json node_row(const std::string& id, const std::optional<std::string>& document,
                        const std::string& ts, const std::string& org = PERSONAL);
nlohmann::json case_row(const std::string& id, const std::string& ts,
                        const std::string& org = PERSONAL);

// --- definitions ---

using nlohmann::json;

// The id passes through sanitize_file_name, so distinct ids such as "c 1" and "c_1" can map to the
// same file name.
inline std::string FolderBuilder::file_path(const std::string& dir, const std::string& table,
                                            const std::string& id) {
  return dir + "/" + table + "/" + core::sanitize_file_name(id) + ".json";
}

// For a described table the id comes from its key columns, or an empty string if they cannot be
// read; for any other table it comes from "id". ts is set only when the timestamp column holds a
// string, and passing nullopt writes a record with no ts.
inline FolderBuilder& FolderBuilder::record(const std::string& table, const json& row,
                                            std::optional<std::string> ts_column) {
  const syncfmt::SyncTable* described = syncfmt::synced_table_spec(table);
  std::string id = described ? syncfmt::record_id_of_row(described->key_columns, row).value_or("")
                             : row.value("id", std::string());
  std::optional<std::string> ts;
  if (ts_column && row.contains(*ts_column) && row[*ts_column].is_string())
    ts = row[*ts_column].get<std::string>();
  syncfmt::Record r{table, id, ts, "other-machine", row};
  return raw(file_path("records", table, id), syncfmt::write_record_file(r));
}

inline ImportTest::ImportTest() {
  std::filesystem::create_directories(dir_.path() / "folder");
}

// A row may come back as an array or as an object. Either way the first column is taken; for an
// object that is its first member in iteration order.
inline json ImportTest::value(const std::string& query, json params) {
  json r = rows(query, std::move(params));
  if (r.empty()) return nullptr;
  return r[0].is_array() ? r[0][0] : r[0].begin().value();
}

// The machine id here differs from the folder's "other-machine", so the import always sees a
// source written by another computer.
inline ImportContext ImportTest::context(const std::string& space) const {
  ImportContext ctx;
  ctx.space_id = space;
  ctx.machine = {"this-machine", "Desk", "2026-01-01T00:00:00.000Z"};
  ctx.app_data_dir = app_.app_dir();
  ctx.app_version = "0.3.2";
  return ctx;
}

// The id doubles as the slug because ?1 is bound twice.
inline void ImportTest::make_team(const std::string& id, const std::string& name) {
  sql("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, ?2, ?1, 'team')", {id, name});
}

// The preflight returns the manifest and a report that the full import then goes on filling inside
// one database run. The manifest's machine name ("Lab PC") is passed along. Any exception
// propagates and fails the test.
inline ImportReport ImportTest::import(const FolderBuilder& folder, const ImportContext& ctx) {
  Source source(folder.root());
  auto [manifest, report] = check_import_source(source, ctx);
  db::run_with_database([&](const db::DbGuard& db) {
    import_sync_folder(db, source, ctx, manifest.machine.name, report);
  });
  return report;
}

// The preflight sits outside the try, so a failure there still escapes. Only the full import's
// AppError is caught, and its display text is returned; an import that succeeds is recorded as a
// failure and returns an empty string.
inline std::string ImportTest::import_error(const FolderBuilder& folder, const ImportContext& ctx) {
  Source source(folder.root());
  auto [manifest, report] = check_import_source(source, ctx);
  try {
    db::run_with_database([&](const db::DbGuard& db) {
      import_sync_folder(db, source, ctx, manifest.machine.name, report);
    });
  } catch (const AppError& e) {
    return e.display();
  }
  ADD_FAILURE() << "the import succeeded";
  return {};
}

inline json registry_row(const std::string& id, const std::string& key, const std::string& ts,
                         const std::string& org) {
  return {{"id", id},        {"org_id", org},     {"equipment_key", key}, {"display_name", key},
          {"aliases", "[]"}, {"created_at", T10}, {"updated_at", ts},     {"taught_version", 0}};
}

// file_path is an absolute Windows path and uploaded_by is user-1; the merge tests show that both
// columns keep their local values.
inline json document_row(const std::string& id, const std::string& ts, const std::string& org) {
  return {{"id", id},
          {"org_id", org},
          {"filename", id + ".pdf"},
          {"original_name", id + ".pdf"},
          {"mime_type", "application/pdf"},
          {"file_path", "C:\\Users\\ana\\AppData\\documents\\" + id + ".pdf"},
          {"file_size", 10},
          {"uploaded_by", "user-1"},
          {"created_at", T10},
          {"updated_at", ts}};
}

// The document is null when none is given, and the title is "Node <id>", which the conflict tests
// check against.
inline json node_row(const std::string& id, const std::optional<std::string>& document,
                     const std::string& ts, const std::string& org) {
  return {{"id", id},
          {"org_id", org},
          {"document_id", document ? json(*document) : json(nullptr)},
          {"node_type", "fact"},
          {"title", "Node " + id},
          {"content", "text"},
          {"created_at", T10},
          {"updated_at", ts}};
}

// The title is "Case <id>" and created_by is "user-1"; the status is always "active".
inline json case_row(const std::string& id, const std::string& ts, const std::string& org) {
  return {{"id", id},           {"org_id", org},          {"title", "Case " + id},
          {"status", "active"}, {"created_by", "user-1"}, {"created_at", T10},
          {"updated_at", ts}};
}

}  // namespace orvu::syncimport::test
