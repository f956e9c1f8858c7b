// Stand-ins for GitHub and GitLab: HTTPS servers on 127.0.0.1 (see tls_stand_in.hpp) that speak
// the REST endpoints the git hosts call. Each route answers as the real host does for the usual
// case; a test replaces any route's answer with on() to play a table of host answers, and reads
// back what was asked with requests().
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/settings.hpp"
#include "support/tls_stand_in.hpp"

namespace orvu::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, as routes name it
  std::string target;  // as sent, escapes kept
  std::string query;   // as sent, without "?"
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class ScriptedHost {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  ScriptedHost();
  virtual ~ScriptedHost() = default;

  // Replaces the answer of METHOD + path (the decoded path without its query).
  void on(const std::string& method, const std::string& path, Handler handler);
  // A fixed answer.
  void reply(const std::string& method, const std::string& path, int status, std::string body,
             std::map<std::string, std::string> headers = {});
  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();
  std::string base(const std::string& host = "127.0.0.1") const { return server_.base(host); }

 protected:
  // Starts serving; the routes are in place by then.
  void start() { server_.start(); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  TlsStandIn server_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<RecordedRequest> requests_;
};

// GitHub's web host and API host on one server. Tokens named in `accounts` are accepted by /user.
class GitHubStandIn : public ScriptedHost {
 public:
  GitHubStandIn();
  // Web and API bases pointed here, with the test authority trusted.
  hosts::HostSettings settings() const;
  void add_account(const std::string& token, const std::string& login);

 private:
  std::mutex accounts_mutex_;
  std::map<std::string, std::string> accounts_;
};

// A GitLab server. Tokens named in `tokens` are accepted by /api/v4/user, with their scopes.
class GitLabStandIn : public ScriptedHost {
 public:
  GitLabStandIn();
  // "https://localhost:<port>": a host name other than GitHub's stand-in.
  std::string server() const { return base("localhost"); }
  void add_token(const std::string& token, const std::string& username, int id,
                 std::vector<std::string> scopes);

 private:
  struct Account {
    std::string username;
    int id;
    std::vector<std::string> scopes;
  };
  std::mutex tokens_mutex_;
  std::map<std::string, Account> tokens_;
};

}  // namespace orvu::test
