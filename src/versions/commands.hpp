// Registration of the versions and trash commands.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::versions {

void register_versions_commands(core::CommandTable& table);

}  // namespace orvu::versions
