// Listing and reading the older copies of one workspace file or synced record: the local
// versions of this computer and the commits of the space's repository, as one list.
//
// Thread safety: call from a worker thread, never while holding the database guard (each
// function takes it itself, only for its local query). No sync lock is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::versions {

inline constexpr std::int64_t LOCAL_ENTRY_LIMIT = 200;

struct VersionsListArgs {
  std::string org_id;
  std::string kind;
  std::optional<std::string> table;
  std::optional<std::string> record_id;
  std::optional<std::string> path;

  static constexpr std::string_view record_name = "VersionsListArgs";
  static constexpr auto fields() {
    using R = VersionsListArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("kind", &R::kind),
                      json::optional("table", &R::table),
                      json::optional("record_id", &R::record_id), json::optional("path", &R::path)};
  }
};

struct VersionContentArgs {
  std::string org_id;
  std::string source;  // "local", or anything else for a repository commit
  std::string id;
  std::string kind;
  std::optional<std::string> table;
  std::optional<std::string> record_id;
  std::optional<std::string> path;

  static constexpr std::string_view record_name = "VersionContentArgs";
  static constexpr auto fields() {
    using R = VersionContentArgs;
    return std::tuple{
        json::required("org_id", &R::org_id), json::required("source", &R::source),
        json::required("id", &R::id),         json::required("kind", &R::kind),
        json::optional("table", &R::table),   json::optional("record_id", &R::record_id),
        json::optional("path", &R::path)};
  }
};

struct VersionEntry {
  std::string source;
  std::string id;
  std::string time;
  std::string who;
  std::string reason;
  std::int64_t size = 0;

  static constexpr std::string_view record_name = "VersionEntry";
  static constexpr auto fields() {
    using R = VersionEntry;
    return std::tuple{json::required("source", &R::source), json::required("id", &R::id),
                      json::required("time", &R::time),     json::required("who", &R::who),
                      json::required("reason", &R::reason), json::required("size", &R::size)};
  }
};

// Where the sync folder keeps the item: "records/<table>/<safe id>.json" for a record,
// "workspace/<path>" for a file; none when the arguments do not name one.
std::optional<std::string> repository_item_path(std::string_view kind,
                                                const std::optional<std::string>& table,
                                                const std::optional<std::string>& record_id,
                                                const std::optional<std::string>& path);

// "before a restore", "before Orvu's edit", or "you, on <computer>".
std::string local_label(std::string_view reason, std::string_view machine_name);

// Newest first by the time texts, byte by byte; equal times keep their order.
void order_newest_first(std::vector<VersionEntry>& entries);

// At most 200 local and 100 repository entries, newest first. Repository entries only for a
// space the signed-in person belongs to whose repository exists.
std::vector<VersionEntry> versions_list(const VersionsListArgs& args);

// The copy's text: a local version's content, a repository file as UTF-8 (invalid sequences
// replaced), or a repository record file's "row" as compact JSON.
std::string version_content(const VersionContentArgs& args);

}  // namespace orvu::versions
