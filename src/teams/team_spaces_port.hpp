// Fills the hosts' TeamSpaces port with the team code's membership and removal steps, so that the
// git hosts and the sync engine's team pass can settle leaves. Call once at start-up (tests call
// it in their set-up).
//
// Thread safety: run before calls are served; the port's operations run under the caller's guard.
#pragma once

namespace orvu::teams {

void install_team_spaces();

}  // namespace orvu::teams
