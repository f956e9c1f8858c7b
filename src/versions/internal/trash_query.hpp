// SQL pieces shared by the trash list and the trash restore, over deleted_records d with
// ?1 = the space id and ?2 = 1 for the personal space, 0 for a team space.
#pragma once

#include <string>
#include <string_view>

namespace orvu::versions {

// d is the newest trash row of its record, and it belongs to the space (in the personal space
// also the manuals and pieces of knowledge without a space).
inline constexpr std::string_view NEWEST_IN_SPACE_SQL =
    "d.id = (SELECT max(n.id) FROM deleted_records n WHERE n.table_name = d.table_name AND "
    "n.record_id = d.record_id) AND (d.org_id = ?1 OR (?2 AND d.org_id IS NULL AND "
    "d.table_name IN ('kb_documents', 'kb_nodes')))";

// A member of d's row; NULL when row_json is not valid JSON, so that one broken row cannot fail
// the whole query (it is left out later, when its row is read).
inline std::string row_member_sql(std::string_view member) {
  return "CASE WHEN json_valid(d.row_json) THEN json_extract(d.row_json, '$." +
         std::string(member) + "') END";
}

}  // namespace orvu::versions
