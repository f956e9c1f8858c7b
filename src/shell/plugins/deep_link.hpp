// The deep-link plug-in's decision: which launch arguments carry a link. A link is taken only
// when exactly one argument follows the program path, it parses as an absolute URL and its
// scheme is one of the configured ones ("orvu"); it then becomes the current link, which the
// page reads with get_current, and a second launch's link is sent as "deep-link://new-url".
//
// Thread safety: DeepLinkState locks its own state; safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvu::shell::plugins {

inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";

// The link in a launch's whole argument list (program path first), or nothing.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

class DeepLinkState {
 public:
  explicit DeepLinkState(std::vector<std::string> schemes);

  // The program's own command line at start: a link there becomes the current link.
  void start(const std::vector<std::string>& args);
  // A second launch's command line: the new current link, to be sent to the page as
  // DEEP_LINK_EVENT with the payload [url]; nothing (and no change) otherwise.
  std::optional<std::string> on_second_launch(const std::vector<std::string>& args);
  std::optional<std::string> current() const;
  // get_current: [url] or null.
  nlohmann::json get_current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

// The process's state, with the schemes of the application description.
DeepLinkState& deep_link_state();

// "second instance: {} argument(s)"
std::string second_instance_log_text(size_t argument_count);

}  // namespace orvu::shell::plugins
