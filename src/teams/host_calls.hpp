// One REST call of the team host commands: the request with the host's headers and an optional
// JSON body, sent through the host client (https only, token never sent along a redirect to
// another origin), with a transport failure turned into the host's "Could not reach" text.
//
// Thread safety: any thread; a call blocks for at most the client's time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hosts/http.hpp"

namespace orvu::teams {

enum class HostApi { GitHub, GitLab };

struct HostCall {
  HostApi api = HostApi::GitHub;
  std::string method = "GET";
  std::string url;
  std::string_view token;
  std::optional<nlohmann::json> body;
  // The start of the text a transport failure gives; the client's error follows it.
  std::string unreachable;
};

// AppError(Other) `unreachable` + the client's error when the request was not answered.
hosts::HttpResponse send_host_call(const hosts::HttpClient& client, const HostCall& call);

bool is_success(long status);

// The key's value in a host answer; JSON null when the answer is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& answer, const char* key);

}  // namespace orvu::teams
