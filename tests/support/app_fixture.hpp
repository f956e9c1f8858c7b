// Test support: a temporary app data folder with the database prepared, and calls through the
// real dispatcher.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A person with a personal space and a team space they are an active member of.
struct PersonSpaces {
  std::string person = "me";
  std::string name = "Me";
  std::string email = "me@x.example";
  std::optional<std::string> team = "team-1";  // none: the personal space alone
  std::string team_name = "Team";
  std::string role = "member";
  std::string joined_at = "2026-01-01T00:00:00.000Z";
};

struct SqlStep {
  std::string sql;
  nlohmann::json params;
};
// The rows signing in and joining leave: the personal space and the person's user row, the team
// space and the membership. As statements, for a test that runs them in another process.
std::vector<SqlStep> person_spaces_sql(const PersonSpaces& spaces);

// Those rows in this process's database, with the person signed in (the sync registry's
// context) until the fixture goes. Needs a prepared database for its life.
class SignedInPerson {
 public:
  explicit SignedInPerson(PersonSpaces spaces = {});
  ~SignedInPerson();
  SignedInPerson(const SignedInPerson&) = delete;
  SignedInPerson& operator=(const SignedInPerson&) = delete;
  const PersonSpaces& spaces() const { return spaces_; }

 private:
  PersonSpaces spaces_;
};

}  // namespace orvu::test
