/*
 * Starts and drives one engine host process from the program's side. start makes a socket pair,
 * spawns the host with its end as descriptor 0 and its output on /dev/null, and waits for the
 * host's opening reply; call then sends one request and reads its one reply under a wall-clock
 * deadline. Every failure to talk to the host goes through stop, which kills and reaps the host,
 * turns how it ended into a reason for the user and throws EngineStopped; from then on each call
 * throws that same reason. reusable tells whether the host may serve another session.
 */
#include "documents/internal/engine_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "documents/texts.hpp"

extern char** environ;

namespace orvu::documents::internal {

namespace {

// Shortest wait in seconds for the opening reply; used in place of wall_seconds when that is
// smaller.
constexpr uint32_t START_SECONDS = 60;

// steady_clock, so deadlines do not move when the system clock is changed.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Loops because send may take fewer bytes than asked; EINTR retries, and an error or zero bytes
// means the host's end is gone. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE in the program.
bool send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// What a reaped host's end says about the file it was working on.
std::string why_stopped(int status, const rusage& usage, const EngineLimits& limits,
                        EngineHost::End end) {
  // Deadline and Unreadable are decided first: in those cases the program itself sent SIGKILL, so
  // the signal says nothing about the file. SIGXCPU comes from the host's per-request CPU limit.
  if (end == EngineHost::End::Deadline) return fmt::format(ENGINE_OUT_OF_TIME, limits.wall_seconds);
  if (end == EngineHost::End::Unreadable) return std::string(ENGINE_UNREADABLE);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGXCPU) return fmt::format(ENGINE_OUT_OF_WORK, limits.cpu_seconds);
    // An allocation refused by the address-space limit ends poppler with an abort or a fault:
    // a host that had grown close to the limit ran out of memory.
    if (limits.memory_bytes > 0 && uint64_t(usage.ru_maxrss) * 1024 >= limits.memory_bytes / 4 * 3)
      return fmt::format(ENGINE_OUT_OF_MEMORY, limits.memory_bytes >> 20);
    const char* name = sigdescr_np(sig);
    return fmt::format(ENGINE_CRASHED, name ? name : fmt::format("signal {}", sig));
  }
  // A normal exit reports its exit status; anything else gives -1.
  return fmt::format(ENGINE_EXITED, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

std::unique_ptr<EngineHost> EngineHost::start(const std::filesystem::path& program,
                                              const std::string& module, const EngineLimits& limits,
                                              std::string& error) {
  int sv[2];
  // Both ends are close-on-exec; the dup2 onto descriptor 0 in the child clears that flag on the
  // copy, so only the socket at 0 reaches the host.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = fmt::format(ENGINE_HOST_FAILED, strerrordesc_np(errno));
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The host starts with no blocked signals and default handling for these, so a CPU limit, a
  // fault or an abort ends it whatever the program had set for them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGXCPU, SIGPIPE, SIGSEGV, SIGABRT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string prog = program.string();
  std::string memory = std::to_string(limits.memory_bytes);
  std::string cpu = std::to_string(limits.cpu_seconds);
  std::string parent = std::to_string(getpid());
  char* argv[] = {prog.data(),   const_cast<char*>(module.c_str()),
                  memory.data(), cpu.data(),
                  parent.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    error = fmt::format(ENGINE_HOST_FAILED, strerrordesc_np(rc));
    return nullptr;
  }
  // From here the object owns the pid and the socket; returning null destroys it, which kills and
  // reaps the host.
  std::unique_ptr<EngineHost> host(new EngineHost(pid, sv[0], limits));
  try {
    orvu_pdf_reply hello{};
    // Starting is not the file's doing: a busy machine gets its own, longer wait.
    int64_t deadline = now_ms() + int64_t(std::max(limits.wall_seconds, START_SECONDS)) * 1000;
    host->read_exactly(&hello, sizeof hello, deadline);
    // At most 4096 bytes of the opening reply's payload are read, e.g. a 100-byte bind error is
    // read whole.
    std::string text(std::min<uint64_t>(hello.length, 4096), '\0');
    host->read_exactly(text.data(), text.size(), deadline);
    if (hello.status != 0) {
      error = text;
      return nullptr;
    }
  } catch (const EngineStopped& e) {
    error = e.text;
    return nullptr;
  }
  return host;
}

// SIGKILL then a blocking wait, so no zombie is left; pid_ is already -1 when stop has reaped the
// host.
EngineHost::~EngineHost() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) ::close(fd_);
}

// Never returns. The first call reaps the host and records the reason; later calls only throw it
// again. For Exited no signal is sent and wait4 blocks until the host is gone.
void EngineHost::stop(End end) {
  if (pid_ > 0) {
    if (end != End::Exited) ::kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    stopped_ = why_stopped(status, usage, limits_, end);
  }
  throw EngineStopped{stopped_};
}

// Waits in slices of at most 60 seconds so the timeout fits poll's int; a slice that times out
// loops back to check the deadline.
void EngineHost::read_exactly(void* out, size_t len, int64_t deadline_ms) {
  char* p = static_cast<char*>(out);
  while (len > 0) {
    int64_t left = deadline_ms - now_ms();
    if (left <= 0) stop(End::Deadline);
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = ::read(fd_, p, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The host closed its end: it ended, whether it is quite gone yet or not.
    if (n <= 0) stop(End::Exited);
    p += n;
    len -= size_t(n);
  }
}

EngineHost::Reply EngineHost::call(const orvu_pdf_request& request, std::string_view payload,
                                   std::string* text, std::vector<uint8_t>* pixels) {
  // Once the host is stopped, every call throws the recorded reason without touching the socket.
  if (pid_ <= 0) throw EngineStopped{stopped_};
  if (!send_all(fd_, &request, sizeof request) ||
      (!payload.empty() && !send_all(fd_, payload.data(), payload.size())))
    stop(End::Exited);
  // One deadline covers the whole reply, header and payload together.
  int64_t deadline = now_ms() + int64_t(limits_.wall_seconds) * 1000;
  orvu_pdf_reply r{};
  read_exactly(&r, sizeof r, deadline);
  Reply out;
  out.ok = r.status == 0;
  // An engine that refused a file may be left short of memory or in a half state: the next
  // session gets a fresh one.
  if (!out.ok) retire_ = true;
  out.a = r.a;
  out.b = r.b;
  // Errors and text are read into a string; pixel replies must be exactly the size the caller's
  // buffer already has, e.g. width * height * 4 bytes, or the host is stopped as unreadable.
  if (!out.ok || pixels == nullptr) {
    // Texts are bounded by the host's own memory; more than that is a host gone wrong.
    if (r.length > limits_.memory_bytes && limits_.memory_bytes > 0) stop(End::Unreadable);
    std::string& into = out.ok && text != nullptr ? *text : out.error;
    into.assign(r.length, '\0');
    read_exactly(into.data(), into.size(), deadline);
    return out;
  }
  if (r.length != pixels->size()) stop(End::Unreadable);
  read_exactly(pixels->data(), pixels->size(), deadline);
  return out;
}

// False when stopped, retired after a failed request, or when the socket is readable with no
// request outstanding: pending data or end-of-file means the host is out of step or gone.
bool EngineHost::reusable() {
  if (pid_ <= 0 || retire_) return false;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

}  // namespace orvu::documents::internal
