// The token store: the secrets that reach a git host (typed repository tokens, the GitHub sign-in
// with its renewal data, GitLab server tokens), kept only in the credential store; the lookup of
// an address's secret with its fallbacks and the one-time move of entries kept under older names;
// the conversion of an OAuth token answer; and the slot of a GitHub sign-in that has completed but
// is not stored yet.
//
// Keys (entry user "token:" + key): the account key (GitHub sign-in), "typed:…" (a token typed
// for one GitHub repository), "gitlab:…/" (a GitLab server's token), or the trimmed address.
//
// Thread safety: any thread; store calls block. The sign-in mutex guards only the pending slot and
// is held just to take, set, copy or empty it, never across a store call, a file or the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace orvu::hosts {

struct StoredSignIn {
  std::string token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;          // RFC 3339, whole seconds, "Z"
  std::optional<std::string> refresh_expires_at;  // same form
  std::optional<std::string> client_id;           // kept only with a refresh token
  bool operator==(const StoredSignIn&) const = default;
};

// The stored form: the bare token when there is neither a refresh token nor an expiry, else the
// compact record without absent keys. AppError(Json) for text that is not UTF-8.
std::string signin_secret(const StoredSignIn& signin);
// A stored secret read back; none for a malformed record or one whose token is empty.
std::optional<StoredSignIn> read_signin_secret(std::string_view secret);

std::optional<std::string> stored_signin_lookup(const std::filesystem::path& app_data_dir,
                                                std::string_view address);
std::optional<StoredSignIn> load_stored_signin(const std::filesystem::path& app_data_dir,
                                               std::string_view address);
std::optional<std::string> stored_token_for_repo(const std::filesystem::path& app_data_dir,
                                                 std::string_view address);
// Sets the entry of the address's repository key; AppError(Keyring) on failure.
void store_repo_signin(std::string_view address, std::string_view secret);
// Drops the address's typed token, then stores the sign-in under its repository key.
void store_signin(std::string_view address, const StoredSignIn& signin);
bool same_repository(std::string_view a, std::string_view b);

// A sign-in, or the reason the answer gives none.
using TokenAnswer = std::variant<StoredSignIn, std::string>;
TokenAnswer parse_token_response(const nlohmann::json& answer, std::string_view client_id,
                                 std::int64_t now_ms);
// now + the value in seconds as RFC 3339 with "Z"; only a non-negative JSON integer counts, and a
// time past the year 9999 is none.
std::optional<std::string> expiry_after(std::int64_t now_ms, const nlohmann::json& seconds);
// The instant of an RFC 3339 text with its zone, or none.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// A completed GitHub sign-in waiting to be kept or used for a space.
struct PendingSignIn {
  std::string login;
  StoredSignIn signin;
  bool operator==(const PendingSignIn&) const = default;
};

class PendingSlot {
 public:
  std::optional<PendingSignIn>& operator*() { return *slot_; }
  std::optional<PendingSignIn>* operator->() { return slot_; }

 private:
  friend PendingSlot signin_mutex_lock();
  PendingSlot(std::unique_lock<std::mutex> lock, std::optional<PendingSignIn>* slot)
      : lock_(std::move(lock)), slot_(slot) {}
  std::unique_lock<std::mutex> lock_;
  std::optional<PendingSignIn>* slot_;
};

// The process-wide pending slot, locked until the access is dropped.
PendingSlot signin_mutex_lock();

}  // namespace orvu::hosts
