// The process's command table: every folder's commands, registered once on first use.
//
// Thread safety: command_table() may be called from any thread; the table is built once and
// read-only afterwards.
#pragma once

#include "core/command_table.hpp"

namespace orvu::app {

const core::CommandTable& command_table();
void register_all_commands(core::CommandTable& table);
void register_app_commands(core::CommandTable& table);

}  // namespace orvu::app
