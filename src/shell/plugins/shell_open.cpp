/*
 * Opens mailto, tel and http(s) targets with the desktop's opener program. open_with_system checks
 * the target against the anchored pattern and picks ORVU_OPENER, or xdg-open when that is unset or
 * empty. It starts the program with posix_spawnp, so PATH is searched and the target is one
 * argument, and then leaves a detached thread to wait for the child. shell_invoke accepts only
 * "open" and refuses a `with` program before anything is started.
 */
#include "shell/plugins/shell_open.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "shell/plugins/internal/args.hpp"

extern char** environ;

namespace orvu::shell::plugins {

namespace {

struct OpenArgs {
  std::string path;
  std::optional<std::string> with;
  static constexpr std::string_view record_name = "OpenArgs";
  static constexpr auto fields() {
    return std::tuple{orvu::json::required("path", &OpenArgs::path),
                      orvu::json::optional("with", &OpenArgs::with)};
  }
};

const RE2& open_pattern() {
  static const RE2 re(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return re;
}

std::string opener_program() {
  const char* v = std::getenv(std::string(OPENER_ENV).c_str());
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(DEFAULT_OPENER);
}

}  // namespace

bool is_open_target_allowed(std::string_view target) {
  return RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), open_pattern());
}

std::string open_refused_text(std::string_view target) {
  return fmt::format("target not allowed for open: {}", target);
}

// Plain prefix test, independent of the open pattern, so a link passing this can still be refused
// by open.
bool is_external_link(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
         url.starts_with("tel:");
}

void open_with_system(std::string_view target) {
  if (!is_open_target_allowed(target)) throw AppError::other(open_refused_text(target));
  std::string program = opener_program();
  std::string arg(target);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // The child inherits this process's environment; posix_spawnp reports failure through its return
  // value, which is why err goes to strerror.
  int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0)
    throw AppError::other(fmt::format("failed to start {}: {}", program, std::strerror(err)));
  // The handler usually returns at once; reap it without holding up the caller.
  std::thread([pid] {
    int status = 0;
    // Retries on EINTR so the child is reaped and not left a zombie; the thread ends once waitpid
    // returns.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

nlohmann::json shell_invoke(std::string_view op, const nlohmann::json& args) {
  if (op != "open") throw AppError::other(fmt::format("unknown shell operation: {}", op));
  // Argument errors are raised before the `with` check, so a missing path is reported first.
  auto a = read_args<OpenArgs>(op, args);
  // Naming the program would let a page run any program on the machine.
  if (a.with && !a.with->empty())
    throw AppError::other("opening with a chosen program is not allowed");
  open_with_system(a.path);
  return nullptr;
}

}  // namespace orvu::shell::plugins
