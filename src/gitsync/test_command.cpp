// git_sync_test: an address, branch, user name and token tried in a scratch repository.
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/spaces.hpp"
#include "core/text.hpp"
#include "gitsync/connect.hpp"
#include "gitsync/connect_texts.hpp"
#include "gitsync/repo.hpp"
#include "gitsync/repo_checks.hpp"
#include "gitsync/transport.hpp"

namespace orvu::gitsync {

namespace t = connect_texts;

namespace {

// The scratch folder is one fixed place: tests take turns.
std::mutex probe_mutex;

// reachable is true once the fetch returns without error, and branch_found when it also returned a
// commit id. message holds the found or missing text, or the error's display text.
struct Probe {
  bool reachable = false;
  bool branch_found = false;
  std::string message;
};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The scratch folder is wiped before and after each probe, so no earlier fetch leaks in; the inner
// block closes the repository before the final removal. Only an AppError from the fetch is caught
// into message.
Probe probe(const std::filesystem::path& app_dir, const hosts::GitConfig& config,
            const std::optional<std::string>& token) {
  std::lock_guard lock(probe_mutex);
  const std::filesystem::path folder = app_dir / core::SYNC_DIR_NAME / "probe";
  remove_quietly(folder);
  Probe out;
  {
    Repository repo = open_or_init_repo(folder, config.branch);
    ensure_origin_remote(repo.get(), config.remote);
    try {
      const auto fetched = fetch_remote_branch(repo.get(), config, token);
      out.reachable = true;
      out.branch_found = fetched.has_value();
      out.message =
          fetched ? fmt::format(t::BRANCH_FOUND, config.branch) : std::string(t::BRANCH_MISSING);
    } catch (const AppError& e) {
      out.message = e.display();
    }
  }
  remove_quietly(folder);
  return out;
}

}  // namespace

// The address is trimmed, must be non-empty and must pass the https check. A non-blank token
// argument is used as given, otherwise the stored token for the address. Branch defaults to main
// and username to empty.
std::string git_sync_test(const TestArgs& args) {
  const std::filesystem::path app_dir = core::app_data_dir();
  const std::string remote(core::trim_unicode_space(args.remote));
  if (remote.empty()) throw AppError::other(std::string(t::ENTER_URL));
  https_remote_check(remote);
  hosts::GitConfig config;
  config.remote = remote;
  config.transport = "https";
  config.branch = args.branch.value_or("main");
  config.username = args.username.value_or("");
  config.include = {true, true, true};
  std::optional<std::string> token;
  if (args.token && !core::trim_unicode_space(*args.token).empty())
    token = args.token;
  else
    token = repo_token_for_command(app_dir, remote);
  const std::string host_kind = address_host_kind(remote);
  const RepoVisibility visibility = repo_visibility_check(remote, token);
  const Probe result =
      await_blocking_result(t::TEST_FAILED, [&] { return probe(app_dir, config, token); });
  // Indexed by the visibility verdict, so this order must follow the verdict values.
  static constexpr const char* VERDICTS[] = {"private", "public", "unknown"};
  // ordered_json keeps the keys in insertion order in the output text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reachable"] = result.reachable;
  out["branch_found"] = result.branch_found;
  out["visibility"] = VERDICTS[visibility.verdict];
  out["visibility_note"] = visibility.note;
  out["host_kind"] = host_kind;
  out["message"] = result.message;
  return json_text(out);
}

}  // namespace orvu::gitsync
