// The team spaces a person is no longer in but whose data is still on this computer
// (space_former), and taking that data off (space_remove_data).
//
// Thread safety: command bodies on worker threads. space_former only reads under the database
// guard; space_remove_data holds the global sync lock for its whole work.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "gitsync/frame.hpp"
#include "gitsync/team_pass.hpp"

namespace orvu::teams {

struct FormerSpace {
  std::string space_id;
  std::string name;
  bool left = false;
  std::optional<std::string> left_at;
  bool unconfirmed = false;

  static constexpr std::string_view record_name = "FormerSpace";
  static constexpr auto fields() {
    using R = FormerSpace;
    return std::tuple{json::required("space_id", &R::space_id), json::required("name", &R::name),
                      json::required("left", &R::left), json::required("left_at", &R::left_at),
                      json::required("unconfirmed", &R::unconfirmed)};
  }
};

struct RemoveDataOutcome {
  std::optional<gitsync::SpaceLeftEvent> others_leave;

  static constexpr std::string_view record_name = "RemoveDataOutcome";
  static constexpr auto fields() {
    return std::tuple{json::required("others_leave", &RemoveDataOutcome::others_leave)};
  }
};

nlohmann::ordered_json space_former();
RemoveDataOutcome space_remove_data(const gitsync::SpaceArgs& args);

}  // namespace orvu::teams
