// One computer of the person: a data folder whose personal space is connected to the remote, and
// an `orvu --headless` running on it (with a fault point armed when one is named).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosts/git_config.hpp"
#include "support/headless_page.hpp"
#include "support/temp_dir.hpp"

namespace orvu::gitsync::test {

inline constexpr const char* HEADLESS_PERSON = "person-1";

inline nlohmann::json call_args(nlohmann::json record) {
  return {{"args", std::move(record)}};
}

class Computer {
 public:
  Computer(const std::filesystem::path& data_home, const std::string& remote,
           std::optional<std::string> fault = std::nullopt)
      : fault_env_("ORVU_FAULT_POINT", fault ? &*fault : nullptr), page_(data_home.string()) {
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
    if (!hosts::read_git_config(data_home / "com.orvu.app" / "sync"))
      hosts::git_sync_write_config(data_home / "com.orvu.app" / "sync", config);
    EXPECT_TRUE(ok("git_sync_set_context", call_args({{"org_id", HEADLESS_PERSON}})).is_string());
    sql("INSERT OR IGNORE INTO organizations (id, name, slug, kind) VALUES (?1, 'Me', ?1, "
        "'personal')",
        {HEADLESS_PERSON});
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
    const nlohmann::json answer = ok("git_sync_now", call_args({{"org_id", HEADLESS_PERSON}}));
    return answer.is_string() ? nlohmann::json::parse(answer.get<std::string>()) : nlohmann::json();
  }
  // git_sync_run in the mode; the report, or null when the program ended first (*ended).
  nlohmann::json run_until_exit(const std::string& mode, bool* ended) {
    const nlohmann::json reply = page_.call_until_exit(
        "git_sync_run", call_args({{"org_id", HEADLESS_PERSON}, {"mode", mode}}), ended);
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
  orvu::test::ScopedEnv fault_env_;
  orvu::test::HeadlessPage page_;
};

}  // namespace orvu::gitsync::test
