/*
 * Opens a file with the desktop's default application by spawning the launcher with the file
 * appended as the last argument. posix_spawnp searches PATH for it. Its standard streams point to
 * /dev/null, and descriptors from 3 up are closed. The call waits for the launcher to exit, and
 * any exit other than status 0 becomes failure text. The test override is shared state behind
 * launcher_mutex; launcher_program returns a copy taken under the lock, so a running spawn never
 * reads it while it changes.
 */
#include "workspace/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "workspace/texts.hpp"

extern char** environ;

namespace orvu::workspace {

namespace {

std::mutex launcher_mutex;
std::optional<std::vector<std::string>> launcher_override;

std::vector<std::string> launcher_program() {
  std::lock_guard lock(launcher_mutex);
  if (launcher_override) return *launcher_override;
  return {DEFAULT_LAUNCHER};
}

// Each argument quoted, as the launcher received it.
std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : a) {
      // Only for the failure text, never given to a shell: the argument a"b is shown as "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // sigabbrev_np gives null for a number with no known name; otherwise a kill reads "signal: 9
    // (SIGKILL)".
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name ? fmt::format("signal: {} (SIG{})", WTERMSIG(status), name)
                : fmt::format("signal: {}", WTERMSIG(status));
  }
  return fmt::format("wait status: {}", status);
}

std::string system_error_text(int err) {
  return fmt::format("{} (os error {})", strerror(err), err);
}

}  // namespace

std::optional<std::string> open_with_default_app(const std::filesystem::path& file) {
  std::vector<std::string> argv = launcher_program();
  argv.push_back(file.native());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The application may live long after this call: it inherits none of our descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawnp returns its error number itself rather than setting errno, so rc is what is
  // reported.
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return system_error_text(rc);

  int status = 0;
  // Retried on EINTR, so an interrupted wait still collects the launcher's status and reaps it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return system_error_text(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return fmt::format(LAUNCHER_FAILED, command_line(argv), status_text(status));
}

void set_launcher_for_testing(std::optional<std::vector<std::string>> program) {
  std::lock_guard lock(launcher_mutex);
  launcher_override = std::move(program);
}

}  // namespace orvu::workspace
