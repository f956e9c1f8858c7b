// Three steps of leaving a team space that the leave command runs: the pre-check (is the team's
// member list kept by the host, and may the person leave at all), the removal of the membership
// once a host-listed leave reached the team, and the reading of the `leaving` marker line by line.
//
// Thread safety: the database steps run under the caller's guard and take no lock; the line
// step works on the caller's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/holder.hpp"

namespace orvu::hosts {

inline constexpr const char* LEAVING_MARKER_FILE = "leaving";

struct LeavePrecheck {
  bool host_listed = false;
  std::optional<std::string> refusal;
};

// Fills the host-listed flag first; the refusal comes from the last-owner check only for a space
// that is not host-listed and has a web address. Errors of that check pass through unchanged.
void leave_precheck(const db::DbGuard& db, std::string_view space_id, std::string_view user_id,
                    std::string_view remote, LeavePrecheck& out);

// Marks the person's membership removed; its errors pass through unchanged.
void leave_remove_membership(const db::DbGuard& db, std::string_view space_id,
                             std::string_view user_id, std::string_view leave_time);

// Splits a text at line feeds; the last piece is the text after the last line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The next piece that is not blank, trimmed of Unicode white space; none once the text is used up.
std::optional<std::string_view> next_nonblank_line(LineSplitter& lines);

// The first two non-blank lines of a UTF-8 file, the second optional; none when the file cannot be
// read, is not UTF-8 or holds no non-blank line.
std::optional<std::pair<std::string, std::optional<std::string>>> read_text_file_opt(
    const std::filesystem::path& path);

}  // namespace orvu::hosts
