// Record, tombstone, restore, move and machine files: one small JSON file per synced row, per
// deletion, per restore out of the trash, per record moved to another space, and per computer.
//
// A row travels as a row object: column name -> value, members in ascending byte order (a
// nlohmann::json object keeps that order by itself); a BLOB is {"$b64": standard base64}. A
// record id is the values of the table's key columns joined with "|"; file names use it made
// safe by sanitize_file_name (layout.hpp).
//
// The readers take bytes from other computers: strict (no duplicate key, no byte-order mark, no
// trailing text, at most 128 levels of nesting), any key order, unknown keys ignored, failing
// with AppError(Json) and the reader's message ("missing field `row`").
//
// Thread safety: stateless functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"

namespace orvu::syncfmt {

struct Record {
  std::string table;
  std::string id;  // the record id, not made file-name safe
  std::optional<std::string> ts;
  std::string machine;
  nlohmann::json row = nlohmann::json::object();

  static constexpr std::string_view record_name = "Record";
  static constexpr auto fields() {
    using R = Record;
    return std::tuple{json::required("table", &R::table), json::required("id", &R::id),
                      json::optional("ts", &R::ts), json::required("machine", &R::machine),
                      json::required("row", &R::row)};
  }
};

struct Tombstone {
  std::string table;
  std::string id;
  std::string deleted_at;
  std::optional<std::string> machine;

  static constexpr std::string_view record_name = "Tombstone";
  static constexpr auto fields() {
    using R = Tombstone;
    return std::tuple{json::required("table", &R::table), json::required("id", &R::id),
                      json::required("deleted_at", &R::deleted_at),
                      json::optional("machine", &R::machine)};
  }
};

struct RestoreFile {
  std::string table;
  std::string id;
  std::string restored_at;
  std::optional<std::string> machine;

  static constexpr std::string_view record_name = "RestoreFile";
  static constexpr auto fields() {
    using R = RestoreFile;
    return std::tuple{json::required("table", &R::table), json::required("id", &R::id),
                      json::required("restored_at", &R::restored_at),
                      json::optional("machine", &R::machine)};
  }
};

struct Moved {
  std::string table;
  std::string id;
  std::string to_space;
  std::string space_name;
  std::string role;
  std::string moved_at;
  std::optional<std::string> machine;

  static constexpr std::string_view record_name = "Moved";
  static constexpr auto fields() {
    using R = Moved;
    return std::tuple{
        json::required("table", &R::table),       json::required("id", &R::id),
        json::required("to_space", &R::to_space), json::required("space_name", &R::space_name),
        json::required("role", &R::role),         json::required("moved_at", &R::moved_at),
        json::optional("machine", &R::machine)};
  }
};

// What a machine file says; written with its keys in ascending order.
struct MachineFile {
  std::string app_version;
  std::string id;
  std::string last_export;
  std::string name;

  static constexpr std::string_view record_name = "MachineFile";
  static constexpr auto fields() {
    using R = MachineFile;
    return std::tuple{json::required("app_version", &R::app_version), json::required("id", &R::id),
                      json::required("last_export", &R::last_export),
                      json::required("name", &R::name)};
  }
};

// The file bytes, in the pretty style (json_writer.hpp), keys in their fields() order.
std::string write_record_file(const Record& record);
std::string write_tombstone_file(const Tombstone& tombstone);
std::string write_restore_file(const RestoreFile& restore);
std::string write_move_file(const Moved& moved);
std::string write_machine_file(const MachineFile& machine);

Record read_record_file(std::string_view bytes);
Tombstone read_tombstone_file(std::string_view bytes);
RestoreFile read_restore_file(std::string_view bytes);
Moved read_move_file(std::string_view bytes);

// A file of a sync folder as a JSON value: the strict reader (which also limits the nesting).
// AppError(Json) on any fault.
nlohmann::json parse_sync_json(std::string_view bytes);

[[noreturn]] void throw_json_error(const std::string& message);

// Reads an object of a sync folder as a described record; a value that is not an object (the
// record reader would also take an array of the values) fails. AppError(Json).
template <json::Record R>
R read_sync_record(std::string_view bytes) {
  const nlohmann::json value = parse_sync_json(bytes);
  try {
    if (!value.is_object())
      json::throw_invalid_type(value, "struct " + std::string(R::record_name));
    return json::read<R>(value);
  } catch (const json::ReadError& e) {
    throw_json_error(e.what());
  }
}

// The key columns' values joined with "|": a string as it stands, a number or boolean as its
// JSON text; none when a key column is missing or null (the row has no id).
std::optional<std::string> record_id_of_row(std::span<const std::string_view> key_columns,
                                            const nlohmann::json& row);

// A record id split at every "|", one text per key column (an id without "|" is one part).
std::vector<std::string> record_id_parts(std::string_view record_id);

// The key columns with the parts of the id as text values; none when the number of parts is not
// the number of key columns.
std::optional<nlohmann::json> record_key_of_id(std::span<const std::string_view> key_columns,
                                               std::string_view record_id);

// The column's value when a column is named and its value is a string.
std::optional<std::string> json_str_field(const nlohmann::json& row,
                                          std::optional<std::string_view> column);

// The text after the last '/' or '\'; the whole text when it has neither.
std::string_view path_file_name(std::string_view text);

}  // namespace orvu::syncfmt
