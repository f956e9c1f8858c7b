// The updater plug-in: fetch the release manifest from the configured endpoint, compare its
// version with ours, download the package for this platform and install it only when its
// minisign signature verifies against the built-in public key.
//
// The release manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}; "signature" is the base64 of the package's minisign signature file.
// Endpoints and package addresses must be https, except on a loopback host (tests).
//
// Thread safety: an Updater holds only its options; its calls block on the network and may run
// on any worker thread, several at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "context/description.hpp"

namespace orvu::shell::plugins {

inline constexpr std::string_view UPDATER_TARGET = "linux-x86_64";

struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;  // as in the description: base64 of the public key file
  context::SemVer current;
  std::string target{UPDATER_TARGET};
  std::chrono::milliseconds timeout{30000};
  // Where install() writes the package; default: the running executable.
  std::filesystem::path install_path;
};

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::string endpoint;  // the endpoint that answered
};

// From the application context's description.
UpdaterOptions updater_options_from_description(const context::AppDescription& d);

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // The update when the manifest's version is newer than ours; nothing when it is not.
  // Endpoints are tried in order; AppError when none gives a usable manifest.
  std::optional<UpdateInfo> check() const;
  // The package's bytes, refused (AppError) unless the signature verifies.
  std::string download(const UpdateInfo& update) const;
  // Verifies again and replaces install_path with the package (written beside it, then renamed).
  void install(const UpdateInfo& update, std::string_view package) const;
  void download_and_install(const UpdateInfo& update) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  UpdaterOptions options_;
};

// The JSON face for the page: check {} -> null | {version, currentVersion, notes, date, ...};
// download_and_install / download / install act on the update of the last check.
nlohmann::json updater_invoke(std::string_view op, const nlohmann::json& args,
                              const Updater& updater);

}  // namespace orvu::shell::plugins
