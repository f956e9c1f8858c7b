/*
 * Fetches and pushes a single branch through the origin remote with libgit2, supplying the stored
 * token as credentials. Each transfer builds a fresh TransferState and hands it to the libgit2
 * callbacks through the payload pointer. The callbacks record credential refusals, refused
 * references and hook exceptions there instead of throwing through C code. throw_transfer_error
 * then turns a failed call into an AppError, preferring those recorded reasons over libgit2's own
 * error. apply_trust runs before each transfer so the certificate store follows the host settings.
 */
#include "gitsync/transport.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "gitsync/engine_texts.hpp"
#include "gitsync/fault_points.hpp"
#include "gitsync/internal/git.hpp"
#include "hosts/addresses.hpp"
#include "hosts/settings.hpp"

namespace orvu::gitsync {

using internal::GitPtr;

namespace {

// Set only when a configured bundle is removed again; see apply_trust.
constexpr const char* SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";

// Lowers only A to Z; every other byte, including UTF-8, passes through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trims spaces and the control characters from tab through carriage return at both ends.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
    text.remove_suffix(1);
  return text;
}

// libgit2 keeps one set of trusted authorities per process: follow the host settings.
void apply_trust() {
  // applied starts empty, so a first call with no bundle matches it and sets nothing. The system
  // file is set only when switching back from a bundle. applied changes only after libgit2 accepts
  // the file, so a failed call is tried again next time.
  static std::mutex mutex;
  static std::string applied;
  const auto bundle = hosts::host_settings().ca_bundle;
  const std::string wanted = bundle ? bundle->string() : std::string();
  const std::lock_guard<std::mutex> lock(mutex);
  if (wanted == applied) return;
  const std::string file = wanted.empty() ? SYSTEM_CA_FILE : wanted;
  if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file.c_str(), nullptr) == 0)
    applied = wanted;
}

// One per transfer. credentials counts attempts and holds the refusal text, rejected gathers
// refused references, and hook_failure keeps a push-hook exception for rethrowing.
struct TransferState {
  CredentialState credentials;
  std::vector<std::string> rejected;
  std::exception_ptr hook_failure;
};

// Exceptions must not cross into libgit2, so any throw becomes NO_CREDENTIALS and GIT_EUSER. The
// token is dereferenced only for UserPassword, which choose_credentials picks only when a token is
// present.
int credentials_cb(git_credential** out, const char* url, const char* user_from_url,
                   unsigned int allowed, void* payload) {
  auto* state = static_cast<TransferState*>(payload);
  try {
    std::optional<std::string_view> from_url;
    if (user_from_url != nullptr && *user_from_url != '\0') from_url = user_from_url;
    const CredentialChoice choice =
        choose_credentials(state->credentials, url ? url : "", from_url,
                           (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) != 0,
                           (allowed & GIT_CREDENTIAL_DEFAULT) != 0);
    switch (choice.kind) {
      case CredentialChoice::Kind::UserPassword:
        return git_credential_userpass_plaintext_new(out, choice.user.c_str(),
                                                     state->credentials.token->c_str());
      case CredentialChoice::Kind::Default:
        return git_credential_default_new(out);
      case CredentialChoice::Kind::Fail:
        state->credentials.failure = choice.failure;
        return GIT_EUSER;
    }
  } catch (...) {
    state->credentials.failure = std::string(NO_CREDENTIALS);
  }
  return GIT_EUSER;
}

// A non-null status means the host refused that reference. Returning 0 keeps the push going, so
// every refusal is collected as name: status.
int push_ref_cb(const char* refname, const char* status, void* payload) {
  auto* state = static_cast<TransferState*>(payload);
  try {
    if (status != nullptr)
      state->rejected.push_back(fmt::format("{}: {}", refname ? refname : "", status));
  } catch (...) {
  }
  return 0;
}

// An exception from reach_fault_point aborts the push with GIT_EUSER; throw_transfer_error
// rethrows it later.
int push_progress_cb(unsigned int, unsigned int, size_t, void* payload) {
  auto* state = static_cast<TransferState*>(payload);
  try {
    reach_fault_point(FaultPoint::MidPush);
  } catch (...) {
    state->hook_failure = std::current_exception();
    return GIT_EUSER;
  }
  return 0;
}

// A failed transfer: a refusal made by the callback keeps its own text, whatever libgit2 says.
[[noreturn]] void throw_transfer_error(int code, const TransferState& state) {
  // Order matters: a hook exception first, then a credential refusal, which applies only when
  // libgit2 reports GIT_EUSER, and otherwise libgit2's last error.
  if (state.hook_failure) std::rethrow_exception(state.hook_failure);
  if (code == GIT_EUSER && state.credentials.failure)
    throw AppError::other(*state.credentials.failure);
  throw internal::last_git_error(code);
}

GitPtr<git_remote> lookup_origin(git_repository* repo) {
  git_remote* remote = nullptr;
  internal::check(git_remote_lookup(&remote, repo, "origin"));
  return GitPtr<git_remote>(remote);
}

// A new state for each transfer, so the attempts counted by choose_credentials never carry over
// from one transfer to the next.
TransferState fresh_state(const hosts::GitConfig& config, const std::optional<std::string>& token) {
  TransferState state;
  state.credentials.username = config.username;
  state.credentials.token = token;
  state.credentials.remote = config.remote;
  return state;
}

}  // namespace

// Checks run in order: SSL class or certificate code, then the authentication code, the network
// class, and finally the HTTP class by substring. Example: an HTTP error whose message contains
// 403 gives CREDENTIALS_REFUSED, one containing 404 gives the not-found text with NO_ACCESS, and
// other HTTP errors read as unreachable. Anything else keeps the raw message.
AppError git_error_text(int error_class, int code, std::string_view message) {
  const std::string msg(message);
  auto fill = [&](std::string_view pattern) {
    return AppError::other(fmt::format(fmt::runtime(pattern), msg));
  };
  if (error_class == GIT_ERROR_SSL || code == GIT_ECERTIFICATE) return fill(CERTIFICATE_REJECTED);
  if (code == GIT_EAUTH) return fill(AUTHENTICATION_FAILED);
  if (error_class == GIT_ERROR_NET) return fill(COULD_NOT_REACH);
  if (error_class == GIT_ERROR_HTTP) {
    if (msg.find("401") != std::string::npos || msg.find("403") != std::string::npos)
      return fill(CREDENTIALS_REFUSED);
    if (msg.find("404") != std::string::npos)
      return AppError::other(fmt::format(fmt::runtime(NOT_FOUND_TEXT), NO_ACCESS, msg));
    return fill(COULD_NOT_REACH);
  }
  return AppError::other(msg);
}

// Compares only what https_host extracts; a side that fails to parse, or an empty host, is not a
// match.
bool same_https_origin(std::string_view a, std::string_view b) {
  const auto host_a = hosts::https_host(a);
  const auto host_b = hosts::https_host(b);
  return host_a && host_b && !host_a->empty() && *host_a == *host_b;
}

// Allows two credential rounds: calls with attempts 0 and 1 go on, and the third fails with
// SIGN_IN_REJECTED. The token goes only to a URL on the configured remote's https host; otherwise
// the failure names the requested host, or the trimmed lowercased URL. The user name is the
// trimmed configured one, then the one in the URL, then git. Without a usable token, default
// credentials are chosen if allowed, else NO_CREDENTIALS.
CredentialChoice choose_credentials(CredentialState& state, std::string_view url,
                                    std::optional<std::string_view> user_from_url,
                                    bool plaintext_allowed, bool default_allowed) {
  CredentialChoice choice;
  if (state.attempts > 1) {
    choice.failure = std::string(SIGN_IN_REJECTED);
    return choice;
  }
  ++state.attempts;
  if (plaintext_allowed && state.token) {
    if (!same_https_origin(url, state.remote)) {
      const auto host = hosts::https_host(url);
      choice.failure = fmt::format(fmt::runtime(OTHER_ADDRESS),
                                   host ? "https://" + *host : lower_ascii(trim_ascii(url)));
      return choice;
    }
    const std::string_view configured = trim_ascii(state.username);
    choice.kind = CredentialChoice::Kind::UserPassword;
    if (!configured.empty())
      choice.user = std::string(configured);
    else if (user_from_url)
      choice.user = std::string(*user_from_url);
    else
      choice.user = "git";
    return choice;
  }
  if (default_allowed) {
    choice.kind = CredentialChoice::Kind::Default;
    return choice;
  }
  choice.failure = std::string(NO_CREDENTIALS);
  return choice;
}

// Example: branch main gives refs/remotes/origin/main.
std::string remote_tracking_ref(std::string_view branch) {
  return fmt::format("refs/remotes/origin/{}", branch);
}

// Returns the fetched commit id in hex, or nullopt when the branch is absent upstream.
std::optional<std::string> fetch_remote_branch(git_repository* repo, const hosts::GitConfig& config,
                                               const std::optional<std::string>& token) {
  const std::string tracking = remote_tracking_ref(config.branch);
  {
    // Deleting the old tracking ref first means a branch missing upstream cannot return an id left
    // over from an earlier fetch.
    git_reference* stale = nullptr;
    if (git_reference_lookup(&stale, repo, tracking.c_str()) == 0) {
      git_reference_delete(stale);
      git_reference_free(stale);
    }
  }
  GitPtr<git_remote> remote = lookup_origin(repo);
  apply_trust();
  TransferState state = fresh_state(config, token);
  git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
  opts.callbacks.credentials = credentials_cb;
  opts.callbacks.payload = &state;
  // Only the one branch is fetched, forced with +, with no tags, and redirects are refused.
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
  const std::string refspec = fmt::format("+refs/heads/{}:{}", config.branch, tracking);
  char* specs[] = {const_cast<char*>(refspec.c_str())};
  const git_strarray refspecs{specs, 1};
  const int rc = git_remote_fetch(remote.get(), &refspecs, &opts, nullptr);
  if (rc < 0) {
    // Only libgit2's own error is searched for missing-ref wording, never a recorded hook or
    // credential refusal. Matching text means the branch does not exist, so the result is nullopt
    // instead of an error.
    if (!state.hook_failure && !(rc == GIT_EUSER && state.credentials.failure)) {
      const git_error* e = git_error_last();
      const std::string message = lower_ascii(e && e->message ? e->message : "");
      if (message.find("couldn't find remote ref") != std::string::npos ||
          message.find("could not find remote ref") != std::string::npos ||
          (message.find("not found") != std::string::npos &&
           message.find("ref") != std::string::npos))
        return std::nullopt;
    }
    throw_transfer_error(rc, state);
  }
  git_reference* ref = nullptr;
  // A missing or symbolic tracking ref after a successful fetch also means there is no branch.
  if (git_reference_lookup(&ref, repo, tracking.c_str()) != 0) return std::nullopt;
  GitPtr<git_reference> held(ref);
  const git_oid* target = git_reference_target(ref);
  if (target == nullptr) return std::nullopt;
  return internal::oid_hex(*target);
}

namespace {

// The references the host refused; AppError when the transfer itself failed.
std::vector<std::string> push_refspec(git_repository* repo, const hosts::GitConfig& config,
                                      const std::optional<std::string>& token,
                                      const std::string& refspec) {
  GitPtr<git_remote> remote = lookup_origin(repo);
  apply_trust();
  TransferState state = fresh_state(config, token);
  git_push_options opts = GIT_PUSH_OPTIONS_INIT;
  opts.callbacks.credentials = credentials_cb;
  opts.callbacks.push_update_reference = push_ref_cb;
  opts.callbacks.push_transfer_progress = push_progress_cb;
  opts.callbacks.payload = &state;
  opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
  opts.pb_parallelism = 0;  // as many threads as cores for the pack, as git does
  char* specs[] = {const_cast<char*>(refspec.c_str())};
  const git_strarray refspecs{specs, 1};
  const int rc = git_remote_push(remote.get(), &refspecs, &opts);
  if (rc < 0) throw_transfer_error(rc, state);
  return std::move(state.rejected);
}

}  // namespace

// Pushes without force. Any refused reference fails the call, with the refusals joined by '; '
// into PUSH_REJECTED; for example, refusals a and b give a; b.
void push_branch(git_repository* repo, const hosts::GitConfig& config,
                 const std::optional<std::string>& token) {
  const std::vector<std::string> rejected =
      push_refspec(repo, config, token,
                   fmt::format("refs/heads/{}:refs/heads/{}", config.branch, config.branch));
  if (!rejected.empty()) {
    std::string joined;
    for (const auto& r : rejected) {
      if (!joined.empty()) joined += "; ";
      joined += r;
    }
    throw AppError::other(fmt::format(fmt::runtime(PUSH_REJECTED), joined));
  }
}

// The leading + forces the update; refusals are returned to the caller instead of thrown.
std::vector<std::string> force_push_branch(git_repository* repo, const hosts::GitConfig& config,
                                           const std::optional<std::string>& token) {
  return push_refspec(repo, config, token,
                      fmt::format("+refs/heads/{}:refs/heads/{}", config.branch, config.branch));
}

}  // namespace orvu::gitsync
