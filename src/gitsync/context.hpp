// git_sync_set_context: the page tells the back end who is signed in (the person's id, which is
// also the id of their personal space), or that nobody is. The space guard of every command reads
// it. The first call that names a person starts the background scheduler; the answer is the
// status of that person's space ("off" for nobody).
//
// Thread safety: any worker thread; the registry lock is held only to replace the id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command.hpp"
#include "core/json_fields.hpp"

namespace orvu::gitsync {

struct ContextArgs {
  std::optional<std::string> org_id;

  static constexpr std::string_view record_name = "ContextArgs";
  static constexpr auto fields() {
    return std::tuple{json::optional("org_id", &ContextArgs::org_id)};
  }
};

std::string git_sync_set_context(const ContextArgs& args, core::CallContext& call);

}  // namespace orvu::gitsync
