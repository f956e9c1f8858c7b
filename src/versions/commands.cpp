/*
 * Binds six command names to the versions and trash handlers, each with its argument type.
 * versions_list and deleted_list get lambdas that turn their results into JSON text; the other
 * handlers are registered as they are.
 */
#include "versions/commands.hpp"

#include "core/command_table.hpp"
#include "versions/listing.hpp"
#include "versions/restore.hpp"
#include "versions/trash_list.hpp"
#include "versions/trash_restore.hpp"

namespace orvu::versions {

void register_versions_commands(core::CommandTable& table) {
  table.add<VersionsListArgs>("versions_list", [](const VersionsListArgs& args) {
    return json::write(versions_list(args));
  });
  table.add<VersionContentArgs>("versions_content", version_content);
  table.add<VersionContentArgs>("versions_restore", versions_restore);
  table.add<SnapshotRecordArgs>("versions_snapshot_record", versions_snapshot_record);
  table.add<SpaceArgs>("deleted_list",
                       [](const SpaceArgs& args) { return json::write(deleted_list(args)); });
  table.add<RestoreArgs>("deleted_restore", deleted_restore);
}

}  // namespace orvu::versions
