/*
 * Loads this computer's identity from sync/machine.json, or makes and stores a new one.
 * machine_identity reads the file and parses it strictly. When the file is missing or unreadable,
 * it builds an identity from a random UUID, a name chosen from the environment or host name, and
 * the current time, then writes it. It and write_machine_file hold one static mutex, and both
 * write through write_machine_file_locked, which expects that mutex held. This only serialises
 * threads of one process.
 */
#include "core/machine_identity.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json_record.hpp"
#include "core/json_strict.hpp"
#include "core/spaces.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "core/uuid.hpp"

namespace orvu::core {

namespace {

std::mutex& machine_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string_view> env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string_view(value);
  return std::nullopt;
}

std::string host_name() {
  // Zero-filled and given one byte less than its size, so a truncated host name still ends with
  // NUL.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

void write_machine_file_locked(const std::filesystem::path& app_data_dir,
                               const MachineIdentity& identity) {
  const std::filesystem::path path = machine_file_path(app_data_dir);
  std::error_code ec;
  // Succeeds when the folders already exist; any other failure becomes an Io error.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw AppError::io(ec);
  const std::string bytes = machine_identity_pretty(identity);
  // NOTE: written beside and renamed over the old file, so that a crash midway never leaves a
  // torn file that the next start would replace with a new identity.
  core::replace_file(path, bytes);
}

}  // namespace

std::filesystem::path machine_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / SYNC_DIR_NAME / MACHINE_FILE_NAME;
}

std::string machine_identity_pretty(const MachineIdentity& identity) {
  try {
    // dump(2) indents by two blanks and adds no final line break; library errors become Json
    // errors.
    return json::write(identity).dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
}

MachineIdentity read_machine_identity(std::string_view json_text) {
  const nlohmann::json value = json::parse_strict(json_text);
  try {
    // The record reader also takes an array of the values; the file is an object only.
    if (!value.is_object()) json::throw_invalid_type(value, "struct MachineIdentity");
    return json::read<MachineIdentity>(value);
  } catch (const json::ReadError& e) {
    throw AppError::json(e.what());
  }
}

std::string choose_machine_name(std::optional<std::string_view> computername_env,
                                std::optional<std::string_view> hostname_env,
                                std::string_view host) {
  for (const auto& value : {computername_env, hostname_env}) {
    // A variable that is unset, not valid UTF-8 or only white space falls through to the next
    // source.
    if (!value || !is_valid_utf8(*value)) continue;
    const std::string_view trimmed = trim_unicode_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::string decoded = utf8_lossy(host);
  std::string_view name = trim_unicode_space(decoded);
  while (name.ends_with(".local")) name.remove_suffix(6);
  if (!name.empty()) return std::string(name);
  return FALLBACK_MACHINE_NAME;
}

MachineIdentity machine_identity(const std::filesystem::path& app_data_dir) {
  std::lock_guard lock(machine_file_mutex());
  // Reading under the lock means concurrent first calls see the file written by whichever came
  // first.
  if (auto content = core::read_file_if(machine_file_path(app_data_dir))) {
    try {
      return read_machine_identity(*content);
    } catch (const AppError&) {
      // Damaged: replaced below by a new identity, as a missing file is.
    }
  }
  MachineIdentity identity{new_uuid_v4(),
                           choose_machine_name(env("COMPUTERNAME"), env("HOSTNAME"), host_name()),
                           now_iso()};
  write_machine_file_locked(app_data_dir, identity);
  return identity;
}

void write_machine_file(const std::filesystem::path& app_data_dir,
                        const MachineIdentity& identity) {
  std::lock_guard lock(machine_file_mutex());
  write_machine_file_locked(app_data_dir, identity);
}

}  // namespace orvu::core
