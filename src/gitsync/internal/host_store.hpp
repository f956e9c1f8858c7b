// The database side of a host member listing, as the sync run records it: the team's people and
// the signed-in person's host role and membership (record_host_members), and the mark that the
// host no longer lists a person (upsert_space_member). Kept here until the team code owns them.
//
// Thread safety: under the caller's database guard; record_host_members runs one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/holder.hpp"
#include "hosts/host_rest.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::gitsync::internal {

void upsert_space_member(const db::DbGuard& db, std::string_view space_id,
                         std::string_view user_id);

// Fills report.listed and report.stale; AppError "The host did not list the team: …" for a
// signed-out listing, with nothing written.
void record_host_members(const db::DbGuard& db, std::string_view space_id,
                         const std::optional<std::string>& user_id, const hosts::HostPeople& people,
                         syncfmt::HostMembersReport& report);

}  // namespace orvu::gitsync::internal
