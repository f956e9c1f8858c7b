// Where the git hosts live: the GitHub web and API bases, the public GitLab service, and the
// certificate authorities that host clients trust. Production uses the real hosts and the
// system's store; tests point everything at stand-ins on 127.0.0.1 with a CA of their own.
//
// The GitHub web host (the host part of the web base, lower case, with a port when it names one)
// is also what the address rules and the account key are made of, so every rule that recognises a
// GitHub address follows the setting.
//
// Thread safety: any thread; readers get a copy, a replacement takes effect for later readers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvu::hosts {

struct HostSettings {
  std::string github_web_base = "https://github.com";
  std::string github_api_base = "https://api.github.com";
  std::string gitlab_public_base = "https://gitlab.com";
  // PEM bundle of the authorities host clients trust; none means the system's store. The
  // process's default comes from ORVU_CA_BUNDLE when that names an absolute path.
  std::optional<std::filesystem::path> ca_bundle;
};

HostSettings host_settings();
// Replaces the settings; none restores the defaults.
void set_host_settings_for_testing(std::optional<HostSettings> settings);

// "github.com" with the defaults.
std::string github_web_host();
// The web host with "www." in front.
std::string github_www_host();
// "https://" + web host + "/": the credential key of the GitHub sign-in and its address.
std::string github_account_key();
// The API base without a trailing "/".
std::string github_api_base();
// The web base without a trailing "/".
std::string github_web_base();
// The public GitLab service's address, without a trailing "/".
std::string gitlab_public_base();
// Its host name, lower case.
std::string gitlab_public_host();

}  // namespace orvu::hosts
