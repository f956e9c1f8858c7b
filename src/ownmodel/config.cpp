// own_model_status, own_model_set_config and own_model_forget, with the file and key they keep.
#include "ownmodel/config.hpp"
#include "core/json_record.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/credentials.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "ownmodel/requests.hpp"
#include "ownmodel/texts.hpp"

namespace orvu::ownmodel {

namespace fs = std::filesystem;

namespace {

// A single process-wide mutex, created on first use; set_config and forget hold it for their whole
// run, across store and file calls.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Any other value is replaced by the default field name before saving.
bool is_known_max_tokens_field(std::string_view v) {
  return v == "max_tokens" || v == "max_completion_tokens" || v == "both";
}

// The store's failures never stop the caller; a missing entry is the usual case.
void delete_key_quietly() {
  try {
    core::keyring_delete_entry(core::OWN_MODEL_KEYRING_KEY);
  } catch (...) {
  }
}

fs::path config_path(const fs::path& folder) {
  return folder / std::string(CONFIG_FILE_NAME);
}

}  // namespace

// An absent file, text that is not UTF-8, a strict-parse error, a mapping error and any exception
// from reading all give none.
std::optional<OwnModelConfig> load_own_model_config(const fs::path& app_data_folder) {
  try {
    const std::optional<std::string> read = core::read_file_if(config_path(app_data_folder));
    if (!read) return std::nullopt;
    const std::string& content = *read;
    if (!core::is_valid_utf8(content)) return std::nullopt;
    return json::read<OwnModelConfig>(json::parse_strict(content));
  } catch (...) {
    return std::nullopt;
  }
}

// The secret is a BoundKey record. A stored key whose base_url differs in any character from the
// given one, or an unreadable record, counts as no key.
std::optional<std::string> read_own_model_key(std::string_view base_url) {
  try {
    auto secret = core::keyring_get_entry(core::OWN_MODEL_KEYRING_KEY);
    if (!secret) return std::nullopt;
    auto bound = json::read<BoundKey>(json::parse_strict(*secret));
    if (bound.base_url != base_url) return std::nullopt;
    return bound.key;
  } catch (...) {
    return std::nullopt;
  }
}

std::string config_file_text(const OwnModelConfig& config) {
  return json::write(config).dump(2);
}

// Without a readable configuration the status is empty with has_key false, even when a key is
// stored.
OwnModelStatus own_model_status() {
  const fs::path folder = core::app_data_dir();
  auto config = load_own_model_config(folder);
  if (!config) return {};
  bool has_key = read_own_model_key(config->base_url).has_value();
  return {std::move(config), has_key};
}

// Normalises the address, trims the model and rejects an empty model before touching the store or
// the file.
OwnModelStatus own_model_set_config(const SetConfigArgs& args) {
  std::lock_guard lock(settings_mutex());
  const fs::path folder = core::app_data_dir();

  OwnModelConfig config = args.config;
  config.base_url = normalize_base_url(args.config.base_url);
  config.model = std::string(core::trim_unicode_space(args.config.model));
  if (config.model.empty()) throw AppError::other(std::string(CHOOSE_MODEL));
  if (!is_known_max_tokens_field(config.max_tokens_field))
    config.max_tokens_field = std::string(DEFAULT_MAX_TOKENS_FIELD);

  auto stored = load_own_model_config(folder);
  // A missing or unreadable stored file counts as a changed address.
  const bool address_changed = !stored || stored->base_url != config.base_url;

  std::string key;
  if (args.key) key = std::string(core::trim_unicode_space(*args.key));

  // A blank or whitespace-only key keeps the current one. It is deleted when the address changed;
  // otherwise check_key_transport is told whether a key is already stored for this address.
  if (key.empty()) {
    if (address_changed) {
      // A key never outlives the address it was given for.
      delete_key_quietly();
    } else {
      check_key_transport(config.base_url, read_own_model_key(config.base_url).has_value());
    }
  } else {
    check_key_transport(config.base_url, true);
    // JSON errors while serialising become AppError::json. A store failure is rewrapped with its
    // message, and any other exception becomes the lost-task error.
    std::string secret;
    try {
      secret = json::write(BoundKey{config.base_url, key}).dump();
    } catch (const nlohmann::json::exception& e) {
      throw AppError::json(e.what());
    }
    try {
      core::keyring_set_entry(core::OWN_MODEL_KEYRING_KEY, secret);
    } catch (const AppError& e) {
      throw AppError::other(fmt::format(KEY_NOT_STORED, e.display()));
    } catch (...) {
      throw AppError::other(std::string(KEY_TASK_LOST));
    }
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw AppError::io(ec);
  // The file is written only after the key is settled, so a throw above leaves the old file in
  // place.
  core::replace_file(config_path(folder), config_file_text(config));

  // has_key is read back from the store rather than assumed from the request.
  bool has_key = read_own_model_key(config.base_url).has_value();
  return {std::move(config), has_key};
}

// Removes the file and the key, ignoring a missing file and any store failure.
void own_model_forget() {
  std::lock_guard lock(settings_mutex());
  const fs::path folder = core::app_data_dir();
  std::error_code ignored;
  fs::remove(config_path(folder), ignored);
  delete_key_quietly();
}

}  // namespace orvu::ownmodel
