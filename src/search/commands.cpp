/*
 * Registers the search commands under their command names. The four commands that return vectors
 * are wrapped by as_list, so the table receives a function that returns the output of json::write.
 */
#include "search/commands.hpp"

#include "core/command_table.hpp"
#include "search/duplicate_commands.hpp"
#include "search/embedding_commands.hpp"
#include "search/node_commands.hpp"
#include "search/workspace_commands.hpp"

namespace orvu::search {

namespace {

// Lists answer as JSON arrays of their records.
template <class Args, class R>
auto as_list(std::vector<R> (*body)(const Args&)) {
  // The function pointer is captured by value, and the argument type stays that of body.
  return [body](const Args& args) { return json::write(body(args)); };
}

}  // namespace

void register_search_commands(core::CommandTable& table) {
  table.add<AiEmbedArgs>("ai_embed", ai_embed);
  table.add<EmbedBackfillArgs>("embeddings_backfill", embeddings_backfill);
  table.add<SimilarNodesArgs>("similar_nodes", as_list(similar_nodes));
  table.add<VectorSearchArgs>("vector_search", as_list(vector_search));
  table.add<MergeNodesArgs>("merge_kb_nodes", merge_kb_nodes);
  table.add<IndexArgs>("workspace_index_update", workspace_index_update);
  table.add<WorkspaceSearchArgs>("workspace_search", as_list(workspace_search));
  table.add<OrgArgs>("kb_duplicates", as_list(kb_duplicates));
  table.add<MergeArgs>("kb_merge_plan", kb_merge_plan);
  // The plan and the apply take the same arguments, because the apply computes the plan again
  // itself.
  table.add<MergeArgs>("kb_merge_apply", kb_merge_apply);
}

}  // namespace orvu::search
