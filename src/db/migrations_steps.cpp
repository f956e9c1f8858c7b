// The migration steps, in the order they run. Each row: number, kind, statements or routine,
// message on failure. Read top to bottom, this is the whole migration history of the schema.
#include <array>

#include "db/fts.hpp"
#include "db/migrations.hpp"
#include "db/triggers.hpp"

namespace orvu::db {

namespace {

using Sql = std::string_view;
using log::Level;

// --- Column additions and backfills --------------------------------------------------------

constexpr Sql S2[] = {
    "ALTER TABLE kb_nodes ADD COLUMN source TEXT NOT NULL DEFAULT 'document_extraction'"};
// This runs after step 2 has given every existing node 'document_extraction', and marks those with
// an issue_id as 'issue_resolution'. Because it runs before step 4, a node with both an issue_id
// and workspace metadata ends as 'issue_resolution'. Its WHERE is repeated in the partial index
// idx_kb_nodes_backfill_issue of step 36. SQLite uses a partial index only when the query's WHERE
// implies the index's, so edit both together.
constexpr Sql S3[] = {
    "UPDATE kb_nodes SET source = 'issue_resolution' "
    "WHERE issue_id IS NOT NULL AND source = 'document_extraction'"};
// A plain text match: only the compact form "source":"workspace" counts.
constexpr Sql S4[] = {
    "UPDATE kb_nodes SET source = 'workspace' "
    "WHERE metadata LIKE '%\"source\":\"workspace\"%' AND source = 'document_extraction'"};
// SQLite's ADD COLUMN requires a non-NULL default for a NOT NULL column, so existing ontology rows
// take 'equipment' and 0. With foreign keys on, a column added with REFERENCES must default to
// NULL, which document_ontology_node_id does by having no default.
constexpr Sql S5[] = {
    "ALTER TABLE kb_nodes ADD COLUMN source_page_start INTEGER",
    "ALTER TABLE kb_nodes ADD COLUMN source_page_end INTEGER",
    "ALTER TABLE kb_nodes ADD COLUMN document_ontology_node_id TEXT REFERENCES ontology_nodes(id) "
    "ON DELETE SET NULL",
    "ALTER TABLE ontology_nodes ADD COLUMN ontology_type TEXT NOT NULL DEFAULT 'equipment'",
    "ALTER TABLE ontology_nodes ADD COLUMN depth INTEGER NOT NULL DEFAULT 0",
};
// The column is nullable with no default, so messages stored before this step read NULL.
constexpr Sql S6[] = {"ALTER TABLE chat_messages ADD COLUMN tool_results TEXT"};
// The column is nullable, so every existing session reads NULL for recap.
constexpr Sql S7[] = {"ALTER TABLE chat_sessions ADD COLUMN recap TEXT"};
// Like the other time columns in these steps, this is TEXT. It stays NULL on existing rows.
constexpr Sql S8[] = {"ALTER TABLE chat_sessions ADD COLUMN recap_dismissed_at TEXT"};
// Every existing session takes 'standard', because SQLite fills a NOT NULL added column from its
// default.
constexpr Sql S9[] = {
    "ALTER TABLE chat_sessions ADD COLUMN model_mode TEXT NOT NULL DEFAULT 'standard'"};
// The column is nullable, so earlier investigations read NULL rather than an empty value.
constexpr Sql S14[] = {"ALTER TABLE investigations ADD COLUMN custom_sections TEXT"};
// This alters the chat_attachments table that step 11 creates, so it must stay after step 11.
// Attachments already stored take 'ready', and their payload and error stay NULL.
constexpr Sql S16[] = {
    "ALTER TABLE chat_attachments ADD COLUMN extraction_status TEXT NOT NULL DEFAULT 'ready'",
    "ALTER TABLE chat_attachments ADD COLUMN processed_payload TEXT",
    "ALTER TABLE chat_attachments ADD COLUMN extraction_error TEXT",
};
// All five columns are nullable with no default, so older messages read NULL, which is distinct
// from a recorded count of 0.
constexpr Sql S17[] = {
    "ALTER TABLE chat_messages ADD COLUMN input_tokens INTEGER",
    "ALTER TABLE chat_messages ADD COLUMN output_tokens INTEGER",
    "ALTER TABLE chat_messages ADD COLUMN cache_read_tokens INTEGER",
    "ALTER TABLE chat_messages ADD COLUMN cache_creation_tokens INTEGER",
    "ALTER TABLE chat_messages ADD COLUMN model TEXT",
};
// Only extraction_state and deep_read_ranges are NOT NULL. Every earlier document takes their
// defaults, 'none' and the empty JSON array text '[]'.
constexpr Sql S19[] = {
    "ALTER TABLE kb_documents ADD COLUMN doc_kind TEXT",
    "ALTER TABLE kb_documents ADD COLUMN file_hash TEXT",
    "ALTER TABLE kb_documents ADD COLUMN page_count INTEGER",
    "ALTER TABLE kb_documents ADD COLUMN structure_map TEXT",
    "ALTER TABLE kb_documents ADD COLUMN skim_summary TEXT",
    "ALTER TABLE kb_documents ADD COLUMN skim_model TEXT",
    "ALTER TABLE kb_documents ADD COLUMN extraction_state TEXT NOT NULL DEFAULT 'none'",
    "ALTER TABLE kb_documents ADD COLUMN deep_read_ranges TEXT NOT NULL DEFAULT '[]'",
};
// Existing nodes take verified_by_user 0, and last_taught_at stays NULL on them.
constexpr Sql S20[] = {
    "ALTER TABLE kb_nodes ADD COLUMN verified_by_user INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE kb_nodes ADD COLUMN last_taught_at TEXT",
};
// There is no REFERENCES clause, so SQLite does not check that parent_id names an existing
// investigation. Step 25 indexes this column.
constexpr Sql S21[] = {"ALTER TABLE investigations ADD COLUMN parent_id TEXT"};
// keep_case_chats of the trash triggers depends on this column.
constexpr Sql S22[] = {
    "ALTER TABLE chat_sessions ADD COLUMN investigation_id TEXT REFERENCES investigations(id) ON "
    "DELETE SET NULL"};
// There is no foreign key to spine_slots. Step 36 indexes the column.
constexpr Sql S35[] = {"ALTER TABLE kb_nodes ADD COLUMN spine_slot_id TEXT"};
// Every document starts with NULL here. Step 39 fills the key only where it is still NULL, so a
// key already set is never overwritten.
constexpr Sql S37[] = {"ALTER TABLE kb_documents ADD COLUMN equipment_key TEXT"};
// Copies each machine from system_indexes into equipment_registry. The NOT EXISTS test on the
// (org_id, equipment_key) pair, which step 31 makes unique, keeps a rerun from inserting again. A
// new id is 16 random bytes written as 32 lowercase hex characters. The tables of steps 23 and 30
// must exist before this step.
constexpr Sql S38[] = {
    "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name) "
    "SELECT lower(hex(randomblob(16))), si.org_id, si.equipment_key, si.display_name "
    "FROM system_indexes si WHERE NOT EXISTS ( SELECT 1 FROM equipment_registry er "
    "WHERE er.org_id = si.org_id AND er.equipment_key = si.equipment_key )"};
// Only a space with exactly one machine gives its documents a key.
constexpr Sql S39[] = {
    "UPDATE kb_documents SET equipment_key = ( SELECT si.equipment_key FROM system_indexes si "
    "WHERE si.org_id = kb_documents.org_id ) WHERE equipment_key IS NULL AND "
    "(SELECT COUNT(*) FROM system_indexes si WHERE si.org_id = kb_documents.org_id) = 1"};
// Existing nodes take aliases '[]' and existing links take origin 'legacy'. consolidated_at and
// merged_into stay NULL.
constexpr Sql S42[] = {
    "ALTER TABLE kb_nodes ADD COLUMN consolidated_at TEXT",
    "ALTER TABLE kb_nodes ADD COLUMN merged_into TEXT",
    "ALTER TABLE kb_nodes ADD COLUMN aliases TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE kb_links ADD COLUMN origin TEXT NOT NULL DEFAULT 'legacy'",
};
// The column is nullable, so every existing document reads NULL.
constexpr Sql S43[] = {"ALTER TABLE kb_documents ADD COLUMN skim_cache TEXT"};
// Existing system_indexes rows start with stale 0.
constexpr Sql S44[] = {"ALTER TABLE system_indexes ADD COLUMN stale INTEGER NOT NULL DEFAULT 0"};
// The same column, with default 0, goes into both tables in one group, so existing machines and
// nodes all start at taught_version 0.
constexpr Sql S47[] = {
    "ALTER TABLE equipment_registry ADD COLUMN taught_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE kb_nodes ADD COLUMN taught_version INTEGER NOT NULL DEFAULT 0",
};
// The column is nullable, so existing sessions carry no equipment_key.
constexpr Sql S48[] = {"ALTER TABLE chat_sessions ADD COLUMN equipment_key TEXT"};
// The column is NOT NULL, so existing jobs take '[]', an empty JSON array.
constexpr Sql S49[] = {
    "ALTER TABLE kb_extraction_jobs ADD COLUMN steps TEXT NOT NULL DEFAULT '[]'"};
// The column is nullable and not a foreign key. It is NULL on every machine already registered.
constexpr Sql S50[] = {"ALTER TABLE equipment_registry ADD COLUMN parent_key TEXT"};
// mechanism_map may be NULL, while earlier investigations read an empty history '[]' rather than
// NULL.
constexpr Sql S57[] = {
    "ALTER TABLE investigations ADD COLUMN mechanism_map TEXT",
    "ALTER TABLE investigations ADD COLUMN hypothesis_class_history TEXT NOT NULL DEFAULT '[]'",
};
// Team spaces and case work.
constexpr Sql S58[] = {
    "ALTER TABLE chat_sessions ADD COLUMN pinned_results TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE chat_sessions ADD COLUMN frame TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE investigations ADD COLUMN gate_log TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE investigations ADD COLUMN header TEXT NOT NULL DEFAULT '{}'",
    "ALTER TABLE investigations ADD COLUMN calibration TEXT",
    "ALTER TABLE organizations ADD COLUMN kind TEXT NOT NULL DEFAULT 'personal'",
    "ALTER TABLE chat_sessions ADD COLUMN space_id TEXT",
    "ALTER TABLE sync_seen ADD COLUMN space_id TEXT",
    "ALTER TABLE sync_tombstones ADD COLUMN space_id TEXT",
    "ALTER TABLE sync_conflicts ADD COLUMN space_id TEXT",
    "ALTER TABLE sync_log ADD COLUMN space_id TEXT",
    "ALTER TABLE sync_conflicts ADD COLUMN fields_json TEXT",
    "ALTER TABLE kb_nodes ADD COLUMN added_by TEXT",
    "ALTER TABLE kb_nodes ADD COLUMN changed_by TEXT",
    "ALTER TABLE kb_documents ADD COLUMN added_by TEXT",
    "ALTER TABLE kb_documents ADD COLUMN changed_by TEXT",
    "ALTER TABLE investigations ADD COLUMN added_by TEXT",
    "ALTER TABLE investigations ADD COLUMN changed_by TEXT",
    "ALTER TABLE organizations ADD COLUMN name_changed_at TEXT",
    "ALTER TABLE space_members ADD COLUMN github_login TEXT",
    "ALTER TABLE space_members ADD COLUMN left_at TEXT",
};

// --- Tables and indexes (IF NOT EXISTS throughout) ------------------------------------------

constexpr Sql S10[] = {
    "CREATE TABLE IF NOT EXISTS chat_session_summaries (\n"
    "  session_id TEXT PRIMARY KEY REFERENCES chat_sessions(id) ON DELETE CASCADE,\n"
    "  up_to_message_id TEXT NOT NULL,\n"
    "  summary_text TEXT NOT NULL,\n"
    "  generated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
constexpr Sql S11[] = {
    "CREATE TABLE IF NOT EXISTS chat_attachments (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,\n"
    "  message_id TEXT REFERENCES chat_messages(id) ON DELETE CASCADE,\n"
    "  filename TEXT NOT NULL,\n"
    "  mime_type TEXT NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL,\n"
    "  storage_path TEXT NOT NULL,\n"
    "  processed_format TEXT NOT NULL DEFAULT 'image',\n"
    "  estimated_input_tokens INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// The CHECK makes an insert with any scope other than 'org' or 'user' fail. Deleting the
// organization or the owning user removes the profile by cascade.
constexpr Sql S12[] = {
    "CREATE TABLE IF NOT EXISTS workflow_profiles (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\n"
    "  scope TEXT NOT NULL CHECK(scope IN ('org', 'user')),\n"
    "  owner_user_id TEXT REFERENCES users(id) ON DELETE CASCADE,\n"
    "  name TEXT NOT NULL,\n"
    "  profile_json TEXT NOT NULL,\n"
    "  is_active INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// Under SQLite's leftmost-prefix rule, a lookup by org_id alone, or by org_id and scope, can use
// this index. A lookup by scope alone cannot.
constexpr Sql S13[] = {
    "CREATE INDEX IF NOT EXISTS idx_workflow_profiles_org ON workflow_profiles(org_id, scope, "
    "is_active)"};
// Besides serving lookups, these indexes let the cascades from chat_messages and chat_sessions
// find attachment rows without scanning the table.
constexpr Sql S15[] = {
    "CREATE INDEX IF NOT EXISTS idx_chat_attachments_message ON chat_attachments(message_id)",
    "CREATE INDEX IF NOT EXISTS idx_chat_attachments_session ON chat_attachments(session_id)",
};
// Older versions made it with an account-blind UNIQUE on equipment_key; step 52 removes it.
constexpr Sql S23[] = {
    "CREATE TABLE IF NOT EXISTS system_indexes (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\n"
    "  equipment_key TEXT NOT NULL UNIQUE,\n"
    "  display_name TEXT NOT NULL,\n"
    "  content_md TEXT NOT NULL DEFAULT '',\n"
    "  version INTEGER NOT NULL DEFAULT 1,\n"
    "  pinned_sections TEXT NOT NULL DEFAULT '[]',\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// This must follow step 21, because CREATE INDEX on a missing column fails.
constexpr Sql S25[] = {
    "CREATE INDEX IF NOT EXISTS idx_investigations_parent ON investigations(parent_id)"};
// Of the rows sharing source, target and link type, the oldest stays.
constexpr Sql S26[] = {
    "DELETE FROM kb_links WHERE rowid NOT IN ( SELECT MIN(rowid) FROM kb_links "
    "GROUP BY source_node_id, target_node_id, link_type )"};
// This must run after the dedupe of step 26: if two rows still share source, target and link type,
// CREATE UNIQUE INDEX fails. UNIQUE lets NULLs repeat, while step 26's GROUP BY groups NULLs
// together.
constexpr Sql S27[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_kb_links_unique ON kb_links(source_node_id, "
    "target_node_id, link_type)",
    "CREATE INDEX IF NOT EXISTS idx_kb_links_source ON kb_links(source_node_id)",
    "CREATE INDEX IF NOT EXISTS idx_kb_links_target ON kb_links(target_node_id)",
};
// Each row holds both ends of a link by title only. Deleting the document removes its rows by
// cascade.
constexpr Sql S28[] = {
    "CREATE TABLE IF NOT EXISTS pending_kb_links (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL,\n"
    "  document_id TEXT NOT NULL REFERENCES kb_documents(id) ON DELETE CASCADE,\n"
    "  source_title TEXT NOT NULL,\n"
    "  target_title TEXT NOT NULL,\n"
    "  link_type TEXT NOT NULL,\n"
    "  section TEXT,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  resolved_at TEXT\n"
    ")"};
// The index covers unresolved rows only, so it shrinks as links are resolved. A query can use it
// only if its WHERE includes resolved_at IS NULL.
constexpr Sql S29[] = {
    "CREATE INDEX IF NOT EXISTS idx_pending_links_unresolved ON pending_kb_links(document_id) "
    "WHERE resolved_at IS NULL"};
// Unlike system_indexes, org_id here has no foreign key. Uniqueness of a key within an
// organization comes from step 31.
constexpr Sql S30[] = {
    "CREATE TABLE IF NOT EXISTS equipment_registry (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL,\n"
    "  equipment_key TEXT NOT NULL,\n"
    "  display_name TEXT NOT NULL,\n"
    "  machine_class TEXT,\n"
    "  aliases TEXT NOT NULL DEFAULT '[]',\n"
    "  possible_duplicate_of TEXT,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// Uniqueness is per pair, not per key: organizations A and B may each have the key 'x', but A
// cannot have it twice.
constexpr Sql S31[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_equipment_registry_key ON equipment_registry(org_id, "
    "equipment_key)"};
// parent_id and equipment_key have no foreign key, so SQLite checks neither. A new slot starts
// with coverage 'empty' and sort_order 0.
constexpr Sql S32[] = {
    "CREATE TABLE IF NOT EXISTS spine_slots (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL,\n"
    "  equipment_key TEXT NOT NULL,\n"
    "  parent_id TEXT,\n"
    "  title TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  origin TEXT NOT NULL,\n"
    "  coverage TEXT NOT NULL DEFAULT 'empty',\n"
    "  summary TEXT,\n"
    "  sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// Serves reads of all slots of one machine in one organization.
constexpr Sql S33[] = {
    "CREATE INDEX IF NOT EXISTS idx_spine_slots_equipment ON spine_slots(org_id, equipment_key)"};
// applied defaults to 1, so a row inserted without it counts as applied. These steps make no index
// for this table.
constexpr Sql S34[] = {
    "CREATE TABLE IF NOT EXISTS spine_ops_log (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL,\n"
    "  equipment_key TEXT NOT NULL,\n"
    "  op TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  applied INTEGER NOT NULL DEFAULT 1,\n"
    "  reject_reason TEXT,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// The two partial indexes hold exactly the rows the source backfills (steps 3 and 4) would
// change, so that those run at every start without reading every node: the first start after
// an upgrade scans once, later starts find the indexes (almost always) empty.
constexpr Sql S36[] = {
    "CREATE INDEX IF NOT EXISTS idx_kb_nodes_spine ON kb_nodes(spine_slot_id)",
    "CREATE INDEX IF NOT EXISTS idx_kb_nodes_supersedes ON kb_nodes(supersedes_id)",
    "CREATE INDEX IF NOT EXISTS idx_kb_nodes_backfill_issue ON kb_nodes(issue_id) "
    "WHERE issue_id IS NOT NULL AND source = 'document_extraction'",
    "CREATE INDEX IF NOT EXISTS idx_kb_nodes_backfill_workspace ON kb_nodes(id) "
    "WHERE metadata LIKE '%\"source\":\"workspace\"%' AND source = 'document_extraction'",
};
// With these defaults, an insert needs only id, org_id and equipment_key. The job starts in phase
// 'resolve' at cursor 0, with status 'running' and cost 0.
constexpr Sql S40[] = {
    "CREATE TABLE IF NOT EXISTS consolidation_jobs (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL,\n"
    "  equipment_key TEXT NOT NULL,\n"
    "  document_id TEXT,\n"
    "  phase TEXT NOT NULL DEFAULT 'resolve',\n"
    "  cursor INTEGER NOT NULL DEFAULT 0,\n"
    "  status TEXT NOT NULL DEFAULT 'running',\n"
    "  stats TEXT NOT NULL DEFAULT '{}',\n"
    "  cost_usd REAL NOT NULL DEFAULT 0,\n"
    "  error TEXT,\n"
    "  started_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  completed_at TEXT\n"
    ")"};
// Only rows with status 'running' are held. The index is not UNIQUE, so it does not stop two
// running jobs for one machine.
constexpr Sql S41[] = {
    "CREATE INDEX IF NOT EXISTS idx_consolidation_jobs_running ON consolidation_jobs(org_id, "
    "equipment_key) WHERE status = 'running'"};
// context_version has no default, so every insert must supply it.
constexpr Sql S45[] = {
    "CREATE TABLE IF NOT EXISTS teaching_events (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL,\n"
    "  equipment_key TEXT NOT NULL,\n"
    "  document_id TEXT,\n"
    "  node_id TEXT,\n"
    "  kind TEXT NOT NULL,\n"
    "  payload TEXT NOT NULL DEFAULT '{}',\n"
    "  context_version INTEGER NOT NULL,\n"
    "  created_by TEXT,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")"};
// created_at holds datetime('now') text in the form YYYY-MM-DD HH:MM:SS, which sorts by time when
// compared as text. The index therefore serves one machine's events in time order.
constexpr Sql S46[] = {
    "CREATE INDEX IF NOT EXISTS idx_teaching_events_machine ON teaching_events(org_id, "
    "equipment_key, created_at)"};
// Older versions made it with UNIQUE(equipment_key, index_key); step 52 removes it.
constexpr Sql S51[] = {
    "CREATE TABLE IF NOT EXISTS knowledge_indexes (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  org_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,\n"
    "  equipment_key TEXT NOT NULL,\n"
    "  index_key TEXT NOT NULL DEFAULT 'root',\n"
    "  parent_key TEXT,\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  display_name TEXT NOT NULL DEFAULT '',\n"
    "  content_md TEXT NOT NULL DEFAULT '',\n"
    "  version INTEGER NOT NULL DEFAULT 1,\n"
    "  pinned_sections TEXT NOT NULL DEFAULT '[]',\n"
    "  stale INTEGER NOT NULL DEFAULT 0,\n"
    "  pending_additions_md TEXT NOT NULL DEFAULT '',\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  UNIQUE(equipment_key, index_key)\n"
    ")"};
// Its two columns are the leading pair of step 56's unique key.
constexpr Sql S54[] = {
    "CREATE INDEX IF NOT EXISTS idx_knowledge_indexes_machine ON knowledge_indexes(org_id, "
    "equipment_key)"};
// Made after the fold of step 55; while duplicates remain it fails and waits for a later start.
constexpr Sql S56[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_knowledge_indexes_key ON knowledge_indexes(org_id, "
    "equipment_key, index_key)"};

// --- Clean-up -------------------------------------------------------------------------------

// Staged attachments never bound to a message; their files go in the attachment clean-up.
constexpr Sql S18[] = {
    "DELETE FROM chat_attachments WHERE message_id IS NULL AND created_at < datetime('now', '-30 "
    "days')"};

using K = StepKind;

// The trash triggers are dropped first and made last, so that the migrations' own deletions
// (step 26) stay out of the trash and the triggers copy the columns as they are after every
// addition.
constexpr MigrationStep STEPS[] = {
    {1, K::Compound, {}, drop_trash_triggers},  // logs its own failure
    {2, K::TolerantColumn, S2, nullptr, "Migration kb_nodes.source: {}"},
    {3, K::Logged, S3, nullptr, "Migration backfill issue_resolution: {}"},
    {4, K::Logged, S4, nullptr, "Migration backfill workspace: {}"},
    {5, K::Group, S5, nullptr, "Migration {}: {}"},
    {6, K::TolerantColumn, S6, nullptr, "Migration chat_messages.tool_results: {}"},
    {7, K::TolerantColumn, S7, nullptr, "Migration chat_sessions.recap: {}"},
    {8, K::TolerantColumn, S8, nullptr, "Migration chat_sessions.recap_dismissed_at: {}"},
    {9, K::TolerantColumn, S9, nullptr, "Migration chat_sessions.model_mode: {}"},
    {10, K::Logged, S10, nullptr, "Migration chat_session_summaries: {}"},
    {11, K::Logged, S11, nullptr, "Migration chat_attachments: {}"},
    {12, K::Logged, S12, nullptr, "Migration workflow_profiles: {}"},
    {13, K::Logged, S13, nullptr, "Migration idx_workflow_profiles_org: {}"},
    {14, K::TolerantColumn, S14, nullptr, "Migration investigations.custom_sections: {}"},
    {15, K::Quiet, S15},
    {16, K::Quiet, S16},
    {17, K::Group, S17, nullptr, "Migration chat_messages telemetry ({}): {}"},
    {18, K::Logged, S18, nullptr, "Migration janitor (orphaned staged attachments): {}"},
    {19, K::Group, S19, nullptr, "Migration kb_documents extraction-v2: {}"},
    {20, K::Group, S20, nullptr, "Migration kb_nodes teaching columns: {}"},
    {21, K::TolerantColumn, S21, nullptr, "Migration investigations.parent_id: {}"},
    {22, K::TolerantColumn, S22, nullptr, "Migration chat_sessions.investigation_id: {}"},
    {23, K::Logged, S23, nullptr, "Migration system_indexes: {}"},
    {24, K::Compound, {}, ensure_case_fts, "case_fts: {}"},
    {25, K::Quiet, S25},
    {26, K::Logged, S26, nullptr, "Migration kb_links dedupe: {}"},
    {27, K::Quiet, S27},
    {28, K::Logged, S28, nullptr, "Migration pending_kb_links: {}"},
    {29, K::Quiet, S29},
    {30, K::Logged, S30, nullptr, "Migration equipment_registry: {}"},
    {31, K::Quiet, S31},
    {32, K::Logged, S32, nullptr, "Migration spine_slots: {}"},
    {33, K::Quiet, S33},
    {34, K::Logged, S34, nullptr, "Migration spine_ops_log: {}"},
    {35, K::TolerantColumn, S35, nullptr, "Migration kb_nodes.spine_slot_id: {}"},
    {36, K::Quiet, S36},
    {37, K::TolerantColumn, S37, nullptr, "Migration kb_documents.equipment_key: {}"},
    {38, K::Logged, S38, nullptr, "Migration equipment_registry backfill: {}"},
    {39, K::Logged, S39, nullptr, "Migration kb_documents.equipment_key backfill: {}"},
    {40, K::Logged, S40, nullptr, "Migration consolidation_jobs: {}"},
    {41, K::Quiet, S41},
    {42, K::Group, S42, nullptr, "Migration K3 column: {}"},
    {43, K::TolerantColumn, S43, nullptr, "Migration kb_documents.skim_cache: {}"},
    {44, K::TolerantColumn, S44, nullptr, "Migration system_indexes.stale: {}"},
    {45, K::Logged, S45, nullptr, "Migration teaching_events: {}"},
    {46, K::Quiet, S46},
    {47, K::Group, S47, nullptr, "Migration taught_version: {}"},
    {48, K::TolerantColumn, S48, nullptr, "Migration chat_sessions.equipment_key: {}"},
    {49, K::TolerantColumn, S49, nullptr, "Migration kb_extraction_jobs.steps: {}"},
    {50, K::TolerantColumn, S50, nullptr, "Migration equipment_registry.parent_key: {}"},
    {51, K::Logged, S51, nullptr, "Migration knowledge_indexes: {}"},
    {52,
     K::Compound,
     {},
     drop_account_blind_unique,
     "Migration account-blind UNIQUE FAILED, sharing a machine into a team may be refused: {}",
     Level::Error},
    {53,
     K::Compound,
     {},
     copy_root_knowledge_indexes,
     "Migration knowledge_indexes root copy FAILED: {}",
     Level::Error},
    {54, K::Quiet, S54},
    {55,
     K::Compound,
     {},
     fold_duplicate_knowledge_indexes,
     "Migration knowledge_indexes dedupe: {}"},
    {56, K::Logged, S56, nullptr, "Migration knowledge_indexes unique key: {}"},
    {57, K::Group, S57, nullptr, "Migration R3 investigations column: {}"},
    {58, K::Group, S58, nullptr, "Migration {}: {}"},
    {59, K::LogLine, {}, nullptr, "Schema migrations ensured", Level::Info},
    {60, K::Compound, {}, rebuild_sync_log_kind, "Migration sync_log.kind: {}"},
    {61, K::Compound, {}, make_trash_triggers},  // logs its own failure
};

}  // namespace

// Returns a view of the static STEPS table, which lives for the whole program, so the span never
// dangles and nothing is copied. The entries are numbered 1 to 61 in array order.
std::span<const MigrationStep> migration_steps() {
  // The array converts implicitly to a span of all its elements.
  return STEPS;
}

}  // namespace orvu::db
