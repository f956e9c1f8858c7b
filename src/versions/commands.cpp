#include "versions/commands.hpp"

#include "core/command_table.hpp"
#include "versions/listing.hpp"
#include "versions/trash_list.hpp"

namespace orvu::versions {

void register_versions_commands(core::CommandTable& table) {
  table.add<VersionsListArgs>("versions_list", [](const VersionsListArgs& args) {
    return json::write(versions_list(args));
  });
  table.add<VersionContentArgs>("versions_content", version_content);
  table.add<SpaceArgs>("deleted_list",
                       [](const SpaceArgs& args) { return json::write(deleted_list(args)); });
}

}  // namespace orvu::versions
