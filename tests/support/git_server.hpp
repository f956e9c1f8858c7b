// A git host for the tests: bare repositories under a temporary folder, served over smart HTTPS
// on 127.0.0.1 by git's own `git http-backend` (run as CGI per request) behind the TLS stand-in.
// Every request must carry Basic authentication whose password is the server's token; a
// missing or wrong one is answered 401 with a Basic challenge, as a real host does.
//
// A test can answer any request itself first (a redirect, a 404, a refusal) with an interceptor.
//
// Thread safety: requests are served on the server's threads; the setters and readers lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/tls_stand_in.hpp"

namespace orvu::test {

class GitServer {
 public:
  explicit GitServer(std::string token = "test-token");
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // A new empty bare repository "<name>.git" whose HEAD names main; its https address.
  std::string create_repo(const std::string& name);
  // "https://<host>:<port>/<name>.git".
  std::string url(const std::string& name, const std::string& host = "127.0.0.1") const;
  std::filesystem::path repo_path(const std::string& name) const;
  std::string base(const std::string& host = "127.0.0.1") const { return server_.base(host); }
  static std::filesystem::path ca_file() { return TlsStandIn::ca_file(); }

  std::string token() const;
  void set_token(std::string token);

  // Answers the request itself when it returns true; runs before the authentication check.
  using Interceptor = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void set_interceptor(Interceptor interceptor);

  // User names of the requests that passed the check, in order.
  std::vector<std::string> users() const;
  // Requests answered 401.
  std::size_t refused() const;
  // Every request path seen (without query), in order.
  std::vector<std::string> paths() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  void run_backend(const httplib::Request& req, const std::string& user, httplib::Response& res);

  TempDir root_;
  TlsStandIn server_;
  mutable std::mutex mutex_;
  std::string token_;
  Interceptor interceptor_;
  std::vector<std::string> users_;
  std::vector<std::string> paths_;
  std::size_t refused_ = 0;
  std::size_t next_body_ = 0;
};

// Runs git with the arguments in the folder (a plain git, as another computer would), trusting
// the test authority; the exit status, and stdout+stderr in *output when given.
int run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
            std::string* output = nullptr);

}  // namespace orvu::test
