// The bundle import: a ZIP archive holding one space's sync folder, unpacked into a staging
// folder <app data>/sync/import-<uuid>, checked, its files copied in, its workspace files applied,
// fully imported in one transaction and logged as an 'import' row of the sync log.
//
// The archive comes from elsewhere, so unpacking trusts none of it: entry names must be plain
// relative paths (no absolute name, no "..", no NUL or "\"), nothing is written through a link,
// a link entry lands as a plain file holding its target text, and the bytes unpacked may not pass
// BUNDLE_EXPANSION_FACTOR times the archive's size (at least BUNDLE_MIN_EXPANSION_LIMIT).
//
// Thread safety: imports are serialised by a process-wide lock around the staging and import
// steps, so no import ever removes the staging folder of one that runs. Takes the database guard
// itself: call it holding neither the guard nor that lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"
#include "syncimport/context.hpp"
#include "syncimport/report.hpp"

namespace orvu::syncimport {

struct ImportBundleArgs {
  std::string org_id;
  std::string src_path;

  static constexpr std::string_view record_name = "ImportBundleArgs";
  static constexpr auto fields() {
    using R = ImportBundleArgs;
    return std::tuple{json::required("org_id", &R::org_id),
                      json::required("src_path", &R::src_path)};
  }
};

inline constexpr std::uint64_t BUNDLE_EXPANSION_FACTOR = 20;
inline constexpr std::uint64_t BUNDLE_MIN_EXPANSION_LIMIT = 4ull << 30;

// The most bytes a bundle of this size may unpack to.
std::uint64_t bundle_expansion_limit(std::uint64_t archive_size);

// Unpacks every entry below staging (created), at most limit bytes in all. AppError(Io) on an
// unsafe name, a broken or oversized archive, or a failing write; the caller removes staging.
void unpack_bundle(const std::filesystem::path& archive, const std::filesystem::path& staging,
                   std::uint64_t limit);

// The whole import after the command's checks (app data folder found, space allowed). The
// progress reporter gets ("unpack", 0, 1) once, then the import's own phases.
ImportReport import_bundle(const std::filesystem::path& app_data_dir, const ImportBundleArgs& args,
                           ProgressReporter progress);

}  // namespace orvu::syncimport
