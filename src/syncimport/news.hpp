// The sync news: what the git syncs of a space brought in since a given time to documents, cases
// and knowledge, and how much new knowledge each person added, read from the reports the syncs
// stored in the sync log.
//
// Thread safety: takes the database guard itself; call it without holding the guard.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"

namespace orvu::syncimport {

struct NewsArgs {
  std::string org_id;
  std::string since;

  static constexpr std::string_view record_name = "NewsArgs";
  static constexpr auto fields() {
    using R = NewsArgs;
    return std::tuple{json::required("org_id", &R::org_id), json::required("since", &R::since)};
  }
};

inline constexpr std::size_t NEWS_MAX_REPORTS = 1000;
inline constexpr std::size_t NEWS_MAX_ROWS = 5000;

// {"rows": [...], "knowledge_by": {...}} for the space, newest report first. The caller has
// passed the space guard.
nlohmann::ordered_json sync_news_since(std::string_view space_id, std::string_view since);

}  // namespace orvu::syncimport
