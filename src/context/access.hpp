// The access table: which caller may call which command key. Keys are a command's bare name
// ("db_execute") or "plugin:<group>|<operation>" ("plugin:fs|read_file"). The table is resolved
// at start-up from the permission manifests and the one grant of the program, that of window
// "main" for pages of the program's own origin; every other window can call nothing.
//
// Every page call passes check() before anything runs. A refused call is answered with
// "Command {} not allowed by ACL"; a name the table does not hold is refused that way too, since
// the application has a manifest of its own. An admitted application command goes on to the
// dispatcher, which answers a name without a handler with "Command {} not found".
//
// Thread safety: built once before any call, then read-only; check() is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.hpp"

namespace orvu::context {

// The shell's reply-channel read, which hands a page data already sent to it; never checked.
inline constexpr std::string_view CHANNEL_FETCH_KEY = "plugin:__channel__|fetch";

struct AccessEntry {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::string remote_url_pattern;     // for Remote only
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::optional<uint64_t> scope;      // into command_scopes
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// Who calls: the calling window and web view, and whether the call comes from the top frame of
// a page served under the program's own origin (the only "local" page).
struct Caller {
  std::string_view window;
  std::string_view webview;  // empty: the window's own web view
  bool local_top_frame = false;
  std::string_view url;  // the page's address, for remote entries
};

struct Admission {
  bool allowed = false;
  std::string refusal;                      // the error text when refused
  std::vector<const AccessEntry*> entries;  // the matching entries when allowed
  explicit operator bool() const { return allowed; }
};

struct AccessTable {
  std::map<std::string, Manifest, std::less<>> manifests;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool has_app_manifest = false;

  Admission check(std::string_view key, const Caller& caller) const;
  // The usual caller: a page of window "label" (its own web view), local top frame or not.
  Admission check(std::string_view key, std::string_view window, bool local_top_frame) const;

  const Scope* global_scope(std::string_view group) const;
};

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view key);

// One permission reference of a grant: "app-commands", "core:default", "fs:allow-read-file".
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// The manifests of the shell and its plug-ins (17 keys) plus the application's own.
std::map<std::string, Manifest, std::less<>> build_manifests();
// The grant of window "main".
Capability main_capability();
// Resolves capabilities against manifests. Aborts on a reference to no known permission: the
// grant is built-in data, so that is a programming error.
AccessTable resolve_access(std::map<std::string, Manifest, std::less<>> manifests,
                           const std::vector<Capability>& capabilities);
// The program's table: the manifests above and the grant of window "main".
AccessTable build_access_table();

}  // namespace orvu::context
