/*
 * Renews the stored GitHub sign-in with the OAuth refresh grant, and hands out a repository's
 * token after trying that. renew_signin_if_due tries the global sync lock, then waits for the
 * renewal mutex, loads the stored sign-in and decides whether it is due. It then posts the refresh
 * request, reads the answer with parse_token_response and writes the result back with
 * store_signin. repo_token_refreshed runs it unforced and then reads the store again, so a caller
 * gets the renewed token when renewal worked and the old one otherwise.
 */
#include "hosts/renewal.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/sync_lock.hpp"
#include "core/time_text.hpp"
#include "hosts/http.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"
#include "hosts/token_store.hpp"

namespace orvu::hosts {

namespace {

using Kind = SignInRenewal::Kind;

// Held from loading the stored sign-in to storing its replacement, so only one renewal at a time
// reads and rewrites it.
std::mutex renewal_mutex;

SignInRenewal outcome(Kind kind, std::string text = {}) {
  return SignInRenewal{kind, std::move(text)};
}

// Whole seconds from now until then, truncated toward zero.
long long seconds_until(std::int64_t then_ms, std::int64_t now_ms) {
  return (then_ms - now_ms) / 1000;
}

}  // namespace

SignInRenewal renew_signin_if_due(const std::filesystem::path& app_data_dir,
                                  std::string_view address, bool forced) {
  std::optional<core::SyncLockGuard> sync_guard;
  try {
    sync_guard.emplace(core::sync_try_lock());
  } catch (const AppError&) {
    // A running sync turns an unforced renewal into a silent Unchanged; only a forced one reports
    // it as an error.
    return forced ? outcome(Kind::Error, texts::RENEW_SYNC_RUNNING) : outcome(Kind::Unchanged);
  }
  std::lock_guard renewal(renewal_mutex);

  auto stored = load_stored_signin(app_data_dir, address);
  if (!stored || !stored->refresh_token || !stored->client_id) return outcome(Kind::Unchanged);
  const std::int64_t now = core::now_ms();
  if (!forced) {
    const auto expires = stored->expires_at ? parse_rfc3339_ms(*stored->expires_at) : std::nullopt;
    // With an expiry 59 minutes ahead, 3540 seconds is below 3600, so renewal goes on. A missing
    // or unreadable expiry leaves the sign-in as it is.
    if (!expires || seconds_until(*expires, now) >= RENEW_THRESHOLD_SECONDS)
      return outcome(Kind::Unchanged);
  }
  // Checked even when forced, so an expired refresh token fails without any request.
  if (stored->refresh_expires_at)
    if (auto refresh_expires = parse_rfc3339_ms(*stored->refresh_expires_at);
        refresh_expires && *refresh_expires <= now)
      return outcome(Kind::Failed, texts::RENEW_REFRESH_EXPIRED);

  std::optional<HttpClient> client;
  try {
    client.emplace(host_http_client());
  } catch (const AppError& e) {
    return outcome(Kind::Error, e.display());
  }
  HttpRequest request;
  request.method = "POST";
  request.url = github_web_base() + "/login/oauth/access_token";
  request.headers.emplace_back("Accept", "application/json");
  request.form = form_body({{"client_id", *stored->client_id},
                            {"grant_type", "refresh_token"},
                            {"refresh_token", *stored->refresh_token}});
  HttpResponse response;
  try {
    response = client->send(request);
  } catch (const HttpFailure& f) {
    return outcome(Kind::Error, fmt::format(texts::GITHUB_UNREACHABLE, f.what()));
  }
  auto answer = read_answer_json(response.body);
  if (!answer.value)
    return outcome(Kind::Error, fmt::format(texts::GITHUB_UNREADABLE, answer.error));

  auto parsed = parse_token_response(*answer.value, *stored->client_id, now);
  if (auto* reason = std::get_if<std::string>(&parsed)) return outcome(Kind::Failed, *reason);
  StoredSignIn renewed = std::get<StoredSignIn>(std::move(parsed));
  // An answer without a new refresh token keeps the old one and its client id, so the next renewal
  // can still run.
  if (!renewed.refresh_token) {
    renewed.refresh_token = stored->refresh_token;
    renewed.client_id = stored->client_id;
  }
  try {
    store_signin(address, renewed);
  } catch (const AppError& e) {
    log::warn(texts::LOG_TARGET, texts::LOG_RENEW_NOT_STORED, e.display());
    return outcome(Kind::Failed, texts::RENEW_COULD_NOT_STORE);
  }
  return outcome(Kind::Renewed);
}

std::optional<std::string> repo_token_refreshed(const std::filesystem::path& app_data_dir,
                                                std::string_view address) {
  // The outcome is ignored: after a failed renewal the old token is still returned.
  renew_signin_if_due(app_data_dir, address, false);
  return stored_token_for_repo(app_data_dir, address);
}

}  // namespace orvu::hosts
