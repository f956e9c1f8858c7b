/*
 * Wraps the sync import work as page commands. Each handler passes the space guard for the space
 * it touches before calling into the import, conflict or news code, and the bundle import also
 * forwards its progress to the page as events. register_syncimport_commands binds the four
 * handlers to their command names in the table.
 */
#include "syncimport/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/command_table.hpp"
#include "core/error.hpp"
#include "core/spaces.hpp"
#include "core/sync_lock.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "syncfmt/texts.hpp"
#include "syncimport/bundle_import.hpp"
#include "syncimport/conflicts.hpp"
#include "syncimport/news.hpp"
#include "syncimport/texts.hpp"

namespace orvu::syncimport {

namespace {

// The page's "sync-progress" event with {phase, current, total}.
syncfmt::ProgressFn progress_emitter(const core::CallContext& call) {
  return
      [events = call.events](std::string_view phase, std::uint64_t current, std::uint64_t total) {
        // The call may carry no event sink; then progress reports are dropped rather than sent to
        // an empty function.
        if (!events) return;
        events(SYNC_PROGRESS_EVENT,
               nlohmann::json{{"phase", phase}, {"current", current}, {"total", total}});
      };
}

nlohmann::ordered_json sync_import_bundle(const ImportBundleArgs& args, core::CallContext& call) {
  const auto app_dir = core::app_data_dir();
  // A blank or whitespace-only organization id is refused before the space guard is asked.
  if (core::trim_unicode_space(args.org_id).empty())
    throw AppError::other(std::string(syncfmt::texts::NO_ORGANIZATION));  // the export's own text
  db::space_guard(args.org_id);
  return import_report_ordered(import_bundle(app_dir, args, progress_emitter(call)));
}

nlohmann::ordered_json sync_conflicts(const SpaceArgs& args) {
  db::space_guard(args.org_id);
  return list_conflicts(args.org_id);
}

nlohmann::ordered_json sync_resolve_conflict(const ResolveConflictArgs& args) {
  const auto app_dir = core::app_data_dir();
  if (args.action != "keep" && args.action != "restore")
    throw AppError::other(std::string(UNKNOWN_CONFLICT_ACTION));
  const std::optional<std::string> space = conflict_space(args.id);
  // The conflict row's own space decides which guard applies; a conflict whose space is NULL only
  // needs someone signed in, checked through the registry context.
  if (!space) {
    if (!core::registry_context()) throw AppError::other(core::NO_ONE_SIGNED_IN_TEXT);
  } else {
    db::space_guard(*space);
  }
  resolve_conflict(args.id, args.action, app_dir);
  // The command's result is JSON null.
  return nullptr;
}

nlohmann::ordered_json sync_news(const NewsArgs& args) {
  db::space_guard(args.org_id);
  return sync_news_since(args.org_id, args.since);
}

}  // namespace

void register_syncimport_commands(core::CommandTable& table) {
  table.add<ImportBundleArgs>("sync_import_bundle", sync_import_bundle);
  table.add<SpaceArgs>("sync_conflicts", sync_conflicts);
  table.add<ResolveConflictArgs>("sync_resolve_conflict", sync_resolve_conflict);
  table.add<NewsArgs>("sync_news", sync_news);
}

}  // namespace orvu::syncimport
