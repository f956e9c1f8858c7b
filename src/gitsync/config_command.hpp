// The commands that read, change and remove a space's sync settings: git_sync_config,
// git_sync_update and git_sync_disconnect; and the has-token rule their answers share.
//
// Thread safety: any worker thread. They take neither the global sync lock nor the database; a
// sync of the same space running meanwhile may fail on a folder removed here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"
#include "gitsync/frame.hpp"
#include "hosts/git_config.hpp"

namespace orvu::gitsync {

struct UpdateArgs {
  std::string org_id;
  hosts::GitConfig config;
  std::optional<std::string> token;
  static constexpr std::string_view record_name = "UpdateArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &UpdateArgs::org_id),
                      json::required("config", &UpdateArgs::config),
                      json::optional("token", &UpdateArgs::token)};
  }
};

// No configuration: false; not a web address: true; a rejected token: false; else whether one is
// stored.
bool config_has_token(const std::filesystem::path& app_data_dir,
                      const std::optional<hosts::GitConfig>& config);

std::string git_sync_config(const SpaceArgs& args);
std::string git_sync_update(const UpdateArgs& args);
std::string git_sync_disconnect(const SpaceArgs& args);

}  // namespace orvu::gitsync
