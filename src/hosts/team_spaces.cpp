/*
 * Default bodies for the optional TeamSpaces operations, each throwing AppError with
 * TEAM_SPACES_MISSING, and the process-wide holder of the registered port.
 */
#include "hosts/team_spaces.hpp"

#include <mutex>

#include "core/error.hpp"
#include "hosts/texts.hpp"

namespace orvu::hosts {

namespace {

std::mutex port_mutex;
std::shared_ptr<TeamSpaces> port;

}  // namespace

std::optional<MembershipRow> TeamSpaces::membership_row(const db::DbGuard&, std::string_view,
                                                        std::string_view) {
  // Same text as an unregistered port, so callers cannot tell the two cases apart.
  throw AppError::other(texts::TEAM_SPACES_MISSING);
}

void TeamSpaces::reactivate_space_member(const db::DbGuard&, std::string_view, std::string_view,
                                         std::string_view, std::string_view) {
  throw AppError::other(texts::TEAM_SPACES_MISSING);
}

HostListing TeamSpaces::record_host_members(const db::DbGuard&, std::string_view,
                                            const std::optional<std::string>&, const HostPeople&) {
  throw AppError::other(texts::TEAM_SPACES_MISSING);
}

void TeamSpaces::host_dropped_member(const db::DbGuard&, std::string_view, std::string_view) {
  throw AppError::other(texts::TEAM_SPACES_MISSING);
}

void set_team_spaces(std::shared_ptr<TeamSpaces> team_spaces) {
  std::lock_guard lock(port_mutex);
  port = std::move(team_spaces);
}

TeamSpaces& team_spaces() {
  std::lock_guard lock(port_mutex);
  // Before set_team_spaces, or after it was given an empty pointer, every call through the port
  // fails here.
  if (!port) throw AppError::other(texts::TEAM_SPACES_MISSING);
  return *port;
}

}  // namespace orvu::hosts
