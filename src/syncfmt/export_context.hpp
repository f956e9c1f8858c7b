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
#include <optional>
#include <string_view>

#include "core/sync_include.hpp"
#include "syncfmt/layout.hpp"
#include "syncfmt/space_context.hpp"
#include "syncfmt/synced_tables.hpp"

namespace orvu::syncfmt {

// Every optional part of a space (documents, chats, attachments): a bundle carries them all; a
// git sync carries the `include` of the space's git.json.
inline constexpr core::SyncInclude INCLUDE_ALL{true, true, true};

enum class ExportKind {
  // Into an archive made afresh: nothing old to remove.
  Bundle,
  // Into a git sync's working tree: this machine's files the export did not write again go.
  GitSync,
  // Fills a repository from nothing: no restore check of the format, no tombstones, no
  // bookkeeping. Every other export, a bundle too, writes the bookkeeping of a git sync.
  FreshRepository,
};

struct ExportContext : SpaceContext {
  ExportKind kind = ExportKind::Bundle;
  // The folder being written, for the kinds that write a working tree.
  std::optional<std::filesystem::path> root;
  std::uint64_t part_size = PART_SIZE;
  core::SyncInclude include = INCLUDE_ALL;

  bool removes_stale() const { return kind == ExportKind::GitSync; }
  bool fresh_repository() const { return kind == ExportKind::FreshRepository; }
};

// chat_attachments needs chats and attachments, the other chat_ tables chats; every other
// table is always in (documents steers files only).
bool table_included(const SyncTable& table, const core::SyncInclude& include);

}  // namespace orvu::syncfmt
