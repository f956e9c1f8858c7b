/*
 * Builds, at compile time, the 21-entry SYNC_TABLES array, which tells the export, import and
 * space-removal passes how each synced table is keyed, scoped to a space and removed. It also
 * looks entries up by name. The scope strings are SQL conditions with ?1 as the space id. Child
 * tables reach their space through a parent row (kb_nodes, investigations or chat_sessions) with
 * EXISTS or IN subqueries. The knowledge helper fills the fields that fourteen tables share, small
 * wrappers set one flag each on a copy, and entries written out in full list the SyncTable fields
 * in declaration order.
 */
#include "db/synced_tables.hpp"

namespace orvu::db {

namespace {

using Names = std::string_view[];

// For tables that carry their own org_id, a row belongs to the space whose id it holds, so a NULL
// org_id never matches here.
constexpr std::string_view ORG_SCOPE = "org_id = ?1";

// Rows with a NULL org_id belong to the personal space: kb_nodes and the tables hanging off it
// accept them unless ?1 is a team space.
constexpr std::string_view KB_NODES_SCOPE =
    "(org_id = ?1 OR (org_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = "
    "?1 AND o_.kind = 'team')))";

// A link is in the space only when both its source and its target node pass the kb_nodes rule.
// With ?1 a team space, a link from a team node to a NULL-org node is out of scope because the
// second node fails.
constexpr std::string_view KB_LINKS_SCOPE =
    "EXISTS (SELECT 1 FROM kb_nodes n WHERE n.id = kb_links.source_node_id AND (n.org_id = ?1 OR "
    "(n.org_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND "
    "o_.kind = 'team')))) AND EXISTS (SELECT 1 FROM kb_nodes n WHERE n.id = "
    "kb_links.target_node_id AND (n.org_id = ?1 OR (n.org_id IS NULL AND NOT EXISTS (SELECT 1 "
    "FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = 'team'))))";
// Removal is wider than the scope: a link goes when either end is a node of the space, so a link
// from one of the space's nodes to a node elsewhere does not outlive the removal.
constexpr std::string_view KB_LINKS_REMOVE =
    "source_node_id IN (SELECT id FROM kb_nodes WHERE (org_id = ?1 OR (org_id IS NULL AND NOT "
    "EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = 'team')))) OR "
    "target_node_id IN (SELECT id FROM kb_nodes WHERE (org_id = ?1 OR (org_id IS NULL AND NOT "
    "EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = 'team'))))";

// Embeddings and reviews have no org_id of their own; they follow the kb_nodes rule through
// node_id.
constexpr std::string_view KB_EMBEDDINGS_SCOPE =
    "EXISTS (SELECT 1 FROM kb_nodes n WHERE n.id = kb_embeddings.node_id AND (n.org_id = ?1 OR "
    "(n.org_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND "
    "o_.kind = 'team'))))";
constexpr std::string_view KB_REVIEWS_SCOPE =
    "EXISTS (SELECT 1 FROM kb_nodes n WHERE n.id = kb_reviews.node_id AND (n.org_id = ?1 OR "
    "(n.org_id IS NULL AND NOT EXISTS (SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND "
    "o_.kind = 'team'))))";
// kb_embeddings and kb_reviews go with their node.
constexpr std::string_view NODE_CHILD_REMOVE =
    "node_id IN (SELECT id FROM kb_nodes WHERE (org_id = ?1 OR (org_id IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM organizations o_ WHERE o_.id = ?1 AND o_.kind = 'team'))))";

// Case links have no org_id either; a link belongs to the space of its investigation.
constexpr std::string_view INVESTIGATION_LINKS_SCOPE =
    "EXISTS (SELECT 1 FROM investigations i WHERE i.id = investigation_links.investigation_id AND "
    "i.org_id = ?1)";
// The same condition as the scope, written as IN for the removal statement.
constexpr std::string_view INVESTIGATION_LINKS_REMOVE =
    "investigation_id IN (SELECT id FROM investigations WHERE org_id = ?1)";

// Messages, attachments and summaries each reach their space through chat_sessions.org_id via
// session_id.
constexpr std::string_view CHAT_MESSAGES_SCOPE =
    "EXISTS (SELECT 1 FROM chat_sessions c WHERE c.id = chat_messages.session_id AND c.org_id = "
    "?1)";
constexpr std::string_view CHAT_ATTACHMENTS_SCOPE =
    "EXISTS (SELECT 1 FROM chat_sessions c WHERE c.id = chat_attachments.session_id AND c.org_id "
    "= ?1)";
constexpr std::string_view CHAT_SUMMARIES_SCOPE =
    "EXISTS (SELECT 1 FROM chat_sessions c WHERE c.id = chat_session_summaries.session_id AND "
    "c.org_id = ?1)";
// The three tables keyed by a chat session go with it.
constexpr std::string_view SESSION_CHILD_REMOVE =
    "session_id IN (SELECT id FROM chat_sessions WHERE org_id = ?1)";

// Key column lists become the record id by joining their values with '|' in this order, so an
// investigation_links id reads investigation_id|entity_type|entity_id|link_role.
constexpr Names ID = {"id"};
constexpr Names SESSION_ID = {"session_id"};
constexpr Names INVESTIGATION_LINK_KEY = {"investigation_id", "entity_type", "entity_id",
                                          "link_role"};
// An empty span, for tables without a natural key or without local columns.
constexpr std::span<const std::string_view> NONE;

constexpr Names ORG_EQUIPMENT = {"org_id", "equipment_key"};
constexpr Names SPINE_SLOT_NATURAL = {"org_id", "equipment_key", "title"};
constexpr Names KNOWLEDGE_INDEX_NATURAL = {"org_id", "equipment_key", "index_key"};
constexpr Names KB_LINK_NATURAL = {"source_node_id", "target_node_id", "link_type"};
constexpr Names KB_EMBEDDING_NATURAL = {"node_id", "chunk_index", "model"};
constexpr Names INFERRED_FILE_NATURAL = {"org_id", "equipment_id", "file_path"};

constexpr Names KB_DOCUMENT_LOCAL = {"file_path", "uploaded_by"};
constexpr Names KB_NODE_LOCAL = {"reviewed_by"};
constexpr Names KB_LINK_LOCAL = {"confirmed_by"};
constexpr Names KB_REVIEW_LOCAL = {"reviewer_id"};
constexpr Names INFERRED_FILE_LOCAL = {"approved_by"};
constexpr Names INVESTIGATION_LOCAL = {"created_by"};
constexpr Names CHAT_ATTACHMENT_LOCAL = {"storage_path"};
constexpr Names WORKFLOW_PROFILE_LOCAL = {"owner_user_id"};

// Shorthand for an absent optional field: ts_column, remove_scope or case_remove_scope.
constexpr std::nullopt_t NO = std::nullopt;

// A knowledge table: removed with the space by remove_scope.
constexpr SyncTable knowledge(std::string_view name, std::string_view ts,
                              std::span<const std::string_view> natural_key,
                              std::span<const std::string_view> local_columns,
                              std::string_view noun, std::string_view scope,
                              std::string_view remove, bool keeps_trash = false) {
  // Positional. Every knowledge table is keyed by id alone, upserts, is not a chat table, and has
  // remove_scope set with case_remove_scope empty.
  return SyncTable{name,          ts,          ID,   scope, remove, NO,
                   local_columns, natural_key, noun, true,  false,  keeps_trash};
}

// Each wrapper takes the entry by value, sets its flag on the copy and returns it, so it can wrap
// a knowledge(...) call inside the constexpr array.
constexpr SyncTable index_twins(SyncTable t) {
  t.index_twins = true;
  return t;
}

constexpr SyncTable document_file(SyncTable t) {
  t.document_file = true;
  return t;
}

constexpr SyncTable case_chat(SyncTable t) {
  t.case_chat = true;
  return t;
}

// attachment_file is true only for chat_attachments, the one entry that passes it.
constexpr SyncTable chat_child(SyncTable t, bool attachment_file = false) {
  t.chat_child = true;
  t.attachment_file = attachment_file;
  return t;
}

}  // namespace

// Parents come before the tables that point at them: kb_nodes before kb_links, kb_embeddings and
// kb_reviews; investigations before investigation_links; chat_sessions before its three children.
// Five entries keep their trash: kb_documents, kb_nodes, kb_links, investigations and
// investigation_links.
constexpr std::array<SyncTable, SYNC_TABLE_COUNT> SYNC_TABLES = {{
    knowledge("equipment_registry", "updated_at", ORG_EQUIPMENT, NONE, "machine", ORG_SCOPE,
              ORG_SCOPE),
    knowledge("spine_slots", "updated_at", SPINE_SLOT_NATURAL, NONE, "subsystem", ORG_SCOPE,
              ORG_SCOPE),
    knowledge("spine_ops_log", "created_at", NONE, NONE, "subsystem change", ORG_SCOPE, ORG_SCOPE),
    index_twins(knowledge("knowledge_indexes", "updated_at", KNOWLEDGE_INDEX_NATURAL, NONE, "index",
                          ORG_SCOPE, ORG_SCOPE)),
    knowledge("system_indexes", "updated_at", ORG_EQUIPMENT, NONE, "index", ORG_SCOPE, ORG_SCOPE),
    knowledge("ontology_nodes", "updated_at", NONE, NONE, "ontology node", ORG_SCOPE, ORG_SCOPE),
    document_file(knowledge("kb_documents", "updated_at", NONE, KB_DOCUMENT_LOCAL, "manual",
                            ORG_SCOPE, ORG_SCOPE, true)),
    knowledge("kb_nodes", "updated_at", NONE, KB_NODE_LOCAL, "knowledge", KB_NODES_SCOPE,
              KB_NODES_SCOPE, true),
    knowledge("kb_links", "created_at", KB_LINK_NATURAL, KB_LINK_LOCAL, "link", KB_LINKS_SCOPE,
              KB_LINKS_REMOVE, true),
    knowledge("kb_embeddings", "created_at", KB_EMBEDDING_NATURAL, NONE, "embedding",
              KB_EMBEDDINGS_SCOPE, NODE_CHILD_REMOVE),
    knowledge("kb_reviews", "created_at", NONE, KB_REVIEW_LOCAL, "review", KB_REVIEWS_SCOPE,
              NODE_CHILD_REMOVE),
    knowledge("inferred_files", "updated_at", INFERRED_FILE_NATURAL, INFERRED_FILE_LOCAL, "file",
              ORG_SCOPE, ORG_SCOPE),
    knowledge("pending_kb_links", "created_at", NONE, NONE, "pending link", ORG_SCOPE, ORG_SCOPE),
    knowledge("teaching_events", "created_at", NONE, NONE, "teaching event", ORG_SCOPE, ORG_SCOPE),
    // Cases, chats and workflow profiles: removed with the space by case_remove_scope.
    {"investigations", "updated_at", ID, ORG_SCOPE, NO, ORG_SCOPE, INVESTIGATION_LOCAL, NONE,
     "case", true, false, true},
    // No change time and a four-column key: the only table without upsert.
    {"investigation_links", NO, INVESTIGATION_LINK_KEY, INVESTIGATION_LINKS_SCOPE, NO,
     INVESTIGATION_LINKS_REMOVE, NONE, NONE, "case link", false, false, true},
    case_chat({"chat_sessions", "updated_at", ID, ORG_SCOPE, NO, ORG_SCOPE, NONE, NONE, "chat",
               true, true, false}),
    chat_child({"chat_messages", "created_at", ID, CHAT_MESSAGES_SCOPE, NO, SESSION_CHILD_REMOVE,
                NONE, NONE, "message", true, true, false}),
    chat_child({"chat_attachments", "created_at", ID, CHAT_ATTACHMENTS_SCOPE, NO,
                SESSION_CHILD_REMOVE, CHAT_ATTACHMENT_LOCAL, NONE, "attachment", true, true, false},
               true),
    chat_child({"chat_session_summaries", "generated_at", SESSION_ID, CHAT_SUMMARIES_SCOPE, NO,
                SESSION_CHILD_REMOVE, NONE, NONE, "chat summary", true, true, false}),
    {"workflow_profiles", "updated_at", ID, ORG_SCOPE, NO, ORG_SCOPE, WORKFLOW_PROFILE_LOCAL, NONE,
     "workflow profile", true, false, false},
}};

// A linear scan over 21 entries with exact, case-sensitive comparison. All names are distinct, so
// at most one entry matches.
const SyncTable* synced_table_spec(std::string_view name) {
  for (const SyncTable& table : SYNC_TABLES) {
    // The pointer points into SYNC_TABLES, which lives for the whole program.
    if (table.name == name) return &table;
  }
  return nullptr;
}

}  // namespace orvu::db
