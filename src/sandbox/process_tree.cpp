#include "sandbox/internal/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

namespace orvu::sandbox::internal {

namespace {

// What the supervisor tells the program on the status pipe; one write each, so atomic.
enum : int32_t { STARTED = 0, START_FAILED = 1, EXITED = 2 };
struct Message {
  int32_t kind;
  int32_t value;
};

// Descriptors the supervisor keeps, at fixed numbers after it has rearranged them.
constexpr int STATUS_FD = 3;
constexpr int FIRST_FREE_FD = 4;

[[noreturn]] void throw_errno(int err) {
  throw std::system_error(err, std::generic_category());
}

void write_message(int fd, int32_t kind, int32_t value) {
  Message m{kind, value};
  while (write(fd, &m, sizeof m) < 0 && errno == EINTR) {
  }
}

void close_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < 4096; ++fd) close(fd);
}

// fork() without the C library's fork handlers; with CLONE_NEWPID the child is the first process
// of a new PID namespace.
pid_t raw_fork(unsigned long flags) {
  return static_cast<pid_t>(
      syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Everything below runs in the forked supervisor, whose parent has many threads: only
// async-signal-safe calls, no allocation.

// "/proc/<pid>/task/<pid>/children" without the formatting functions of the C library.
void children_path(char (&path)[64]) {
  char digits[16];
  int n = 0;
  for (pid_t v = getpid(); v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int at = 0;
  auto put = [&](const char* text) {
    while (*text && at < 63) path[at++] = *text++;
  };
  auto put_pid = [&] {
    for (int i = n - 1; i >= 0 && at < 63; --i) path[at++] = digits[i];
  };
  put("/proc/");
  put_pid();
  put("/task/");
  put_pid();
  put("/children");
  path[at] = '\0';
}

// At the root of a PID namespace of its own, everything in the namespace is the tree: one kill
// reaches all of it, and the namespace ends with the supervisor whatever is left.
void kill_namespace() {
  for (int round = 0; round < 200; ++round) {
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    struct timespec pause {
      0, 5'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

void kill_children_of_self(pid_t leader) {
  if (getpid() == 1) {
    kill_namespace();
    return;
  }
  char path[64];
  children_path(path);
  for (int round = 0; round < 200; ++round) {
    kill(-leader, SIGKILL);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      pid_t pid = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = pid * 10 + (buf[i] - '0');
        } else if (pid > 0) {
          // Its own group too: a child that called setsid leads one.
          kill(-pid, SIGKILL);
          kill(pid, SIGKILL);
          pid = 0;
        }
      }
      if (pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    struct timespec pause {
      0, 5'000'000
    };
    nanosleep(&pause, nullptr);
  }
}

[[noreturn]] void supervise(const TreeLaunch& launch, char* const* argv, char* const* envp,
                            int out_w, int err_w, int status_w, int null_fd, pid_t parent) {
  // Own group: the terminal's signals for the program do not reach the tree directly; the
  // program's death does, through the parent-death signal below.
  setpgid(0, 0);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigprocmask(SIG_SETMASK, &handled, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Handlers, though the signals are blocked and taken by sigwaitinfo: the root of a PID
  // namespace never receives a signal whose action is the default one.
  struct sigaction noted {};
  noted.sa_handler = [](int) {};
  sigaction(SIGCHLD, &noted, nullptr);
  sigaction(SIGTERM, &noted, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // In a namespace of its own the parent is outside and reads as 0.
  if (getpid() != 1 && getppid() != parent) _exit(0);

  // Standard streams become the command's; the status pipe moves to a fixed number; every
  // other descriptor inherited from the program is closed.
  int keep_out = fcntl(out_w, F_DUPFD, 10);
  int keep_err = fcntl(err_w, F_DUPFD, 10);
  int keep_status = fcntl(status_w, F_DUPFD, 10);
  int keep_null = fcntl(null_fd, F_DUPFD, 10);
  if (keep_out < 0 || keep_err < 0 || keep_status < 0 || keep_null < 0) _exit(1);
  dup2(keep_null, 0);
  dup2(keep_out, 1);
  dup2(keep_err, 2);
  dup2(keep_status, STATUS_FD);
  close_from(FIRST_FREE_FD);

  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    write_message(STATUS_FD, START_FAILED, errno);
    _exit(1);
  }
  // A plain clone, not fork(): this process was forked from one with many threads, whose
  // library locks (malloc's among them) fork() would try to take.
  pid_t leader = raw_fork(0);
  if (leader < 0) {
    write_message(STATUS_FD, START_FAILED, errno);
    _exit(1);
  }
  if (leader == 0) {
    setpgid(0, 0);
    close(STATUS_FD);
    close(exec_pipe[0]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(sig, &dfl, nullptr);
    if (chdir(launch.cwd.c_str()) == 0) execve(launch.program.c_str(), argv, envp);
    int err = errno;
    while (write(exec_pipe[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(127);
  }
  close(exec_pipe[1]);
  int exec_error = 0;
  ssize_t got;
  while ((got = read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  close(0);
  close(1);
  close(2);
  if (got == sizeof exec_error) {
    waitpid(leader, nullptr, 0);
    write_message(STATUS_FD, START_FAILED, exec_error);
    _exit(1);
  }
  write_message(STATUS_FD, STARTED, leader);

  bool leader_reaped = false;
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&handled, &info);
    if (sig == SIGCHLD) {
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == leader && !leader_reaped) {
          leader_reaped = true;
          write_message(STATUS_FD, EXITED, status);
        }
      }
    } else if (sig == SIGTERM) {
      kill_children_of_self(leader);
      _exit(0);
    }
  }
}

}  // namespace

ProcessTree::ProcessTree(const TreeLaunch& launch) {
  // Everything the supervisor needs is made before the fork.
  std::vector<char*> argv;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int status[2] = {-1, -1};
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], status[0], status[1], null_fd})
      if (fd >= 0) close(fd);
  };
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    throw_errno(e);
  }
  pid_t parent = getpid();
  // The supervisor at the root of a PID namespace of its own: the command's processes can then
  // neither signal it (kill -9 $PPID, kill -STOP) nor outlive it, since orphans come to it and
  // the namespace ends with it. Where that is not allowed (no privilege for it), a plain fork.
  pid_t pid = raw_fork(CLONE_NEWPID);
  if (pid < 0) pid = fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    throw_errno(e);
  }
  if (pid == 0)
    supervise(launch, argv.data(), envp.data(), out[1], err[1], status[1], null_fd, parent);

  close(out[1]);
  close(err[1]);
  close(status[1]);
  close(null_fd);
  supervisor_ = pid;
  out_ = out[0];
  err_ = err[0];
  status_ = status[0];

  Message m{};
  ssize_t n;
  while ((n = read(status_, &m, sizeof m)) < 0 && errno == EINTR) {
  }
  if (n != sizeof m || m.kind != STARTED) {
    int e = (n == sizeof m && m.kind == START_FAILED) ? m.value : ECHILD;
    end();
    for (int fd : {out_, err_, status_}) close(fd);
    out_ = err_ = status_ = -1;
    throw_errno(e);
  }
}

ProcessTree::~ProcessTree() {
  end();
  for (int fd : {out_, err_, status_})
    if (fd >= 0) close(fd);
}

std::optional<int> ProcessTree::read_exit() {
  Message m{};
  ssize_t n;
  while ((n = read(status_, &m, sizeof m)) < 0 && errno == EINTR) {
  }
  if (n == sizeof m && m.kind == EXITED) return m.value;
  return std::nullopt;
}

void ProcessTree::end() {
  if (supervisor_ <= 0) return;
  pid_t pid = supervisor_;
  supervisor_ = -1;
  kill(pid, SIGTERM);
  // Waits for its exit on a process descriptor, so that an ended tree costs no polling.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, 1000)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (ready == 0) kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (true) {
    pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace orvu::sandbox::internal
