/*
 * Implements the header's fixtures. TempAppData points XDG_DATA_HOME at a temporary folder and can
 * run the database set-up there. call sends a command through the real dispatcher and blocks on a
 * promise until the respond callback fires, and call_ok, call_error, sql_rows and sql_run all
 * build on it. SignedInPerson inserts its rows through db_execute before setting the registry
 * context, so the dispatcher's shell and a prepared database must exist first.
 */
#include "support/app_fixture.hpp"

#include "core/command_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/dispatcher.hpp"
#include "core/sync_lock.hpp"
#include "db/setup.hpp"
#include "shell/shell.hpp"
#include "support/time_scale.hpp"

namespace orvu::test {

TempAppData::TempAppData(Database database) {
  std::string root = dir_.path().string();
  // The variable is set before prepare() runs, so the set-up works under the temporary folder.
  env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", root);
  if (database == Database::Prepared) prepare();
}

std::filesystem::path TempAppData::app_dir() const {
  return dir_.path() / "com.orvu.app";
}

void TempAppData::prepare() {
  db::setup_database();
}

core::Reply call(const std::string& command, nlohmann::json args) {
  // The promise is shared with the respond callback, so it stays alive even if the handler answers
  // after this function has returned.
  auto promise = std::make_shared<std::promise<core::Reply>>();
  auto future = promise->get_future();
  core::Call c;
  c.command = command;
  c.args = std::move(args);
  c.window = "main";
  c.respond = [promise](core::Reply r) { promise->set_value(std::move(r)); };
  // When no handler takes the command, the not-found reply is returned at once without waiting.
  if (!app::invoke_handler(std::move(c), shell::current_shell())) {
    return core::Reply{false, core::not_found_text(command)};
  }
  // The wait is 60 seconds passed through scaled(); if no answer arrives, the test fails and a
  // {false, "timeout"} reply is returned instead of blocking forever.
  if (future.wait_for(scaled(std::chrono::seconds(60))) != std::future_status::ready) {
    ADD_FAILURE() << "call " << command << " was not answered within 60 s";
    return core::Reply{false, "timeout"};
  }
  return future.get();
}

nlohmann::json call_ok(const std::string& command, nlohmann::json args) {
  auto reply = call(command, std::move(args));
  EXPECT_TRUE(reply.ok) << command << " failed: " << reply.value.dump();
  return reply.value;
}

std::string call_error(const std::string& command, nlohmann::json args) {
  auto reply = call(command, std::move(args));
  EXPECT_FALSE(reply.ok) << command << " succeeded: " << reply.value.dump();
  // A non-string error value is returned as its JSON text, so callers can still search it.
  return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

nlohmann::json sql_rows(const std::string& sql, nlohmann::json params) {
  auto r = call_ok("db_execute",
                   {{"args", {{"sql", sql}, {"params", std::move(params)}, {"method", "all"}}}});
  // A result without a rows field reads as an empty array.
  return r.contains("rows") ? r["rows"] : nlohmann::json::array();
}

void sql_run(const std::string& sql, nlohmann::json params) {
  call_ok("db_execute",
          {{"args", {{"sql", sql}, {"params", std::move(params)}, {"method", "run"}}}});
}

std::vector<SqlStep> person_spaces_sql(const PersonSpaces& s) {
  // ?1 is reused, so the personal organization's id and slug and the user's org_id all equal the
  // person id; the default person "me" gives organization (me, Personal, me, personal).
  std::vector<SqlStep> steps = {
      {"INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Personal', ?1, 'personal')",
       {s.person}},
      {"INSERT INTO users (id, org_id, name, email) VALUES (?1, ?1, ?2, ?3)",
       {s.person, s.name, s.email}},
  };
  // Without a team only the two personal rows are made; with one, the team organization and an
  // active membership follow, whose joined_at and updated_at are both ?5.
  if (s.team) {
    steps.push_back({"INSERT INTO organizations (id, name, slug, kind) VALUES (?1, ?2, ?1, 'team')",
                     {*s.team, s.team_name}});
    steps.push_back(
        {"INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
         "updated_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)",
         {*s.team, s.person, s.role, s.name, s.joined_at}});
  }
  return steps;
}

SignedInPerson::SignedInPerson(PersonSpaces spaces) : spaces_(std::move(spaces)) {
  // The statements run in list order, each as its own db_execute call.
  for (const SqlStep& step : person_spaces_sql(spaces_)) sql_run(step.sql, step.params);
  core::set_registry_context(spaces_.person);
}

SignedInPerson::~SignedInPerson() {
  // Clearing the context ends the signed-in state when the fixture goes.
  core::set_registry_context(std::nullopt);
}

}  // namespace orvu::test
