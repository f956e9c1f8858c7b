/*
 * Registers five sync commands in a CommandTable, each paired with the argument type its call is
 * decoded into; only the bundle export is defined here, and the other four come from the included
 * sync headers. The bundle export checks the organization id, takes the space guard, runs
 * export_bundle under the app data folder and turns its report into text form, streaming progress
 * to the page as events while it runs.
 */
#include "syncfmt/commands.hpp"

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/command_table.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "syncfmt/bundle_export.hpp"
#include "syncfmt/find_by_hash.hpp"
#include "syncfmt/history.hpp"
#include "syncfmt/texts.hpp"

namespace orvu::syncfmt {

namespace {

constexpr std::string_view SYNC_PROGRESS_EVENT = "sync-progress";

// The "sync-progress" event of the page, with {phase, current, total}.
ProgressFn progress_emitter(const core::CallContext& call) {
  // The lambda keeps its own copy of the events callback, so it stays usable after the call
  // context is gone; when the context has no events, every progress report is dropped.
  return
      [events = call.events](std::string_view phase, std::uint64_t current, std::uint64_t total) {
        if (!events) return;
        events(SYNC_PROGRESS_EVENT,
               nlohmann::json{{"phase", phase}, {"current", current}, {"total", total}});
      };
}

nlohmann::ordered_json sync_export_bundle(const ExportBundleArgs& args, core::CallContext& call) {
  const auto app_dir = core::app_data_dir();
  // An id made only of Unicode spaces counts as absent, so "  " is refused with the
  // no-organization text before the guard is taken or any file is written.
  if (core::trim_unicode_space(args.org_id).empty())
    throw AppError::other(std::string(texts::NO_ORGANIZATION));
  // This runs before export_bundle, so anything it throws stops the export before the first file.
  db::space_guard(args.org_id);
  return export_report_text_form(
      export_bundle(app_dir, args.org_id, args.dest_path, progress_emitter(call)));
}

}  // namespace

// Each name is the one the page calls, and the template argument is the type its arguments are
// read as.
void register_syncfmt_commands(core::CommandTable& table) {
  table.add<ExportBundleArgs>("sync_export_bundle", sync_export_bundle);
  table.add<FindByHashArgs>("sync_find_document_by_hash", find_document_by_hash);
  table.add<core::NoArgs>("sync_machine", sync_machine);
  table.add<SetMachineNameArgs>("sync_set_machine_name", sync_set_machine_name);
  table.add<HistoryArgs>("sync_history", sync_history);
}

}  // namespace orvu::syncfmt
