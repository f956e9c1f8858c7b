// A signed-in person with a personal space and a team space they own, a credential store in
// memory, and the GitHub and GitLab stand-ins as the hosts, for the team host commands' tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "gitsync/sync_fixture.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/settings.hpp"
#include "support/app_fixture.hpp"
#include "support/git_server.hpp"
#include "support/host_stand_ins.hpp"

namespace orvu::teams::host_test {

using nlohmann::json;
using orvu::test::call;
using orvu::test::call_error;
using orvu::test::call_ok;
using orvu::test::sql_rows;
using orvu::test::sql_run;

inline constexpr const char* PERSON = "person-1";
inline constexpr const char* TEAM = "5F0C2B9A-1D3E-4C5B-8A7F-0123456789AB";
// Equals team_repo_name(TEAM): the first 8 characters of the id, lowercased, with hyphens dropped.
inline constexpr const char* TEAM_REPO = "orvu-team-5f0c2b9a";
inline constexpr const char* GITHUB_TOKEN = "gh-token";
inline constexpr const char* GITLAB_TOKEN = "gl-token";

// Commands take their record under the "args" key.
inline json args(json record) {
  return {{"args", std::move(record)}};
}

// GitLab's REST answers ("METHOD /api/v4/…" as sent, without the query) served by the test git
// server that also holds the projects, so that the first sync of a connect reaches the project
// GitLab named. The token check passes for dana; a project made by POST is known afterwards with
// dana as its owner. Other calls answer 404.
class GitlabOnGitServer {
 public:
  explicit GitlabOnGitServer(orvu::test::GitServer& git) : git_(git) {
    // These two answers are registered before the interceptor is installed, so the token check
    // passes on the first call.
    answer("GET /api/v4/user", 200, R"({"id":5,"username":"dana"})");
    answer("GET /api/v4/personal_access_tokens/self", 200, R"({"scopes":["api"]})");
    // Runs for each request the git server receives; returning false for paths outside /api/v4/
    // lets git traffic be served as usual.
    git_.set_interceptor([this](const httplib::Request& req, httplib::Response& res) {
      if (!req.path.starts_with("/api/v4/")) return false;
      // The key drops the query, so "GET /api/v4/projects/x?per_page=1" is looked up as "GET
      // /api/v4/projects/x".
      const std::string call = req.method + " " + req.target.substr(0, req.target.find('?'));
      // The server thread writes here while the test thread reads, so every access to the maps
      // holds the mutex.
      std::lock_guard lock(mutex_);
      // Every API call is recorded with its body, even one that is answered 404.
      seen_.push_back({call, req.body});
      auto it = answers_.find(call);
      res.status = it == answers_.end() ? 404 : it->second.first;
      res.set_content(it == answers_.end() ? "{}" : it->second.second, "application/json");
      // Only when a test has registered a 201 answer for project creation does the project become
      // known afterwards, under its path_with_namespace with slashes trimmed from both ends.
      if (call == "POST /api/v4/projects" && res.status == 201) {
        // Parsing without exceptions means a body that is not an object leaves the path empty.
        const json made = json::parse(res.body, nullptr, false);
        std::string path = made.is_object() ? made.value("path_with_namespace", "") : "";
        while (path.starts_with("/")) path.erase(0, 1);
        while (path.ends_with("/")) path.pop_back();
        const std::string project = "/api/v4/projects/" + hosts::encode_path_segment(path);
        answers_["GET " + project] = {
            200,
            json({{"visibility", "private"}, {"id", 9}, {"path_with_namespace", path}}).dump()};
        // Member id 5 matches the id in the /user answer, so dana is found among the project's
        // members.
        answers_["GET " + project + "/members/all/5"] = {200, R"({"access_level":50})"};
        answers_["GET " + project + "/members/all"] = {
            200, R"([{"username":"dana","access_level":50}])"};
      }
      return true;
    });
  }
  // Clearing the interceptor stops the server from calling into this object after it is gone;
  // copying is deleted because the lambda captures this.
  ~GitlabOnGitServer() { git_.set_interceptor(nullptr); }
  GitlabOnGitServer(const GitlabOnGitServer&) = delete;
  GitlabOnGitServer& operator=(const GitlabOnGitServer&) = delete;

  // A later answer for the same call replaces the earlier one.
  void answer(const std::string& call, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[call] = {status, std::move(body)};
  }
  // After forget, that call is answered 404.
  void forget(const std::string& call) {
    std::lock_guard lock(mutex_);
    answers_.erase(call);
  }
  // Returns a copy taken under the lock, so callers can iterate it while the server keeps
  // recording.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Parses the body of the first matching call; json::parse throws if that body is empty or not
  // JSON.
  std::optional<json> body_of(const std::string& call) {
    for (const auto& [c, body] : seen())
      if (c == call) return json::parse(body);
    return std::nullopt;
  }
  std::size_t count(const std::string& call) {
    std::size_t n = 0;
    for (const auto& [c, body] : seen()) n += c == call;
    return n;
  }

 private:
  orvu::test::GitServer& git_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

class TeamHostTest : public ::testing::Test {
 protected:
  // The in-memory credential store and the registry context are set first. Then PERSON gets a
  // personal organization, a user, and the owner role in team TEAM.
  void SetUp() override {
    core::set_credential_store_for_testing(store_);
    core::set_registry_context(std::string(PERSON));
    sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Me', ?1, 'personal')",
            {PERSON});
    sql_run("INSERT INTO users (id, org_id, name, email) VALUES (?1, ?1, 'Dana', 'd@x.test')",
            {PERSON});
    sql_run("INSERT INTO organizations (id, name, slug, kind) VALUES (?1, 'Fab', 'fab', 'team')",
            {TEAM});
    sql_run(
        "INSERT INTO space_members (space_id, user_id, role, updated_at) VALUES (?1, ?2, "
        "'owner', '2026-01-01T00:00:00.000Z')",
        {TEAM, PERSON});
  }
  // Resets the global host settings, credential store and registry context, so they do not carry
  // over into the next test.
  void TearDown() override {
    hosts::set_host_settings_for_testing(std::nullopt);
    core::set_credential_store_for_testing(nullptr);
    core::set_registry_context(std::nullopt);
  }

  std::filesystem::path team_dir() const {
    // The folder that holds TEAM's git configuration inside the app data folder.
    return core::space_sync_dir(app_.app_dir(), TEAM, true).dir;
  }
  void write_team_config(const std::string& remote, const std::string& host_kind) {
    // Starts from config_for(remote) and overrides only the host kind.
    hosts::GitConfig config = gitsync::test::config_for(remote);
    config.host_kind = host_kind;
    hosts::git_sync_write_config(team_dir(), config);
  }
  void make_member() {
    // Turns PERSON from owner into an ordinary member of TEAM.
    sql_run("UPDATE space_members SET role = 'member' WHERE space_id = ?1 AND user_id = ?2",
            {TEAM, PERSON});
  }

  orvu::test::TempAppData app_;
  // The same store is handed to the credential override in SetUp, so tests can inspect what the
  // commands stored.
  std::shared_ptr<gitsync::test::MemoryStore> store_ =
      std::make_shared<gitsync::test::MemoryStore>();
};

}  // namespace orvu::teams::host_test
