#include "support/host_stand_ins.hpp"

#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace orvu::test {

namespace {

// Lowers only ASCII A–Z and leaves every other byte untouched, so recorded header names can be
// looked up in one case.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void json_answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

ScriptedHost::ScriptedHost() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // The pattern ".*" matches every path, so routing happens in serve by exact key; requests with
  // other methods never reach serve.
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  server_.server().Put(".*", handler);
  server_.server().Delete(".*", handler);
  server_.server().Patch(".*", handler);
}

void ScriptedHost::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded{req.method, req.path, req.target, {}, req.body, {}};
  const auto q = req.target.find('?');
  // The query is cut from the raw target so escapes stay as sent; for example, target
  // /search?q=a%20b gives query q=a%20b.
  if (q != std::string::npos) recorded.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) recorded.headers[lower(name)] = value;
  // The handler is copied out under the lock and run after the lock is released. This lets a
  // handler call on() or requests() without deadlocking on the non-recursive mutex, and a slow
  // handler does not hold up other requests.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    // The key is method, space, decoded path, so the query never affects routing: GET /user?x=1
    // looks up "GET /user".
    if (auto it = routes_.find(req.method + " " + req.path); it != routes_.end())
      handler = it->second;
  }
  if (handler)
    handler(req, res);
  else
    json_answer(res, 404, {{"message", "Not Found"}});
}

void ScriptedHost::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A later on() for the same key replaces the earlier one, which is how tests override the
  // default routes.
  routes_[method + " " + path] = std::move(handler);
}

void ScriptedHost::reply(const std::string& method, const std::string& path, int status,
                         std::string body, std::map<std::string, std::string> headers) {
  // status, body and headers are captured by value, so the answer stays fixed whatever the caller
  // changes later; the content type is always application/json.
  on(method, path, [status, body, headers](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(body, "application/json");
  });
}

std::vector<RecordedRequest> ScriptedHost::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy so the caller can inspect it while the server keeps appending.
  return requests_;
}

std::size_t ScriptedHost::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) ++n;
  return n;
}

void ScriptedHost::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

GitHubStandIn::GitHubStandIn() {
  on("GET", "/user", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(accounts_mutex_);
    // Only the exact prefix "Bearer " (7 characters, hence substr(7)) is accepted; another scheme
    // or a token not given to add_account gets 401.
    auto it = auth.rfind("Bearer ", 0) == 0 ? accounts_.find(auth.substr(7)) : accounts_.end();
    if (it == accounts_.end()) return json_answer(res, 401, {{"message", "Bad credentials"}});
    json_answer(res, 200, {{"login", it->second}, {"id", 1}});
  });
  on("POST", "/login/device/code", [this](const httplib::Request&, httplib::Response& res) {
    // The device-flow start is fixed: the same device and user codes every time, with the
    // verification address pointing at this server.
    json_answer(res, 200,
                {{"device_code", "device-1"},
                 {"user_code", "WDJB-MJHT"},
                 {"verification_uri", base() + "/login/device"},
                 {"expires_in", 899},
                 {"interval", 5}});
  });
  on("POST", "/login/oauth/access_token", [](const httplib::Request&, httplib::Response& res) {
    // By default the token poll never succeeds; a test that needs a token replaces this route with
    // on().
    json_answer(res, 200, {{"error", "authorization_pending"}});
  });
  // Serving starts only after the default routes are in place, so no request can arrive before
  // them.
  start();
}

hosts::HostSettings GitHubStandIn::settings() const {
  hosts::HostSettings s;
  s.github_web_base = base();
  s.github_api_base = base();
  s.ca_bundle = TlsStandIn::ca_file();
  return s;
}

void GitHubStandIn::add_account(const std::string& token, const std::string& login) {
  std::lock_guard lock(accounts_mutex_);
  accounts_[token] = login;
}

GitLabStandIn::GitLabStandIn() {
  // Both routes share this lookup; it takes tokens_mutex_ because add_token may run on the test
  // thread while a request is served, and it returns a copy of the account or nullopt for an
  // unknown token.
  auto account = [this](const httplib::Request& req) -> std::optional<Account> {
    std::lock_guard lock(tokens_mutex_);
    auto it = tokens_.find(req.get_header_value("PRIVATE-TOKEN"));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  };
  on("GET", "/api/v4/user", [account](const httplib::Request& req, httplib::Response& res) {
    const auto a = account(req);
    if (!a) return json_answer(res, 401, {{"message", "401 Unauthorized"}});
    json_answer(res, 200, {{"id", a->id}, {"username", a->username}, {"name", a->username}});
  });
  on("GET", "/api/v4/personal_access_tokens/self",
     [account](const httplib::Request& req, httplib::Response& res) {
       const auto a = account(req);
       if (!a) return json_answer(res, 401, {{"message", "401 Unauthorized"}});
       // Token id 7 and name "orvu" are fixed; only the scopes come from the account.
       json_answer(res, 200, {{"id", 7}, {"name", "orvu"}, {"scopes", a->scopes}});
     });
  start();
}

void GitLabStandIn::add_token(const std::string& token, const std::string& username, int id,
                              std::vector<std::string> scopes) {
  std::lock_guard lock(tokens_mutex_);
  // Adding a token again replaces its account.
  tokens_[token] = Account{username, id, std::move(scopes)};
}

}  // namespace orvu::test
