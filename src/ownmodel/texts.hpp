// The texts that the own-model commands show or write. "{}" stands for the server's display name.
#pragma once

#include <string_view>

namespace orvu::ownmodel {

// A bare file name, with no folder part.
inline constexpr std::string_view CONFIG_FILE_NAME = "own-model.json";
inline constexpr std::string_view DEFAULT_MAX_TOKENS_FIELD = "max_tokens";
// Worded to fill a "{}" slot, so COULD_NOT_REACH would read "Orvu could not reach the model's
// server. Is the model's server running, and is the address right?"
inline constexpr std::string_view UNKNOWN_SERVER = "the model's server";

// The address and key rules.
inline constexpr std::string_view ADDRESS_UNUSABLE =
    "That is not an address Orvu can use. It starts with http:// or https://";
// ADDRESS_UNUSABLE states the same scheme rule at greater length, so a change to the accepted
// schemes has to touch both texts.
inline constexpr std::string_view ADDRESS_SCHEME =
    "The address must start with http:// or https://";
inline constexpr std::string_view ADDRESS_NO_HOST = "The address has no server name in it.";
inline constexpr std::string_view ADDRESS_CREDENTIALS =
    "Put the key in the key field, not in the address.";
inline constexpr std::string_view ADDRESS_QUERY =
    "The address cannot have ? or # in it. Use the server's base address, usually ending in /v1.";
inline constexpr std::string_view KEY_OVER_HTTP =
    "Orvu will not send a key over http:// to another computer, where anyone on the network "
    "could read it. Use https://, or leave the key empty.";

// Requests that got no answer or lost it.
inline constexpr std::string_view UNTRUSTED_CERTIFICATE =
    "{} uses a certificate this computer does not trust. If it is your company's own server, ask "
    "IT to install the company's certificate on this computer.";
inline constexpr std::string_view NO_ANSWER_IN_TIME = "{} did not answer in time.";
inline constexpr std::string_view COULD_NOT_REACH =
    "Orvu could not reach {}. Is the model's server running, and is the address right?";
inline constexpr std::string_view LOST_CONNECTION = "Orvu lost the connection to {}.";
inline constexpr std::string_view WENT_QUIET = "{} went quiet in the middle of an answer.";
inline constexpr std::string_view LOST_MID_ANSWER =
    "Orvu lost the connection to {} in the middle of an answer.";

// Configuration and key.
inline constexpr std::string_view CHOOSE_MODEL = "Choose a model.";
// Here the "{}" follows a colon and ends the text, so whatever fills it stands as the reason the
// key was not stored.
inline constexpr std::string_view KEY_NOT_STORED =
    "Could not store the key, so nothing was changed: {}";
inline constexpr std::string_view KEY_TASK_LOST = "Could not store the key.";
inline constexpr std::string_view NOT_CONNECTED = "No model of your own is connected.";

// The kinds of the stream's channel events and of the listing's answers.
inline constexpr std::string_view EVENT_CHUNK = "chunk";
inline constexpr std::string_view EVENT_FINISHED = "finished";
inline constexpr std::string_view EVENT_CANCELLED = "cancelled";
inline constexpr std::string_view EVENT_REFUSED = "refused";
inline constexpr std::string_view EVENT_FAILED = "failed";
inline constexpr std::string_view LISTING_FOUND = "found";
inline constexpr std::string_view LISTING_REFUSED = "refused";
inline constexpr std::string_view LISTING_UNREACHABLE = "unreachable";

}  // namespace orvu::ownmodel
