/*
 * Picks a link out of launch arguments and keeps the latest one under a mutex. deep_link_from_args
 * accepts only a two-entry argument list whose second entry passes url_scheme and whose scheme
 * matches a configured one case-insensitively; the result has its scheme lowered and the rest
 * unchanged. start and on_second_launch replace the current link only when a link was found, so a
 * launch without one leaves the earlier link in place.
 */
#include "shell/plugins/deep_link.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "core/text.hpp"

namespace orvu::shell::plugins {

namespace {

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-", "."), a colon, and no
// blank or control character anywhere. The scheme is returned in lower case.
std::optional<std::string> url_scheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // The whole text is checked, not only the scheme, so "orvu:a b" is refused for its space.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  return core::ascii_lower(text.substr(0, colon));
}

}  // namespace

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  const std::string& arg = args[1];
  auto scheme = url_scheme(arg);
  if (!scheme) return std::nullopt;
  for (const auto& s : schemes) {
    // Example: with schemes {"ORVU"} and the argument "Orvu:x/Y", the result is "orvu:x/Y"; only
    // the scheme part is lowered.
    if (core::ascii_lower(s) == *scheme) return *scheme + arg.substr(scheme->size());
  }
  return std::nullopt;
}

DeepLinkState::DeepLinkState(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinkState::start(const std::vector<std::string>& args) {
  auto link = deep_link_from_args(args, schemes_);
  if (!link) return;
  std::lock_guard lock(mutex_);
  current_ = std::move(link);
}

std::optional<std::string> DeepLinkState::on_second_launch(const std::vector<std::string>& args) {
  auto link = deep_link_from_args(args, schemes_);
  if (!link) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Stored as a copy because the same link is also returned to the caller.
  current_ = link;
  return link;
}

std::optional<std::string> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

nlohmann::json DeepLinkState::get_current() const {
  auto link = current();
  if (!link) return nullptr;
  return nlohmann::json::array({*link});
}

DeepLinkState& deep_link_state() {
  // Built on first use from the application context, so that context must be installed before the
  // first call.
  static DeepLinkState state(context::app_context().description.deep_link.schemes);
  return state;
}

std::string second_instance_log_text(size_t argument_count) {
  return fmt::format("second instance: {} argument(s)", argument_count);
}

}  // namespace orvu::shell::plugins
