/*
 * Adapts the team code's free functions to the hosts::TeamSpaces interface and installs one
 * instance of it. Each override passes its arguments unchanged to one team function and hands back
 * that function's result, so the port keeps no state of its own. install_team_spaces builds the
 * port and gives it to hosts::set_team_spaces, which has to happen before the hosts call through
 * the port.
 */
#include "teams/team_spaces_port.hpp"

#include <memory>

#include "teams/host_members.hpp"
#include "teams/membership.hpp"
#include "teams/space_data.hpp"

namespace orvu::teams {

namespace {

class TeamSpacesPort final : public hosts::TeamSpaces {
 public:
  bool other_local_member_active(const db::DbGuard& db, std::string_view space_id,
                                 std::string_view person_id) override {
    return other_account_in_space(db, space_id, person_id);
  }
  void return_own_chats(const db::DbGuard& db, std::string_view space_id,
                        std::string_view person_id) override {
    // The count that return_chats_to_personal gives back is dropped, because this step of the port
    // returns nothing.
    return_chats_to_personal(db, space_id, person_id);
  }
  std::vector<std::filesystem::path> take_space_off_computer(
      const db::DbGuard& db, const std::filesystem::path& app_data_dir, std::string_view space_id,
      std::string_view person_id) override {
    return remove_left_space_data(db, app_data_dir, space_id, person_id);
  }
  std::optional<std::string> last_owner_check(const db::DbGuard& db, std::string_view space_id,
                                              std::string_view user_id) override {
    // The teams:: qualification is needed: inside the class the member of the same name hides the
    // free function, so an unqualified call would call this override again.
    return teams::last_owner_check(db, space_id, user_id);
  }
  hosts::MembershipRow remove_space_member(const db::DbGuard& db, std::string_view space_id,
                                           std::string_view user_id,
                                           std::string_view leave_time) override {
    // Qualified for the same reason as last_owner_check, and likewise record_host_members below.
    return teams::remove_space_member(db, space_id, user_id, leave_time);
  }
  std::optional<hosts::MembershipRow> membership_row(const db::DbGuard& db,
                                                     std::string_view space_id,
                                                     std::string_view user_id) override {
    return read_member_row(db, space_id, user_id);
  }
  void reactivate_space_member(const db::DbGuard& db, std::string_view space_id,
                               std::string_view user_id, std::string_view role,
                               std::string_view leave_time) override {
    reactivate_member(db, space_id, user_id, role, leave_time);
  }
  hosts::HostListing record_host_members(const db::DbGuard& db, std::string_view space_id,
                                         const std::optional<std::string>& user_id,
                                         const hosts::HostPeople& people) override {
    return teams::record_host_members(db, space_id, user_id, people);
  }
  void host_dropped_member(const db::DbGuard& db, std::string_view space_id,
                           std::string_view user_id) override {
    upsert_space_member(db, space_id, user_id);
  }
};

}  // namespace

void install_team_spaces() {
  // A new port object is made on each call; it has no fields, so any instance behaves like any
  // other.
  hosts::set_team_spaces(std::make_shared<TeamSpacesPort>());
}

}  // namespace orvu::teams
