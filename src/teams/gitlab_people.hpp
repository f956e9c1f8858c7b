// The people of a team space's project on GitLab: an owner adds a GitLab user as a Maintainer
// (raising a member with fewer rights), invites an e-mail address at that level, and lists the
// pending e-mail invitations. Only GitLab changes: nothing is written on this computer.
//
// Thread safety: any worker thread; each call blocks on the credential store and the network.
// The owner check borrows the database guard and releases it before any request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "hosts/github_account.hpp"

namespace orvu::teams {

struct InviteArgs {
  std::string org_id;
  std::string who;
  static constexpr std::string_view record_name = "InviteArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &InviteArgs::org_id),
                      json::required("who", &InviteArgs::who)};
  }
};

struct InviteOutcome {
  std::string status;
  std::string who;
  std::string project;
  static constexpr std::string_view record_name = "InviteOutcome";
  static constexpr auto fields() {
    using R = InviteOutcome;
    return std::tuple{json::required("status", &R::status), json::required("who", &R::who),
                      json::required("project", &R::project)};
  }
};

struct GitlabSentInvitation {
  std::string email;
  std::string created_at;
  static constexpr std::string_view record_name = "GitlabSentInvitation";
  static constexpr auto fields() {
    using R = GitlabSentInvitation;
    return std::tuple{json::required("email", &R::email),
                      json::required("created_at", &R::created_at)};
  }
};

// A username as typed (cleaned), or a lower-cased e-mail address.
struct Invitee {
  bool is_email = false;
  std::string text;
};
// AppError(Other) "That is not an email address." or "Type a GitLab username, or an email
// address." for anything else.
Invitee gitlab_invitee_check(std::string_view who);
// "member" or "waiting" for GitLab's "already" answers; none otherwise.
std::optional<std::string> already_outcome(std::string_view message);

InviteOutcome git_sync_gitlab_invite(const InviteArgs& args);
nlohmann::ordered_json git_sync_gitlab_invitations_sent(const hosts::OrgOnlyArgs& args);

}  // namespace orvu::teams
