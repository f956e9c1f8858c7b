/*
 * Builds the relative paths of the sync tree from its directory constants, always joined with "/"
 * and with ids passed through core::sanitize_file_name. A plain path is the table folder, the safe
 * name and ".json". When ids of one table share a safe name, distinct_paths picks which of them
 * get a distinct name carrying twelve hex digits of the id's SHA-256, and own_file_candidates
 * lists both forms so a reader can try each in turn.
 */
#include "syncfmt/layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/safe_names.hpp"
#include "core/sha256.hpp"

namespace orvu::syncfmt {

namespace {

std::string in_table_dir(std::string_view dir, std::string_view table, std::string_view id) {
  return fmt::format("{}/{}/{}{}", dir, table, core::sanitize_file_name(id), JSON_EXTENSION);
}

}  // namespace

std::string record_path(std::string_view table, std::string_view record_id) {
  return in_table_dir(RECORDS_DIR, table, record_id);
}

std::string distinct_path(std::string_view dir, std::string_view table,
                          std::string_view record_id) {
  // The hash is taken of the raw id, not its safe name, so ids that sanitize alike still get
  // different file names.
  return fmt::format("{}/{}/{}-{}{}", dir, table, core::sanitize_file_name(record_id),
                     core::sha256_hex(record_id).substr(0, 12), JSON_EXTENSION);
}

std::array<std::string, 2> own_file_candidates(std::string_view dir, std::string_view table,
                                               std::string_view record_id) {
  return {in_table_dir(dir, table, record_id), distinct_path(dir, table, record_id)};
}

std::string distinct_record_path(std::string_view table, std::string_view record_id) {
  return distinct_path(RECORDS_DIR, table, record_id);
}

std::map<std::string, std::string> distinct_paths(std::string_view dir, std::string_view table,
                                                  std::vector<std::string> ids) {
  // Ids are grouped by safe name; only a group of two or more needs distinct names.
  std::map<std::string, std::vector<std::string>> by_name;
  for (std::string& id : ids) {
    std::string name = core::sanitize_file_name(id);
    by_name[std::move(name)].push_back(std::move(id));
  }
  std::map<std::string, std::string> out;
  for (auto& [name, group] : by_name) {
    if (group.size() < 2) continue;
    std::sort(group.begin(), group.end());
    // Duplicates are dropped after sorting, so an id listed twice with no other id gets no
    // distinct path.
    group.erase(std::unique(group.begin(), group.end()), group.end());
    const auto exact = std::find(group.begin(), group.end(), name);
    // An id equal to the safe name keeps the plain path; otherwise the smallest id in byte order
    // does, and every other id of the group maps to its distinct path.
    const std::string keeper = exact != group.end() ? *exact : group.front();
    for (const std::string& id : group)
      if (id != keeper) out.emplace(id, distinct_path(dir, table, id));
  }
  return out;
}

std::string tombstone_path(std::string_view table, std::string_view record_id) {
  return in_table_dir(TOMBSTONES_DIR, table, record_id);
}

std::string restore_path(std::string_view table, std::string_view record_id) {
  return in_table_dir(RESTORED_DIR, table, record_id);
}

std::string move_path(std::string_view table, std::string_view record_id) {
  return in_table_dir(MOVED_DIR, table, record_id);
}

std::string machine_path(std::string_view machine_id) {
  return fmt::format("{}/{}{}", MACHINES_DIR, core::sanitize_file_name(machine_id), JSON_EXTENSION);
}

std::string member_path(std::string_view user_id) {
  return fmt::format("{}/{}{}", MEMBERS_DIR, core::sanitize_file_name(user_id), JSON_EXTENSION);
}

std::string part_path(std::string_view path, std::uint64_t n) {
  // {:03} pads to at least three digits, so n = 7 gives ".part-007" and n = 1000 gives
  // ".part-1000".
  return fmt::format("{}{}{:03}", path, PART_MARK, n);
}

std::string parts_index_path(std::string_view path) {
  return fmt::format("{}{}", path, PARTS_INDEX_SUFFIX);
}

}  // namespace orvu::syncfmt
