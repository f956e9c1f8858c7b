// This computer's identity: a random id, a readable name and the time it was made, kept in
// `sync/machine.json` under the application data folder so that it lasts for the life of the
// installation. Sync writes it into the folders and bundles this computer produces.
//
// The file is pretty JSON with the members in the order id, name, created_at, indented by two
// blanks, with no line break after the closing brace. It is read with the members in any order,
// other members ignored; a missing or non-string member, a duplicate, a byte-order mark or
// trailing text make it unreadable, and an unreadable file is replaced by a new identity.
//
// Thread safety: any thread. machine_identity() and write_machine_file() are serialised within the
// process, so concurrent first calls make one identity and a reader never sees a half-written
// file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"

namespace orvu::core {

inline constexpr const char* MACHINE_FILE_NAME = "machine.json";
inline constexpr const char* FALLBACK_MACHINE_NAME = "this machine";

struct MachineIdentity {
  std::string id;          // a lower-case UUID text when made here; as the file holds otherwise
  std::string name;        // as found when made, or as last renamed
  std::string created_at;  // time text

  bool operator==(const MachineIdentity&) const = default;

  static constexpr std::string_view record_name = "MachineIdentity";
  static constexpr auto fields() {
    using R = MachineIdentity;
    return std::tuple{json::required("id", &R::id), json::required("name", &R::name),
                      json::required("created_at", &R::created_at)};
  }
};

// <app data>/sync/machine.json
std::filesystem::path machine_file_path(const std::filesystem::path& app_data_dir);

// The stored identity, or a new one made, stored and returned when the file is missing or
// unreadable. Fails (Io or Json) only when a new identity could not be stored; the next call then
// tries again.
MachineIdentity machine_identity(const std::filesystem::path& app_data_dir);

// Stores the identity, creating the folders as needed and replacing the whole file.
void write_machine_file(const std::filesystem::path& app_data_dir, const MachineIdentity& identity);

// The identity in the file's form, or AppError(Json).
std::string machine_identity_pretty(const MachineIdentity& identity);
MachineIdentity read_machine_identity(std::string_view json_text);

// The name of a new identity, the first non-empty of: COMPUTERNAME, HOSTNAME (each trimmed of
// white space, taken only when valid UTF-8), the host name (decoded lossily, trimmed, every
// trailing ".local" cut), "this machine".
std::string choose_machine_name(std::optional<std::string_view> computername_env,
                                std::optional<std::string_view> hostname_env,
                                std::string_view host_name);

}  // namespace orvu::core
