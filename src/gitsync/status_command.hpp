// git_sync_status: what the sync card shows of one space's repository connection (settings,
// token, this machine, the machines that wrote to the repository, the last logged sync, the
// working copy's size and commit). It only reads.
//
// Thread safety: any worker thread; holds the database guard for the whole answer, so its caller
// must not hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gitsync/frame.hpp"

namespace orvu::gitsync {

struct RepoMachine {
  std::string id;
  std::string name;
  std::string app_version;
  std::string last_export;
};

// The machine files of <repo>/machines, latest export first (stable); unreadable files are left
// out. Never fails.
std::vector<RepoMachine> repo_machine_list(const std::filesystem::path& repo);

// Bytes of every file under the folder, git data included; never fails.
std::uint64_t folder_size(const std::filesystem::path& folder);

std::string git_sync_status(const SpaceArgs& args);

}  // namespace orvu::gitsync
