// The people of a team space's repository on GitHub: an owner invites an account as a
// collaborator, lists the open invitations and takes back someone's access (cancelling their
// open invitations too); an invited person lists the account's open invitations to team
// repositories and accepts one. Only GitHub changes: nothing is written on this computer.
//
// Every login and id that reaches a request path is checked or written in decimal first, and is
// percent-encoded as a path segment.
//
// Thread safety: any worker thread; each call blocks on the credential store and the network.
// The owner check borrows the database guard and releases it before any request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "hosts/github_account.hpp"

namespace orvu::teams {

struct PersonArgs {
  std::string org_id;
  std::string login;
  static constexpr std::string_view record_name = "PersonArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &PersonArgs::org_id),
                      json::required("login", &PersonArgs::login)};
  }
};

struct AcceptArgs {
  std::uint64_t id = 0;
  static constexpr std::string_view record_name = "AcceptArgs";
  static constexpr auto fields() { return std::tuple{json::required("id", &AcceptArgs::id)}; }
};

struct GithubInviteResult {
  std::string status;
  std::string login;
  std::string repository;
  static constexpr std::string_view record_name = "GithubInviteResult";
  static constexpr auto fields() {
    using R = GithubInviteResult;
    return std::tuple{json::required("status", &R::status), json::required("login", &R::login),
                      json::required("repository", &R::repository)};
  }
};

struct SentInvitation {
  std::uint64_t id = 0;
  std::string login;
  std::string created_at;
  static constexpr std::string_view record_name = "SentInvitation";
  static constexpr auto fields() {
    using R = SentInvitation;
    return std::tuple{json::required("id", &R::id), json::required("login", &R::login),
                      json::required("created_at", &R::created_at)};
  }
};

struct ReceivedInvitation {
  std::uint64_t id = 0;
  std::string repository;
  std::string remote;
  std::string inviter;
  static constexpr std::string_view record_name = "ReceivedInvitation";
  static constexpr auto fields() {
    using R = ReceivedInvitation;
    return std::tuple{json::required("id", &R::id), json::required("repository", &R::repository),
                      json::required("remote", &R::remote), json::required("inviter", &R::inviter)};
  }
};

GithubInviteResult git_sync_github_invite(const PersonArgs& args);
nlohmann::ordered_json git_sync_github_invitations_sent(const hosts::OrgOnlyArgs& args);
void git_sync_github_remove_access(const PersonArgs& args);
nlohmann::ordered_json git_sync_github_my_invitations();
void git_sync_github_accept_invitation(const AcceptArgs& args);

// The open invitations of an account's list to team repositories on GitHub's web host; the
// others, expired ones and malformed elements are skipped.
std::vector<ReceivedInvitation> received_invitations(const nlohmann::json& list);

}  // namespace orvu::teams
