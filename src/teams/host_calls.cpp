/*
 * Sends one REST request to GitHub or GitLab with that host's headers and an optional JSON body. A
 * transport failure becomes an AppError carrying the call's "Could not reach" prefix. member and
 * is_success read the answers without throwing.
 */
#include "teams/host_calls.hpp"

#include "core/error.hpp"
#include "hosts/host_rest.hpp"

namespace orvu::teams {

hosts::HttpResponse send_host_call(const hosts::HttpClient& client, const HostCall& call) {
  hosts::HttpRequest request;
  request.method = call.method;
  request.url = call.url;
  if (call.api == HostApi::GitHub)
    hosts::github_request_headers(request, call.token);
  else
    hosts::gitlab_request_headers(request, call.token);
  if (call.body)
    request.json = call.body->dump();
  else if (call.method == "PATCH")
    request.json = "";  // an empty body with its length: servers refuse a PATCH without one
  try {
    return client.send(request);
  } catch (const hosts::HttpFailure& failure) {
    // The client's error text is appended directly to the prefix, e.g. "Could not reach host: "
    // followed by the failure text.
    throw AppError::other(call.unreachable + failure.what());
  }
}

const nlohmann::json& member(const nlohmann::json& answer, const char* key) {
  // One static null is shared, so the returned reference stays valid for the whole program.
  static const nlohmann::json none;
  if (!answer.is_object()) return none;
  auto it = answer.find(key);
  return it == answer.end() ? none : *it;
}

// Only 200 through 299 count; redirects and 1xx statuses are failures.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace orvu::teams
