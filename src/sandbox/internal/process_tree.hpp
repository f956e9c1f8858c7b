// A command started as a process tree that can be ended whole, whatever its processes do.
//
// Between the program and the command stands a small supervisor process (a fork of ours that
// never executes anything else). It is a child subreaper: descendants whose parents die,
// including those that left the process group with setsid, are handed to it rather than to
// init, so it can find and kill every one of them. The command leads its own process group.
// The supervisor ends the tree when asked (end()), when the program dies (parent-death signal),
// and never lets the tree outlive it. Where the system allows it (root, or a kernel that lets
// the program make PID namespaces), the supervisor is the first process of a PID namespace of
// its own: the command can then neither signal it nor stop it, and if it dies all the same,
// the kernel ends every process of the tree with it.
//
// Thread safety: one ProcessTree belongs to one thread. Every descriptor it opens is
// close-on-exec, and the supervisor closes every descriptor it did not bring, so concurrent
// trees (and other subsystems' children) never hold each other's pipes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvu::sandbox::internal {

struct TreeLaunch {
  std::string program;            // full path
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd;
};

class ProcessTree {
 public:
  // Starts the command with standard input from /dev/null and its output on two pipes.
  // Throws std::system_error with the errno of the failing step (exec included).
  explicit ProcessTree(const TreeLaunch& launch);
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Readable when the command's leader has exited; read_exit() then gives its wait status.
  int status_fd() const { return status_; }
  std::optional<int> read_exit();

  // Kills every process of the tree and reaps the supervisor (bounded: a supervisor that does
  // not finish within a second is killed). Safe to call more than once.
  void end();

 private:
  pid_t supervisor_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
};

}  // namespace orvu::sandbox::internal
