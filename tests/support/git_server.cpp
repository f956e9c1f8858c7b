/*
 * Serves bare git repositories over HTTP by running git http-backend once per request as a CGI
 * program. The request body is written to a numbered file that becomes the program's stdin, and
 * its output is split into CGI headers and body. Each request is recorded, offered to the
 * interceptor, and then must carry Basic credentials whose password equals the current token;
 * otherwise it is answered 401 and counted. The token, interceptor and records are shared with the
 * server threads under one mutex. spawn_capture and run_git start git with the small environment
 * from base_env.
 */
#include "support/git_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <httplib.h>

extern char** environ;

namespace orvu::test {

namespace fs = std::filesystem;

namespace {

// Standard base64 decoding. Each character adds six bits to val, and bits starts at -8, so a byte
// is emitted once eight bits are pending: after one character bits is -2, after two it is 4, a
// byte goes out and bits drops to -4. Padding ends the loop, and any character outside the
// alphabet makes the whole result empty.
std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    if (c == '=') break;
    auto pos = chars.find(static_cast<char>(c));
    if (pos == std::string::npos) return {};
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Runs a program with the given environment, stdin from a file, stdout into *out.
int spawn_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const fs::path& cwd, const std::string* stdin_file, std::string* out,
                  bool merge_stderr) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe ends out of the child except where dup2 copies the write end onto fd
  // 1 (and 2), because dup2 clears the flag on the new descriptor.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_file)
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file->c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (merge_stderr)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // With an empty cwd the child keeps the parent's working directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // envp is the child's whole environment, so the child sees only what the caller built.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("spawn " + argv[0]);
  }
  char buf[65536];
  // Reads until end-of-file or an error, retrying on EINTR. Output is drained even when out is
  // null, so the child never blocks on a full pipe.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit returns its exit code; death by a signal returns 128 plus the signal number, for
  // example 137 for signal 9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child gets only PATH (falling back to /usr/bin:/bin when unset), HOME, GIT_CONFIG_NOSYSTEM=1
// so the system git config is skipped, and LANG=C.
std::vector<std::string> base_env(const fs::path& home) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home.string());
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("LANG=C");
  return env;
}

}  // namespace

GitServer::GitServer(std::string token) : token_(std::move(token)) {
  // 1ull << 32 raises httplib's body limit to 4 GiB, so large pushes are accepted.
  server_.server().set_payload_max_length(1ull << 32);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // The ".*" pattern sends every GET and POST path to serve.
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  server_.start();
}

std::string GitServer::create_repo(const std::string& name) {
  const fs::path path = repo_path(name);
  std::string output;
  // git runs from the root folder, and -b main makes the new repository's HEAD name main.
  if (run_git(root_.path(), {"init", "-q", "--bare", "-b", "main", path.string()}, &output) != 0)
    throw std::runtime_error("git init --bare: " + output);
  return url(name);
}

std::string GitServer::url(const std::string& name, const std::string& host) const {
  return server_.base(host) + "/" + name + ".git";
}

fs::path GitServer::repo_path(const std::string& name) const {
  return root_.path() / (name + ".git");
}

std::string GitServer::token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}
void GitServer::set_token(std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = std::move(token);
}
void GitServer::set_interceptor(Interceptor interceptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  interceptor_ = std::move(interceptor);
}
std::vector<std::string> GitServer::users() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_;
}
std::size_t GitServer::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}
std::vector<std::string> GitServer::paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

void GitServer::serve(const httplib::Request& req, httplib::Response& res) {
  // Copies are taken under the lock, so the interceptor and the token comparison run without
  // holding mutex_, and a slow interceptor blocks neither the setters nor other requests.
  Interceptor interceptor;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The path is recorded before the interceptor runs, so intercepted and refused requests also
    // appear in paths().
    paths_.push_back(req.path);
    interceptor = interceptor_;
    token = token_;
  }
  if (interceptor && interceptor(req, res)) return;
  std::string user;
  bool ok = false;
  const std::string auth = req.get_header_value("Authorization");
  // Only the "Basic " scheme is read. The decoded pair splits at its first colon, so the password
  // may contain colons but the user name may not. A missing header or undecodable text ends as a
  // refusal.
  if (auth.rfind("Basic ", 0) == 0) {
    const std::string pair = base64_decode(auth.substr(6));
    const auto colon = pair.find(':');
    if (colon != std::string::npos && pair.substr(colon + 1) == token) {
      user = pair.substr(0, colon);
      ok = true;
    }
  }
  if (!ok) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++refused_;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
    res.set_content("Unauthorized", "text/plain");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    users_.push_back(user);
  }
  run_backend(req, user, res);
}

void GitServer::run_backend(const httplib::Request& req, const std::string& user,
                            httplib::Response& res) {
  std::string body_file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering under the lock gives concurrent requests distinct body files.
    body_file = (root_.path() / ("body-" + std::to_string(next_body_++))).string();
  }
  {
    std::ofstream f(body_file, std::ios::binary);
    f.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
  }
  std::string query;
  // The query is everything after the first '?' of the raw target, passed as QUERY_STRING, while
  // req.path goes in PATH_INFO.
  if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
  std::vector<std::string> env = base_env(root_.path());
  // These are the CGI variables http-backend reads: the project root, export of every repository,
  // path, method, query, content type and length, the authenticated user, and the client address.
  env.push_back("GIT_PROJECT_ROOT=" + root_.path().string());
  env.push_back("GIT_HTTP_EXPORT_ALL=1");
  env.push_back("PATH_INFO=" + req.path);
  env.push_back("REQUEST_METHOD=" + req.method);
  env.push_back("QUERY_STRING=" + query);
  env.push_back("CONTENT_TYPE=" + req.get_header_value("Content-Type"));
  env.push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
  env.push_back("REMOTE_USER=" + user);
  env.push_back("REMOTE_ADDR=127.0.0.1");
  if (req.has_header("Git-Protocol"))
    env.push_back("GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));
  std::string out;
  // stdin is the body file and stderr is discarded, so out holds only the CGI response.
  const int code = spawn_capture({"git", "http-backend"}, env, {}, &body_file, &out, false);
  std::error_code ec;
  fs::remove(body_file, ec);
  // A blank line separates the CGI headers from the body; CRLF is tried first, then bare LF, and
  // skip is the separator's length.
  std::size_t split = out.find("\r\n\r\n");
  std::size_t skip = 4;
  if (split == std::string::npos) {
    split = out.find("\n\n");
    skip = 2;
  }
  // A non-zero exit or output without a header block becomes a 500.
  if (code != 0 || split == std::string::npos) {
    res.status = 500;
    res.set_content("git http-backend failed", "text/plain");
    return;
  }
  res.status = 200;
  std::string content_type = "application/octet-stream";
  std::size_t pos = 0;
  const std::string head = out.substr(0, split);
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Header names are matched case-insensitively. A Status header sets the code from its leading
    // number, so "Status: 404 Not Found" gives 404 through atoi; Content-Type is held for
    // set_content, and any other header is copied.
    if (strcasecmp(name.c_str(), "Status") == 0)
      res.status = std::atoi(value.c_str());
    else if (strcasecmp(name.c_str(), "Content-Type") == 0)
      content_type = value;
    else
      res.set_header(name, value);
  }
  // The body starts right after the separator; without a Content-Type header it is sent as
  // application/octet-stream.
  res.set_content(out.substr(split + skip), content_type);
}

int run_git(const fs::path& dir, const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{"git",
                                "-c",
                                "http.sslCAInfo=" + TlsStandIn::ca_file().string(),
                                "-c",
                                "user.name=Other Computer",
                                "-c",
                                "user.email=other@example.com",
                                "-c",
                                "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  // HOME is the working folder, or the system temp folder when none is given, so user config in
  // the real home folder is not read.
  std::vector<std::string> env = base_env(dir.empty() ? fs::temp_directory_path() : dir);
  // GIT_TERMINAL_PROMPT=0 makes git fail rather than wait for credentials on a terminal.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  return spawn_capture(argv, env, dir, nullptr, output, true);
}

}  // namespace orvu::test
