// The background scheduler: started once per process by the first git_sync_set_context that names
// a person. It purges versions and trash older than 60 days (with the figure folders of documents
// nothing is left of), once, and then runs the team pass every 30 seconds, counted from the end of
// one pass to the start of the next, for the life of the process.
//
// Thread safety: start_sync_scheduler() may be called from any thread; only the first call starts
// it. The timer lives on the runtime's timer thread; the purge and the passes run on its pool, one
// at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace orvu::shell {
class Shell;
}

namespace orvu::gitsync {

// The purge on its own; every failure is dropped. Answers the figure folders it removed.
std::vector<std::filesystem::path> purge_old_copies();

// False when the scheduler was already started.
bool start_sync_scheduler(shell::Shell* shell);

struct SchedulerSettings {
  std::chrono::milliseconds interval{30'000};
  std::function<void(shell::Shell*)> pass;  // the team pass when empty
  std::function<bool()> keep_going;         // tests end their scheduler with it; forever when empty
};
// Settings for the schedulers started after this call; none restores the defaults. Also lets a
// test start a scheduler again.
void set_scheduler_for_testing(std::optional<SchedulerSettings> settings);

}  // namespace orvu::gitsync
