// Registers the own-model commands: status, set_config, forget, list_models, stream, cancel and
// window.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::ownmodel {
void register_ownmodel_commands(core::CommandTable& table);
}
