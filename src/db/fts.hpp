// The full-text indexes: kb_nodes_fts and workspace_chunks_fts, external-content FTS5 tables kept
// current by triggers, and case_fts, which keeps its own copy of each case's text (the evidence
// and header JSON flattened into words).
//
// Thread safety: each function holds the database guard for its whole run; the caller must not
// hold it.
#pragma once

#include <string>

namespace orvu::db {

// Makes both indexes and their triggers. The node index takes the aliases column once the nodes
// have one, and is rebuilt when its shape changes or its row count differs from kb_nodes. Only a
// failure to take the guard is thrown; every other failure is logged.
void ensure_fts();

// The case index: made, or rebuilt when its stored text is of an older shape (external content,
// no header column, triggers that do not read the JSON) or its row count differs from
// investigations. Throws AppError; a failed rebuild is rolled back.
void ensure_case_fts();

// The text indexed for a case, as an SQL expression over the row alias (the triggers use "new").
std::string case_fts_row_expression(const std::string& alias);

}  // namespace orvu::db
