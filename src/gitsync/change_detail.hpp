// One pending change side by side: this computer's version of a synced record or workspace file
// and the version in the space's repository working copy. Reads local files and the database
// only.
//
// Thread safety: a command body on a worker thread; holds the database guard for its reads.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"

namespace orvu::gitsync {

struct DetailArgs {
  std::string org_id;
  std::string table;
  std::string id;
  static constexpr std::string_view record_name = "DetailArgs";
  static constexpr auto fields() {
    return std::tuple{json::required("org_id", &DetailArgs::org_id),
                      json::required("table", &DetailArgs::table),
                      json::required("id", &DetailArgs::id)};
  }
};

// {"local","remote","local_text","remote_text","note"}.
std::string git_sync_change_detail(const DetailArgs& args);

// "{} KB" below 1 MiB, else "{:.1} MB".
std::string size_text(std::uintmax_t bytes);

}  // namespace orvu::gitsync
