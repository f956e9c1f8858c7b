// The `.env` loader: fills the process environment from the nearest `.env` file at start-up.
//
// The nearest file is the first regular file named `.env` in the start folder or one of its
// parents, up to the root. Its lines:
//   NAME=value            NAME of letters, digits, '_' and '.'; blanks around '=' are allowed
//   export NAME=value     the same
//   # comment             and blank lines: skipped
// Values:
//   'literal'             taken as written, may span lines
//   "escaped"             \n \r \t \\ \" \' \$ are decoded, other backslashes kept; may span lines
//   unquoted              up to a '#' that follows a blank, outer blanks trimmed
// A quoted value may be followed by blanks and a comment only. No variable expansion.
//
// A variable that is already set keeps its value (the file's first setting of a name wins too).
// Loading stops at the first malformed line; what came before stays set. Every failure is silent.
//
// Thread safety: changes the environment with setenv, so call it at start-up, before other
// threads exist.
#pragma once

#include <filesystem>

namespace orvu::core {

// Loads the nearest `.env` from the current working folder.
void load_dotenv();

// Loads the nearest `.env` from `start_dir` (made absolute against the working folder).
void load_dotenv_from(const std::filesystem::path& start_dir);

}  // namespace orvu::core
