// A signed-in person with a personal space and a team space they own, a credential store in
// memory, and the GitHub and GitLab stand-ins as the hosts, for the team host commands' tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "gitsync/sync_fixture.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/settings.hpp"
#include "support/app_fixture.hpp"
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
inline constexpr const char* TEAM_REPO = "orvu-team-5f0c2b9a";
inline constexpr const char* GITHUB_TOKEN = "gh-token";
inline constexpr const char* GITLAB_TOKEN = "gl-token";

inline json args(json record) {
  return {{"args", std::move(record)}};
}

class TeamHostTest : public ::testing::Test {
 protected:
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
  void TearDown() override {
    hosts::set_host_settings_for_testing(std::nullopt);
    core::set_credential_store_for_testing(nullptr);
    core::set_registry_context(std::nullopt);
  }

  std::filesystem::path team_dir() const {
    return core::space_sync_dir(app_.app_dir(), TEAM, true).dir;
  }
  void write_team_config(const std::string& remote, const std::string& host_kind) {
    hosts::GitConfig config = gitsync::test::config_for(remote);
    config.host_kind = host_kind;
    hosts::git_sync_write_config(team_dir(), config);
  }
  void make_member() {
    sql_run("UPDATE space_members SET role = 'member' WHERE space_id = ?1 AND user_id = ?2",
            {TEAM, PERSON});
  }

  orvu::test::TempAppData app_;
  std::shared_ptr<gitsync::test::MemoryStore> store_ =
      std::make_shared<gitsync::test::MemoryStore>();
};

}  // namespace orvu::teams::host_test
