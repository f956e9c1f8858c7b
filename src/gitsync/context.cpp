#include "gitsync/context.hpp"

#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/scheduler.hpp"
#include "gitsync/status.hpp"

namespace orvu::gitsync {

std::string git_sync_set_context(const ContextArgs& args, core::CallContext& call) {
  std::string space_id;
  // Blank means signed out; any other id is kept exactly as the page gave it.
  if (!args.org_id || core::trim_unicode_space(*args.org_id).empty()) {
    core::set_registry_context(std::nullopt);
  } else {
    core::set_registry_context(*args.org_id);
    space_id = *args.org_id;
    start_sync_scheduler(call.shell);
  }
  const SyncStatus status = space_sync_status(space_id);
  emit_sync_status(call.shell, status);
  return json_text(sync_status_json(status));
}

}  // namespace orvu::gitsync
