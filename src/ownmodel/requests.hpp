// The rules for talking to the user's own model server: which base addresses are accepted, when a
// key may travel, how the server is named in messages, and how a failed exchange becomes a
// sentence the user can act on. Every request of this folder goes through them.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::ownmodel {

// Trimmed, every trailing "/" removed, and checked to be an http(s) address with a host, no
// credentials, no query and no fragment. The typed text is kept otherwise (case, default port,
// path). Throws AppError(Other) with the address message.
std::string normalize_base_url(std::string_view text);

// True for localhost, 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses, by the parsed host.
// Names that merely resolve to this computer do not count.
bool is_local_host(std::string_view base_url);

// A key goes over https, or over http to this computer only. Throws AppError(Other) otherwise.
void check_key_transport(std::string_view base_url, bool has_key);

// The parsed host, with its port when that is not the scheme's default; "the model's server"
// for an address that does not parse.
std::string server_display_name(std::string_view base_url);

// A request that got no answer, or lost it: what it broke on and the texts of the error and its
// causes, outermost first.
struct RequestError {
  enum class Kind { Timeout, Connect, Lost };
  Kind kind = Kind::Lost;
  std::vector<std::string> texts;
};

// The message for the user, with the display name in it.
std::string classify_request_error(std::string_view display_name, const RequestError& error);

enum class RefusalCause { None, ContextFull, NoTools };
// Why the server refused, from the status and the (lower-cased here) error body.
RefusalCause refusal_cause(std::uint16_t status, std::string_view body_text);
// "context_full", "no_tools", or none.
std::optional<std::string_view> refusal_cause_text(RefusalCause cause);

}  // namespace orvu::ownmodel
