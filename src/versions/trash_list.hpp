// deleted_list: the manuals, pieces of knowledge and cases of a space that can still come back
// from the trash, newest deletion first.
//
// Thread safety: call from a worker thread not holding the database guard; it takes the guard
// once, for its query. No sync lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_fields.hpp"

namespace orvu::versions {

inline constexpr int TRASH_LIST_LIMIT = 200;
// A child case deleted this close to its parent went with it and comes back with it.
inline constexpr int CASE_FAMILY_SECONDS = 120;

struct SpaceArgs {
  std::string org_id;

  static constexpr std::string_view record_name = "SpaceArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &SpaceArgs::org_id)};
  }
};

struct DeletedEntry {
  std::string table;
  std::string id;
  std::string kind;  // "manual", "knowledge" or "case"
  std::string title;
  std::string deleted_at;
  std::optional<std::string> machine_id;

  static constexpr std::string_view record_name = "DeletedEntry";
  static constexpr auto fields() {
    using R = DeletedEntry;
    return std::tuple{json::required("table", &R::table),
                      json::required("id", &R::id),
                      json::required("kind", &R::kind),
                      json::required("title", &R::title),
                      json::required("deleted_at", &R::deleted_at),
                      json::required("machine_id", &R::machine_id)};
  }
};

std::vector<DeletedEntry> deleted_list(const SpaceArgs& args);

}  // namespace orvu::versions
