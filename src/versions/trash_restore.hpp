// deleted_restore: brings a manual, a piece of knowledge or a case back from the trash with what
// was deleted with it, and notes the restore so that the sync carries it to the space's other
// computers.
//
// Thread safety: call from a worker thread holding neither the sync lock nor the database guard.
// It waits up to 60 s for the sync lock, then holds it and the guard for the whole restore (one
// transaction), and calls the status hook after releasing both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command.hpp"
#include "core/json_fields.hpp"

namespace orvu::versions {

// Companions deleted this close to the chosen record came back with it.
inline constexpr std::int64_t NEAR_MS = 120'000;
inline constexpr std::int64_t NEAR_LINKS_MS = 10'000;

struct RestoreArgs {
  std::string org_id;
  std::string table;
  std::string id;

  static constexpr std::string_view record_name = "RestoreArgs";
  static constexpr auto fields() {
    using R = RestoreArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("table", &R::table),
                      json::required("id", &R::id)};
  }
};

struct RestoreResult {
  std::string title;
  std::uint64_t rows = 0;       // records written back, the chosen one included
  std::uint64_t left_out = 0;   // records not written back because what they refer to is gone
  bool first_in_space = false;  // the first restore the space's repository will carry

  static constexpr std::string_view record_name = "RestoreResult";
  static constexpr auto fields() {
    using R = RestoreResult;
    return std::tuple{json::required("title", &R::title), json::required("rows", &R::rows),
                      json::required("left_out", &R::left_out),
                      json::required("first_in_space", &R::first_in_space)};
  }
};

RestoreResult deleted_restore(const RestoreArgs& args, core::CallContext& context);

// What a restore does to the space's sync status afterwards. The sync engine, which owns the
// status event, installs its own; until then the space is only nudged to sync soon.
using RestoreStatusHook = std::function<void(std::string_view space_id, core::CallContext&)>;
void set_restore_status_hook(RestoreStatusHook hook);

}  // namespace orvu::versions
