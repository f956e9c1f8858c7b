// git_sync_run: one cycle of a space in the mode the page names, straight to the engine.
#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/machine_identity.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "gitsync/address_check.hpp"
#include "gitsync/connect_step.hpp"
#include "gitsync/runner.hpp"
#include "gitsync/sync_commands.hpp"
#include "gitsync/sync_log.hpp"
#include "gitsync/texts.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/refusal.hpp"

namespace orvu::gitsync {

namespace {

// Adapts one sync cycle to the hosts' refusal handling: each run stores the token it is handed in
// the job, then runs the cycle inside the space's guard and keeps the result for the caller.
class GuardedCycle : public hosts::SyncCycle {
 public:
  explicit GuardedCycle(SyncJob job) : job_(std::move(job)) {}
  // The token passed in replaces the job's, so every call runs with whatever token the refusal
  // handling hands over at that moment.
  void run(const std::optional<std::string>& token) override {
    job_.token = token;
    hosts::sync_space_guarded(job_.space_id, [&] { result_ = run_cycle(job_); });
  }
  std::optional<SyncCycleResult>& result() { return result_; }

 private:
  SyncJob job_;
  std::optional<SyncCycleResult> result_;
};

// Runs one cycle without the running slot or the registry outcome that run_space_sync keeps; only
// the sync log records it. A web address must yield a token before anything runs, and a failure is
// logged as failed, then rethrown.
syncfmt::SyncRunReport run_blocking(shell::Shell* shell, const std::filesystem::path& app_dir,
                                    const core::SpaceFolder& folder, const hosts::GitConfig& config,
                                    SyncMode mode) {
  const core::MachineIdentity machine = core::machine_identity(app_dir);
  check_run_gates(folder, config);
  std::optional<std::string> token;
  if (hosts::is_http_url(config.remote)) {
    token = repo_token_for_command(app_dir, config.remote);
    if (!token) throw AppError::other(std::string(texts::NO_TOKEN));
  }
  GuardedCycle cycle(make_sync_job(app_dir, folder, config, machine, mode, token, shell));
  // Failure comes back as a returned error rather than a throw; when none comes back, the code
  // relies on the cycle's result holding the report.
  std::optional<AppError> error = hosts::run_with_refusal_diagnosis(app_dir, folder.dir, cycle);
  const std::string_view name = sync_mode_name(mode);
  if (error) {
    log_sync_run(folder.space_id, config.remote, name, false, run_outcome_value(nullptr, &*error));
    throw *error;
  }
  log_sync_run(folder.space_id, config.remote, name, true,
               run_outcome_value(&cycle.result()->report, nullptr));
  return std::move(cycle.result()->report);
}

}  // namespace

// The space guard, the repository configuration and a known mode name (an absent name means
// "sync") are all checked before the address check and the blocking run; the report is returned as
// JSON text.
std::string git_sync_run(const RunArgs& args, core::CallContext& call) {
  db::space_guard(args.org_id);
  const std::filesystem::path app_dir = core::app_data_dir();
  core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  const auto config = hosts::read_git_config(folder.dir);
  if (!config) throw AppError::other(std::string(texts::NO_REPOSITORY));
  const std::string mode_name = args.mode.value_or("sync");
  const auto mode = sync_mode_from_name(mode_name);
  if (!mode) throw AppError::other(fmt::format(texts::UNKNOWN_ACTION, mode_name));
  if (core::trim_unicode_space(args.org_id).empty())
    throw AppError::other(std::string(texts::NO_ORGANIZATION));
  folder = db::signed_in_space_dir(core::app_data_dir(), args.org_id);
  check_sync_url(config->remote);
  // The blocking run goes through await_blocking_result, with SYNC_TASK_FAILED as its failure
  // text.
  const syncfmt::SyncRunReport report = await_blocking_result(texts::SYNC_TASK_FAILED, [&] {
    return run_blocking(call.shell, app_dir, folder, *config, *mode);
  });
  return json_text(syncfmt::sync_run_report_text_form(report));
}

}  // namespace orvu::gitsync
