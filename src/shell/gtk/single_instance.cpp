/*
 * Keeps one running instance per key: the first process to take an exclusive flock on a lock file
 * in a private directory listens on a Unix socket beside it, and later launches send their
 * arguments and working directory to it as a single JSON line, then wait for "ok". claim() sets up
 * the lock, the socket, a wake pipe and the listener thread, in that order. The handler runs on
 * the listener thread, not on the main loop. The destructor wakes that thread through the pipe,
 * joins it, then closes the descriptors and removes the socket.
 */
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "shell/gtk/texts.hpp"

namespace orvu::gtk {

namespace {

constexpr std::string_view TARGET = "orvu_desktop_lib::single_instance";
// A launch line longer than 1 MiB is dropped rather than read on.
constexpr size_t MAX_MESSAGE = 1 << 20;
constexpr std::string_view RECEIPT = "ok\n";

// The file names come from a hash of the key, not the key itself, so any key gives a short name.
std::string short_hash(std::string_view text) {
  core::Sha256 sha;
  sha.update(text);
  return sha.hex(8);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path also needs room for the terminating NUL, so a path exactly as long as the array is
  // refused too.
  if (text.size() >= sizeof(address.sun_path))
    throw AppError::io(fmt::format(texts::SOCKET_PATH_TOO_LONG, text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // If the peer's credentials cannot be read, it is treated as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // The limit is split into seconds and microseconds: 1250 ms gives 1 s and 250000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// NOTE: not core::write_all: a socket write must not raise SIGPIPE when the peer has gone, so
// this sends with MSG_NOSIGNAL and answers false instead.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 is treated as failure, like an error, so the loop cannot spin without
    // progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first newline, the end of the stream or the size limit.
std::optional<std::string> read_line(int fd) {
  std::string text;
  char buffer[4096];
  // Anything after the newline is dropped; once more than MAX_MESSAGE bytes arrive without a
  // newline the read fails; an end of stream returns what was read so far.
  while (text.size() <= MAX_MESSAGE) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      text.resize(nl);
      return text;
    }
  }
  return std::nullopt;
}

// The folder is ours alone (0700), and refused when another user owns it, since its socket
// decides which process receives launches.
void ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw AppError::io(ec);
  struct stat st {};
  // lstat does not follow links, so a symlink in place of the folder fails the S_ISDIR test and is
  // refused.
  if (lstat(dir.c_str(), &st) != 0) throw AppError::io_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    throw AppError::io(fmt::format(texts::UNSAFE_SOCKET_DIR, dir.native()));
  // The mode is changed only when group or other bits are set.
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) throw AppError::io_errno(errno);
}

}  // namespace

std::string encode_launch(const LaunchMessage& message) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& arg : message.args) args.push_back(core::utf8_lossy(arg));
  nlohmann::json line = {{"args", args}, {"cwd", core::utf8_lossy(message.cwd)}};
  return line.dump();
}

std::optional<LaunchMessage> decode_launch(std::string_view text) {
  try {
    // Parse errors arrive as AppError and become nullopt, as does any shape other than a string
    // "cwd" and an "args" array made only of strings.
    nlohmann::json value = json::parse_strict(text);
    if (!value.is_object()) return std::nullopt;
    auto args = value.find("args");
    auto cwd = value.find("cwd");
    if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string())
      return std::nullopt;
    LaunchMessage message;
    for (const auto& arg : *args) {
      if (!arg.is_string()) return std::nullopt;
      message.args.push_back(arg.get<std::string>());
    }
    message.cwd = cwd->get<std::string>();
    return message;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

SingleInstance::SingleInstance(std::string key, std::filesystem::path dir) : dir_(std::move(dir)) {
  std::string name = short_hash(key);
  // The lock and socket share the hashed name, so one key always maps to one pair of files.
  lock_path_ = dir_ / (name + ".lock");
  socket_path_ = dir_ / (name + ".sock");
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    char byte = 0;
    // One byte on the wake pipe makes poll return in listen_loop, which then exits; joining before
    // closing the descriptors keeps the thread from using a closed one.
    [[maybe_unused]] ssize_t n = write(wake_fd_[1], &byte, 1);
    listener_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    // The socket file is removed only by the instance that bound it.
    unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_) {
    if (fd >= 0) close(fd);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::filesystem::path SingleInstance::default_dir() {
  // The runtime folder is preferred, then the cache home, then ~/.cache, with /tmp standing in for
  // a missing HOME.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::filesystem::path(runtime) / "orvu";
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
    return std::filesystem::path(cache) / "orvu" / "run";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache" / "orvu" / "run";
}

bool SingleInstance::claim(Handler handler) {
  ensure_private_dir(dir_);
  lock_fd_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) throw AppError::io_errno(errno);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which means another instance is
  // running; the lock lasts as long as lock_fd_ stays open.
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(lock_fd_);
    lock_fd_ = -1;
    if (err == EWOULDBLOCK) return false;
    throw AppError::io_errno(err);
  }
  // The lock is ours, so a socket file left here is a crashed instance's.
  unlink(socket_path_.c_str());
  sockaddr_un address = socket_address(socket_path_);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw AppError::io_errno(errno);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 8) != 0)
    throw AppError::io_errno(errno);
  // The wake pipe must exist before the thread starts, since the thread polls it and the
  // destructor writes to it.
  if (pipe2(wake_fd_, O_CLOEXEC) != 0) throw AppError::io_errno(errno);
  handler_ = std::move(handler);
  listener_ = std::thread([this] { listen_loop(); });
  return true;
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A wake byte or a poll error ends the loop.
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is_same_user(fd)) {
      log::warn(TARGET, "a launch of another user was refused");
      close(fd);
      continue;
    }
    set_timeouts(fd, std::chrono::seconds(5));
    std::optional<std::string> line = read_line(fd);
    std::optional<LaunchMessage> message = line ? decode_launch(*line) : std::nullopt;
    if (message) {
      // The receipt is sent and the connection closed before the handler runs, so the sender does
      // not wait on the handler; a failed receipt write does not stop the handler.
      write_all(fd, RECEIPT);
      close(fd);
      handler_(std::move(*message));
    } else {
      close(fd);
    }
  }
}

bool SingleInstance::hand_over(const LaunchMessage& message,
                               std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_un address = socket_address(socket_path_);
  std::string line = encode_launch(message) + "\n";
  // The running instance may still be between taking the lock and listening: retry until then.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting fails while nothing listens yet; it is retried every 50 ms until the deadline.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    bool ok = false;
    // The listener's owner is checked as well, so a socket held by another user's process is not
    // given the launch.
    if (peer_is_same_user(fd)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A zero time-out would mean none at all.
      set_timeouts(fd, std::max(left, std::chrono::milliseconds(100)));
      if (write_all(fd, line)) {
        // Closing the write side marks the end of the message for the listener.
        shutdown(fd, SHUT_WR);
        std::optional<std::string> reply = read_line(fd);
        // read_line strips the newline, so it is added back to compare with RECEIPT.
        ok = reply && *reply + "\n" == RECEIPT;
      }
    }
    close(fd);
    // After the first successful connect the result is final, with no retry even when it is false.
    return ok;
  }
  return false;
}

}  // namespace orvu::gtk
