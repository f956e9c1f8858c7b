// The Python runtime installer: on request, downloads the runtime's five files and the archives
// of the scientific packages (numpy, scipy, pandas, sympy, matplotlib and what they depend on,
// by the runtime's lock file) into the runtime folder, checks each against its pinned digest
// while it streams in, and writes "installed.json" when everything is in place. Progress goes
// to the page as the event "python-runtime".
//
// A file arrives as "<name>.part" and is renamed only after its digest matched, so the folder
// never holds a wrong file under a real name. A runtime folder (or its "pyodide" parent) that
// is a symbolic link is neither written through nor cleaned.
//
// Thread safety: every member may be called from any thread. The state is under one mutex,
// held only to read or update it; `installing`, tested and set under it, keeps to one run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "sandbox/runtime_files.hpp"

namespace orvu::core::http {
struct Policy;
}

namespace orvu::sandbox {

struct PythonRuntimeStatus {
  bool installed = false;
  bool installing = false;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = RUNTIME_TOTAL_BYTES;
  std::optional<std::string> error;
  std::string version = std::string(RUNTIME_VERSION);
  static constexpr std::string_view record_name = "PythonRuntimeStatus";
  static constexpr auto fields() {
    using R = PythonRuntimeStatus;
    return std::tuple{json::required("installed", &R::installed),
                      json::required("installing", &R::installing),
                      json::required("done_bytes", &R::done_bytes),
                      json::required("total_bytes", &R::total_bytes),
                      json::required("error", &R::error),
                      json::required("version", &R::version)};
  }
};

struct PackageFile {
  std::string file_name;
  std::string sha256;  // lower case
};

// The archives to install for the root packages and their dependencies, in the order of their
// sorted package names. Throws AppError(Other) with the lock file texts.
std::vector<PackageFile> resolve_lock_packages(const nlohmann::json& lock);

// Deletes the folders of older runtime versions beside the runtime folder; links, files and
// names that are not versions stay. Nothing here fails.
void remove_older_runtimes(const std::filesystem::path& parent, std::string_view current);

class RuntimeInstaller {
 public:
  using Emit = std::function<void(const PythonRuntimeStatus&)>;
  using RuntimeDir = std::function<std::filesystem::path()>;  // throws like python_runtime_dir
  RuntimeInstaller(RuntimeSource source, RuntimeDir runtime_dir, Emit emit);

  // The process's installer: the source from the environment, the real folder, events through
  // the current shell.
  static RuntimeInstaller& instance();

  PythonRuntimeStatus status() const;
  // Starts a run on the runtime when none is going and the runtime is not installed; answers
  // the status at once.
  PythonRuntimeStatus install();
  // One whole run on the calling thread (the body of install()'s task).
  void run_install();

 private:
  void download(const core::http::Policy& policy, std::string_view name, std::string_view digest);
  void add_done(std::uint64_t bytes);
  bool installed_now() const;

  RuntimeSource source_;
  RuntimeDir runtime_dir_;
  Emit emit_;
  mutable std::mutex mutex_;
  bool installing_ = false;
  std::uint64_t done_bytes_ = 0;
  std::optional<std::string> error_;
};

}  // namespace orvu::sandbox
