// The record snapshot the import takes before a knowledge index is folded into its twin, with
// its failures ignored. (The trash watermark bracket is versions::trash_watermark.)
//
// Thread safety: run under the caller's database guard.
#pragma once

#include <string_view>

#include "db/holder.hpp"

namespace orvu::syncimport::internal {

// A version of the record's current row with the reason given; every failure is ignored.
void snapshot_record_quietly(const db::DbGuard& db, std::string_view org_id, std::string_view table,
                             std::string_view record_id, std::string_view reason);

}  // namespace orvu::syncimport::internal
