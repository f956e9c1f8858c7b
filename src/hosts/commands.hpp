// Registration of the git hosts' commands: the GitHub device sign-in and account commands and the
// GitLab token sign-in.
#pragma once

namespace orvu::core {
class CommandTable;
}

namespace orvu::hosts {

void register_hosts_commands(core::CommandTable& table);

}  // namespace orvu::hosts
