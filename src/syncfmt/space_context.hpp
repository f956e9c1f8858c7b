// What every export and import of a space is told: the space, this computer, the application
// data folder and version, and where progress goes. ExportContext and the import's ImportContext
// add what is their own.
//
// Thread safety: plain data, built by the caller and borrowed by the stages on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/machine_identity.hpp"

namespace orvu::syncfmt {

// (phase, current index, total); the callers turn it into the "sync-progress" event.
using ProgressFn =
    std::function<void(std::string_view phase, std::uint64_t current, std::uint64_t total)>;

struct SpaceContext {
  std::string space_id;
  core::MachineIdentity machine;  // this computer
  std::filesystem::path app_data_dir;
  std::string app_version;
  ProgressFn progress;  // may be empty

  void report(std::string_view phase, std::uint64_t current, std::uint64_t total) const {
    if (progress) progress(phase, current, total);
  }
};

}  // namespace orvu::syncfmt
