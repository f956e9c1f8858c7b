// Points inside a sync cycle where a test can make the process stop as a kill -9 would, to show
// that every step leaves the space in a state the next run completes.
//
// Armed two ways, both only in a build with tests (ORVU_FAULT_POINTS defined):
//  - the environment variable ORVU_FAULT_POINT holding a point's name: the process sends itself
//    SIGKILL when it reaches that point (for `orvu --headless` driven by a test);
//  - set_fault_hook_for_testing: the hook is called at every point and may throw to end the run
//    there (for tests inside the test binary).
// Without the build flag reaching a point does nothing and the variable is never read.
//
// Thread safety: the hook is set before the run starts; reaching a point is safe on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace orvu::gitsync {

enum class FaultPoint {
  AfterFetch,
  MidMerge,
  MidImport,
  AfterExport,
  AfterCommit,
  MidPush,
  MidSwap,  // a start-over, between taking the old working copy away and putting the new one
};

// "after-fetch", "mid-merge", "mid-import", "after-export", "after-commit", "mid-push",
// "mid-swap".
std::string_view fault_point_name(FaultPoint point);
std::optional<FaultPoint> fault_point_from_name(std::string_view name);

void reach_fault_point(FaultPoint point);

using FaultHook = std::function<void(FaultPoint)>;
// Replaces the hook; an empty one removes it.
void set_fault_hook_for_testing(FaultHook hook);

}  // namespace orvu::gitsync
