// The single-instance guard: one running instance per application data folder. The first
// launch takes a lock file and listens on a Unix socket in $XDG_RUNTIME_DIR; a later launch
// finds the lock taken, hands its command line and working folder over the socket and ends.
//
// Both files are named after the application data folder, so instances over different data
// folders (tests, several accounts) never meet. Only a peer of the same user is heard.
//
// Thread safety: a guard is claimed from one thread; the handler runs on the guard's listener
// thread, one launch at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvu::gtk {

struct LaunchMessage {
  std::vector<std::string> args;  // the whole command line, program path first
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(LaunchMessage)>;

  // key names the instance (the application data folder); dir holds the lock and the socket.
  SingleInstance(std::string key, std::filesystem::path dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The folder of the socket: $XDG_RUNTIME_DIR/orvu, else a folder of the user's cache.
  static std::filesystem::path default_dir();

  // True when this process is the first: the lock is held and the socket listens, and handler
  // receives every later launch. False when another instance holds the lock. Throws AppError when
  // neither can be established.
  bool claim(Handler handler);

  // In a later launch: sends the message to the running instance and waits for its receipt.
  // False when no instance answered within the limit.
  bool hand_over(const LaunchMessage& message,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  void listen_loop();

  std::filesystem::path dir_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  Handler handler_;
  std::thread listener_;
};

// The message on the wire: one JSON object {"args": [...], "cwd": "..."}.
std::string encode_launch(const LaunchMessage& message);
// Nothing when the text is not such an object.
std::optional<LaunchMessage> decode_launch(std::string_view text);

}  // namespace orvu::gtk
