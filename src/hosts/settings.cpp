#include "hosts/settings.hpp"

#include <cstdlib>
#include <mutex>

#include "hosts/internal/text_ops.hpp"

namespace orvu::hosts {

namespace {

std::mutex settings_mutex;
std::optional<HostSettings> settings_override;

// The host of a base address: after the scheme, up to the first "/", lower case.
std::string host_of_base(std::string_view base) {
  if (auto pos = base.find("://"); pos != std::string_view::npos) base.remove_prefix(pos + 3);
  return text::ascii_lower(base.substr(0, base.find('/')));
}

// The process's own settings: the real hosts, and the system's store of authorities unless
// ORVU_CA_BUNDLE names a PEM file (an absolute path) to trust instead; a child process started by
// a test trusts the test servers' authority that way.
HostSettings process_settings() {
  HostSettings s;
  if (const char* bundle = std::getenv("ORVU_CA_BUNDLE"); bundle && bundle[0] == '/')
    s.ca_bundle = std::filesystem::path(bundle);
  return s;
}

}  // namespace

HostSettings host_settings() {
  static const HostSettings from_process = process_settings();
  std::lock_guard lock(settings_mutex);
  return settings_override.value_or(from_process);
}

void set_host_settings_for_testing(std::optional<HostSettings> settings) {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(settings);
}

std::string github_web_host() {
  return host_of_base(host_settings().github_web_base);
}

std::string github_www_host() {
  return "www." + github_web_host();
}

std::string github_account_key() {
  return "https://" + github_web_host() + "/";
}

std::string github_api_base() {
  return std::string(text::strip_trailing(host_settings().github_api_base, "/"));
}

std::string github_web_base() {
  return std::string(text::strip_trailing(host_settings().github_web_base, "/"));
}

std::string gitlab_public_base() {
  return std::string(text::strip_trailing(host_settings().gitlab_public_base, "/"));
}

std::string gitlab_public_host() {
  return host_of_base(host_settings().gitlab_public_base);
}

}  // namespace orvu::hosts
