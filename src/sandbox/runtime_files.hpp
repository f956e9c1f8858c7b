// The Python runtime for the web on disk: its folder under the application data folder, the
// five files it consists of with their pinned digests, the packages installed with it, the
// name rule for every file of the folder, and the marker "installed.json" that says the
// runtime is complete.
//
// Thread safety: constants and functions without state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::sandbox {

inline constexpr std::string_view RUNTIME_VERSION = "314.0.7";
inline constexpr std::string_view RUNTIME_PARENT = "pyodide";
inline constexpr std::string_view MARKER_FILE = "installed.json";
inline constexpr std::string_view LOCK_FILE = "pyodide-lock.json";
inline constexpr std::uint64_t RUNTIME_TOTAL_BYTES = 49622187;

struct RuntimeFile {
  std::string_view name;
  std::string_view sha256;  // 64 lowercase hexadecimal characters
};

// The runtime's own files in download order, the lock file first.
inline constexpr std::array<RuntimeFile, 5> RUNTIME_FILES = {{
    {"pyodide-lock.json", "5dc2fc119108bc148c7457dc86e7675b5c87e1cafd420b9c34c1eaef7b36c010"},
    {"pyodide.mjs", "6f1d60f7bf529beb300f0f47983c921d3982363640ba20af0e38efdddbc66109"},
    {"pyodide.asm.mjs", "f7cdc8ece80678ceb712f8e65ebe6d3a83203a180c399865f49612a051693635"},
    {"pyodide.asm.wasm", "cc36e3cab04fdfc9a63ff13eb52eae2b911bf46c025cc7b281f394bd3de1d5e6"},
    {"python_stdlib.zip", "fa1957e5777068fc4f7437f96d860ae2fbe9c19732ba06c84e004ec16dd7dd7a"},
}};

inline constexpr std::array<std::string_view, 5> ROOT_PACKAGES = {"numpy", "scipy", "pandas",
                                                                  "sympy", "matplotlib"};

inline constexpr std::string_view RUNTIME_DOWNLOAD_BASE =
    "https://cdn.jsdelivr.net/pyodide/v314.0.7/full/";
// Names another site publishing the same distribution; the pinned digests stay as they are.
inline constexpr const char* DOWNLOAD_BASE_VARIABLE = "ORVU_PYODIDE_BASE_URL";

// Where the files come from and what they must hash to. Tests substitute both; the program
// takes the base from the environment at most, never the digests.
struct RuntimeSource {
  std::string base = std::string(RUNTIME_DOWNLOAD_BASE);
  std::array<RuntimeFile, 5> files = RUNTIME_FILES;
  static RuntimeSource from_environment();
};

// <app data>/pyodide/314.0.7, not created. Throws AppError(Other, "unknown path").
std::filesystem::path python_runtime_dir();

// "installed.json" exists there as a regular file (a link is followed); false when the folder
// cannot be named.
bool python_runtime_installed();
bool python_runtime_installed(const std::filesystem::path& runtime_dir);

// 1 to 200 bytes of ASCII letters, digits, ".", "_", "-", "+", not beginning with ".".
bool is_runtime_file_name(std::string_view name);

// The "files" list of the marker in runtime_dir; nothing when it is missing or unreadable.
std::optional<std::vector<std::string>> installed_files(const std::filesystem::path& runtime_dir);

}  // namespace orvu::sandbox
