// One computer of the person: a data folder whose personal space is connected to the remote, and
// an `orvu --headless` running on it (with a fault point armed when one is named).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/spaces.hpp"
#include "hosts/git_config.hpp"
#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"

namespace orvu::gitsync::test {

inline constexpr const char* HEADLESS_PERSON = "person-1";

inline nlohmann::json call_args(nlohmann::json record) {
  return {{"args", std::move(record)}};
}

// Who works at the computer and which space it syncs: the person's own space, or a team space
// (a UUID) they are an active member of.
struct Seat {
  std::string person = HEADLESS_PERSON;
  std::optional<std::string> team;
  std::string role = "member";
  const std::string& space() const { return team ? *team : person; }
};

class Computer {
 public:
  Computer(const std::filesystem::path& data_home, const std::string& remote,
           std::optional<std::string> fault = std::nullopt, Seat seat = {})
      : seat_(std::move(seat)),
        fault_env_("ORVU_FAULT_POINT", fault ? &*fault : nullptr),
        page_(data_home.string()) {
    const std::filesystem::path app = data_home / "com.orvu.app";
    hosts::GitConfig config;
    config.remote = remote;
    config.transport = "https";
    config.branch = "main";
    config.username = "git";
    config.author_name = "Me";
    config.author_email = "me@example.test";
    config.include = hosts::SyncInclude{true, true, true};
    config.connected_at = "2026-01-01T00:00:00.000Z";
    config.host_kind = "other";
    // Team spaces sync only when asked: no background pass runs between a test's steps.
    config.auto_sync = !seat_.team;
    const std::filesystem::path dir =
        seat_.team ? core::space_sync_dir(app, *seat_.team, true).dir : app / "sync";
    if (!hosts::read_git_config(dir)) hosts::git_sync_write_config(dir, config);
    EXPECT_TRUE(ok("git_sync_set_context", call_args({{"org_id", seat_.person}})).is_string());
    sql("INSERT OR IGNORE INTO organizations (id, name, slug, kind) VALUES (?1, 'Me', ?1, "
        "'personal')",
        {seat_.person});
    if (seat_.team) {
      sql("INSERT OR IGNORE INTO organizations (id, name, slug, kind) VALUES (?1, 'Team', ?1, "
          "'team')",
          {*seat_.team});
      sql("INSERT OR IGNORE INTO users (id, org_id, name, email) VALUES (?1, ?1, ?1, ?1 || "
          "'@example.test')",
          {seat_.person});
      sql("INSERT OR IGNORE INTO space_members (space_id, user_id, role, status, joined_at, "
          "updated_at) VALUES (?1, ?2, ?3, 'active', '2026-01-01T00:00:00.000Z', "
          "'2026-01-01T00:00:00.000Z')",
          {*seat_.team, seat_.person, seat_.role});
    }
  }

  const Seat& seat() const { return seat_; }

  // The whole reply: {"ok": …} or {"error": …}.
  nlohmann::json call(const std::string& command, const nlohmann::json& arguments) {
    return page_.call(command, arguments);
  }
  nlohmann::json ok(const std::string& command, const nlohmann::json& arguments) {
    const nlohmann::json reply = page_.call(command, arguments);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", nlohmann::json());
  }
  nlohmann::json sql(const std::string& statement, nlohmann::json params = nlohmann::json::array(),
                     const char* method = "run") {
    return ok("db_execute",
              call_args({{"sql", statement}, {"params", std::move(params)}, {"method", method}}));
  }
  nlohmann::json rows(const std::string& statement,
                      nlohmann::json params = nlohmann::json::array()) {
    return sql(statement, std::move(params), "all").value("rows", nlohmann::json::array());
  }
  nlohmann::json sync_now() {
    const nlohmann::json answer = ok("git_sync_now", call_args({{"org_id", seat_.space()}}));
    return answer.is_string() ? nlohmann::json::parse(answer.get<std::string>()) : nlohmann::json();
  }
  // git_sync_run in the mode; the report, or null when the program ended first (*ended).
  nlohmann::json run_until_exit(const std::string& mode, bool* ended) {
    const nlohmann::json reply = page_.call_until_exit(
        "git_sync_run", call_args({{"org_id", seat_.space()}, {"mode", mode}}), ended);
    if (reply.contains("ok") && reply["ok"].is_string())
      return nlohmann::json::parse(reply["ok"].get<std::string>());
    return reply;
  }
  // Sends the call and ends the program's input at once; the program's wait status.
  int end_during(const std::string& command, const nlohmann::json& arguments) {
    return page_.send_and_close_input(command, arguments);
  }
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : page_.events())
      if (e.value("event", "") == name) out.push_back(e["payload"]);
    return out;
  }

 private:
  Seat seat_;
  orvu::test::ScopedEnv fault_env_;
  orvu::test::HeadlessPage page_;
};

}  // namespace orvu::gitsync::test
