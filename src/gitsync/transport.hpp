// The network side of a space's repository: fetching the space's branch from "origin", pushing it
// back, answering the transport's requests for credentials with the repository token, and the
// one sentence every git failure becomes.
//
// The token is handed to libgit2 only for an https address whose host and port are those of the
// configured remote, and no transfer follows a redirect to another host, so a redirecting or
// impersonating server never receives it. The authorities trusted are those of the host
// settings (the system's store unless a test names its own).
//
// Thread safety: each call runs on its caller's thread with that caller's repository handle; the
// credential state lives for one transfer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "hosts/git_config.hpp"

struct git_repository;

namespace orvu::gitsync {

// The user text of a failure, from libgit2's error class, code and message.
AppError git_error_text(int error_class, int code, std::string_view message);

struct CredentialState {
  std::string username;              // the configuration's user name, possibly empty
  std::optional<std::string> token;  // the password
  std::string remote;                // the configured address; the token goes nowhere else
  std::uint32_t attempts = 0;
  std::optional<std::string> failure;  // the text of a refusal made here
};

// What the credential callback answers.
struct CredentialChoice {
  enum class Kind { UserPassword, Default, Fail };
  Kind kind = Kind::Fail;
  std::string user;     // UserPassword
  std::string failure;  // Fail
};
// At most two credentials per transfer; then, with a token and the plain-text kind allowed, the
// user name (configured, else the address's, else "git") and the token, but only when the asking
// address is https on the configured remote's host and port; else the default credential when
// allowed; else a refusal.
CredentialChoice choose_credentials(CredentialState& state, std::string_view url,
                                    std::optional<std::string_view> user_from_url,
                                    bool plaintext_allowed, bool default_allowed);

// True when both are https addresses with the same host and port (ASCII case ignored, ":443"
// the same as none).
bool same_https_origin(std::string_view a, std::string_view b);

// The commit the remote branch points at (40 hex), none when the remote has no such branch.
std::optional<std::string> fetch_remote_branch(git_repository* repo, const hosts::GitConfig& config,
                                               const std::optional<std::string>& token);

// Pushes refs/heads/<branch> (never forced). AppError on failure, "Push rejected: …" when the
// host refused a reference.
void push_branch(git_repository* repo, const hosts::GitConfig& config,
                 const std::optional<std::string>& token);

// Pushes refs/heads/<branch> forced, replacing whatever the remote branch held. The references
// the host refused, as "<reference>: <host's text>"; AppError when the transfer failed.
std::vector<std::string> force_push_branch(git_repository* repo, const hosts::GitConfig& config,
                                           const std::optional<std::string>& token);

// "refs/remotes/origin/<branch>".
std::string remote_tracking_ref(std::string_view branch);

}  // namespace orvu::gitsync
