// The conflict commands' work: the open conflicts of a space with both sides' titles and times,
// and the decision on one conflict ("keep" the sync's choice, or "restore" the other side, whole
// or on the fields the two sides disagreed on).
//
// Thread safety: each function takes the database guard itself; call them without holding it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"

namespace orvu::syncimport {

struct SpaceArgs {
  std::string org_id;

  static constexpr std::string_view record_name = "SpaceArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &SpaceArgs::org_id)};
  }
};

struct ResolveConflictArgs {
  std::string id;
  std::string action;

  static constexpr std::string_view record_name = "ResolveConflictArgs";
  static constexpr auto fields() {
    using R = ResolveConflictArgs;
    return std::tuple{json::required("id", &R::id), json::required("action", &R::action)};
  }
};

inline constexpr std::size_t CONFLICT_LIST_LIMIT = 200;

// The 200 newest open conflicts of the space as ConflictRow objects. The caller has passed the
// space guard.
nlohmann::ordered_json list_conflicts(std::string_view space_id);

// The conflict's space: none when it is NULL (the personal space's old rows); Other "That
// decision is no longer open." when it cannot be read at all.
std::optional<std::string> conflict_space(std::string_view conflict_id);

// Carries the decision out; action is "keep" or "restore" (the caller checked). A restore writes
// the record and closes the conflict in one transaction; a field restore whose record is gone
// closes the conflict and fails with NotFound.
void resolve_conflict(std::string_view conflict_id, std::string_view action,
                      const std::filesystem::path& app_data_dir);

}  // namespace orvu::syncimport
