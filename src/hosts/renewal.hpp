// Renewal of a GitHub sign-in with the OAuth refresh grant: by itself when the access token has
// less than an hour left (whenever git work fetches its token), or at once when forced (after git
// refused the stored sign-in). It never waits for a running sync.
//
// Thread safety and locks: blocks its thread for up to one request to GitHub, so it runs only on a
// worker of the pool or a plain thread. Lock order: the global sync lock (tried, never waited
// for), then the renewal mutex (waited for); both are held across the request, whose time-out
// bounds the hold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::hosts {

inline constexpr long long RENEW_THRESHOLD_SECONDS = 3600;

struct SignInRenewal {
  enum class Kind { Unchanged, Renewed, Failed, Error };
  Kind kind = Kind::Unchanged;
  // Failed: the reason; Error: the message.
  std::string text;
  bool operator==(const SignInRenewal&) const = default;
};

SignInRenewal renew_signin_if_due(const std::filesystem::path& app_data_dir,
                                  std::string_view address, bool forced);

// The repository's token, renewed first when due.
std::optional<std::string> repo_token_refreshed(const std::filesystem::path& app_data_dir,
                                                std::string_view address);

}  // namespace orvu::hosts
