/*
 * Reads trash rows from deleted_records and gathers what was deleted together with a chosen row.
 * query_deleted_entries turns any query over the five expected columns into TrashRow values,
 * skipping rows whose JSON is not an object. companions asks the caller's near function for
 * candidate rows of each related table and keeps those tied to the chosen record: a manual's nodes
 * and their links, a node's links, or a case's descendant cases and their links. row_text_field is
 * the shared reader of a non-blank text member.
 */
#include "versions/internal/trash_rows.hpp"

#include <set>

#include "core/text.hpp"
#include "db/holder.hpp"

namespace orvu::versions {

namespace {

// True when the member is non-blank text that is one of the ids.
bool text_in(const nlohmann::json& row, std::string_view member, const std::set<std::string>& ids) {
  auto value = row_text_field(row, member);
  return value && ids.contains(*value);
}

void append_links(std::vector<TrashRow>& out, const std::set<std::string>& nodes,
                  const NearRows& near) {
  // A link is kept when either of its ends is one of the nodes.
  for (TrashRow& link : near("kb_links")) {
    if (text_in(link.row, "source_node_id", nodes) || text_in(link.row, "target_node_id", nodes))
      out.push_back(std::move(link));
  }
}

}  // namespace

std::vector<TrashRow> query_deleted_entries(const db::DbGuard& db, std::string_view sql,
                                            const std::vector<db::SqlValue>& params) {
  db::Statement st(db, sql);
  // Parameters bind to ?1 upward, in order.
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
  std::vector<TrashRow> out;
  while (st.step()) {
    // A parse error gives a discarded value instead of an exception, and the is_object check drops
    // it.
    nlohmann::json row = nlohmann::json::parse(st.column_text(2), nullptr, false);
    if (!row.is_object()) continue;
    out.push_back(TrashRow{st.column_text(0), st.column_text(1), std::move(row), st.column_text(3),
                           st.column_optional_text(4)});
  }
  return out;
}

std::optional<std::string> row_text_field(const nlohmann::json& row, std::string_view name) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // Blank means empty once Unicode spaces are trimmed. "  " gives nullopt, while " a " is returned
  // untrimmed.
  if (core::trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

std::vector<TrashRow> companions(const TrashRow& chosen, const NearRows& near) {
  std::vector<TrashRow> out;
  if (chosen.table_name == "kb_documents" || chosen.table_name == "kb_nodes") {
    std::set<std::string> nodes;
    if (chosen.table_name == "kb_nodes") {
      nodes.insert(chosen.record_id);
    } else {
      for (TrashRow& node : near("kb_nodes")) {
        // A missing or blank document_id gives nullopt, which never equals the id.
        if (row_text_field(node.row, "document_id") == chosen.record_id) {
          nodes.insert(node.record_id);
          out.push_back(std::move(node));
        }
      }
    }
    append_links(out, nodes, near);
  } else if (chosen.table_name == "investigations") {
    std::set<std::string> cases{chosen.record_id};
    std::vector<TrashRow> candidates = near("investigations");
    // Repeats until a pass adds nothing. For example, with chosen A and candidates C (parent B)
    // then B (parent A): pass one takes B, pass two takes C, and pass three stops, so out holds B
    // then C.
    for (bool collected = true; collected;) {
      collected = false;
      std::vector<std::string> generation;
      for (const TrashRow& c : candidates) {
        if (cases.contains(c.record_id) || !text_in(c.row, "parent_id", cases)) continue;
        collected = true;
        generation.push_back(c.record_id);
        out.push_back(c);
      }
      // A pass sees only the cases known when it began: children come after their parents.
      cases.insert(generation.begin(), generation.end());
    }
    // Links are kept for every collected case, the chosen one included.
    for (TrashRow& link : near("investigation_links")) {
      if (text_in(link.row, "investigation_id", cases)) out.push_back(std::move(link));
    }
  }
  return out;
}

}  // namespace orvu::versions
