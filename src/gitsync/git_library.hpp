// libgit2's process-wide set-up: called once on the main thread at start-up, before any worker
// can open a repository (tests call it from their main or fixture; later calls do nothing).
//
// Thread safety: the first call must happen before other threads use libgit2.
#pragma once

namespace orvu::gitsync {

void init_git_library();

}  // namespace orvu::gitsync
