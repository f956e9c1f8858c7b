// WsEntry: one item of a workspace listing or name search, and the listing order.
//
// Thread safety: plain data and stateless functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"

namespace orvu::workspace {

struct WsEntry {
  std::string name;
  std::string path;  // relative to the workspace root
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified_at;
  static constexpr std::string_view record_name = "WsEntry";
  static constexpr auto fields() {
    using R = WsEntry;
    return std::tuple{json::required("name", &R::name), json::required("path", &R::path),
                      json::required("is_dir", &R::is_dir), json::required("size", &R::size),
                      json::required("modified_at", &R::modified_at)};
  }
};

// An entry from its own metadata (lstat: a link is never a folder). name and path: UTF-8.
WsEntry make_entry(std::string name, std::string path, const struct stat& own);

// A file time as RFC 3339 with whole seconds and "+00:00"; empty before 1970 or past 9999.
std::string file_time_text(const struct timespec& t);

// Folders first, then by the fully lower-cased name as UTF-8 bytes; stable.
void sort_listing(std::vector<WsEntry>& entries);

nlohmann::ordered_json entries_json(const std::vector<WsEntry>& entries);

}  // namespace orvu::workspace
