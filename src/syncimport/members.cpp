// Team space name and members from name.json and members/.
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "db/spaces.hpp"
#include "db/statement.hpp"
#include "syncfmt/bookkeeping.hpp"
#include "syncfmt/description_files.hpp"
#include "syncimport/decision.hpp"
#include "syncimport/internal/text_util.hpp"
#include "syncimport/report.hpp"
#include "syncimport/source.hpp"
#include "syncimport/steps.hpp"
#include "syncimport/texts.hpp"

namespace orvu::syncimport {

namespace {

using db::query_bool;
using db::run;
using std::optional;
using std::string;

// Cap passed to internal::utf8_prefix when a name from name.json is stored as the space name.
constexpr size_t MAX_NAME_CHARS = 80;

// AppError supplies its own detail() text for the warning; any other exception falls back to
// what().
std::string parse_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->detail();
  return e.what();
}

// A missing name.json does nothing. A file that fails to parse, or whose name is empty after
// trimming Unicode spaces, only adds NAME_FILE_NOT_OURS. Otherwise the file's name replaces the
// stored one unless the stored name_changed_at is at least as new. Equal stamps keep the local
// name, because the test is a strict greater-than. A successful write counts toward
// members_changed.
void apply_name_file(const db::DbGuard& db, const Source& source, std::string_view space_id,
                     ImportReport& report) {
  auto bytes = source.try_read("name.json");
  if (!bytes) return;
  syncfmt::NameFile file;
  try {
    file = syncfmt::read_name_file(*bytes);
  } catch (const AppError&) {
    add_warning(report, NAME_FILE_NOT_OURS);
    return;
  }
  const std::string_view trimmed = core::trim_unicode_space(file.name);
  if (trimmed.empty()) {
    add_warning(report, NAME_FILE_NOT_OURS);
    return;
  }
  // The file wins by default: when there is no row, when name_changed_at is NULL, or when the
  // lookup throws and the exception is swallowed.
  bool file_wins = true;
  try {
    db::Statement st(db, "SELECT name_changed_at FROM organizations WHERE id = ?1");
    st.bind_all(space_id);
    if (st.step() && !st.column_is_null(0))
      file_wins = time_or_zero(file.changed_at) > time_or_zero(st.column_text(0));
  } catch (const std::exception&) {
  }
  if (!file_wins) return;
  run(db, "UPDATE organizations SET name = ?1, name_changed_at = ?2 WHERE id = ?3",
      internal::utf8_prefix(trimmed, MAX_NAME_CHARS), file.changed_at, space_id);
  report.members_changed += 1;
}

// A member file is kept only with a non-blank user_id, role "member" or "owner", and status
// "active" or "removed". Any other spelling or case is rejected.
bool valid_member(const syncfmt::MemberFile& f) {
  return !core::trim_unicode_space(f.user_id).empty() &&
         (f.role == "member" || f.role == "owner") &&
         (f.status == "removed" || f.status == "active");
}

// Upsert keyed on (space_id, user_id). Every column is overwritten from the file, so a file
// without left_at clears a stored left_at. github_login is the exception: COALESCE keeps the
// stored login when the file has none.
void upsert_member(const db::DbGuard& db, std::string_view space_id, const syncfmt::MemberFile& f) {
  db::Statement st(
      db,
      "INSERT INTO space_members (space_id, user_id, role, display_name, status, joined_at, "
      "updated_at, github_login, left_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON "
      "CONFLICT(space_id, user_id) DO UPDATE SET role = excluded.role, display_name = "
      "excluded.display_name, status = excluded.status, joined_at = excluded.joined_at, "
      "updated_at = excluded.updated_at, github_login = COALESCE(excluded.github_login, "
      "space_members.github_login), left_at = excluded.left_at");
  st.bind_all(space_id, f.user_id, f.role, f.display_name, f.status, f.joined_at, f.updated_at,
              f.github, f.left_at);
  st.run();
}

// Columns of the existing space_members row, each optional because any of them may be NULL.
struct LocalMember {
  optional<string> updated_at, role, status, display_name, joined_at, left_at;
};

}  // namespace

// Text that core::parse_time_ms cannot parse is never past. A time exactly equal to now counts as
// past.
bool is_past_time(std::string_view text) {
  auto ms = core::parse_time_ms(text);
  return ms && *ms <= core::now_ms();
}

void apply_member_file(const db::DbGuard& db, std::string_view space_id,
                       const syncfmt::MemberFile& f, bool not_owner_here, ImportReport& report) {
  // A failed lookup is swallowed and treated like a missing row, so the file is then inserted as a
  // new member.
  optional<LocalMember> local;
  try {
    db::Statement st(db,
                     "SELECT updated_at, role, status, display_name, joined_at, left_at FROM "
                     "space_members WHERE space_id = ?1 AND user_id = ?2");
    st.bind_all(space_id, f.user_id);
    if (st.step())
      local = LocalMember{st.column_optional_text(0), st.column_optional_text(1),
                          st.column_optional_text(2), st.column_optional_text(3),
                          st.column_optional_text(4), st.column_optional_text(5)};
  } catch (const std::exception&) {
  }
  if (!local) {
    upsert_member(db, space_id, f);
    report.members_changed += 1;
    return;
  }
  const LocalMember& l = *local;
  // The upsert always runs, but it is counted only when role, status, display_name or left_at
  // change. A change to timestamps alone is not counted.
  auto upsert_counted = [&] {
    upsert_member(db, space_id, f);
    if (l.role != f.role || l.status != f.status || l.display_name != f.display_name ||
        l.left_at != f.left_at)
      report.members_changed += 1;
  };
  // A file written before the person left must not bring them back.
  if (l.left_at && syncfmt::member_time_after(*l.left_at, l.updated_at.value_or("")) &&
      l.status == optional<string>("removed") && f.status == "active" &&
      time_or_zero(f.joined_at) <= time_or_zero(*l.left_at))
    return;
  // left_newer holds when the file shows this person removed with a left_at that member_time_after
  // places after the file's updated_at. The local row must still say active, and its joined_at
  // must be no later than that left_at.
  const bool left_newer = f.left_at && syncfmt::member_time_after(*f.left_at, f.updated_at) &&
                          f.status == "removed" && l.status == optional<string>("active") &&
                          time_or_zero(l.joined_at) <= time_or_zero(*f.left_at);
  // A strictly newer updated_at in the file wins outright. Equal or older stamps fall through to
  // the special cases below.
  if (time_or_zero(f.updated_at) > time_or_zero(l.updated_at)) {
    upsert_counted();
    return;
  }
  // With an older or equal stamp, the file still applies only for a stranger in a space with no
  // known active owner (not_owner_here), or when it records a newer leave.
  if (!not_owner_here && !left_newer) return;
  // Warnings appear only when role or status really differ. MEMBER_LEFT is used for a newer leave
  // in a space that has an owner; MEMBER_NOT_OWNER is used for an ownerless stranger update. When
  // both flags hold, the change is applied without a warning.
  if (l.role != f.role || l.status != f.status) {
    std::string_view shown = core::trim_unicode_space(f.display_name);
    const std::string who = shown.empty() ? std::string(A_MEMBER) : std::string(shown);
    if (left_newer && !not_owner_here)
      add_warning(report, fmt::format(MEMBER_LEFT, who));
    else if (!left_newer)
      add_warning(report, fmt::format(MEMBER_NOT_OWNER, who));
  }
  upsert_counted();
}

// The name file is applied first, so it still runs when host_members_known makes the member files
// be skipped. Only .json paths under members/ are read; invalid or unparseable ones become
// warnings naming the path.
void apply_members(const db::DbGuard& db, const Source& source, std::string_view space_id,
                   ImportReport& report) {
  apply_name_file(db, source, space_id, report);
  if (db::host_members_known(db, space_id)) return;

  std::vector<syncfmt::MemberFile> valid;
  for (const std::string& path : source.list("members")) {
    if (!internal::is_json_path(path)) continue;
    const std::string bytes = source.read(path);
    try {
      syncfmt::MemberFile file = syncfmt::read_member_file(bytes);
      if (valid_member(file))
        valid.push_back(std::move(file));
      else
        add_warning(report, fmt::format(MEMBER_NOT_OURS, path));
    } catch (const AppError& e) {
      add_warning(report, fmt::format(UNREADABLE_MEMBER, path, parse_error_text(e)));
    }
  }
  // Pointers into valid stay good because valid is not changed after this point.
  std::vector<const syncfmt::MemberFile*> strangers;
  // Members whose user_id exists in users are applied first, with not_owner_here false. Ids with
  // no users row are held back as strangers.
  for (const auto& file : valid) {
    if (query_bool(db, "SELECT EXISTS(SELECT 1 FROM users WHERE id = ?1)", file.user_id))
      apply_member_file(db, space_id, file, false, report);
    else
      strangers.push_back(&file);
  }
  // Checked after the known users are applied, so an owner they just made active counts. Only
  // owners that are known users count, so strangers never vouch for each other.
  const bool has_owner = query_bool(
      db,
      "SELECT EXISTS(SELECT 1 FROM space_members m JOIN users u ON u.id = m.user_id WHERE "
      "m.space_id = ?1 AND m.role = 'owner' AND m.status = 'active')",
      space_id);
  for (const syncfmt::MemberFile* file : strangers)
    apply_member_file(db, space_id, *file, !has_owner, report);
}

}  // namespace orvu::syncimport
