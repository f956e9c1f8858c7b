#include "gitsync/context.hpp"

#include "core/sync_lock.hpp"
#include "core/text.hpp"

namespace orvu::gitsync {

void git_sync_set_context(const ContextArgs& args) {
  // Blank means signed out; any other id is kept exactly as the page gave it.
  if (!args.org_id || core::trim_unicode_space(*args.org_id).empty()) {
    core::set_registry_context(std::nullopt);
    return;
  }
  core::set_registry_context(*args.org_id);
}

}  // namespace orvu::gitsync
