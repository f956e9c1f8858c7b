// The bundle export: a whole space written into one ZIP file with the three export stages, under
// the sync lock, and recorded in the sync log.
//
// The archive is written to a temporary file beside the destination and renamed over it only
// when complete, in the same database transaction as its "export" row of the sync log: a failed
// export leaves the previous file at the destination and no row.
//
// Thread safety: blocks (sync lock up to 60 s, files, database); call it on a worker thread that
// holds neither the database guard nor the sync lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"
#include "syncfmt/export_context.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::syncfmt {

struct ExportBundleArgs {
  std::string org_id;
  std::string dest_path;

  static constexpr std::string_view record_name = "ExportBundleArgs";
  static constexpr auto fields() {
    using R = ExportBundleArgs;
    return std::tuple{json::required("org_id", &R::org_id),
                      json::required("dest_path", &R::dest_path)};
  }
};

// The completed report. Errors: "A sync is running. Export again in a moment.", the machine
// identity's, the database's, the stages' and the file system's.
ExportReport export_bundle(const std::filesystem::path& app_data_dir, std::string_view space_id,
                           const std::filesystem::path& dest_path, ProgressFn progress);

}  // namespace orvu::syncfmt
