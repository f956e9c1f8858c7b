/*
 * Keeps GitHub and GitLab sign-ins in the system credential store and converts them between stored
 * text and StoredSignIn. A lookup tries the typed-token key, then the repository's address key.
 * After those it tries the GitLab server key, or, when the address key is the GitHub account key,
 * moves entries kept under raw addresses to their current names. A secret is either a bare token
 * or a JSON record with refresh data; signin_secret writes the record only when there is refresh
 * or expiry data, and read_signin_secret reads both forms. parse_token_response and expiry_after
 * turn an OAuth token answer into a StoredSignIn with RFC 3339 expiry texts.
 */
#include "hosts/token_store.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/json_record.hpp"
#include "core/json_strict.hpp"
#include "core/time_text.hpp"
#include "hosts/addresses.hpp"
#include "hosts/git_config.hpp"
#include "hosts/internal/text_ops.hpp"
#include "hosts/settings.hpp"

namespace orvu::hosts {

namespace {

// GitHub's published prefixes of an OAuth access token and of a GitHub App user access token:
// an old entry holding one of these is the account's sign-in, anything else a typed token.
constexpr std::string_view SIGN_IN_PREFIXES[] = {"gho_", "ghu_"};

// The JSON form read by the strict reader: token must be present, the rest may be absent.
// read_signin_secret also rejects an empty token.
struct SignInRecord {
  std::string token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  std::optional<std::string> client_id;
  static constexpr std::string_view record_name = "StoredSignIn";
  static constexpr auto fields() {
    using R = SignInRecord;
    return std::tuple{json::required("token", &R::token),
                      json::optional("refresh_token", &R::refresh_token),
                      json::optional("expires_at", &R::expires_at),
                      json::optional("refresh_expires_at", &R::refresh_expires_at),
                      json::optional("client_id", &R::client_id)};
  }
};

std::optional<std::string> entry(std::string_view key) {
  return core::keyring_get_entry(key);
}

// An opening "{" means the record form that signin_secret writes; "gho_abc123" also counts, while
// a token with neither prefix counts as typed.
bool account_sign_in_secret(std::string_view secret) {
  if (secret.empty()) return false;
  if (secret.front() == '{') return true;
  for (std::string_view prefix : SIGN_IN_PREFIXES)
    if (secret.starts_with(prefix)) return true;
  return false;
}

// Entries that older versions kept under the raw address go to the names used now.
std::optional<std::string> move_older_entries(const std::filesystem::path& app_data_dir,
                                              std::string_view address) {
  // Candidates: the asked address, and the remote in the git configuration of the sync directory
  // for the empty space id.
  std::vector<std::string> candidates{std::string(address)};
  if (auto personal = read_git_config(core::space_sync_dir(app_data_dir, "", false).dir))
    candidates.push_back(personal->remote);
  const std::string account = github_account_key();
  for (const std::string& candidate : candidates) {
    // Only https addresses on the configured GitHub web host are moved.
    if (https_host(candidate) != github_web_host()) continue;
    const std::string old_key(text::trim(candidate));
    auto secret = entry(old_key);
    if (!secret) continue;
    const std::string new_key =
        account_sign_in_secret(*secret) ? account : typed_token_key(candidate).value();
    // An entry already under its current name is left where it is.
    if (new_key == old_key) continue;
    try {
      core::keyring_set_entry(new_key, *secret);
    } catch (const AppError&) {
      continue;  // the old entry stays; the next lookup tries again
    }
    try {
      // A failed delete is ignored: the secret is already under its new key, and the new key is
      // looked up first next time.
      core::keyring_delete_entry(old_key);
    } catch (const AppError&) {
    }
    // Returns the moved secret only when it belongs to this lookup: the account sign-in, or a
    // typed token of the same repository. A typed token of the other candidate is moved and the
    // loop goes on.
    if (new_key == account || same_repository(candidate, address)) return secret;
  }
  return std::nullopt;
}

std::string normalized_repository(std::string_view address) {
  std::string_view t = text::strip_trailing(text::trim(address), "/");
  return text::ascii_lower(text::strip_trailing(t, ".git"));
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string signin_secret(const StoredSignIn& signin) {
  // Without refresh token or expiry the bare token is stored and any refresh expiry or client id
  // is dropped; read_signin_secret reads it back as a token alone.
  if (!signin.refresh_token && !signin.expires_at) return signin.token;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["token"] = signin.token;
  if (signin.refresh_token) record["refresh_token"] = *signin.refresh_token;
  if (signin.expires_at) record["expires_at"] = *signin.expires_at;
  if (signin.refresh_expires_at) record["refresh_expires_at"] = *signin.refresh_expires_at;
  if (signin.client_id) record["client_id"] = *signin.client_id;
  try {
    // Compact output; the strict handler throws on invalid UTF-8 instead of replacing bytes, and
    // that is turned into AppError::json.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
}

std::optional<StoredSignIn> read_signin_secret(std::string_view secret) {
  // Any text not opening with "{" is taken whole as a bare token.
  if (secret.empty() || secret.front() != '{') {
    StoredSignIn bare;
    bare.token = std::string(secret);
    return bare;
  }
  try {
    const nlohmann::json value = json::parse_strict(secret);
    // A record that is not an object, does not read, or has an empty token gives none rather than
    // an error.
    if (!value.is_object()) return std::nullopt;
    auto r = json::read<SignInRecord>(value);
    if (r.token.empty()) return std::nullopt;
    return StoredSignIn{std::move(r.token), std::move(r.refresh_token), std::move(r.expires_at),
                        std::move(r.refresh_expires_at), std::move(r.client_id)};
  } catch (const AppError&) {
    return std::nullopt;
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

std::optional<std::string> stored_signin_lookup(const std::filesystem::path& app_data_dir,
                                                std::string_view address) {
  if (auto typed = typed_token_key(address))
    if (auto secret = entry(*typed)) return secret;
  const std::string key = repo_address_key(address);
  if (auto secret = entry(key)) return secret;
  if (key != github_account_key()) {
    // Other hosts fall back to the server-wide GitLab entry, when the address yields such a key.
    if (auto server = gitlab_server_key(address)) return entry(*server);
    return std::nullopt;
  }
  // Only the GitHub account key reaches the move of older entries.
  return move_older_entries(app_data_dir, address);
}

std::optional<StoredSignIn> load_stored_signin(const std::filesystem::path& app_data_dir,
                                               std::string_view address) {
  auto secret = stored_signin_lookup(app_data_dir, address);
  if (!secret) return std::nullopt;
  return read_signin_secret(*secret);
}

std::optional<std::string> stored_token_for_repo(const std::filesystem::path& app_data_dir,
                                                 std::string_view address) {
  auto signin = load_stored_signin(app_data_dir, address);
  if (!signin) return std::nullopt;
  return std::move(signin->token);
}

void store_repo_signin(std::string_view address, std::string_view secret) {
  core::keyring_set_entry(repo_address_key(address), secret);
}

void store_signin(std::string_view address, const StoredSignIn& signin) {
  const std::string secret = signin_secret(signin);
  // The typed key is deleted because lookups try it first and would otherwise keep returning the
  // old typed token. A failed delete is ignored.
  if (auto typed = typed_token_key(address)) {
    try {
      core::keyring_delete_entry(*typed);
    } catch (const AppError&) {
    }
  }
  store_repo_signin(address, secret);
}

bool same_repository(std::string_view a, std::string_view b) {
  return normalized_repository(a) == normalized_repository(b);
}

// Accepts only non-negative integers. With now_ms 1500, now_s is 1; expires_in 3600 gives 3601000
// ms, which is formatted and cut to seconds with "Z".
std::optional<std::string> expiry_after(std::int64_t now_ms, const nlohmann::json& seconds) {
  std::uint64_t add = 0;
  if (seconds.is_number_unsigned())
    add = seconds.get<std::uint64_t>();
  else if (seconds.is_number_integer() && seconds.get<std::int64_t>() >= 0)
    add = static_cast<std::uint64_t>(seconds.get<std::int64_t>());
  else
    return std::nullopt;
  // Rounds toward minus infinity: -1500 ms gives -((1500 + 999) / 1000) = -2 seconds.
  const std::int64_t now_s = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  // An addition past MAX_TIME_MS gives no expiry instead of overflowing.
  if (add > static_cast<std::uint64_t>(core::MAX_TIME_MS / 1000 - now_s)) return std::nullopt;
  const auto text = core::format_time_ms((now_s + static_cast<std::int64_t>(add)) * 1000);
  if (!text) return std::nullopt;
  // "YYYY-MM-DDTHH:MM:SS.000Z" without its milliseconds.
  return text->substr(0, 19) + "Z";
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  // The shared reader also takes texts without a zone; an expiry must name its zone.
  if (text.size() < 20) return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  const bool zulu = text.back() == 'Z' || text.back() == 'z';
  // A trailing "+HH:MM" or "-HH:MM" needs at least 25 characters, as in
  // "YYYY-MM-DDTHH:MM:SS+HH:MM".
  const bool offset = text.size() >= 25 &&
                      (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
                      text[text.size() - 3] == ':' && digits(text.substr(text.size() - 5, 2)) &&
                      digits(text.substr(text.size() - 2));
  if (!zulu && !offset) return std::nullopt;
  // Surrounding whitespace is rejected rather than trimmed.
  if (text::trim(text).size() != text.size()) return std::nullopt;
  return core::parse_time_ms(text);
}

TokenAnswer parse_token_response(const nlohmann::json& answer, std::string_view client_id,
                                 std::int64_t now_ms) {
  // A null value stands for an absent member, so every type check below simply fails for it.
  static const nlohmann::json missing;
  auto member = [&](const char* key) -> const nlohmann::json& {
    if (!answer.is_object()) return missing;
    auto it = answer.find(key);
    return it == answer.end() ? missing : *it;
  };
  const nlohmann::json& access = member("access_token");
  // Without an access token, GitHub's error code is the reason when it is a string; otherwise the
  // reason is "no_access_token".
  if (!access.is_string() || access.get_ref<const std::string&>().empty()) {
    const nlohmann::json& error = member("error");
    if (error.is_string()) return error.get<std::string>();
    return std::string("no_access_token");
  }
  StoredSignIn signin;
  signin.token = access.get<std::string>();
  if (const auto& refresh = member("refresh_token");
      refresh.is_string() && !refresh.get_ref<const std::string&>().empty())
    signin.refresh_token = refresh.get<std::string>();
  signin.expires_at = expiry_after(now_ms, member("expires_in"));
  signin.refresh_expires_at = expiry_after(now_ms, member("refresh_token_expires_in"));
  // The client id is kept only with a refresh token, since the renewal needs both.
  if (signin.refresh_token) signin.client_id = std::string(client_id);
  return signin;
}

// One mutex and one slot for the whole process; the returned PendingSlot owns the lock while the
// caller uses the slot.
PendingSlot signin_mutex_lock() {
  static std::mutex mutex;
  static std::optional<PendingSignIn> slot;
  return PendingSlot(std::unique_lock(mutex), &slot);
}

}  // namespace orvu::hosts
