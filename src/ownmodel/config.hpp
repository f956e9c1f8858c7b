// What the application remembers about the user's own model server: `own-model.json` in the app
// data folder, and the server's key in the credential store, bound to the base address it was
// entered for. Nothing is cached: every call reads the file and the store afresh.
//
// Thread safety: any thread. own_model_set_config and own_model_forget are serialised with each
// other by a process-wide mutex; readers take no lock and may see the moment between a key being
// stored and the file being written (a key bound to a new address is unused until then).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_fields.hpp"

namespace orvu::ownmodel {

struct OwnModelConfig {
  std::string base_url;
  std::string model;
  std::string max_tokens_field = "max_tokens";
  std::optional<std::uint32_t> context_window;
  bool vision = false;
  bool tools = true;

  static constexpr std::string_view record_name = "OwnModelConfig";
  static constexpr auto fields() {
    using R = OwnModelConfig;
    return std::tuple{json::required("base_url", &R::base_url),
                      json::required("model", &R::model),
                      json::optional("max_tokens_field", &R::max_tokens_field),
                      json::optional("context_window", &R::context_window),
                      json::optional("vision", &R::vision),
                      json::optional("tools", &R::tools)};
  }
};

// The credential-store secret: the key and the address it belongs to.
struct BoundKey {
  std::string base_url;
  std::string key;

  static constexpr std::string_view record_name = "BoundKey";
  static constexpr auto fields() {
    using R = BoundKey;
    return std::tuple{json::required("base_url", &R::base_url), json::required("key", &R::key)};
  }
};

struct OwnModelStatus {
  std::optional<OwnModelConfig> config;
  bool has_key = false;

  static constexpr std::string_view record_name = "OwnModelStatus";
  static constexpr auto fields() {
    using R = OwnModelStatus;
    return std::tuple{json::required("config", &R::config), json::required("has_key", &R::has_key)};
  }
};

struct SetConfigArgs {
  OwnModelConfig config;
  std::optional<std::string> key;

  static constexpr std::string_view record_name = "SetConfigArgs";
  static constexpr auto fields() {
    using R = SetConfigArgs;
    return std::tuple{json::required("config", &R::config), json::optional("key", &R::key)};
  }
};

// The configuration in that folder; none for a missing, unreadable or damaged file.
std::optional<OwnModelConfig> load_own_model_config(const std::filesystem::path& app_data_folder);

// The stored key when it is bound to exactly this base address; none otherwise or on any failure.
// Blocks while the store works.
std::optional<std::string> read_own_model_key(std::string_view base_url);

// The file's text: pretty JSON, two-space indent, the six keys in order, no trailing newline.
std::string config_file_text(const OwnModelConfig& config);

OwnModelStatus own_model_status();
OwnModelStatus own_model_set_config(const SetConfigArgs& args);
void own_model_forget();

}  // namespace orvu::ownmodel
