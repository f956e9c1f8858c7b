// The command bodies of the Python calculations and their runtime: each takes its arguments
// from the call's own keys and hands the work to the runner or the installer.
//
// Thread safety: as the modules they call; python_cancel never waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "sandbox/installer.hpp"

namespace orvu::sandbox {

struct PythonRunArgs {
  std::string job;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> owner_id;

  static constexpr std::string_view record_name = "PythonRunArgs";
  static constexpr auto fields() {
    using R = PythonRunArgs;
    return std::tuple{json::required("job", &R::job), json::required("timeoutMs", &R::timeout_ms),
                      json::required("ownerId", &R::owner_id)};
  }
};

struct PythonCancelArgs {
  std::string owner_id;

  static constexpr std::string_view record_name = "PythonCancelArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("ownerId", &PythonCancelArgs::owner_id)};
  }
};

// The report text.
std::string python_run(const PythonRunArgs& args);
// Whether a job was stopped or marked.
bool python_cancel(const PythonCancelArgs& args);
PythonRuntimeStatus python_runtime_install();
PythonRuntimeStatus python_runtime_status();

}  // namespace orvu::sandbox
