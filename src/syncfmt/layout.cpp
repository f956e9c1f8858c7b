#include "syncfmt/layout.hpp"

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

std::string distinct_record_path(std::string_view table, std::string_view record_id) {
  return fmt::format("{}/{}/{}-{}{}", RECORDS_DIR, table, core::sanitize_file_name(record_id),
                     core::sha256_hex(record_id).substr(0, 12), JSON_EXTENSION);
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
  return fmt::format("{}.part-{:03}", path, n);
}

std::string parts_index_path(std::string_view path) {
  return fmt::format("{}{}", path, PARTS_INDEX_SUFFIX);
}

}  // namespace orvu::syncfmt
