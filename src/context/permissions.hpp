// Permission manifests: named permissions (commands allowed and denied, optional scope values)
// and named sets of them. The application's own manifest allows or denies each of its 111
// commands singly and groups the allowing permissions into the set "app-commands".
//
// Thread safety: plain data, built once at start-up and read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::context {

inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";
inline constexpr std::string_view APP_COMMANDS_SET = "app-commands";

// A scope value of a path-taking plug-in: {"path": "<pattern>"}.
struct ScopeValue {
  std::string path;
};

struct Permission {
  std::optional<uint64_t> version;
  std::string identifier;
  std::string description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // members in order; "key:id" names another manifest's
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;  // ordered by identifier
  std::map<std::string, PermissionSet> permission_sets;
};

// "db_execute" -> "allow-db-execute" / "deny-db-execute".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The application's manifest: 222 permissions and the set "app-commands".
Manifest build_app_manifest();

}  // namespace orvu::context
