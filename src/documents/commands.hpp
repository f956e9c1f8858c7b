// Registers the document, photo and attachment commands.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::documents {
void register_documents_commands(core::CommandTable& table);
}
