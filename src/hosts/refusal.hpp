// What a sync run does when git refuses the stored sign-in: tell an expired token that can be
// renewed from one the host no longer accepts, an account that lost the repository, and a host
// that is only briefly unreachable; mark a space whose token is refused; note a repository that
// another machine started over. Refusals the host did not confirm are counted process-wide, so
// that a short outage does not at once ask the user to sign in again.
//
// The sync engine is not part of this layer: it reaches these rules through SyncCycle, one locked
// run of the engine for one space, which the engine's runner and the manual run command provide.
//
// Thread safety: any thread; the diagnosis and the host check block on the network and the
// credential store, so they run on a worker of the pool. The counter changes only by atomic add
// and atomic store of 0 and is shared by all spaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/spaces.hpp"
#include "hosts/git_config.hpp"

namespace orvu::hosts {

bool is_auth_failure_text(std::string_view text);
bool is_auth_failure_error(const AppError* error);

struct AuthDiagnosis {
  enum class Kind { Retry, Quiet, NeedsSignIn, Message };
  Kind kind = Kind::Quiet;
  std::string text;  // Message
  bool operator==(const AuthDiagnosis&) const = default;
};

enum class HostVerdict { Accepted, Refused, Unconfirmed };

inline constexpr std::uint32_t QUIET_REFUSALS = 2;

AuthDiagnosis diagnose_auth_failure(const std::filesystem::path& app_data_dir,
                                    const GitConfig& config);
HostVerdict host_account_check(std::string_view remote, std::string_view host_kind,
                               std::string_view token);
// Counts one refusal: Quiet for the first two in a row, then Message.
AuthDiagnosis unconfirmed_refusal_note();
void reset_unconfirmed_refusals();
std::uint32_t unconfirmed_refusals();
// After a renewal was refused again: none when the token was marked rejected, else the text that
// replaces the run's error.
std::optional<std::string> second_refusal_check(const std::filesystem::path& app_data_dir,
                                                const std::filesystem::path& sync_dir,
                                                const GitConfig& config);
// Sets `token_rejected_at` when the configuration's remote is the address, and removes the
// address's stored token in any case.
void mark_token_rejected(const std::filesystem::path& sync_dir, std::string_view address);
// Notes in `reset_by` who started the repository over, when the run's error says so.
void started_over_note(const std::filesystem::path& sync_dir, std::string_view error_text);

// One run of the sync engine for a space, holding the global sync lock while it runs (the engine
// fills this seam). A failure is thrown as AppError with the engine's text.
class SyncCycle {
 public:
  virtual ~SyncCycle() = default;
  virtual void run(const std::optional<std::string>& token) = 0;
};

// Takes the sync lock without waiting ("A sync is already running"), checks the space guard, runs
// the work and releases the lock whatever the work's outcome.
void sync_space_guarded(std::string_view space_id, const std::function<void()>& work);

// A sync run with the refusal rules around it: one run with the renewed token; on a sign-in
// failure the diagnosis decides about a second run and the final error. Returns that error, or
// none for a run that ended well (which also resets the count of unconfirmed refusals).
std::optional<AppError> run_with_refusal_diagnosis(const std::filesystem::path& app_data_dir,
                                                   const std::filesystem::path& sync_dir,
                                                   SyncCycle& cycle);

}  // namespace orvu::hosts
