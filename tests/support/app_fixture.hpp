// Test support: a temporary app data folder with the database prepared, and calls through the
// real dispatcher.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "support/temp_dir.hpp"

namespace orvu::test {

enum class Database { Prepared, NotPrepared };

// XDG_DATA_HOME points into a fresh temporary folder for the fixture's life. With
// Database::Prepared, the database set-up runs there and the process's connection is replaced by
// the new one; NotPrepared leaves that to the test (prepare()).
class TempAppData {
 public:
  explicit TempAppData(Database database = Database::Prepared);
  std::filesystem::path app_dir() const;  // .../com.orvu.app
  std::filesystem::path root() const { return dir_.path(); }
  void prepare();

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
};

// Sends a call through the dispatcher as the page of window "main" would, and waits (bounded)
// for its answer. An unknown command answers {ok=false, "Command x not found"}.
core::Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object());
// The call's result; fails the test with the error text otherwise.
nlohmann::json call_ok(const std::string& command, nlohmann::json args = nlohmann::json::object());
// The call's error text; fails the test when it succeeds.
std::string call_error(const std::string& command, nlohmann::json args = nlohmann::json::object());

// db_execute helpers.
nlohmann::json sql_rows(const std::string& sql, nlohmann::json params = nlohmann::json::array());
void sql_run(const std::string& sql, nlohmann::json params = nlohmann::json::array());

}  // namespace orvu::test
