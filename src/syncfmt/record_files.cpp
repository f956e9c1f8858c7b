/*
 * Binds the record types to the pretty writer and the strict reader, turning each json::ReadError
 * into AppError(Json) through throw_json_error. It also builds, splits and maps record ids made of
 * key column values joined with '|'.
 */
#include "syncfmt/record_files.hpp"

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "syncfmt/json_writer.hpp"

namespace orvu::syncfmt {

void throw_json_error(const std::string& message) {
  throw AppError::json(message);
}

nlohmann::json parse_sync_json(std::string_view bytes) {
  return json::parse_strict(bytes);
}

std::string write_record_file(const Record& record) {
  return write_pretty_record(record);
}

std::string write_tombstone_file(const Tombstone& tombstone) {
  return write_pretty_record(tombstone);
}

std::string write_restore_file(const RestoreFile& restore) {
  return write_pretty_record(restore);
}

std::string write_move_file(const Moved& moved) {
  return write_pretty_record(moved);
}

std::string write_machine_file(const MachineFile& machine) {
  return write_pretty_record(machine);
}

// row is read as any JSON value; a non-object is refused here with the same wrong-type message the
// reader gives, as AppError(Json).
Record read_record_file(std::string_view bytes) {
  Record r = read_sync_record<Record>(bytes);
  if (!r.row.is_object()) {
    try {
      json::throw_invalid_type(r.row, "a map");
    } catch (const json::ReadError& e) {
      throw_json_error(e.what());
    }
  }
  return r;
}

Tombstone read_tombstone_file(std::string_view bytes) {
  // Unlike the other files, a tombstone may also be an array of its four values in field order.
  const nlohmann::json value = parse_sync_json(bytes);
  try {
    if (!value.is_object() && !value.is_array())
      json::throw_invalid_type(value, "struct " + std::string(Tombstone::record_name));
    // An array is passed on for json::read to take as the values in field order.
    return json::read<Tombstone>(value);
  } catch (const json::ReadError& e) {
    // throw_json_error never returns, so no value is needed after it.
    throw_json_error(e.what());
  }
}

RestoreFile read_restore_file(std::string_view bytes) {
  return read_sync_record<RestoreFile>(bytes);
}

Moved read_move_file(std::string_view bytes) {
  return read_sync_record<Moved>(bytes);
}

// Example: key columns session_id and seq with row {"session_id":"s1","seq":3} give "s1|3"; a
// string goes in without quotes, a number as its compact JSON text.
std::optional<std::string> record_id_of_row(std::span<const std::string_view> key_columns,
                                            const nlohmann::json& row) {
  // An empty key column list gives none rather than an empty id.
  if (!row.is_object() || key_columns.empty()) return std::nullopt;
  std::string id;
  bool first = true;
  for (std::string_view column : key_columns) {
    auto it = row.find(column);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (!first) id += '|';
    first = false;
    if (it->is_string())
      id += it->get_ref<const std::string&>();
    else
      id += to_compact_json(*it);
  }
  return id;
}

// Empty parts are kept: "a||b" gives a, an empty part and b, and an empty id gives one empty part.
std::vector<std::string> record_id_parts(std::string_view record_id) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = record_id.find('|', start);
    if (bar == std::string_view::npos) {
      parts.emplace_back(record_id.substr(start));
      return parts;
    }
    parts.emplace_back(record_id.substr(start, bar - start));
    start = bar + 1;
  }
}

// Every value comes back as text: "s1|3" gives {"session_id":"s1","seq":"3"}. With one key column,
// "a|b" has two parts and gives none.
std::optional<nlohmann::json> record_key_of_id(std::span<const std::string_view> key_columns,
                                               std::string_view record_id) {
  std::vector<std::string> parts = record_id_parts(record_id);
  if (parts.size() != key_columns.size()) return std::nullopt;
  nlohmann::json key = nlohmann::json::object();
  for (std::size_t i = 0; i < parts.size(); ++i)
    key[std::string(key_columns[i])] = std::move(parts[i]);
  return key;
}

std::optional<std::string> json_str_field(const nlohmann::json& row,
                                          std::optional<std::string_view> column) {
  if (!column || !row.is_object()) return std::nullopt;
  auto it = row.find(*column);
  // A number or any other non-string value gives none, like a missing column.
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes both separators, so "C:\docs\a.pdf" gives a.pdf; a trailing separator gives an empty name.
std::string_view path_file_name(std::string_view text) {
  const auto pos = text.find_last_of("/\\");
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

}  // namespace orvu::syncfmt
