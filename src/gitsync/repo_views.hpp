// Reading a space's repository without fetching: the list of its latest commits and what one
// commit changed, as change lists; and the change list's JSON form and the commit time text that
// the pending-change listing shares.
//
// Thread safety: command bodies on worker threads; each opens its own repository handle and
// takes neither the database guard nor the sync lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"
#include "syncimport/report.hpp"

namespace orvu::gitsync {

struct ChangeList {
  std::vector<syncimport::ChangeRow> rows;
  std::map<std::string, std::uint64_t> folded;
  std::uint64_t left_out = 0;
};
nlohmann::ordered_json change_list_json(const ChangeList& list);

// Seconds since 1970 as "%Y-%m-%dT%H:%M:%SZ" in UTC; empty outside the representable range.
std::string git_time_iso(std::int64_t seconds);

struct HistoryArgs {
  std::string org_id;
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view record_name = "HistoryArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &HistoryArgs::org_id),
                      json::optional("limit", &HistoryArgs::limit)};
  }
};

struct CommitArgs {
  std::string org_id;
  std::string commit;
  static constexpr std::string_view record_name = "CommitArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &CommitArgs::org_id),
                      json::required("commit", &CommitArgs::commit)};
  }
};

// Newest first by commit time: [{"id","machine","time","message","files_changed"}].
std::string git_sync_history(const HistoryArgs& args);
// The change list of one commit against its first parent.
std::string git_sync_commit_changes(const CommitArgs& args);

}  // namespace orvu::gitsync
