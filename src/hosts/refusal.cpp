/*
 * Wraps a sync cycle so that a failure whose text reads like a refused sign-in is diagnosed before
 * it reaches the user. The diagnosis first tries a sign-in renewal, then asks the host's own user
 * endpoint with the stored token, and ends in a retry, a quiet note, a message or a request to
 * sign in again. A process-wide counter of unconfirmed refusals decides when quiet notes turn into
 * a message; it is reset after any successful run. Rejected tokens are stamped in the sync
 * folder's git config.
 */
#include "hosts/refusal.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "hosts/addresses.hpp"
#include "hosts/host_rest.hpp"
#include "hosts/http.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/renewal.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"
#include "hosts/token_store.hpp"

namespace orvu::hosts {

namespace {

// Matched as substrings of the lower-cased error text, so these entries must stay in lower case.
constexpr std::string_view AUTH_FAILURE_PHRASES[] = {
    "rejected the stored sign-in", "authentication failed", "refused the credentials",
    "credentials were rejected", "no token is stored"};

constexpr std::chrono::milliseconds HOST_CHECK_TIMEOUT{10'000};

// Shared by all threads; counts refusals the host neither confirmed nor denied since the last
// successful run.
std::atomic<std::uint32_t> refusal_count{0};

using Kind = AuthDiagnosis::Kind;

AuthDiagnosis diagnosis(Kind kind, std::string text = {}) {
  return AuthDiagnosis{kind, std::move(text)};
}

// Only AppError becomes a value; any other exception passes through to the caller.
std::optional<AppError> attempt(SyncCycle& cycle, const std::optional<std::string>& token) {
  try {
    cycle.run(token);
    return std::nullopt;
  } catch (const AppError& e) {
    return e;
  }
}

}  // namespace

bool is_auth_failure_text(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view phrase : AUTH_FAILURE_PHRASES)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

bool is_auth_failure_error(const AppError* error) {
  return error != nullptr && is_auth_failure_text(error->display());
}

// Refused here means the token is known bad: no https host, a host that is neither GitHub nor a
// GitLab, or a 401. Transport failures and other statuses such as 403 or 500 stay Unconfirmed. A
// 2xx answer is Accepted only when it names the account as a string "login" (GitHub) or "username"
// (GitLab).
HostVerdict host_account_check(std::string_view remote, std::string_view host_kind,
                               std::string_view token) {
  const auto host = https_host(remote);
  if (!host) return HostVerdict::Refused;
  HttpRequest request;
  if (*host == github_web_host()) {
    request.url = github_api_base() + "/user";
    github_request_headers(request, token);
  } else if (host_kind == "gitlab" || *host == gitlab_public_host()) {
    request.url = "https://" + *host + "/api/v4/user";
    gitlab_request_headers(request, token);
  } else {
    return HostVerdict::Refused;
  }
  HttpResponse response;
  try {
    // Built inside the try because the constructor may throw AppError when the CA bundle is
    // missing.
    const HttpClient client(HttpClientOptions{HOST_CHECK_TIMEOUT, Redirects::None});
    response = client.send(request);
  } catch (const AppError&) {
    return HostVerdict::Unconfirmed;
  } catch (const HttpFailure&) {
    return HostVerdict::Unconfirmed;
  }
  if (response.status < 200 || response.status > 299)
    return response.status == 401 ? HostVerdict::Refused : HostVerdict::Unconfirmed;
  const nlohmann::json body = answer_json_or_null(response.body);
  if (body.is_object()) {
    if (auto it = body.find("login"); it != body.end() && it->is_string())
      return HostVerdict::Accepted;
    if (auto it = body.find("username"); it != body.end() && it->is_string())
      return HostVerdict::Accepted;
  }
  return HostVerdict::Unconfirmed;
}

AuthDiagnosis unconfirmed_refusal_note() {
  // fetch_add returns the old value, so the first call sees 1; calls up to QUIET_REFUSALS stay
  // quiet and every later one carries the message.
  const std::uint32_t count = refusal_count.fetch_add(1) + 1;
  if (count <= QUIET_REFUSALS) return diagnosis(Kind::Quiet);
  return diagnosis(Kind::Message, texts::REFUSAL_KEEPS_REFUSING);
}

void reset_unconfirmed_refusals() {
  refusal_count.store(0);
}

std::uint32_t unconfirmed_refusals() {
  return refusal_count.load();
}

AuthDiagnosis diagnose_auth_failure(const std::filesystem::path& app_data_dir,
                                    const GitConfig& config) {
  // A renewal decides before any host check; only Unchanged goes on to ask the host.
  const SignInRenewal renewal = renew_signin_if_due(app_data_dir, config.remote, true);
  switch (renewal.kind) {
    case SignInRenewal::Kind::Renewed:
      return diagnosis(Kind::Retry);
    case SignInRenewal::Kind::Failed:
      log::warn(texts::LOG_TARGET, texts::LOG_REFRESH_REFUSED, renewal.text);
      return diagnosis(Kind::NeedsSignIn);
    case SignInRenewal::Kind::Error:
      log::warn(texts::LOG_TARGET, texts::LOG_RENEW_FAILED, renewal.text);
      return unconfirmed_refusal_note();
    case SignInRenewal::Kind::Unchanged:
      break;
  }
  auto token = stored_token_for_repo(app_data_dir, config.remote);
  if (!token) return diagnosis(Kind::NeedsSignIn);
  switch (host_account_check(config.remote, host_kind_text(config), *token)) {
    case HostVerdict::Accepted:
      log::warn(texts::LOG_TARGET, texts::LOG_HOST_ACCEPTS);
      // The host accepts the token although git refused it, so the refusal is reported with the
      // SSO text instead of a sign-in request.
      return diagnosis(Kind::Message, texts::REFUSAL_SSO);
    case HostVerdict::Refused:
      return diagnosis(Kind::NeedsSignIn);
    case HostVerdict::Unconfirmed:
      break;
  }
  return unconfirmed_refusal_note();
}

// Runs after a retry was refused again. Without a token, or when the host refuses it, the token is
// marked rejected and none is returned, so the caller keeps the original error. It does not touch
// the refusal counter.
std::optional<std::string> second_refusal_check(const std::filesystem::path& app_data_dir,
                                                const std::filesystem::path& sync_dir,
                                                const GitConfig& config) {
  auto token = stored_token_for_repo(app_data_dir, config.remote);
  if (!token) {
    mark_token_rejected(sync_dir, config.remote);
    return std::nullopt;
  }
  switch (host_account_check(config.remote, host_kind_text(config), *token)) {
    case HostVerdict::Refused:
      mark_token_rejected(sync_dir, config.remote);
      return std::nullopt;
    case HostVerdict::Accepted:
      return std::string(texts::REFUSAL_SSO);
    case HostVerdict::Unconfirmed:
      break;
  }
  return std::string(texts::REFUSAL_QUIET);
}

void mark_token_rejected(const std::filesystem::path& sync_dir, std::string_view address) {
  // The config is stamped only when it names this address; a failed write is ignored.
  if (auto config = read_git_config(sync_dir); config && config->remote == address) {
    config->token_rejected_at = core::now_iso();
    try {
      git_sync_write_config(sync_dir, *config);
    } catch (const AppError&) {
    }
  }
  // Runs in every case, even without a config or with one for another remote.
  repo_token_replace(address);
}

void started_over_note(const std::filesystem::path& sync_dir, std::string_view error_text) {
  const std::string_view prefix = texts::STARTED_OVER_PREFIX;
  // Only errors that begin with the prefix are noted; the text after it is stored as reset_by.
  if (!error_text.starts_with(prefix)) return;
  auto config = read_git_config(sync_dir);
  if (!config) return;
  config->reset_by = std::string(error_text.substr(prefix.size()));
  try {
    git_sync_write_config(sync_dir, *config);
  } catch (const AppError&) {
  }
}

void sync_space_guarded(std::string_view space_id, const std::function<void()>& work) {
  // The lock guard lives until work returns.
  core::SyncLockGuard lock = core::sync_try_lock();
  db::space_guard(space_id);
  work();
}

std::optional<AppError> run_with_refusal_diagnosis(const std::filesystem::path& app_data_dir,
                                                   const std::filesystem::path& sync_dir,
                                                   SyncCycle& cycle) {
  const auto config = read_git_config(sync_dir);
  // Without a config there is no token and no diagnosis, and a failure is returned as it came.
  const auto token = config ? repo_token_refreshed(app_data_dir, config->remote) : std::nullopt;
  std::optional<AppError> error = attempt(cycle, token);
  if (error && config && is_auth_failure_error(&*error)) {
    const AuthDiagnosis d = diagnose_auth_failure(app_data_dir, *config);
    switch (d.kind) {
      case Kind::Retry:
        // The retry reads the stored token again, so a renewal made by the diagnosis is used.
        error = attempt(cycle, stored_token_for_repo(app_data_dir, config->remote));
        if (error && is_auth_failure_error(&*error))
          if (auto text = second_refusal_check(app_data_dir, sync_dir, *config))
            error = AppError::other(*text);
        break;
      case Kind::Quiet:
        error = AppError::other(texts::REFUSAL_QUIET);
        break;
      case Kind::Message:
        error = AppError::other(d.text);
        break;
      case Kind::NeedsSignIn:
        // The original error is kept; only the token is marked rejected.
        mark_token_rejected(sync_dir, config->remote);
        break;
    }
  }
  // The counter is cleared only by a run that ends without an error; any final error, including a
  // replaced one, goes to the started-over check.
  if (!error)
    reset_unconfirmed_refusals();
  else
    started_over_note(sync_dir, error->display());
  return error;
}

}  // namespace orvu::hosts
