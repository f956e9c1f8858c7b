// The bundle import: a ZIP archive holding one space's sync folder, read in place (Source::bundle,
// which trusts none of it), checked, its files copied in, its workspace files applied, fully
// imported in one transaction and logged as an 'import' row of the sync log. Staging folders
// <app data>/sync/import-<uuid> that earlier versions unpacked bundles into are removed.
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

#include "core/json_fields.hpp"
#include "syncimport/bundle_unpack.hpp"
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

// The whole import after the command's checks (app data folder found, space allowed). The
// progress reporter gets ("unpack", 0, 1) once, then the import's own phases.
ImportReport import_bundle(const std::filesystem::path& app_data_dir, const ImportBundleArgs& args,
                           syncfmt::ProgressFn progress);

}  // namespace orvu::syncimport
