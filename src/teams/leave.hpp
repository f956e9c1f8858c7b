// Leaving a team space (space_leave): the team first gets everything this computer changed, the
// membership is marked removed and carried to the team by one more sync, the repository's member
// files confirm it, and the space comes off this computer. A leave that cannot be confirmed stays
// pending behind the "leaving" marker for the sync engine's team pass.
//
// Thread safety: a command body on a worker thread; the leave itself holds the global sync lock
// (waiting up to 60 s) and borrows the database guard for single steps only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/command.hpp"
#include "core/json_record.hpp"
#include "gitsync/frame.hpp"
#include "syncfmt/description_files.hpp"
#include "syncfmt/reports.hpp"

namespace orvu::teams {

struct LeaveOutcome {
  std::string space_id;
  std::string name;
  std::vector<std::string> warnings;
  bool shared_computer = false;
  bool confirmed = false;

  static constexpr std::string_view record_name = "LeaveOutcome";
  static constexpr auto fields() {
    using R = LeaveOutcome;
    return std::tuple{json::required("space_id", &R::space_id), json::required("name", &R::name),
                      json::required("warnings", &R::warnings),
                      json::required("shared_computer", &R::shared_computer),
                      json::required("confirmed", &R::confirmed)};
  }
};

// What the two git leaves work through, bound to one space.
struct LeaveContext {
  std::function<syncfmt::SyncRunReport()> sync_now;
  std::function<std::vector<syncfmt::MemberFile>()> read_member_files;
  // A time writes the marker (the time and the person, a line each); none deletes it.
  std::function<void(const std::optional<std::string>&)> set_marker;
};

struct LeaveResult {
  std::vector<std::string> warnings;
  bool confirmed = false;
};

LeaveResult leave_by_member_files(const LeaveContext& context, const std::string& space_id,
                                  const std::string& user_id, const std::string& name);
LeaveResult leave_by_host_list(const LeaveContext& context, const std::string& space_id,
                               const std::string& user_id, const std::string& name,
                               const std::string& host_text);

LeaveOutcome space_leave(const gitsync::SpaceArgs& args, core::CallContext& call);

}  // namespace orvu::teams
