// What the git sync commands share: their argument records, the token of a space's repository
// for a command, waiting for blocking work with the command's own failure text, and the answer as
// compact JSON text.
//
// Thread safety: any worker thread; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.hpp"
#include "core/failure_text.hpp"
#include "core/json_record.hpp"

namespace orvu::gitsync {

struct SpaceArgs {
  std::string org_id;
  static constexpr std::string_view record_name = "SpaceArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &SpaceArgs::org_id)};
  }
};

struct AutoArgs {
  std::string org_id;
  bool auto_sync = false;
  static constexpr std::string_view record_name = "AutoArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &AutoArgs::org_id),
                      json::required("auto", &AutoArgs::auto_sync)};
  }
};

struct RunArgs {
  std::string org_id;
  std::optional<std::string> mode;
  static constexpr std::string_view record_name = "RunArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &RunArgs::org_id),
                      json::optional("mode", &RunArgs::mode)};
  }
};

// The repository's token, renewed first when due; none when nothing is stored or the lookup
// fails. Call it only for a web address.
std::optional<std::string> repo_token_for_command(const std::filesystem::path& app_data_dir,
                                                  std::string_view address);

// Runs the blocking work; its AppError passes through, any other failure becomes
// AppError(Other) with failed_text ("Sync task failed: {}") around the failure's text.
template <class Work>
auto await_blocking_result(const core::FailureText& failed_text, Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::other(failed_text.with(e.what()));
  }
}

// The compact JSON text a git sync command answers with; AppError(Json) when it cannot be
// written.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace orvu::gitsync
