// Time texts: how the back end writes and reads points in time.
//
// The written form is UTC with milliseconds, "YYYY-MM-DDTHH:MM:SS.mmmZ", always 24 characters, so
// such texts sort in time order as plain strings. Readers accept that form, RFC 3339 with any
// offset, and the blank-separated form of SQLite's datetime('now').
//
// Milliseconds are a signed count since 1970-01-01T00:00:00Z, negative before it.
//
// Thread safety: every function may be called from any thread, including while another thread
// replaces the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu::core {

// The instants that the written form can hold: 0000-01-01T00:00:00.000Z to
// 9999-12-31T23:59:59.999Z.
inline constexpr std::int64_t MIN_TIME_MS = -62167219200000;
inline constexpr std::int64_t MAX_TIME_MS = 253402300799999;

// The current time in milliseconds, from the system clock or the clock set for testing.
std::int64_t now_ms();

// The current time as a time text. A testing clock outside the writable years is clamped to them.
std::string now_iso();

// The time text of an instant, or none when its year lies outside 0..9999.
std::optional<std::string> format_time_ms(std::int64_t ms);

// The instant of a time text, or none when the text has none of these forms (after trimming
// Unicode white space):
//   RFC 3339: YYYY-MM-DD, a separator, HH:MM:SS[.fraction], then 'Z' or ±HH:MM;
//   the same without the zone, taken as UTC;
//   YYYY-MM-DD alone, midnight UTC.
// The separator is 'T', 't' or a blank; 'z' counts as 'Z'.
// Fields have exactly their written width (the year four digits); a fraction has one or more
// digits and is cut to whole milliseconds toward the earlier one. A seconds field of 60 (a leap
// second) counts as the first second of the next minute.
std::optional<std::int64_t> parse_time_ms(std::string_view text);

// A time text no earlier than `base` and later than every text in `others`, so that a new write
// sorts after the ones it follows even when this clock is behind theirs. An unreadable base counts
// as the epoch; an unreadable other as the epoch too (so it still asks for one millisecond more).
// When the result falls outside the writable years, `base` is returned unchanged.
std::string time_after_all(std::string_view base, const std::vector<std::string>& others);

// Replaces the clock behind now_ms() and now_iso(); nullptr restores the system clock.
void set_clock_for_testing(std::function<std::int64_t()> now_ms);

}  // namespace orvu::core
