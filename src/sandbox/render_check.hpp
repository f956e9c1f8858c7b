// The render check: loads an HTML check page (written beforehand by the caller into the app
// data folder's "html-preview") in a hidden window at a chosen width, inside a sandboxed frame
// of a small host page, and answers the report that the page's own script posts. The host page
// passes the report on by navigating to the check's report host, which the window's navigation
// rule intercepts; every other navigation away from the two pages is refused.
//
// Thread safety: render_check_run() blocks its calling thread for at most the time-out; checks
// run concurrently, told apart by their tokens (the window label is made from the token).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.hpp"

namespace orvu::shell {
class Shell;
}
namespace orvu::core {
struct CallContext;
}  // namespace orvu::core

namespace orvu::sandbox {

inline constexpr std::string_view CHECK_REPORT_HOST = "check-report.invalid";
inline constexpr std::string_view CHECK_PREFIX = "render-check-";
// The origin under which the shell's asset protocol serves local files.
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";
inline constexpr std::size_t CHECK_REPORT_LIMIT = 65536;

struct RenderCheckRequest {
  std::string file_name;
  std::string token;
  double width = 0;
  std::uint64_t timeout_ms = 0;

  static constexpr std::string_view record_name = "RenderCheckRequest";
  static constexpr auto fields() {
    using R = RenderCheckRequest;
    return std::tuple{json::required("fileName", &R::file_name), json::required("token", &R::token),
                      json::required("width", &R::width),
                      json::required("timeoutMs", &R::timeout_ms)};
  }
};

// The report text, or nothing when no report came in time or the window went away first.
// Throws AppError(Other) with the check's texts.
std::optional<std::string> render_check_run(const RenderCheckRequest& request, shell::Shell* shell);

// The command, its request read from the call's own keys: the report text or null.
nlohmann::ordered_json render_check_command(const RenderCheckRequest& request,
                                            core::CallContext& context);

// "check-" + 1 to 16 hexadecimal digits + ".html".
bool is_check_page_name(std::string_view name);
// 1 to 64 ASCII letters, digits or "-".
bool is_check_token(std::string_view token);

// The asset address of a file: its full path encoded byte by byte, then the pairs form-encoded.
std::string check_asset_url(const std::filesystem::path& file,
                            const std::vector<std::pair<std::string, std::string>>& pairs);

int clamp_check_width(double width);
std::uint64_t clamp_check_timeout(std::uint64_t ms);

// The embedded host page.
std::string_view check_host_page();

}  // namespace orvu::sandbox
