// Logging: one line per record on standard error, filtered by target and level.
//
// The filter is read from ORVU_LOG (default "info"), in the usual directive syntax:
// "level", "target=level" and bare "target" items separated by commas, optionally followed by
// "/pattern" that a message must contain (a regular expression). The most specific target prefix
// wins. ORVU_LOG_STYLE chooses colour: "auto" (terminal only), "always" or "never".
// A record that the filter drops is never formatted.
//
// Thread safety: every function may be called from any thread; init() is meant for start-up and
// tests, and records written concurrently with it may use either filter.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvu::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Module-path targets of the program's records.
inline constexpr std::string_view TARGET_APP = "orvu_desktop_lib";
inline constexpr std::string_view TARGET_DB = "orvu_desktop_lib::db";
inline constexpr std::string_view TARGET_SEED = "orvu_desktop_lib::seed";
inline constexpr std::string_view TARGET_COMMANDS_DB = "orvu_desktop_lib::commands::db";

// Reads ORVU_LOG and ORVU_LOG_STYLE. Unparsable filter parts are reported as warnings on stderr.
void init_from_env();
void init(std::string_view filter, std::string_view style = "auto");

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Tests watch records here instead of on stderr; nullptr restores stderr.
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(Capture capture);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}

}  // namespace orvu::log
