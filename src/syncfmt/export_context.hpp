// What the three stages of an export share. Every export (a git sync, a start over, a bundle)
// runs, in this order and through one SyncTarget:
//   export_records      (records stage, under the database guard)    export_records.hpp
//   export_space_files  (file stage, without the guard)              export_files.hpp
//   export_space_meta   (description stage and finishing steps,       export_meta.hpp
//                        under the guard; returns the completed report)
// The stages hand work lists to each other inside the ExportReport; the sync bookkeeping is
// written only after every file has been written.
//
// Thread safety: a context is built by the caller and borrowed by the stages on one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine_identity.hpp"
#include "core/sync_include.hpp"
#include "syncfmt/layout.hpp"

namespace orvu::syncfmt {

// Every optional part of a space (documents, chats, attachments): a bundle carries them all; a
// git sync carries the `include` of the space's git.json.
inline constexpr core::SyncInclude INCLUDE_ALL{true, true, true};

// (phase, current index, total); the callers turn it into the "sync-progress" event.
using ProgressFn =
    std::function<void(std::string_view phase, std::uint64_t current, std::uint64_t total)>;

struct ExportContext {
  // The folder being written, when old files in it may be removed (a git sync's working tree).
  std::optional<std::filesystem::path> root;
  std::string space_id;
  std::filesystem::path app_data_dir;
  std::string app_version;
  ProgressFn progress;
  std::uint64_t part_size = PART_SIZE;
  core::MachineIdentity machine;
  core::SyncInclude include = INCLUDE_ALL;
  // Removes this machine's files that the export did not write again.
  bool remove_stale = false;
  // Fills a repository from nothing: no restore check of the format, no tombstones, no
  // bookkeeping. Every other export, a bundle too, writes the bookkeeping of a git sync.
  bool fresh_repository = false;

  void report(std::string_view phase, std::uint64_t current, std::uint64_t total) const {
    if (progress) progress(phase, current, total);
  }
};

// chat_attachments needs chats and attachments, the other chat_ tables chats; every other
// table is always in (documents steers files only).
bool table_included(std::string_view table, const core::SyncInclude& include);

}  // namespace orvu::syncfmt
