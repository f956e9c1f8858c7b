// Older databases for the set-up tests, made by SQL before the set-up opens the file: the current
// schema text with chosen tables replaced by older shapes, and rows written with foreign keys off
// as an older version might have left them.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "db/drift_repair.hpp"
#include "db/setup.hpp"

namespace orvu::test {

class OldDatabase {
 public:
  // Creates app_dir/orvu.db holding the whole current schema text.
  explicit OldDatabase(const std::filesystem::path& app_dir, bool with_schema = true) {
    std::filesystem::create_directories(app_dir);
    const std::string path = (app_dir / db::DB_FILE_NAME).string();
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << path;
    if (with_schema) exec(std::string(db::SCHEMA_SQL));
  }
  ~OldDatabase() { close(); }
  OldDatabase(const OldDatabase&) = delete;
  OldDatabase& operator=(const OldDatabase&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << (message ? message : "?") << "\n in: " << sql;
    }
    sqlite3_free(message);
  }

  // Replaces table by its current declaration without the omitted columns.
  void age(const std::string& table, std::initializer_list<std::string> omitted) {
    for (const auto& declared : db::parse_declared_tables(db::SCHEMA_SQL)) {
      if (declared.name != table) continue;
      std::string columns;
      for (const auto& column : declared.columns) {
        if (std::find(omitted.begin(), omitted.end(), column.name) != omitted.end()) continue;
        if (!columns.empty()) columns += ",\n  ";
        columns += column.definition;
      }
      exec("DROP TABLE " + table + ";\nCREATE TABLE " + table + " (\n  " + columns + "\n);");
      return;
    }
    ADD_FAILURE() << "no declared table " << table;
  }

  // A known space and person, so that the set-up sees no first run and rows may refer to them.
  void add_space(const std::string& org_id = "org-1") {
    exec("INSERT OR IGNORE INTO organizations (id, name, slug) VALUES ('" + org_id + "', '" +
         org_id + "', '" + org_id +
         "');"
         "INSERT OR IGNORE INTO users (id, org_id, email, name, role) VALUES ('user-1', '" +
         org_id + "', 'u@example.invalid', 'U', 'engineer');");
  }

  void close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Log records written while it lives.
class LogCapture {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
      records.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() { log::set_capture(nullptr); }
  bool has(std::string_view message) const {
    return std::any_of(records.begin(), records.end(),
                       [&](const Record& r) { return r.message == message; });
  }
  bool has_containing(std::string_view part) const {
    return std::any_of(records.begin(), records.end(),
                       [&](const Record& r) { return r.message.find(part) != std::string::npos; });
  }
  // Warnings and errors, as "level: message" lines for readable failures.
  std::vector<std::string> problems() const {
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.level == log::Level::Warn || r.level == log::Level::Error)
        out.push_back((r.level == log::Level::Warn ? "warn: " : "error: ") + r.message);
    return out;
  }
  std::vector<Record> records;
};

}  // namespace orvu::test
