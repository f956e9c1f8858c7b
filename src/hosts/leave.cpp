/*
 * Runs the database side of leaving a space, which decides whether a last-owner refusal applies
 * and marks the membership removed, and reads the `leaving` marker file. Reading goes through
 * LineSplitter, which hands out pieces between line feeds, and next_nonblank_line, which skips
 * blank ones.
 */
#include "hosts/leave.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "hosts/addresses.hpp"
#include "hosts/internal/files.hpp"
#include "hosts/team_spaces.hpp"

namespace orvu::hosts {

void leave_precheck(const db::DbGuard& db, std::string_view space_id, std::string_view user_id,
                    std::string_view remote, LeavePrecheck& out) {
  // Always written, and written first.
  out.host_listed = db::host_members_known(db, space_id);
  if (out.host_listed || !is_http_url(remote)) {
    // Cleared because the caller's struct may still hold an earlier refusal.
    out.refusal.reset();
    return;
  }
  out.refusal = team_spaces().last_owner_check(db, space_id, user_id);
}

void leave_remove_membership(const db::DbGuard& db, std::string_view space_id,
                             std::string_view user_id, std::string_view leave_time) {
  team_spaces().remove_space_member(db, space_id, user_id, leave_time);
}

std::optional<std::string_view> LineSplitter::next() {
  if (done_) return std::nullopt;
  const size_t feed = rest_.find('\n');
  // With no feed left, the tail is returned once and done_ stops further calls; "a\nb\n" gives
  // "a", "b", "" and then none, and an empty text gives one empty piece.
  if (feed == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  std::string_view piece = rest_.substr(0, feed);
  rest_.remove_prefix(feed + 1);
  return piece;
}

std::optional<std::string_view> next_nonblank_line(LineSplitter& lines) {
  while (auto piece = lines.next()) {
    std::string_view trimmed = core::trim_unicode_space(*piece);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::optional<std::string>>> read_text_file_opt(
    const std::filesystem::path& path) {
  auto text = files::read_whole(path);
  // Text that is not valid UTF-8 reads as absent, the same as a missing file.
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  LineSplitter lines(*text);
  auto first = next_nonblank_line(lines);
  if (!first) return std::nullopt;
  std::optional<std::string> second;
  // Lines after the second non-blank one are ignored.
  if (auto line = next_nonblank_line(lines)) second = std::string(*line);
  return std::pair{std::string(*first), std::move(second)};
}

}  // namespace orvu::hosts
