/*
 * Checks the request's page name and token, makes sure the shared host page on disk holds the
 * embedded one, then opens a hidden window on the host page's asset address, whose query carries
 * the token and the check page's address. The window's navigation rule admits only those two pages
 * and data, blob and about addresses. A navigation to the report host with the matching token
 * hands the report to a one-shot reply and is itself refused. The caller waits on that reply for
 * the clamped time-out, then destroys the window.
 */
#include "sandbox/render_check.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "core/app_data.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "sandbox/internal/url.hpp"
#include "sandbox/internal/waiting.hpp"
#include "sandbox/texts.hpp"
#include "shell/shell.hpp"

namespace orvu::sandbox {

extern const std::string_view CHECK_HOST_PAGE;

namespace {

using internal::OneShot;
using internal::Outcome;

constexpr int CHECK_HEIGHT = 900;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Wakes the waiting check when the window (and with it this rule) is dropped unanswered.
struct ClosedOnDrop {
  std::shared_ptr<OneShot> reply;
  // The empty failure text is how render_check_run tells a window dropped unanswered from a report
  // that was too large.
  ~ClosedOnDrop() { reply->send({false, {}}); }
};

struct CheckRule {
  std::string token;
  internal::UrlParts host_page;
  internal::UrlParts check_page;
  // Copies of the rule share one guard, so its destructor, and the dropped-window answer, runs
  // only when the last copy is gone.
  std::shared_ptr<ClosedOnDrop> slot;

  // True lets the window navigate to url, false refuses it.
  bool operator()(std::string_view url) const {
    internal::UrlParts target = internal::split_url(url);
    if (target.has_authority && target.host == CHECK_REPORT_HOST) {
      std::optional<std::string> t = internal::last_query_value(target.query, "t");
      std::optional<std::string> r = internal::last_query_value(target.query, "r");
      // A report with another token, or with no r value, is refused without an answer, so it
      // cannot end the check.
      if (t && *t == token && r) {
        // A 70000-byte report exceeds 65536 and becomes a failure naming 68 (70000 / 1024, rounded
        // down).
        if (r->size() <= CHECK_REPORT_LIMIT)
          slot->reply->send({true, std::move(*r)});
        else
          slot->reply->send({false, fmt::format(texts::CHECK_REPORT_TOO_LARGE, r->size() / 1024)});
      }
      // Report navigations are refused whatever they carry, so the host page stays loaded.
      return false;
    }
    if (target.scheme == "data" || target.scheme == "blob" || target.scheme == "about") return true;
    auto same = [&](const internal::UrlParts& page) {
      // The query is not compared, so either page matches with any query.
      return target.scheme == page.scheme && target.host == page.host && target.path == page.path;
    };
    return same(host_page) || same(check_page);
  }
};

void ensure_host_page(const std::filesystem::path& file, std::string_view) {
  // The write is skipped when the file already holds the embedded page.
  if (core::read_file_if(file) == CHECK_HOST_PAGE) return;
  // Replaced whole, so that a concurrent check never loads half a page.
  try {
    core::replace_file(file, CHECK_HOST_PAGE);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format(texts::HOST_NOT_WRITTEN, e.detail()));
  }
}

}  // namespace

bool is_check_page_name(std::string_view name) {
  constexpr std::string_view prefix = "check-";
  constexpr std::string_view suffix = ".html";
  // The 11 fixed characters plus 1 to 16 digits give 12 to 27: "check-ab12.html" is 15 long.
  if (name.size() < 12 || name.size() > 27 || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), is_hex);
}

bool is_check_token(std::string_view token) {
  return !token.empty() && token.size() <= 64 &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

std::string check_asset_url(const std::filesystem::path& file,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string url =
      fmt::format("{}/{}", ASSET_ORIGIN, internal::encode_uri_component(file.string()));
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The first pair follows "?", the rest "&": {t,abc},{p,x} gives "...?t=abc&p=x".
    url += i == 0 ? '?' : '&';
    url += internal::form_encode(pairs[i].first) + "=" + internal::form_encode(pairs[i].second);
  }
  return url;
}

int clamp_check_width(double width) {
  // 2000.4 becomes 1600, 100 becomes 320, and 500.5 rounds to 501, since lround rounds halves away
  // from zero.
  return static_cast<int>(std::lround(std::clamp(width, 320.0, 1600.0)));
}

std::uint64_t clamp_check_timeout(std::uint64_t ms) {
  // 0 becomes 1000 and 90000 becomes 60000.
  return std::clamp<std::uint64_t>(ms, 1000, 60000);
}

std::string_view check_host_page() {
  return CHECK_HOST_PAGE;
}

std::optional<std::string> render_check_run(const RenderCheckRequest& request,
                                            shell::Shell* shell) {
  if (!is_check_page_name(request.file_name))
    throw AppError::other(fmt::format(texts::NOT_A_CHECK_PAGE, request.file_name));
  if (!is_check_token(request.token)) throw AppError::other(std::string(texts::BAD_TOKEN));
  std::filesystem::path folder = core::app_data_dir() / texts::PREVIEW_FOLDER;
  std::filesystem::path page = folder / request.file_name;
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(page, ec);
  // A page that is missing, cannot be examined, or is a folder all count as no check page.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
    throw AppError::other(fmt::format(texts::NO_CHECK_PAGE, request.file_name));
  std::filesystem::path host = folder / texts::CHECK_HOST_FILE;
  ensure_host_page(host, request.token);

  std::string page_url = check_asset_url(page, {{"v", request.token}});
  // The host page gets the token and the address of the page it frames from its own query.
  std::string host_url = check_asset_url(host, {{"t", request.token}, {"p", page_url}});
  auto reply = std::make_shared<OneShot>();
  CheckRule rule{request.token, internal::split_url(host_url), internal::split_url(page_url),
                 std::shared_ptr<ClosedOnDrop>(new ClosedOnDrop{reply})};

  // The label is made from the token, so concurrent checks need distinct tokens.
  std::string label = fmt::format("{}{}", CHECK_PREFIX, request.token);
  shell::HiddenWindowOptions options;
  options.title = std::string(texts::CHECK_TITLE);
  options.width = clamp_check_width(request.width);
  options.height = CHECK_HEIGHT;
  options.navigation = std::move(rule);
  // A missing shell fails the same way as a refused window.
  if (!shell || !shell->create_hidden_window(label, host_url, std::move(options)))
    throw AppError::other(fmt::format(texts::WINDOW_NOT_CREATED, label));

  std::optional<Outcome> outcome =
      reply->wait_for(std::chrono::milliseconds(clamp_check_timeout(request.timeout_ms)));
  // Destroyed rather than closed: a close request would go through the window-event listener,
  // which holds closes for the exit-time sync.
  shell->destroy_window(label);
  // No answer within the time-out.
  if (!outcome) return std::nullopt;
  if (outcome->ok) return outcome->text;
  if (outcome->text.empty()) return std::nullopt;  // the window went away first
  // The too-large message is raised as an error.
  throw AppError::other(outcome->text);
}

nlohmann::ordered_json render_check_command(const RenderCheckRequest& request,
                                            core::CallContext& context) {
  // The call's own shell comes first, else the process's current one.
  shell::Shell* shell = context.shell ? context.shell : shell::current_shell();
  std::optional<std::string> report = render_check_run(request, shell);
  // No report becomes JSON null.
  if (!report) return nullptr;
  return *report;
}

}  // namespace orvu::sandbox
