/*
 * Derives the application's permission manifest from the command list. Each listed command gets an
 * allow permission and a deny permission, named by prefixing the hyphenated command name. Only the
 * allow identifiers join the app-commands set, in list order, so granting the set allows the
 * listed commands and denies none.
 */
#include "context/permissions.hpp"

#include "core/command_table.hpp"

namespace orvu::context {

namespace {

// Only underscores change, so "own_model_status" becomes "own-model-status" and every other
// character stays as it is.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
  return "allow-" + hyphenated(command);
}

std::string deny_permission_id(std::string_view command) {
  return "deny-" + hyphenated(command);
}

Manifest build_app_manifest() {
  Manifest m;
  PermissionSet set{std::string(APP_COMMANDS_SET), "", {}};
  for (const core::CommandInfo& listed : core::COMMANDS) {
    std::string_view command = listed.name;
    Permission allow;
    allow.identifier = allow_permission_id(command);
    allow.commands_allow = {std::string(command)};
    Permission deny;
    deny.identifier = deny_permission_id(command);
    deny.commands_deny = {std::string(command)};
    set.permissions.push_back(allow.identifier);
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  m.permission_sets.emplace(set.identifier, std::move(set));
  return m;
}

}  // namespace orvu::context
