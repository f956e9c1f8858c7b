// Checks for names and paths that come from outside (sync folders, bundles, git trees, typed
// titles) before they become part of a path on this computer: they must not leave their folder,
// name a Windows device (sync folders travel to peers on Windows) or carry characters some file
// system refuses.
//
// Thread safety: pure functions of their argument.
#pragma once

#include <string>
#include <string_view>

namespace orvu::core {

// One path component: not empty, not "." or "..", no '/', no '\' and no NUL byte.
bool is_plain_name(std::string_view name);

// Every code point other than an ASCII letter, digit, '-', '.' or '_' becomes one '_'; a byte
// that starts no valid UTF-8 sequence counts as one character.
std::string sanitize_file_name(std::string_view text);

// A name Windows cannot use as a file name: its stem (before the first '.') is con, prn, aux,
// nul, com0..com9 or lpt0..lpt9 in any ASCII case, or it ends with a blank or '.'.
bool is_reserved_device_name(std::string_view name);

// A plain name that sanitize_file_name leaves unchanged and that is no reserved device name.
bool is_safe_file_name(std::string_view name);

// A relative path whose '/'-separated segments are all non-empty, neither "." nor "..", and hold
// no '\', no ':' and no NUL byte.
bool is_safe_relative_path(std::string_view path);

}  // namespace orvu::core
