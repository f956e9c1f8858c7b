/*
 * Builds listing entries from stat data, writes file times as UTC text, orders listings and turns
 * them into JSON arrays.
 */
#include "workspace/entry.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "workspace/internal/unicode.hpp"

namespace orvu::workspace {

WsEntry make_entry(std::string name, std::string path, const struct stat& own) {
  WsEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.is_dir = S_ISDIR(own.st_mode);
  // A folder reports size 0.
  e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(own.st_size);
  e.modified_at = file_time_text(own.st_mtim);
  return e;
}

std::string file_time_text(const struct timespec& t) {
  // A time before 1970 gives empty text.
  if (t.tv_sec < 0) return {};
  struct tm parts;
  time_t seconds = t.tv_sec;
  // Years past 9999 would not fit the four-digit year field.
  if (gmtime_r(&seconds, &parts) == nullptr || parts.tm_year + 1900 > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

void sort_listing(std::vector<WsEntry>& entries) {
  // The lowercased name is computed once per entry, not in every comparison.
  struct Keyed {
    std::string key;
    WsEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key = lower_case(e.name);
    keyed.push_back({std::move(key), std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Folders sort before files, then by the lowercased name. stable_sort keeps the input order
    // for equal keys such as "A" and "a".
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

nlohmann::ordered_json entries_json(const std::vector<WsEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(json::write(e));
  return out;
}

}  // namespace orvu::workspace
