// The window-event listener's decisions with a fake shell and fake sync state: when a close is
// held for the exit-time sync, and which hidden windows go when "main" is destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/window_events.hpp"
#include "core/sync_lock.hpp"
#include "support/temp_dir.hpp"

namespace orvu::app {
namespace {

using shell::WindowEvent;

// Destroying a label listed in undestroyable fails and leaves it in labels. Any other label is
// recorded in destroyed and dropped from labels, so a later window_labels call no longer reports
// it. Emitting, focusing and closing do nothing.
class FakeShell : public shell::Shell {
 public:
  std::vector<std::string> labels;
  std::set<std::string> undestroyable;
  std::vector<std::string> destroyed;

  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {
    return false;
  }
  std::vector<std::string> window_labels() override { return labels; }
  bool destroy_window(std::string_view label) override {
    if (undestroyable.count(std::string(label))) return false;
    destroyed.emplace_back(label);
    std::erase(labels, std::string(label));
    return true;
  }
  bool focus_window(std::string_view) override { return true; }
  bool close_window(std::string_view) override { return true; }
};

// The folder sits under /data/sync, below the same /data that the fake app_data_dir hands out.
core::SpaceFolder space(const std::string& id, bool team) {
  return {id, std::filesystem::path("/data/sync") / id, team};
}

// The sync engine's side, recorded: which spaces were asked about and what was handed over.
struct FakeSync {
  bool app_data_ok = true;
  SyncSnapshot snapshot;
  std::vector<core::SpaceFolder> spaces;
  std::set<std::string> needs_push;

  int app_data_calls = 0;
  std::vector<std::string> asked;
  std::optional<std::string> spaces_asked_for;
  int spawns = 0;
  std::string spawned_window;
  std::vector<std::string> handed_over;
  bool prevented_before_spawn = false;
  bool flag_before_spawn = false;

  // Every hook captures this object, and the spawn hook also captures flag and event by reference.
  // The FakeSync, the flag and the event must therefore outlive the handle_window_event call that
  // uses these deps.
  WindowEventDeps deps(const std::atomic<bool>& flag, const WindowEvent& event) {
    WindowEventDeps d;
    // Each call is counted, so a test can tell whether the listener looked up anything at all.
    // When app_data_ok is false the hook yields nullopt.
    d.app_data_dir = [this]() -> std::optional<std::filesystem::path> {
      ++app_data_calls;
      if (!app_data_ok) return std::nullopt;
      return std::filesystem::path("/data");
    };
    d.sync_snapshot = [this] { return snapshot; };
    // Records which person the spaces were asked for and returns them in the order the case lists
    // them.
    d.exit_sync.user_team_spaces = [this](const std::filesystem::path& app_data,
                                          const std::string& person) {
      EXPECT_EQ(app_data, "/data");
      spaces_asked_for = person;
      return spaces;
    };
    // Records each space it is asked about, in order. Only a space listed in needs_push yields an
    // item; every other space yields nullopt.
    d.exit_sync.exit_sync_item =
        [this](const core::SpaceFolder& s,
               const std::filesystem::path& app_data) -> std::optional<ExitItem> {
      EXPECT_EQ(app_data, "/data");
      asked.push_back(s.space_id);
      if (!needs_push.count(s.space_id)) return std::nullopt;
      return ExitItem{s, nullptr};
    };
    // Reads close_prevented and the flag at the moment of spawning. This lets a test check that
    // the close was already held and the flag already set before the thread would start.
    d.exit_sync.spawn_exit_sync_thread = [this, &flag, &event](shell::Shell&, std::string window,
                                                               std::vector<ExitItem> items) {
      ++spawns;
      prevented_before_spawn = event.close_prevented();
      flag_before_spawn = flag.load();
      spawned_window = window;
      for (const auto& item : items) handed_over.push_back(item.space.space_id);
    };
    return d;
  }
};

// The first six fields set up the fakes; held, asked and handed_over are what the listener should
// produce.
struct CloseCase {
  const char* name;
  bool app_data_ok;
  std::optional<std::string> person;
  bool running;
  std::vector<core::SpaceFolder> spaces;
  std::set<std::string> needs_push;
  // Expected:
  bool held;
  std::vector<std::string> asked;
  std::vector<std::string> handed_over;
};

// With no app data folder, no one signed in or a sync running, no space is asked about. Otherwise
// every listed space is asked about in order, and only those needing a push are handed over,
// keeping that order.
TEST(WindowEvents, CloseRequestIsHeldOnlyWhenSomeSpaceNeedsAPush) {
  // The same value is both the signed-in person and the personal space's id. The personal space
  // differs from the team spaces only by its team flag being false.
  const std::string person = "0b6f3c52-7f3e-4f6e-9a51-1c2d3e4f5a6b";
  auto personal = space(person, false);
  auto team_a = space("team-a", true);
  auto team_b = space("team-b", true);
  const std::vector<CloseCase> cases = {
      {"no app data folder", false, person, false, {team_a, personal}, {"team-a"}, false, {}, {}},
      {"no one signed in",
       true,
       std::nullopt,
       false,
       {team_a, personal},
       {"team-a"},
       false,
       {},
       {}},
      {"a sync is running", true, person, true, {team_a, personal}, {"team-a"}, false, {}, {}},
      {"every space up to date",
       true,
       person,
       false,
       {team_a, team_b, personal},
       {},
       false,
       {"team-a", "team-b", person},
       {}},
      {"one team space with changes",
       true,
       person,
       false,
       {team_a, personal},
       {"team-a"},
       true,
       {"team-a", person},
       {"team-a"}},
      {"the personal space counts too",
       true,
       person,
       false,
       {team_a, personal},
       {person},
       true,
       {"team-a", person},
       {person}},
      {"several, in the listed order",
       true,
       person,
       false,
       {team_b, team_a, personal},
       {"team-b", person},
       true,
       {"team-b", "team-a", person},
       {"team-b", person}},
      {"no spaces at all", true, person, false, {}, {}, false, {}, {}},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSync sync;
    sync.app_data_ok = c.app_data_ok;
    sync.snapshot = {c.person, c.running};
    sync.spaces = c.spaces;
    sync.needs_push = c.needs_push;
    std::atomic<bool> flag{false};
    FakeShell shell;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    // The same flag goes to the spawn hook and to the listener, so both see the one value.
    handle_window_event(sync.deps(flag, event), flag, shell, "main", event);

    EXPECT_EQ(event.close_prevented(), c.held);
    EXPECT_EQ(flag.load(), c.held);
    EXPECT_EQ(sync.asked, c.asked);
    EXPECT_EQ(sync.handed_over, c.handed_over);
    // A held close starts the exit-time sync exactly once; any other close starts nothing.
    EXPECT_EQ(sync.spawns, c.held ? 1 : 0);
    if (c.held) {
      EXPECT_EQ(sync.spawned_window, "main");
      EXPECT_EQ(sync.spaces_asked_for, person);
      EXPECT_TRUE(sync.prevented_before_spawn);
      EXPECT_TRUE(sync.flag_before_spawn);
    }
    // A close request never destroys windows, whatever the sync decides.
    EXPECT_TRUE(shell.destroyed.empty());
  }
}

// Once the first close is held and the flag is set, later closes are no longer held and no new
// sync is spawned.
TEST(WindowEvents, OnceTheExitSyncStartedEveryCloseGoesThrough) {
  FakeSync sync;
  sync.snapshot = {"person", false};
  sync.spaces = {space("team-a", true)};
  sync.needs_push = {"team-a"};
  std::atomic<bool> flag{false};
  FakeShell shell;

  WindowEvent first;
  first.kind = WindowEvent::Kind::CloseRequested;
  handle_window_event(sync.deps(flag, first), flag, shell, "main", first);
  ASSERT_TRUE(first.close_prevented());

  // The user's second close, and the close that the exit-time sync asks for at its end.
  for (int i = 0; i < 2; ++i) {
    WindowEvent again;
    again.kind = WindowEvent::Kind::CloseRequested;
    // Fresh deps are built each time, so the flag is the only state carried from one close to the
    // next.
    handle_window_event(sync.deps(flag, again), flag, shell, "main", again);
    EXPECT_FALSE(again.close_prevented());
  }
  EXPECT_EQ(sync.spawns, 1);
  EXPECT_EQ(sync.app_data_calls, 1);  // nothing is even looked at once the flag is set
  EXPECT_TRUE(flag.load());
}

// This goes through window_event_listener rather than handle_window_event with fakes. The registry
// is reset before and after, so the signed-in context set here does not leak into other tests.
TEST(WindowEvents, CloseGoesAheadUntilTheSyncEngineInstallsItsHooks) {
  // With the registry saying someone is signed in, the production listener still finds no
  // space to push: nothing has installed the hooks in this process.
  test::TempDir dir;
  // XDG_DATA_HOME points at a fresh temporary folder, so the registry cannot read any real user
  // data.
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  core::reset_registry_for_testing();
  core::set_registry_context(std::string("0b6f3c52-7f3e-4f6e-9a51-1c2d3e4f5a6b"));
  FakeShell shell;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  window_event_listener(shell, "main", event);
  EXPECT_FALSE(event.close_prevented());
  EXPECT_FALSE(EXIT_SYNC_STARTED.load());
  core::reset_registry_for_testing();
}

// Only a window labelled exactly "main" sets this off. In the mixed list, "render-check-" and
// "render-check-1" go, as do "python-run-7" and "python-run-12". "python-run-", "python-run-1a",
// "render-checkX" and "other" stay.
TEST(WindowEvents, DestroyingMainDestroysTheHiddenWindowsOnly) {
  struct Case {
    const char* name;
    std::string destroyed_window;
    std::vector<std::string> labels;
    std::set<std::string> undestroyable;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> mixed = {"render-check-1", "render-check-", "python-run-7",
                                          "python-run-",    "python-run-1a", "render-checkX",
                                          "other",          "python-run-12"};
  const std::vector<Case> cases = {
      {"main destroyed",
       "main",
       mixed,
       {},
       {"render-check-1", "render-check-", "python-run-7", "python-run-12"}},
      {"a failure is skipped",
       "main",
       mixed,
       {"render-check-1"},
       {"render-check-", "python-run-7", "python-run-12"}},
      {"main with more after it", "main2", mixed, {}, {}},
      {"main in other letter case", "Main", mixed, {}, {}},
      {"another window", "render-check-1", mixed, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.labels = c.labels;
    shell.undestroyable = c.undestroyable;
    FakeSync sync;
    std::atomic<bool> flag{false};
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    handle_window_event(sync.deps(flag, event), flag, shell, c.destroyed_window, event);
    // Both lists are sorted because the order in which windows are destroyed is not checked.
    std::vector<std::string> got = shell.destroyed;
    std::vector<std::string> want = c.expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // A destroy event never looks up the app data folder.
    EXPECT_EQ(sync.app_data_calls, 0);
  }
}

// With no one signed in the close is not held, and the hidden windows still stay open, since only
// the destroy event removes them.
TEST(WindowEvents, CloseRequestOfMainDestroysNothing) {
  FakeShell shell;
  shell.labels = {"main", "render-check-1", "python-run-3"};
  FakeSync sync;
  sync.snapshot = {std::nullopt, false};
  std::atomic<bool> flag{false};
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  handle_window_event(sync.deps(flag, event), flag, shell, "main", event);
  EXPECT_TRUE(shell.destroyed.empty());
}

}  // namespace
}  // namespace orvu::app
