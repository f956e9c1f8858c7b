// Shared set-up of the team tests: a prepared app data folder, the team port filled, a signed-in
// person "me" with a personal space, and helpers that make team spaces and membership rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/sync_lock.hpp"
#include "hosts/team_spaces.hpp"
#include "support/app_fixture.hpp"
#include "teams/team_spaces_port.hpp"

namespace orvu::teams::test {

inline constexpr const char* ME = "me";
// The team ids are UUIDs because removal takes a space's data only when its id is a UUID.
inline constexpr const char* TEAM = "0b7c5a9e-2f41-4c8e-9a3d-5e6f70819203";
inline constexpr const char* OTHER_TEAM = "7d1e2f30-4a5b-4c6d-8e9f-a0b1c2d3e4f5";

class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The team port is installed before the person signs in.
    install_team_spaces();
    // ME starts with no team space; each test adds its teams and memberships itself.
    me_ = std::make_unique<orvu::test::SignedInPerson>(
        orvu::test::PersonSpaces{.person = ME, .team = std::nullopt});
  }
  // The signed-in person ends here, while app_ is released only when the fixture object is
  // destroyed.
  void TearDown() override { me_.reset(); }

  static void add_team(const std::string& id, const std::string& name) {
    // The slug is the same value as the id.
    orvu::test::sql_run(
        "INSERT INTO organizations (id, name, slug, kind) VALUES (?1, ?2, ?1, 'team')", {id, name});
  }
  // Every membership row gets the same fixed updated_at; the status defaults to active.
  static void add_member(const std::string& space, const std::string& user, const std::string& role,
                         const std::string& status = "active") {
    orvu::test::sql_run(
        "INSERT INTO space_members (space_id, user_id, role, status, updated_at) VALUES (?1, ?2, "
        "?3, ?4, '2026-01-01T00:00:00.000Z')",
        {space, user, role, status});
  }
  // Returns role, status, left_at, updated_at and joined_at, or JSON null when there is no such
  // membership.
  static nlohmann::json member(const std::string& space, const std::string& user) {
    auto rows = orvu::test::sql_rows(
        "SELECT role, status, left_at, updated_at, joined_at FROM space_members WHERE space_id = "
        "?1 AND user_id = ?2",
        {space, user});
    return rows.empty() ? nlohmann::json() : rows[0];
  }

  orvu::test::TempAppData app_;
  std::unique_ptr<orvu::test::SignedInPerson> me_;
};

}  // namespace orvu::teams::test
