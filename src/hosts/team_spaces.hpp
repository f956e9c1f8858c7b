// The port through which the git hosts reach the team-space data that the team code owns:
// membership rows, a person's chats in a space, and taking a space's data off this computer.
// The team code fills it at start-up; until then every operation fails with the text
// TEAM_SPACES_MISSING.
//
// Thread safety: set_team_spaces() runs at start-up (or in a test) before calls are served; the
// operations run under the caller's database guard and take no lock of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/holder.hpp"

namespace orvu::hosts {

struct HostPeople;

// What a recorded host member listing wrote.
struct HostListing {
  std::uint64_t listed = 0;
  bool stale = false;  // the host refused to list the members; the cache is kept
};

// A person's membership row as it was before a change.
struct MembershipRow {
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<std::string> updated_at;
  std::optional<std::string> left_at;
};

class TeamSpaces {
 public:
  virtual ~TeamSpaces() = default;
  // Another account of this computer is still an active member of the space.
  virtual bool other_local_member_active(const db::DbGuard& db, std::string_view space_id,
                                         std::string_view person_id) = 0;
  // The person's own chats filed in the space go back to the person's personal space.
  virtual void return_own_chats(const db::DbGuard& db, std::string_view space_id,
                                std::string_view person_id) = 0;
  // Removes the space's rows; the space's files and folders on this computer.
  virtual std::vector<std::filesystem::path> take_space_off_computer(
      const db::DbGuard& db, const std::filesystem::path& app_data_dir, std::string_view space_id,
      std::string_view person_id) = 0;
  // None when the person may leave, else the text that says why not.
  virtual std::optional<std::string> last_owner_check(const db::DbGuard& db,
                                                      std::string_view space_id,
                                                      std::string_view user_id) = 0;
  // Marks the membership removed; the row as it was.
  virtual MembershipRow remove_space_member(const db::DbGuard& db, std::string_view space_id,
                                            std::string_view user_id,
                                            std::string_view leave_time) = 0;
  // The person's row as it stands, none without one. The team pass settles leaves with these
  // two; until the team code provides them they fail like a missing port.
  virtual std::optional<MembershipRow> membership_row(const db::DbGuard& db,
                                                      std::string_view space_id,
                                                      std::string_view user_id);
  // Makes the membership active again with the role, after a leave that did not reach the team.
  virtual void reactivate_space_member(const db::DbGuard& db, std::string_view space_id,
                                       std::string_view user_id, std::string_view role,
                                       std::string_view leave_time);
  // The host's member listing of a space: its cache, and the signed-in person's host role and
  // membership. One transaction; a failed listing is AppError "The host did not list the team:
  // …" with nothing written. These two fail like a missing port until the team code provides
  // them.
  virtual HostListing record_host_members(const db::DbGuard& db, std::string_view space_id,
                                          const std::optional<std::string>& user_id,
                                          const HostPeople& people);
  // The host no longer lists the person: their membership is marked removed, left_at untouched.
  virtual void host_dropped_member(const db::DbGuard& db, std::string_view space_id,
                                   std::string_view user_id);
};

void set_team_spaces(std::shared_ptr<TeamSpaces> team_spaces);
// The registered port, or AppError(Other, TEAM_SPACES_MISSING).
TeamSpaces& team_spaces();

}  // namespace orvu::hosts
