// Registers the embedding, search, workspace index and merge commands.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::search {
void register_search_commands(core::CommandTable& table);
}
