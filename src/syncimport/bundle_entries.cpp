/*
 * Checks a bundle's records and tombstones folders against the one entry shape the import reads
 * and against the manifest's counts. Mismatches become warnings in the import report, never
 * failures.
 */
#include "syncimport/internal/bundle_entries.hpp"

#include <fmt/format.h>

#include "syncfmt/synced_tables.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/texts.hpp"

namespace orvu::syncimport::internal {

namespace {

// "<folder>/<synced table>/<name>.json": the one shape the import reads under the folder.
bool is_table_entry(std::string_view folder, std::string_view path) {
  // The path must lie inside the folder: the folder name, then '/', then more. For example,
  // "recordsX/..." fails.
  if (!path.starts_with(folder) || path.size() <= folder.size() || path[folder.size()] != '/')
    return false;
  const std::string_view rest = path.substr(folder.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = rest.substr(slash + 1);
  // The first part must name a synced table. The rest must be a single part longer than five
  // characters that is_json_path accepts, so a bare ".json" fails.
  return syncfmt::synced_table_spec(rest.substr(0, slash)) != nullptr &&
         name.find('/') == std::string_view::npos && name.size() > 5 && is_json_path(name);
}

void check_folder(const Source& source, const syncfmt::Manifest& manifest, std::string_view folder,
                  std::string_view count_key, ImportReport& report) {
  std::uint64_t found = 0;
  for (const std::string& path : source.list(folder)) {
    if (is_table_entry(folder, path))
      ++found;
    else
      add_warning(report, fmt::format(fmt::runtime(ENTRY_SKIPPED), path));
  }
  auto listed = manifest.counts.find(std::string(count_key));
  // A count that the manifest does not list is not compared.
  if (listed != manifest.counts.end() && listed->second != found)
    add_warning(report, fmt::format(fmt::runtime(COUNT_DIFFERS), listed->second, count_key, found));
}

}  // namespace

void check_bundle_entries(const Source& source, const syncfmt::Manifest& manifest,
                          ImportReport& report) {
  check_folder(source, manifest, "records", "records", report);
  check_folder(source, manifest, "tombstones", "tombstones", report);
}

}  // namespace orvu::syncimport::internal
