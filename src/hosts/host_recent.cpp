// Whether a team's host listing is fresh enough to skip a new one.
#include "core/error.hpp"
#include "core/time_text.hpp"
#include "db/statement.hpp"
#include "hosts/host_rest.hpp"

namespace orvu::hosts {

namespace {

std::optional<std::int64_t> time_of(const db::DbGuard& db, std::string_view sql,
                                    std::string_view space_id,
                                    std::optional<std::string_view> person_id) {
  try {
    db::Statement st(db, sql);
    st.bind(1, space_id);
    if (person_id) st.bind(2, *person_id);
    if (!st.step()) return std::nullopt;
    auto text = st.column_optional_text(0);
    return text ? core::parse_time_ms(*text) : std::nullopt;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

bool host_members_recent(const db::DbGuard& db, std::string_view space_id,
                         std::optional<std::string_view> person_id) {
  const auto listed =
      time_of(db, "SELECT host_members_at FROM organizations WHERE id = ?1", space_id, {});
  std::optional<std::int64_t> checked;
  if (person_id) {
    checked =
        time_of(db, "SELECT checked_at FROM space_host_me WHERE space_id = ?1 AND user_id = ?2",
                space_id, person_id);
    if (!checked) return false;
  }
  std::optional<std::int64_t> latest = listed;
  if (checked && (!latest || *checked > *latest)) latest = checked;
  if (!latest) return false;
  // A time in the future (another computer's clock ahead) counts as recent too.
  return core::now_ms() - *latest < HOST_MEMBERS_FRESH_MS;
}

}  // namespace orvu::hosts
