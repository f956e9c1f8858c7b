// What a bundle holds against what its manifest says it holds. A damaged entry name (a record or
// tombstone whose ".json" or folder no longer matches) would otherwise drop a record or a
// deletion without a word: each such entry, and each count that differs, is a warning.
//
// Thread safety: run on the import's thread; reads the source only.
#pragma once

#include "syncfmt/description_files.hpp"

namespace orvu::syncimport {
class Source;
struct ImportReport;
}  // namespace orvu::syncimport

namespace orvu::syncimport::internal {

void check_bundle_entries(const Source& source, const syncfmt::Manifest& manifest,
                          ImportReport& report);

}  // namespace orvu::syncimport::internal
