/*
 * Acts on the pending GitHub sign-in held in the mutex-guarded slot. Keep stores it under the
 * account key, account reports the login behind the stored account token, and relink stores it
 * under one space's remote. Each command holds the slot's lock only to swap, copy, refill or empty
 * it, so store and network work run unlocked.
 */
#include "hosts/github_account.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/error.hpp"
#include "core/spaces.hpp"
#include "db/spaces.hpp"
#include "hosts/addresses.hpp"
#include "hosts/connected_spaces.hpp"
#include "hosts/git_config.hpp"
#include "hosts/github_signin.hpp"
#include "hosts/refusal.hpp"
#include "hosts/renewal.hpp"
#include "hosts/settings.hpp"
#include "hosts/texts.hpp"
#include "hosts/token_store.hpp"

namespace orvu::hosts {

void git_sync_github_keep_sign_in() {
  const auto app_dir = core::app_data_dir();
  std::optional<PendingSignIn> taken;
  {
    auto slot = signin_mutex_lock();
    // Swapping empties the slot, so only one caller can take a given sign-in.
    taken.swap(*slot);
  }
  const std::string account = github_account_key();
  // With no pending sign-in, keep succeeds only when an account sign-in is already stored, and
  // then it just refreshes the spaces' status.
  if (!taken) {
    if (!load_stored_signin(app_dir, account)) throw AppError::other(texts::KEEP_NOT_FINISHED);
    space_status_entry();
    return;
  }
  try {
    store_signin(account, taken->signin);
  } catch (const AppError&) {
    // NOTE: back into the slot (unless a newer sign-in arrived meanwhile), so that a store that
    // failed once does not cost the user the whole sign-in.
    auto slot = signin_mutex_lock();
    if (!*slot) *slot = std::move(taken);
    throw;
  }
  // Refusals are reset and spaces told only after the store succeeded, so a failed store leaves
  // them unchanged.
  reset_unconfirmed_refusals();
  connected_space_for_repo(app_dir, account);
}

GithubAccountLogin git_sync_github_account() {
  const auto app_dir = core::app_data_dir();
  const std::string account = github_account_key();
  // Neither a missing sign-in nor a missing token is an error; both give a login of none.
  if (!load_stored_signin(app_dir, account)) return {};
  auto token = repo_token_refreshed(app_dir, account);
  if (!token) return {};
  return {github_account_login(*token).login};
}

nlohmann::ordered_json git_sync_github_relink(const OrgOnlyArgs& args) {
  db::space_guard(args.org_id);
  const auto app_dir = core::app_data_dir();
  const core::SpaceFolder folder = db::signed_in_space_dir(app_dir, args.org_id);
  auto config = read_git_config(folder.dir);
  if (!config) throw AppError::other(texts::NO_REPOSITORY);
  const auto host = https_host(config->remote);
  // Only an https remote on either GitHub host passes.
  if (!host || (*host != github_web_host() && *host != github_www_host()))
    throw AppError::other(fmt::format(texts::RELINK_NOT_ON_GITHUB, github_web_host()));

  std::optional<PendingSignIn> copy;
  {
    auto slot = signin_mutex_lock();
    // A copy, not a take: the slot stays filled while the store runs and is emptied below only if
    // it still holds this sign-in.
    copy = *slot;
  }
  if (!copy) throw AppError::other(texts::RELINK_SIGN_IN_FIRST);
  store_signin(config->remote, copy->signin);

  config->username = copy->login;
  config->token_rejected_at.reset();
  reset_unconfirmed_refusals();
  git_sync_write_config(folder.dir, *config);
  connected_space_for_repo(app_dir, config->remote);
  {
    // A poll that finished meanwhile left a newer sign-in: that one stays.
    auto slot = signin_mutex_lock();
    if (*slot == copy) slot->reset();
  }
  return git_sync_state_json(config, true);
}

}  // namespace orvu::hosts
