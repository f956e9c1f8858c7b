/*
 * Scans at most NEWS_MAX_REPORTS stored sync reports for the space newer than since, newest first.
 * Newsworthy change rows are gathered up to NEWS_MAX_ROWS, and per-person knowledge_by counts are
 * summed over every report. The result is returned as an ordered JSON object.
 */
#include "syncimport/news.hpp"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/holder.hpp"
#include "db/statement.hpp"
#include "syncimport/internal/json_util.hpp"
#include "syncimport/report.hpp"

namespace orvu::syncimport {

namespace {

// The personal space also owns the rows logged before spaces carried an id.
constexpr std::string_view NEWS_REPORTS_SQL =
    "SELECT report_json FROM sync_log WHERE kind = 'sync' AND created_at > ?2 AND (space_id = ?1 "
    "OR (space_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations WHERE id = ?1 AND kind = "
    "'team'))) AND json_valid(report_json) AND json_type(report_json, '$.report.import.rows') = "
    "'array' ORDER BY created_at DESC LIMIT ?3";

// Rows with no author are dropped. Documents and investigations always count. Added kb_nodes rows
// count only when the report has no knowledge_by counts.
bool newsworthy(const ChangeRow& row, bool has_knowledge_counts) {
  if (!row.by) return false;
  if (row.table == "kb_documents" || row.table == "investigations") return true;
  // Older reports have no per-person counts: their added nodes stand in for them.
  return row.table == "kb_nodes" && row.kind == "A" && !has_knowledge_counts;
}

}  // namespace

nlohmann::ordered_json sync_news_since(std::string_view space_id, std::string_view since) {
  std::vector<ChangeRow> rows;
  std::map<std::string, std::uint64_t> knowledge_by;
  // NEWS_MAX_ROWS stops only the row loop, so counts from later reports are still added.
  db::run_with_database([&](const db::DbGuard& db) {
    db::Statement st(db, NEWS_REPORTS_SQL);
    st.bind_all(space_id, since, static_cast<std::int64_t>(NEWS_MAX_REPORTS));
    while (st.step()) {
      const std::optional<nlohmann::json> report = parse_json_text(st.column_text(0));
      if (!report || !report->is_object()) continue;
      const nlohmann::json* outer = member(*report, "report");
      const nlohmann::json* import = outer ? member(*outer, "import") : nullptr;
      if (import == nullptr || !import->is_object()) continue;
      const nlohmann::json* counts = member(*import, "knowledge_by");
      if (const nlohmann::json* list = member(*import, "rows"); list && list->is_array()) {
        for (const nlohmann::json& item : *list) {
          if (rows.size() >= NEWS_MAX_ROWS) break;
          auto row = read_change_row(item);
          if (row && newsworthy(*row, counts != nullptr)) rows.push_back(std::move(*row));
        }
      }
      // Negative and non-integer counts are skipped.
      if (counts != nullptr && counts->is_object()) {
        for (auto it = counts->begin(); it != counts->end(); ++it) {
          std::uint64_t& total = knowledge_by[it.key()];
          if (it->is_number_unsigned())
            total += it->get<std::uint64_t>();
          else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            total += static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
      }
    }
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ChangeRow& row : rows) list.push_back(change_row_json(row));
  out["rows"] = std::move(list);
  nlohmann::ordered_json by = nlohmann::ordered_json::object();
  // knowledge_by is a std::map, so people come out sorted by key rather than by report order.
  for (const auto& [person, total] : knowledge_by) by[person] = total;
  out["knowledge_by"] = std::move(by);
  return out;
}

}  // namespace orvu::syncimport
